#!/usr/bin/env bash
# Flood against the queue's bound, out of process. Several clients flood a server whose delivery
# is slow (the recording stand-in sleeps 10 ms per entry) with QueueLimitMB at 4 in a prefix copy
# of the test's own. Checked: the flood meets the bound and gets 0x80070718; every call returns,
# within a bound; a script through the scripting class and jotsend see the same answer; the
# server's resident memory, read from /proc, stays near the bound; and the server reports the
# refusals through the library's export, the last report being the whole count.
# Usage: queue_flood_test.sh <build-dir> <vbs-file>
set -euo pipefail
build="$(cd "$1" && pwd)"
vbs="$2"
cmake_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../cmake" && pwd)"
prefix="$build/wine-queue-flood"
standin="$build/standin"
limit_mb=4
clients=4
flood_ms=20000
slowest_allowed_ms=10000
# Wine's own buffers for the clients' calls and heap slack: 12-13 MB on an idle machine, up to
# 16.2 MB with two cores under load (more calls in flight at once). It does not grow with the text
# offered, which is many times more.
slack_kb=$((20 * 1024))
tag="flood-$$"
work="$standin/$tag"

run() { JOTRELAY_WINEPREFIX="$prefix" JOTRELAY_BUILD_DIR="$build" "$cmake_dir/wine-run.sh" "$@"; }
source "$cmake_dir/../tests/support/wine_processes.sh"
fail() { echo "FAIL: $*"; exit 1; }

# Linux processes of jotrelay.exe running in this test's own prefix copy.
server_pids() {
  local dir
  for dir in /proc/[0-9]*; do
    if { tr '\0' '\n' < "$dir/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" &&
       { tr '\0' ' ' < "$dir/cmdline"; } 2>/dev/null | grep -qi 'jotrelay\.exe'; then
      echo "${dir#/proc/}"
    fi
  done
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

"$cmake_dir/wine-prefix.sh" "$build/wine-test"
sampler=""
cleanup() {
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null || true
  "$cmake_dir/wineserver.sh" stop "$prefix" || true
  rm -rf "$prefix" "$work"
  rm -f "$standin/records/$tag.log" "$standin/records/$tag-script.log" "$standin/records/$tag-jotsend.log"
}
trap cleanup EXIT
rm -rf "$prefix" "$work"
cp -a "$build/wine-test" "$prefix"
"$cmake_dir/wineserver.sh" start "$prefix"
mkdir -p "$work"
run reg add 'HKLM\SOFTWARE\Jotrelay' /v QueueLimitMB /t REG_DWORD /d "$limit_mb" /f >/dev/null
# The server's journal goes to this test's folder: what the flood leaves in it when the prefix is
# ended goes with the folder, and never reaches another test's server.
run reg add 'HKLM\SOFTWARE\Jotrelay' /v DataFolder /t REG_SZ /d "$(windows_path "$work")" /f >/dev/null
run "$standin/jotrelay.exe" /RegServer

# Process ids come back under Wine: only report lines written after this point count.
reports_file="$standin/records/refused-submissions.log"
reports_before="$( { wc -l < "$reports_file"; } 2>/dev/null || echo 0)"
go="$(windows_path "$work/go")"
destination="tag=$tag sleep=10"
start_client() {
  run "$standin/queue_flood_client.exe" "$destination" "$go" "$flood_ms" > "$work/client-$1.out" 2>&1 &
  client_pids+=($!)
}
client_pids=()
# One client first, so that the others find its server instead of each launching one.
start_client 1
server=""
for _ in $(seq 1 600); do
  server="$(server_pids)"
  [ -n "$server" ] && break
  sleep 0.1
done
[ -n "$server" ] || fail "no jotrelay.exe appeared in the prefix copy"
[ "$(echo "$server" | wc -w)" -eq 1 ] || fail "more than one server: $server"
for i in $(seq 2 "$clients"); do start_client "$i"; done
for i in $(seq 1 "$clients"); do
  for _ in $(seq 1 600); do grep -q ready "$work/client-$i.out" && break; sleep 0.1; done
  grep -q ready "$work/client-$i.out" || fail "client $i did not get its object: $(cat "$work/client-$i.out")"
done
[ "$(server_pids)" = "$server" ] || fail "the clients did not share one server"
baseline_kb="$(rss_kb "$server")"
echo "server: linux pid $server, resident ${baseline_kb} kB before the flood"

: > "$work/rss"
( while kill -0 "$server" 2>/dev/null; do rss_kb "$server" >> "$work/rss"; sleep 0.1; done ) &
sampler=$!
touch "$work/go"
sleep 2  # the queue fills

# A script sees the same answer through the scripting class.
# (Through a file: a server that a client starts under Wine holds the client's stderr, so a pipe
# would wait for that server's end.)
run cscript //nologo "$(windows_path "$vbs")" "tag=$tag-script" >"$work/script.out" 2>&1 || true
script_line="$(tr -d '\r' <"$work/script.out" | grep '^script' || true)"
echo "$script_line"
case "$script_line" in
  *"refused=1"*"other=") ;;
  *) fail "the script did not see 0x80070718: $script_line" ;;
esac
script_refused=1

# jotsend offers its entry again while the queue stays full (each offer a refusal the server
# counts, each retry reported with --verbose), then names the code in words.
big="$(printf 'j%.0s' $(seq 1 4000))"
jotsend_refused=0
jotsend_met_bound=0
for _ in $(seq 1 20); do
  status=0
  run "$build/bin/jotsend.exe" --verbose "tag=$tag-jotsend" "$big" "$big" > "$work/jotsend.out" 2>&1 || status=$?
  retries="$(grep -c "queue full; trying again" "$work/jotsend.out" || true)"
  jotsend_refused=$((jotsend_refused + retries))
  if [ "$status" -ne 0 ]; then
    grep -q "0x80070718.*queue full, try later" "$work/jotsend.out" ||
      fail "jotsend failed without naming the bound: $(cat "$work/jotsend.out")"
    jotsend_refused=$((jotsend_refused + 1))
    jotsend_met_bound=1
    break
  fi
  # A retry reported means jotsend met the bound and waited it out; it may then have got in.
  if [ "$retries" -gt 0 ]; then jotsend_met_bound=1; break; fi
done
[ "$jotsend_met_bound" -eq 1 ] || fail "jotsend never met the bound"
tr -d '\r' < "$work/jotsend.out"

for pid in "${client_pids[@]}"; do wait "$pid" || fail "a client failed"; done
accepted=0 refused=0
for i in $(seq 1 "$clients"); do
  line="$(tr -d '\r' < "$work/client-$i.out" | grep '^accepted=')" || fail "client $i: $(cat "$work/client-$i.out")"
  echo "client $i: $line"
  eval "$(echo "$line" | tr ' ' '\n' | sed -n 's/^\(accepted\|refused\|other\|slowest_ms\|first_other\)=/c_\1=/p')"
  [ "$c_other" -eq 0 ] || fail "client $i got other failures, the first $c_first_other"
  [ "$c_slowest_ms" -le "$slowest_allowed_ms" ] || fail "client $i waited ${c_slowest_ms} ms in one call"
  accepted=$((accepted + c_accepted)) refused=$((refused + c_refused))
done
[ "$refused" -gt 0 ] || fail "the flood never met the bound"

kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
sampler=""
peak_kb="$(sort -n "$work/rss" | tail -1)"
growth_kb=$((peak_kb - baseline_kb))
attempted_kb=$(( (accepted + refused) * 8 ))
echo "accepted $accepted, refused $refused; offered ${attempted_kb} kB; resident peak ${peak_kb} kB," \
     "growth ${growth_kb} kB against a bound of $((limit_mb * 1024)) kB"
[ "$growth_kb" -le $((limit_mb * 1024 + slack_kb)) ] || fail "the server grew by ${growth_kb} kB"
# Without the bound the refused text alone would have grown the server past what is allowed.
[ $((refused * 8)) -ge $((limit_mb * 1024 + slack_kb)) ] ||
  fail "the flood was refused only $refused times, too few to tell a bound from none"

# The server drains what it took and ends; then its reports are complete.
for _ in $(seq 1 1800); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
kill -0 "$server" 2>/dev/null && fail "the server did not end after its clients"
windows_pid="$(head -1 "$standin/records/$tag.log" | cut -f1)"
reports="$(tail -n +"$((reports_before + 1))" "$reports_file" | tr -d '\r' |
           awk -F'\t' -v pid="$windows_pid" '$1 == pid && $3 == "RillNoteRefusedSubmissions" {print $4}')"
[ -n "$reports" ] || fail "no refusal report from server $windows_pid"
total=$((refused + script_refused + jotsend_refused))
last="$(echo "$reports" | tail -1)"
echo "reports: $(echo "$reports" | wc -l), the last $last; refusals counted by the clients: $total"
[ "$last" -eq "$total" ] || fail "the last report says $last, the clients met $total refusals"
echo "$reports" | sort -n -c || fail "the reported figure went down"
delivered="$(grep -c $'\tTakePayload\t' "$standin/records/$tag.log" || true)"
[ "$delivered" -eq "$accepted" ] || fail "$accepted accepted, $delivered delivered"
echo "PASS"
