#!/usr/bin/env bash
# Sink throughput of rillcore.dll beside raw WriteFile, sendto and send of the same bytes.
# Usage: bench/rillcore/run.sh BUILD_DIR (built already; bench/run.sh builds first)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
[ -x "$build/bench-bin/rillcore_bench.exe" ] || cmake --build "$build" --target rillcore_bench -j "$(nproc)" >/dev/null
JOTRELAY_BUILD_DIR="$build" "$root/cmake/wine-run.sh" "$build/bench-bin/rillcore_bench.exe"
[ -x "$build/bench-bin/rillcore_stuck_bench.exe" ] || cmake --build "$build" --target rillcore_stuck_bench -j 6 >/dev/null
JOTRELAY_BUILD_DIR="$build" "$root/cmake/wine-run.sh" "$build/bench-bin/rillcore_stuck_bench.exe"
"$root/bench/rillcore/tls_run.sh" "$build"
"$root/bench/rillcore/relp_run.sh" "$build"
"$root/bench/rillcore/backlog_run.sh" "$build"
