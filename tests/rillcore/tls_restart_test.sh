#!/usr/bin/env bash
# The tls sink across short server runs (each rill_send is a process that loads the library,
# delivers and exits): a receiver with a certificate for another name refuses the entries, which
# wait in the spool; once the setting is corrected they go out, and a receiver restart loses and
# doubles nothing. Every entry must arrive once, in order, and the counters must say so.
# Usage: tls_restart_test.sh BUILD_DIR PORT (PORT..PORT+4, a receiver of the test's own)
set -euo pipefail
build="$1"; base="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$build/tests-bin/rillcore-tls-restart"
receiver="$work/rsyslog"
certs="$receiver/certs"

rm -rf "$work"
mkdir -p "$work/certs" "$receiver"
trap '"$here/rsyslog.sh" stop "$receiver"' EXIT
"$here/tls_certificates.sh" "$certs"
cp "$certs/ca.pem" "$work/certs/"
cp "$build/bin/rillcore.dll" "$work/"
configure() {  # port [more ini lines]
  printf '[destinations]\r\nevents=relay\r\n[sink:relay]\r\ntype=tls\r\nhost=127.0.0.1\r\nport=%s\r\nca-file=certs\\ca.pem\r\nserver-name=localhost\r\napp-name=restart\r\nretry-interval-ms=0\r\nconnect-timeout-ms=5000\r\n' \
    "$1" >"$work/rillcore.ini"
}
source "$root/tests/support/wine_processes.sh"
dll="$(windows_path "$work/rillcore.dll")"

app=restart
sink=relay
source "$here/scenario.sh"
start_receiver() {
  "$here/rsyslog.sh" start-tls "$receiver" "$certs" "$base"
  ln -sf "received-$base.txt" "$receiver/received.txt"  # what scenario.sh reads
}
# One server run delivering its arguments as payloads, lingering as the server does: it ends once
# nothing is pending, or after LINGER_MS. A run that should deliver gets 20 s, since its handshake
# alone can take seconds on two loaded cores; one that cannot deliver stays its whole linger.
send() {
  RILL_SEND_LINGER_MS="${LINGER_MS:-20000}" JOTRELAY_BUILD_DIR="$build" "$root/cmake/wine-run.sh" "$build/tests-bin/rill_send.exe" "$dll" events step "$@"
}
status_error() { tr -d '\r' <"$work/rillcore-status.ini" | awk -F= '/^\[/ { s = ($0 == "[sink:relay]") } s && $1 == "error" { sub(/^error=/, ""); print }'; }

start_receiver
configure $((base + 1))  # other.example
LINGER_MS=1500 send r1 r2
expect "pending while the certificate is refused" "$(counter pending)" 2
expect "the refusal's reason" "$(status_error)" "127.0.0.1:$((base + 1)): certificate is for \"other.example\", expected \"localhost\""
[ "$(counter tls-failures)" -ge 1 ] || { echo "FAIL: tls-failures is $(counter tls-failures)" >&2; exit 1; }
grep -q "|$app|" "$receiver/received-$((base + 1)).txt" 2>/dev/null && { echo "FAIL: the refusing receiver got an entry" >&2; exit 1; }

configure "$base"
send a1 a2 a3
wait_for 5

"$here/rsyslog.sh" stop "$receiver"   # returns once rsyslogd has exited
LINGER_MS=3000 send b1 b2 b3
LINGER_MS=3000 send 'b4 with \xE4\xF6\xFC'  # ANSI 1252 bytes
expect "pending while the receiver is away" "$(counter pending)" 4

start_receiver
send c1 c2
wait_for 11
sleep 0.5  # anything extra (a duplicate) would arrive now

expect "entries in order, each once" "$(payloads)" "r1 r2 a1 a2 a3 b1 b2 b3 b4 with äöü c1 c2"
expect delivered "$(counter delivered)" 11
expect pending "$(counter pending)" 0
expect dropped "$(counter dropped)" 0
