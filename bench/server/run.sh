#!/usr/bin/env bash
# Runs the server benchmark against an already built tree and prints its table.
# Usage: bench/server/run.sh <build-dir> [pairs]
# It uses a Wine prefix of its own (<build>/wine-bench), so a test run can go on meanwhile.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [pairs]}" && pwd)"
pairs="${2:-9}"
export JOTRELAY_BUILD_DIR="$build"
export JOTRELAY_WINEPREFIX="$build/wine-bench"
"$root/cmake/wine-run.sh" "$build/bench-bin/jr_server_bench.exe" "$pairs"
"$root/cmake/wine-run.sh" "$build/bench-bin/jr_churn_bench.exe"
WINEPREFIX="$JOTRELAY_WINEPREFIX" wineserver -w
