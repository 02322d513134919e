#!/usr/bin/env bash
# The main job: installs what is missing, builds, and shows Jotrelay at work.
# Usage: tools/demo.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
"$root/tools/install-deps.sh"
cmake -S "$root" -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "Built into $build/bin:"
ls "$build/bin"
