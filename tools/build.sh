#!/usr/bin/env bash
# Installs what is missing, then configures and builds the tree into the given folder.
# Usage: tools/build.sh BUILD-DIR [--quiet] [--demo]
#   --demo: install only the toolchain and Wine, and build only the product (tests and
#           benchmarks switched off); without it, everything, tests and benchmarks switched on.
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
  extras=OFF
else
  "$root/tools/install-deps.sh" all
  extras=ON
fi
# Configured afresh each time with both switches set, so one tree serves the demo and the tests.
cmake -S "$root" -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DJOTRELAY_BUILD_TESTS=$extras -DJOTRELAY_BUILD_BENCHMARKS=$extras >/dev/null
if [ "$quiet" -eq 1 ]; then
  cmake --build "$build" -j "$(nproc)" "${targets[@]}" >/dev/null
else
  cmake --build "$build" -j "$(nproc)" "${targets[@]}"
fi
