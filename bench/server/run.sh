#!/usr/bin/env bash
# Runs the server benchmarks against an already built tree and prints their tables.
# Usage: bench/server/run.sh <build-dir> [pairs]
# They use a Wine prefix of their own (<build>/wine-bench), so a test run can go on meanwhile.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir> [pairs]}" && pwd)"
pairs="${2:-9}"
export JOTRELAY_BUILD_DIR="$build"
export JOTRELAY_WINEPREFIX="$build/wine-bench"
# The prefix is the benchmarks' own: a server left by an earlier run that failed (a client that
# died holding an object keeps its server for good under Wine) must not answer this run's.
WINEPREFIX="$JOTRELAY_WINEPREFIX" wineserver -k 2>/dev/null || true
"$root/cmake/wine-run.sh" "$build/bench-bin/jr_server_bench.exe" "$pairs"
"$root/cmake/wine-run.sh" "$build/bench-bin/jr_churn_bench.exe" "$pairs"
"$root/cmake/wine-run.sh" "$build/bench-bin/jr_batch_bench.exe"
WINEPREFIX="$JOTRELAY_WINEPREFIX" wineserver -w
