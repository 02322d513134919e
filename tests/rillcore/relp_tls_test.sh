#!/usr/bin/env bash
# RELP over TLS to imrelp with tls="on" (the rillcore_relp fixture's second port), which takes
# only clients with a certificate from the test CA, in a prefix copy of this test's own (the
# client certificate is imported there). Entries arrive with the fields parsed; a wrong
# server-name is refused and counted as the tls sink does it, the entries waiting in the spool.
# Usage: relp_tls_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
relp="$build/tests-bin/rillcore-relp"
certs="$relp/certs"
port=$(( $(cut -d" " -f1 "$relp/ports") + 1 ))
work="$build/tests-bin/rillcore-relp-tls"
prefix="$build/wine-relp-tls"
fail() { echo "FAIL: $*" >&2; exit 1; }

"$root/cmake/wine-prefix.sh" "$build/wine-test"
cleanup() {
  [ -d "$prefix" ] && "$root/cmake/wineserver.sh" stop "$prefix" || true  # the copy's processes only
  rm -rf "$prefix"
}
trap cleanup EXIT
rm -rf "$prefix" "$work"
cp -a "$build/wine-test" "$prefix"
# One wineserver for the copy from the first Wine process to the last (cmake/wineserver.sh).
"$root/cmake/wineserver.sh" start "$prefix"
mkdir -p "$work"
source "$root/tests/support/wine_processes.sh"
run() { JOTRELAY_WINEPREFIX="$prefix" JOTRELAY_BUILD_DIR="$build" timeout 120 "$root/cmake/wine-run.sh" "$@"; }
run "$build/tests-bin/tls_import_certificate.exe" "$(windows_path "$certs/client.pfx")" test || fail "import"

app="relptls$$"
thumbprint="$(cat "$certs/client.sha1")"
# One library folder per case: its ini, its status file, its spool.
setup() {  # case server-name
  mkdir -p "$work/$1"
  cp "$build/bin/rillcore.dll" "$work/$1/"
  printf '[destinations]\r\nevents=net\r\n[sink:net]\r\ntype=relp\r\ntls=yes\r\nhost=127.0.0.1\r\nport=%s\r\napp-name=%s-%s\r\nca-file=%s\r\nserver-name=%s\r\nclient-cert-thumbprint=%s\r\nretry-interval-ms=100\r\n' \
    "$port" "$app" "$1" "$(windows_path "$certs/ca.pem")" "$2" "$thumbprint" >"$work/$1/rillcore.ini"
}
counter() { sed -n "/^\[sink:net\]/,/^\[/s/^$2=//p" "$work/$1/rillcore-status.ini" | tr -d '\r'; }
received() { grep -c "^1|6|$app-$1|" "$relp/received.txt" 2>/dev/null || true; }

echo "-- delivered over TLS with a client certificate"
setup good localhost
RILL_SEND_LINGER_MS=30000 run "$build/tests-bin/rill_send.exe" "$(windows_path "$work/good/rillcore.dll")" events \
  order-9 "over tls one" "over tls two" "over tls three" || fail "rill_send (good)"
for _ in $(seq 1 100); do [ "$(received good)" -ge 3 ] && break; sleep 0.1; done
[ "$(received good)" = 3 ] || fail "$(received good) of 3 entries arrived"
grep "^1|6|$app-good|" "$relp/received.txt" | cut -d'|' -f5,7 | sed 's/\xEF\xBB\xBF//' >"$work/good/got"
printf 'order-9|over tls one\norder-9|over tls two\norder-9|over tls three\n' | cmp -s - "$work/good/got" ||
  fail "not as sent: $(cat "$work/good/got")"
[ "$(counter good delivered)" = 3 ] || fail "delivered is $(counter good delivered)"
[ "$(counter good tls-failures)" = 0 ] || fail "tls-failures is $(counter good tls-failures)"

echo "-- a wrong server-name is refused and counted; the entries wait"
setup wrong other.example
RILL_SEND_LINGER_MS=3000 run "$build/tests-bin/rill_send.exe" "$(windows_path "$work/wrong/rillcore.dll")" events \
  d "refused one" "refused two" || fail "rill_send (wrong)"
[ "$(counter wrong pending)" = 2 ] || fail "pending is $(counter wrong pending)"
[ "$(counter wrong delivered)" = 0 ] || fail "delivered is $(counter wrong delivered)"
[ "$(counter wrong tls-failures)" -ge 1 ] || fail "tls-failures is $(counter wrong tls-failures)"
error="$(counter wrong error)"
[ "$error" = "127.0.0.1:$port: certificate is for \"localhost\", expected \"other.example\"" ] || fail "error is $error"
[ "$(received wrong)" = 0 ] || fail "an entry reached the receiver despite the wrong name"
echo "PASS"
