#!/usr/bin/env bash
# Installs what is missing, then configures and builds the tree into the given folder.
# Usage: tools/build.sh BUILD-DIR [--quiet]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:?usage: tools/build.sh BUILD-DIR [--quiet]}"
"$root/tools/install-deps.sh"
cmake -S "$root" -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ "${2:-}" = "--quiet" ]; then
  cmake --build "$build" -j "$(nproc)" >/dev/null
else
  cmake --build "$build" -j "$(nproc)"
fi
