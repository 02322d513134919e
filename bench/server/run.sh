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
"$root/cmake/wine-prefix.sh" "$JOTRELAY_WINEPREFIX"
# One wineserver for the prefix from the first benchmark to the last, so that neither meets a
# server that is just ending (cmake/wineserver.sh). The prefix is the benchmarks' own: whatever an
# interrupted run left there (a client that died holding an object keeps its server for good under
# Wine) goes first.
"$root/cmake/wineserver.sh" stop "$JOTRELAY_WINEPREFIX"
"$root/cmake/wineserver.sh" start "$JOTRELAY_WINEPREFIX"
trap '"$root/cmake/wineserver.sh" stop "$JOTRELAY_WINEPREFIX" || true' EXIT
"$root/cmake/wine-run.sh" "$build/bench-bin/jr_server_bench.exe" "$pairs"
"$root/cmake/wine-run.sh" "$build/bench-bin/jr_churn_bench.exe" "$pairs"
"$root/cmake/wine-run.sh" "$build/bench-bin/jr_batch_bench.exe"
