#!/usr/bin/env bash
# Runs the forwarding benchmarks under Wine and prints their table.
# Usage: bench/forwarding/run.sh <build-dir>
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
cmake --build "$build" --target forwarding_bench -j "$(nproc)" >/dev/null
cd "$build/bench-forwarding"
JOTRELAY_BUILD_DIR="$build" "$root/cmake/wine-run.sh" ./forwarding_bench.exe
