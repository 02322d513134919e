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
"$root/cmake/wine-prefix.sh" "$JOTRELAY_WINEPREFIX"
# One wineserver for the prefix from the first benchmark to the last, so that neither meets a
# server that is just ending (cmake/wineserver.sh); whatever an interrupted run left there goes first.
"$root/cmake/wineserver.sh" stop "$JOTRELAY_WINEPREFIX"
"$root/cmake/wineserver.sh" start "$JOTRELAY_WINEPREFIX"
trap '"$root/cmake/wineserver.sh" stop "$JOTRELAY_WINEPREFIX" || true' EXIT
"$root/cmake/wine-run.sh" "$build/bench-bin/jr_server_bench.exe" "$pairs"
"$root/cmake/wine-run.sh" "$build/bench-bin/jr_churn_bench.exe"
