#!/usr/bin/env bash
# A receiver that asks for a renegotiation in the middle of a connection (openssl s_server's
# "r" command, TLS 1.2). The transport either renegotiates and goes on sending, or, where the
# platform cannot begin a new handshake on a client context (Wine 8), gives the connection up at
# once and says so, so that its sink sends again on a new connection. It never waits out a
# timeout for it, and never reports a message sent that the receiver did not get.
# Usage: tls_renegotiation_test.sh BUILD_DIR PORT
set -euo pipefail
build="$(cd "$1" && pwd)"
port="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$build/tests-bin/rillcore-tls-renegotiation"
certs="$work/certs"
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$work"
mkdir -p "$work"
"$here/tls_certificates.sh" "$certs"
mkfifo "$work/control"

server=""
cleanup() {
  exec 7>&- 2>/dev/null || true
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
}
trap cleanup EXIT
openssl s_server -tls1_2 -accept "$port" -cert "$certs/localhost.pem" -key "$certs/localhost.key" -naccept 1 \
  <"$work/control" >"$work/server.txt" 2>&1 &
server=$!
exec 7>"$work/control"
for _ in $(seq 1 50); do grep -q ACCEPT "$work/server.txt" && break; sleep 0.1; done

ca="Z:$certs/ca.pem"
ca="${ca//\//\\}"
JOTRELAY_BUILD_DIR="$build" timeout 60 "$here/../../cmake/wine-run.sh" "$build/tests-bin/tls_send.exe" \
  --ca-file "$ca" --linger 6000 "$port" renegotiation "after the renegotiation" >"$work/client.txt" 2>&1 &
client=$!
for _ in $(seq 1 300); do grep -q "CIPHER is" "$work/server.txt" && break; sleep 0.1; done
grep -q "CIPHER is" "$work/server.txt" || fail "no handshake: $(cat "$work/server.txt")"
asked=$(date +%s%N)
echo r >&7
status=0
wait "$client" || status=$?
elapsed_ms=$(( ($(date +%s%N) - asked) / 1000000 ))
cat "$work/client.txt"
grep -q "SSL_do_handshake -> 1" "$work/server.txt" || fail "the receiver did not ask for the renegotiation"
case "$status" in
  0)
    for _ in $(seq 1 30); do grep -q "after the renegotiation" "$work/server.txt" && break; sleep 0.1; done
    grep -q "after the renegotiation" "$work/server.txt" || fail "sent after renegotiating, but not received"
    echo "renegotiated and sent"
    ;;
  4)
    grep -q "after the renegotiation" "$work/server.txt" && fail "reported lost, but the receiver had it"
    # The linger goes on up to 6 s after connecting; a wait for the handshake would add 10 s.
    [ "$elapsed_ms" -lt 8000 ] || fail "gave up only after ${elapsed_ms} ms"
    echo "the platform could not renegotiate: connection given up after ${elapsed_ms} ms"
    ;;
  *) fail "tls_send exited $status" ;;
esac
echo PASS
