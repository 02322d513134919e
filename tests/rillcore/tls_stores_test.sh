#!/usr/bin/env bash
# Certificates from the Windows stores, in a prefix copy of this test's own (imports there touch
# no other test): mutual TLS with a client certificate found by its thumbprint in CurrentUser
# MY, refused by the receiver without it; and the Windows root store trusting the test CA once
# it is added there, and not before.
# Usage: tls_stores_test.sh BUILD_DIR (with the rillcore_tls fixture's receivers running)
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../cmake" && pwd)"
tls="$build/tests-bin/rillcore-tls"
certs="$tls/certs"
base="$(cat "$tls/ports")"
prefix="$build/wine-tls-stores"
fail() { echo "FAIL: $*"; exit 1; }

"$here/wine-prefix.sh" "$build/wine-test"
cleanup() {
  "$here/wineserver.sh" stop "$prefix" || true
  rm -rf "$prefix"
}
trap cleanup EXIT
rm -rf "$prefix"
cp -a "$build/wine-test" "$prefix"
"$here/wineserver.sh" start "$prefix"

windows() { local p="Z:$1"; echo "${p//\//\\}"; }
run() { JOTRELAY_WINEPREFIX="$prefix" JOTRELAY_BUILD_DIR="$build" timeout 90 "$here/wine-run.sh" "$@"; }
send() {  # expected-exit tls_send arguments...
  local expected="$1" status=0
  shift
  run "$build/tests-bin/tls_send.exe" "$@" || status=$?
  [ "$status" = "$expected" ] || fail "tls_send $* exited $status, expected $expected"
}
# Lines the receiver on `port` wrote for `app`, waiting up to 10 s for `count`.
received() {
  local port="$1" app="$2" count="$3" got=0
  for _ in $(seq 1 100); do
    got="$(grep -c "^1|6|$app|" "$tls/received-$port.txt" 2>/dev/null || true)"
    [ "${got:-0}" -ge "$count" ] && break
    sleep 0.1
  done
  echo "${got:-0}"
}

app="stores$$"
ca="$(windows "$certs/ca.pem")"
thumbprint="$(cat "$certs/client.sha1")"
mutual=$((base + 4))

echo "-- mutual TLS: before the import, the thumbprint is found nowhere; without it the receiver refuses"
send 4 --ca-file "$ca" --thumbprint "$thumbprint" "$mutual" "$app-a" "never"
send 4 --ca-file "$ca" "$mutual" "$app-a" "without a client certificate"
run "$build/tests-bin/tls_import_certificate.exe" "$(windows "$certs/client.pfx")" test || fail "import"
echo "-- mutual TLS with the imported certificate"
send 0 --ca-file "$ca" --thumbprint "$thumbprint" "$mutual" "$app-b" "mutual one" "mutual two"
[ "$(received "$mutual" "$app-b" 2)" = 2 ] || fail "the mutual TLS entries did not arrive"
grep -q "^1|6|$app-b|.*|.*mutual two$" "$tls/received-$mutual.txt" || fail "mutual two not as sent"
[ "$(received "$mutual" "$app-a" 1)" = 0 ] || fail "an entry without a client certificate was taken"
echo "-- the thumbprint in lower case names the same certificate"
send 0 --ca-file "$ca" --thumbprint "${thumbprint,,}" "$mutual" "$app-c" "lower case"
[ "$(received "$mutual" "$app-c" 1)" = 1 ] || fail "the lower-case thumbprint entry did not arrive"

echo "-- the Windows root store: the test CA is not trusted until it is added"
send 3 "$base" "$app-d" "never"
run "$build/tests-bin/tls_import_certificate.exe" --root "$(windows "$certs/ca.der")" || fail "root import"
send 0 "$base" "$app-e" "trusted by the root store"
[ "$(received "$base" "$app-e" 1)" = 1 ] || fail "the root-store entry did not arrive"
send 3 --server-name other.example "$base" "$app-f" "wrong name still refused"
send 3 "$((base + 2))" "$app-f" "expired still refused"
[ "$(received "$base" "$app-d" 1)" = 0 ] || fail "an entry to an untrusted receiver was taken"
echo "PASS"
