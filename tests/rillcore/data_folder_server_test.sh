#!/usr/bin/env bash
# The data folder through the real server: with DataFolder set under HKLM\SOFTWARE\Jotrelay,
# jotsend.exe submits through COM to jotrelay.exe, and rillcore.dll reads rillcore.ini from the
# data folder and writes its logs and status there, and nothing beside itself. A sink with a bad
# port refuses and says why, while its neighbour delivers. Runs in a copy of the tests' prefix,
# since the value is machine-wide.
# Usage: data_folder_server_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
prefix="$build/wine-rillcore-data"
work="$build/tests-bin/rillcore-data-server"
export JOTRELAY_BUILD_DIR="$build" JOTRELAY_WINEPREFIX="$prefix"
wine_run() { "$root/cmake/wine-run.sh" "$@"; }

"$root/cmake/wine-prefix.sh" "$build/wine-test"
cleanup() {
  "$root/cmake/wineserver.sh" stop "$prefix" || true  # this copy's processes only
  rm -rf "$prefix"
}
trap cleanup EXIT
rm -rf "$prefix" "$work"
cp -a "$build/wine-test" "$prefix"
"$root/cmake/wineserver.sh" start "$prefix"
mkdir -p "$work/bin" "$work/data"
for file in jotrelay.exe jotrelay.tlb rillcore.dll jotsend.exe; do cp "$build/bin/$file" "$work/bin/"; done
source "$root/tests/support/wine_processes.sh"
printf '[destinations]\r\norders=files\r\nevents=relay\r\n[sink:files]\r\ntype=file\r\n[sink:relay]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=abc\r\nprot=601\r\n' \
  >"$work/data/rillcore.ini"
wine_run reg add 'HKLM\SOFTWARE\Jotrelay' /v DataFolder /t REG_SZ /d "$(windows_path "$work/data")" /f >/dev/null
wine_run "$work/bin/jotrelay.exe" /RegServer

printf 'orders\td\tinto the data folder\nevents\td\trefused\n' | wine_run "$work/bin/jotsend.exe"
# The server ends by itself once the entries are delivered; the status is written then.
for _ in $(seq 1 300); do
  [ -n "$(processes_of "$work/bin/jotrelay.exe")" ] || break
  sleep 0.1
done

fail() { echo "FAIL: $*" >&2; exit 1; }
value() {  # section key
  tr -d '\r' <"$work/data/rillcore-status.ini" | awk -F= -v key="$2" -v section="[$1]" '
    /^\[/ { inside = ($0 == section) } inside && $1 == key { sub(/^[^=]*=/, ""); print }'
}
grep -q $'\td\tinto the data folder\r' "$work/data/logs/orders.log" 2>/dev/null || fail "no line in data/logs/orders.log"
[ "$(value sink:files/orders delivered)" = 1 ] || fail "files/orders delivered is '$(value sink:files/orders delivered)'"
[ "$(value sink:relay refused)" = 1 ] || fail "relay refused is '$(value sink:relay refused)'"
[ "$(value sink:relay error)" = 'port "abc" is not a number from 1 to 65535' ] || fail "relay error is '$(value sink:relay error)'"
[ "$(value sink:relay warning)" = 'unknown key "prot"' ] || fail "relay warning is '$(value sink:relay warning)'"
beside="$(cd "$work/bin" && ls -A | sort | tr '\n' ' ')"
[ "$beside" = "jotrelay.exe jotrelay.tlb jotsend.exe rillcore.dll " ] || fail "written beside the DLL: $beside"
wine_run "$work/bin/jotrelay.exe" /UnregServer
echo "PASS: entries and status in the data folder, the bad sink named, nothing beside the DLL"
