#!/usr/bin/env bash
# A backlog of 10,000 through the tcp and tls sinks against one raw send per entry, each to an
# rsyslogd of its own on loopback.
# Usage: bench/rillcore/backlog_run.sh BUILD_DIR (built already; bench/run.sh builds first)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
[ -x "$build/bench-bin/backlog_bench.exe" ] || cmake --build "$build" --target backlog_bench -j 6 >/dev/null
tests="$root/tests/rillcore"
plain="$build/bench-bin/backlog-bench-plain"
secure="$build/bench-bin/backlog-bench-secure"
tcp_port=47761 tls_port=47763  # 47762 (UDP), 47763-47767 (TLS)
cleanup() {
  "$tests/rsyslog.sh" stop "$plain" || true
  "$tests/rsyslog.sh" stop "$secure" || true
}
trap cleanup EXIT
rm -f "$plain/received.txt" "$secure"/received-*.txt
"$tests/tls_certificates.sh" "$secure/certs"
"$tests/rsyslog.sh" start "$plain" 47762 "$tcp_port"
"$tests/rsyslog.sh" start-tls "$secure" "$secure/certs" "$tls_port"
windows() { local p="Z:$1"; echo "${p//\//\\}"; }
JOTRELAY_BUILD_DIR="$build" "$root/cmake/wine-run.sh" "$build/bench-bin/backlog_bench.exe" \
  "$tcp_port" "$(windows "$plain/received.txt")" "$tls_port" "$(windows "$secure/received-$tls_port.txt")" \
  "$(windows "$secure/certs/ca.pem")"
