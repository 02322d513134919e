#!/usr/bin/env bash
# The relp sink's throughput against the tcp sink's, both to one rsyslogd on loopback (imrelp and
# imtcp side by side, each message written before imrelp answers for it).
# Usage: bench/rillcore/relp_run.sh BUILD_DIR (built already; bench/run.sh builds first)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
[ -x "$build/bench-bin/relp_bench.exe" ] || cmake --build "$build" --target relp_bench -j 6 >/dev/null
tests="$root/tests/rillcore"
receiver="$build/bench-bin/relp-bench-receiver"
relp_port=47751 tcp_port=47752
trap '"$tests/rsyslog.sh" stop "$receiver" || true' EXIT
rm -f "$receiver/received.txt"
"$tests/rsyslog.sh" start-relp "$receiver" "$relp_port" - "$tcp_port"
windows() { local p="Z:$1"; echo "${p//\//\\}"; }
JOTRELAY_BUILD_DIR="$build" "$root/cmake/wine-run.sh" "$build/bench-bin/relp_bench.exe" \
  "$tcp_port" "$relp_port" "$(windows "$receiver/received.txt")"
