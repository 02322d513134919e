#!/usr/bin/env bash
# Text outside every legacy code page, end to end: the server and jotsend run from a folder named
# "Jotrelay Łódź" (registered there with /RegServer); "日本語 😀 é" from jotsend (UTF-8 standard
# input) and from a C++ client arrives byte for byte in a file sink and in rsyslogd's parsed
# message. Registration is machine-wide, so the test runs in a prefix copy of its own.
# Usage: text_end_to_end_test.sh BUILD_DIR UDP_PORT TCP_PORT
set -euo pipefail
build="$(cd "$1" && pwd)"; udp="$2"; tcp="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$build/tests-bin/text-end-to-end"
folder="$work/Jotrelay Łódź"
receiver="$work/rsyslog"
export JOTRELAY_BUILD_DIR="$build" JOTRELAY_WINEPREFIX="$work/prefix"
wine_run() { "$root/cmake/wine-run.sh" "$@"; }
source "$root/tests/support/wine_processes.sh"

cleanup() {
  "$here/rsyslog.sh" stop "$receiver" || true
  [ -f "$folder/jotrelay.exe" ] && timeout 60 "$root/cmake/wine-run.sh" "$(windows_path "$folder/jotrelay.exe")" /UnregServer || true
  # Every Wine process in the copied prefix is this test's own.
  [ -d "$work/prefix" ] && "$root/cmake/wineserver.sh" stop "$work/prefix" || true
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$folder" "$receiver"
"$root/cmake/wine-prefix.sh" "$build/wine-test"
cp -a "$build/wine-test" "$work/prefix"
"$root/cmake/wineserver.sh" start "$work/prefix"
for file in jotrelay.exe jotrelay.tlb rillcore.dll jotsend.exe; do cp "$build/bin/$file" "$folder/"; done
printf '[destinations]\r\nfile=local\r\nnet=relay\r\n[sink:local]\r\ntype=file\r\npath=logs\\text.log\r\n[sink:relay]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=%s\r\napp-name=text-end-to-end\r\n' \
  "$tcp" >"$folder/rillcore.ini"
"$here/rsyslog.sh" start "$receiver" "$udp" "$tcp"

app=text-end-to-end
sink=relay
work_saved="$work"; work="$folder"  # scenario.sh reads the library's folder as $work
source "$here/scenario.sh"

status=0
wine_run "$(windows_path "$folder/jotrelay.exe")" /RegServer || status=$?
expect "/RegServer from a folder named 'Jotrelay Łódź'" "$status" 0
text='日本語 😀 é'
printf 'file\tdétail\t%s\nnet\tdétail\t%s\n' "$text" "$text" | timeout 60 "$root/cmake/wine-run.sh" "$(windows_path "$folder/jotsend.exe")"
timeout 60 "$root/cmake/wine-run.sh" "$build/tests-bin/text_client.exe" file net
wait_for 2

log="$folder/logs/text.log"
for _ in $(seq 1 100); do [ -f "$log" ] && [ "$(wc -l <"$log")" -ge 2 ] && break; sleep 0.1; done
expect "file sink lines after their timestamps" "$(cut -f2- "$log" | tr -d '\r' | paste -sd '|')" \
  "détail	$text|détail	$text"
expect "rsyslog's parsed messages" "$(payloads | tr ' ' '~')" "$(printf '%s %s' "$text" "$text" | tr ' ' '~')"
expect "rsyslog's structured data" "$(ours | cut -d'|' -f6 | sort -u)" '[jotrelay@32473 detail="détail"]'
work="$work_saved"
