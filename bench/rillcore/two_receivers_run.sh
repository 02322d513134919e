#!/usr/bin/env bash
# Runs a benchmark that sends to a tcp and a tls receiver, each an rsyslogd of its own on
# loopback: BENCH_EXE TCP_PORT TCP_RECEIVED TLS_PORT TLS_RECEIVED CA_FILE.
# Usage: bench/rillcore/two_receivers_run.sh BUILD_DIR NAME BASE_PORT, where NAME_bench is the
# target and BASE_PORT+1 (TCP), +2 (UDP), +3 to +7 (TLS) are its ports.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
name="$2"
base="$3"
[ -x "$build/bench-bin/${name}_bench.exe" ] || cmake --build "$build" --target "${name}_bench" -j 6 >/dev/null
tests="$root/tests/rillcore"
plain="$build/bench-bin/$name-bench-plain"
secure="$build/bench-bin/$name-bench-secure"
tcp_port=$((base + 1)) udp_port=$((base + 2)) tls_port=$((base + 3))
cleanup() {
  "$tests/rsyslog.sh" stop "$plain" || true
  "$tests/rsyslog.sh" stop "$secure" || true
}
trap cleanup EXIT
rm -f "$plain/received.txt" "$secure"/received-*.txt
"$tests/tls_certificates.sh" "$secure/certs"
"$tests/rsyslog.sh" start "$plain" "$udp_port" "$tcp_port"
"$tests/rsyslog.sh" start-tls "$secure" "$secure/certs" "$tls_port"
windows() { local p="Z:$1"; echo "${p//\//\\}"; }
JOTRELAY_BUILD_DIR="$build" "$root/cmake/wine-run.sh" "$build/bench-bin/${name}_bench.exe" \
  "$tcp_port" "$(windows "$plain/received.txt")" "$tls_port" "$(windows "$secure/received-$tls_port.txt")" \
  "$(windows "$secure/certs/ca.pem")"
