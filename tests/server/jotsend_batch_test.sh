#!/usr/bin/env bash
# jotsend's batches end to end, to a real file sink: 100,000 lines of standard input arrive whole
# and in order; long lines make batches of 1 MB; and a batch the server refuses is sent line by
# line, each refusal and each malformed line reported with its line number. Registration and
# the bound are machine-wide, so the test runs in a prefix copy of its own.
# Usage: jotsend_batch_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$build/tests-bin/jotsend-batch"
folder="$work/server"
export JOTRELAY_BUILD_DIR="$build" JOTRELAY_WINEPREFIX="$work/prefix"
wine_run() { "$root/cmake/wine-run.sh" "$@"; }
source "$root/tests/support/wine_processes.sh"

failures=0
expect() {  # what, actual, expected
  if [ "$2" == "$3" ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1: got '$2', expected '$3'" >&2
    failures=$((failures + 1))
  fi
}

cleanup() {
  [ -f "$folder/jotrelay.exe" ] && timeout 60 "$root/cmake/wine-run.sh" "$(windows_path "$folder/jotrelay.exe")" /UnregServer || true
  # Every Wine process in the copied prefix is this test's own.
  WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$folder"
"$root/cmake/wine-prefix.sh" "$build/wine-test"
cp -a "$build/wine-test" "$work/prefix"
for file in jotrelay.exe jotrelay.tlb rillcore.dll jotsend.exe; do cp "$build/bin/$file" "$folder/"; done
printf '[destinations]\r\nfile=local\r\n[sink:local]\r\ntype=file\r\npath=logs\\batch.log\r\n' >"$folder/rillcore.ini"
wine_run "$(windows_path "$folder/jotrelay.exe")" /RegServer
log="$folder/logs/batch.log"

# Waits, bounded, until the log holds $1 lines or the servers from the folder have ended.
wait_for_lines() {
  for _ in $(seq 1 1200); do
    [ -f "$log" ] && [ "$(wc -l <"$log")" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 0
}
# Waits, bounded, for the server of this folder to end, so the next run starts afresh.
wait_for_server_end() {
  for _ in $(seq 1 600); do
    [ -z "$(processes_of "$folder/jotrelay.exe")" ] && return 0
    sleep 0.1
  done
  echo "the server did not end within 60 s" >&2
  failures=$((failures + 1))
}

# 100,000 lines: ten batches of 1,000 lines, then more, until the input ends.
lines=100000
seq 1 "$lines" | awk '{ printf "file\tdetail %d\tpayload of line %d\n", $1, $1 }' >"$work/input.txt"
status=0
timeout 600 "$root/cmake/wine-run.sh" "$(windows_path "$folder/jotsend.exe")" <"$work/input.txt" 2>"$work/errors.txt" || status=$?
expect "jotsend's exit code for 100,000 lines" "$status" 0
expect "jotsend's complaints" "$(head -c 500 "$work/errors.txt")" ""
wait_for_lines "$lines"
expect "the file sink's lines, in order" "$(cut -f2- "$log" | tr -d '\r' | md5sum)" \
  "$(cut -f2- "$work/input.txt" | md5sum)"
wait_for_server_end
rm -f "$log"

# Lines of 3,000 bytes: batches end at 1 MB (about 340 lines each), and a malformed line in the
# middle is reported with its number while the lines around it still go.
big="$(head -c 3000 /dev/zero | tr '\0' 'x')"
seq 1 2000 | awk -v big="$big" '{ if ($1 == 1500) print "no tabs"; else printf "file\tline %d\t%s\n", $1, big }' \
  >"$work/big.txt"
status=0
timeout 600 "$root/cmake/wine-run.sh" "$(windows_path "$folder/jotsend.exe")" <"$work/big.txt" 2>"$work/errors.txt" || status=$?
expect "jotsend's exit code with a malformed line" "$status" 2
expect "the malformed line's report" "$(grep -c 'line 1500: expected' "$work/errors.txt")" 1
wait_for_lines 1999
expect "every well-formed line, in order" "$(cut -f2- "$log" | tr -d '\r' | md5sum)" \
  "$(grep -v 'no tabs' "$work/big.txt" | cut -f2- | md5sum)"
wait_for_server_end
rm -f "$log"

# A bound of 0 refuses every entry: the batch is refused whole, and its lines are then offered
# one by one, each refusal reported with its line number (the first waited out, the later ones
# tried once each), the malformed line too; the exit code says that not every line went.
wine_run reg add 'HKLM\SOFTWARE\Jotrelay' /v QueueLimitMB /t REG_DWORD /d 0 /f >/dev/null
printf 'file\tone\t1\nfile\ttwo\t2\nmalformed\nfile\tfour\t4\n' >"$work/refused.txt"
status=0
timeout 120 "$root/cmake/wine-run.sh" "$(windows_path "$folder/jotsend.exe")" <"$work/refused.txt" 2>"$work/errors.txt" || status=$?
expect "jotsend's exit code when the server refuses lines" "$status" 1
expect "the lines reported, by number" \
  "$(grep -o 'line [0-9][0-9]*' "$work/errors.txt" | sort -u | paste -sd,)" "line 1,line 2,line 3,line 4"
expect "the refusals named" "$(grep -c 'queue full' "$work/errors.txt")" 3
wine_run reg delete 'HKLM\SOFTWARE\Jotrelay' /v QueueLimitMB /f >/dev/null
wait_for_server_end

[ "$failures" -eq 0 ]
