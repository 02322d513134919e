#!/usr/bin/env bash
# Installs what is missing, then configures and builds the tree into the given folder.
# Usage: tools/build.sh BUILD-DIR [--quiet] [--demo]
#   --demo: install only the toolchain and Wine, and build only the product.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:?usage: tools/build.sh BUILD-DIR [--quiet] [--demo]}"
shift
quiet=0
demo=0
for option in "$@"; do
  case "$option" in
    --quiet) quiet=1 ;;
    --demo) demo=1 ;;
    *) echo "tools/build.sh: unknown option $option" >&2; exit 2 ;;
  esac
done
targets=()
if [ "$demo" -eq 1 ]; then
  "$root/tools/install-deps.sh" demo
  targets=(--target jotrelay jotsend rillcore jotrelay_tlb)
else
  "$root/tools/install-deps.sh" all
fi
# Configured afresh each time, so a tree first made for the demo gains its tests later.
cmake -S "$root" -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo -UJOTRELAY_BUILD_TESTS >/dev/null
if [ "$quiet" -eq 1 ]; then
  cmake --build "$build" -j "$(nproc)" "${targets[@]}" >/dev/null
else
  cmake --build "$build" -j "$(nproc)" "${targets[@]}"
fi
