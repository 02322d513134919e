#!/usr/bin/env bash
# rillcore.ini applied while a client holds the server: the destination moves to another file
# within 2 seconds of the save, with no entry lost or doubled and the same server process
# throughout; jotsend --reload gives its exit codes (no server, applied, unchanged, rejected).
# Registration is machine-wide, so the test runs in a prefix copy of its own.
# Usage: live_reload_server_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$build/tests-bin/live-reload-server"
export JOTRELAY_BUILD_DIR="$build" JOTRELAY_WINEPREFIX="$work/prefix"
wine_run() { "$root/cmake/wine-run.sh" "$@"; }
source "$root/tests/support/wine_processes.sh"

cleanup() {
  [ -f "$work/bin/jotrelay.exe" ] && timeout 60 "$root/cmake/wine-run.sh" "$(windows_path "$work/bin/jotrelay.exe")" /UnregServer || true
  [ -d "$work/prefix" ] && "$root/cmake/wineserver.sh" stop "$work/prefix" || true  # the copy's processes only
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work/bin"
"$root/cmake/wine-prefix.sh" "$build/wine-test"
cp -a "$build/wine-test" "$work/prefix"
# One wineserver for the copy from the first Wine process to the last (cmake/wineserver.sh).
"$root/cmake/wineserver.sh" start "$work/prefix"
for file in jotrelay.exe jotrelay.tlb rillcore.dll jotsend.exe; do cp "$build/bin/$file" "$work/bin/"; done
cp "$build/tests-bin/held_client.exe" "$work/bin/"
wine_run "$(windows_path "$work/bin/jotrelay.exe")" /RegServer

fail() { echo "FAIL: $*" >&2; exit 1; }
expect() {  # what actual expected
  [ "$2" = "$3" ] || fail "$1 is '$2', expected '$3'"
  echo "ok: $1 = $2"
}
status_value() {  # section key
  tr -d '\r' <"$work/bin/rillcore-status.ini" 2>/dev/null | awk -F= -v key="$2" -v section="[$1]" '
    /^\[/ { inside = ($0 == section) } inside && $1 == key { sub(/^[^=]*=/, ""); print }'
}
jotsend_reload() {  # prints the exit code, then the output on one line
  local code=0 output
  output="$(timeout 60 "$root/cmake/wine-run.sh" "$(windows_path "$work/bin/jotsend.exe")" --reload 2>&1)" || code=$?
  printf '%s %s' "$code" "$(printf '%s' "$output" | tr -d '\r' | paste -sd ' ')"
}
ms_of() { date -u -d "$1" +%s%3N; }  # RFC 3339 -> milliseconds

printf '[destinations]\r\norders=first\r\n[sink:first]\r\ntype=file\r\npath=logs\\first.log\r\n' >"$work/bin/rillcore.ini"
answer="$(jotsend_reload)"
expect "jotsend --reload with no server: exit code" "${answer%% *}" 1
case "$answer" in *"no server is running"*) echo "ok: it says so: ${answer#* }" ;; *) fail "no server: $answer" ;; esac

# 400 entries, one every 25 ms: the client holds the server for 10 s and more.
timeout 120 "$root/cmake/wine-run.sh" "$(windows_path "$work/bin/held_client.exe")" orders 400 25 &
client=$!
for _ in $(seq 1 300); do [ -s "$work/bin/logs/first.log" ] && break; sleep 0.1; done
[ -s "$work/bin/logs/first.log" ] || fail "no entry reached logs\\first.log"
for _ in $(seq 1 100); do [ -n "$(status_value rillcore process)" ] && break; sleep 0.1; done
process="$(status_value rillcore process)"
loaded="$(status_value rillcore configuration-loaded)"

saved="$(date -u +%s%3N)"
printf '[destinations]\r\norders=second\r\n[sink:second]\r\ntype=file\r\npath=logs\\second.log\r\n' >"$work/bin/rillcore.ini"
for _ in $(seq 1 100); do [ -s "$work/bin/logs/second.log" ] && break; sleep 0.1; done
[ -s "$work/bin/logs/second.log" ] || fail "the destination did not move to logs\\second.log within 10 s"
first_moved="$(head -n1 "$work/bin/logs/second.log" | cut -f1)"
took=$(( $(ms_of "$first_moved") - saved ))
[ "$took" -lt 2000 ] || fail "the first entry in second.log came $took ms after the save"
echo "ok: re-routed $took ms after the save (the first entry in second.log)"
[ "$(status_value rillcore configuration-loaded)" != "$loaded" ] || fail "configuration-loaded did not change"

answer="$(jotsend_reload)"
expect "jotsend --reload, unchanged: exit code" "${answer%% *}" 0
printf '[destinations]\r\norders=first\r\n[sink:first]\r\ntype=file\r\npath=logs\\first.log\r\nrotate-every=weekly\r\n' \
  >"$work/bin/rillcore.ini"
answer="$(jotsend_reload)"
expect "jotsend --reload, rejected: exit code" "${answer%% *}" 3
case "$answer" in *'rotate-every "weekly" is not never, hour or day'*) echo "ok: the reason: ${answer#* }" ;; *) fail "rejected: $answer" ;; esac
expect "[rillcore] error" "$(status_value rillcore error)" 'sink "first": rotate-every "weekly" is not never, hour or day'
[ -n "$(status_value rillcore configuration-rejected)" ] || fail "no configuration-rejected="
printf '[destinations]\r\norders=second\r\n[sink:second]\r\ntype=file\r\npath=logs\\second.log\r\n' >"$work/bin/rillcore.ini"
answer="$(jotsend_reload)"
expect "jotsend --reload, corrected: exit code" "${answer%% *}" 0
expect "[rillcore] error after the correction" "$(status_value rillcore error)" ""

wait "$client" || fail "the client's calls failed"
for _ in $(seq 1 300); do [ -n "$(processes_of "$work/bin/jotrelay.exe")" ] || break; sleep 0.1; done
expect "the server process throughout" "$(status_value rillcore process)" "$process"
numbers="$(cat "$work/bin/logs/first.log" "$work/bin/logs/second.log" | cut -f3 | tr -d '\r' | paste -sd ' ')"
[ "$numbers" = "$(seq 0 399 | paste -sd ' ')" ] || fail "first.log then second.log hold: $numbers"
echo "ok: first.log then second.log hold the 400 entries once and in order"
echo "PASS: applied while held, within 2 s, in the same process; jotsend --reload's exit codes"
