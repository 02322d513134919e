#!/usr/bin/env bash
# A TCP receiver that accepts and never reads, through the real server and jotsend: rsyslogd
# stopped with SIGSTOP, whose kernel still accepts the connection and fills its buffers.
#  1. Clients flood the stuck sink; entries for a file destination, one a second from another
#     client, are in their file within a second each.
#  2. The server ends by itself while the receiver is stuck; the receiver reads again and the
#     next server run sends the rest: every accepted entry arrives, in order.
#  3. A process that loaded the library (rill_send, as the server does) is killed during a flood
#     while the receiver is stuck: everything the library had taken arrives later. Entries lost
#     are counted and printed. (A killed server leaves its clients inside their calls, so what
#     it had accepted cannot be counted from outside.)
# It runs in a copy of the test prefix, with its own wineserver and class table, so that killing
# its server and cleaning up after it touches no other test.
# Usage: stuck_receiver_test.sh BUILD_DIR UDP_PORT TCP_PORT
set -euo pipefail
build="$(cd "$1" && pwd)"; udp="$2"; tcp="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$build/tests-bin/rillcore-stuck"
receiver="$work/rsyslog"
prefix="$build/wine-rillcore-stuck"
export JOTRELAY_BUILD_DIR="$build" JOTRELAY_WINEPREFIX="$prefix"
wine_run() { "$root/cmake/wine-run.sh" "$@"; }
source "$root/tests/support/wine_processes.sh"

our_servers() { processes_of "$work/jotrelay.exe"; }
rsyslog_pid() { cat "$receiver/rsyslog.pid"; }
cleanup() {
  [ -f "$receiver/rsyslog.pid" ] && kill -CONT "$(rsyslog_pid)" 2>/dev/null || true
  "$here/rsyslog.sh" stop "$receiver" || true
  "$root/cmake/wineserver.sh" stop "$prefix" || true
  rm -rf "$prefix"
}
trap cleanup EXIT

"$root/cmake/wine-prefix.sh" "$build/wine-test"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$receiver"
cp -a "$build/wine-test" "$prefix"
# One server for the copy from here to the cleanup: it holds the registration in memory while
# the test kills processes, and no Wine process started later meets a server that is ending.
"$root/cmake/wineserver.sh" start "$prefix"
for file in jotrelay.exe jotrelay.tlb rillcore.dll jotsend.exe; do cp "$build/bin/$file" "$work/"; done
printf '[destinations]\r\nevents=relay\r\naudit=journal\r\n[sink:relay]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=%s\r\napp-name=stuck\r\nretry-interval-ms=200\r\nmax-message=8192\r\n[sink:journal]\r\ntype=file\r\npath=journal.log\r\n' \
  "$tcp" >"$work/rillcore.ini"
wine_run "$work/jotrelay.exe" /RegServer

app=stuck
sink=relay
source "$here/scenario.sh"

now_ms() { date +%s%3N; }
tab=$'\t'
server_gone() {  # the server ends by itself once its clients are gone and its queue is empty
  for _ in $(seq 1 600); do [ -z "$(our_servers)" ] && return 0; sleep 0.1; done
  echo "FAIL: the server did not end" >&2; exit 1
}
arrived() {  # text: waits at most 180 s for a received payload that starts with it
  for _ in $(seq 1 1800); do grep -q "|$app|.*$1" "$receiver/received.txt" 2>/dev/null && return 0; sleep 0.1; done
  echo "FAIL: '$1' did not arrive; $(received) entries did, the status file says:" >&2
  tr -d '\r' <"$work/rillcore-status.ini" >&2 || true
  ss -tn "( sport = :$tcp or dport = :$tcp )" >&2 || true
  exit 1
}
flood_file() {  # prefix count: lines for jotsend, payload "<prefix><k> " and filler to 3,900 bytes
  awk -v p="$1" -v n="$2" 'BEGIN { fill = sprintf("%3880s", ""); gsub(/ /, "x", fill)
    for (k = 1; k <= n; ++k) printf "events\tflood\t%s%d %s\n", p, k, fill }'
}
# Per flood prefix: payloads in arrival order, "<prefix><k> <filler>". Prints "lost resent cut".
check_order() {  # prefix accepted
  ours | sed 's/.*|\xEF\xBB\xBF//' | awk -v p="$1" -v accepted="$2" '
    BEGIN { expected = 1 }
    index($0, p) == 1 {
      id = substr($1, length(p) + 1) + 0
      if (length($0) != length(p) + length(id "") + 1 + 3880) { ++cut; next }
      if (id < expected) { ++resent; next }
      missing += id - expected
      expected = id + 1
    }
    END { if (accepted >= expected) missing += accepted - expected + 1
          printf "%d %d %d\n", missing, resent, cut }'
}

"$here/rsyslog.sh" start "$receiver" "$udp" "$tcp"
wine_run "$work/jotsend.exe" events warm w0
arrived w0
kill -STOP "$(rsyslog_pid)"
echo "receiver stuck"

# ---- 1. a flood to the stuck sink, file entries beside it ----
flooders=4
per=2500
pids=()
for c in $(seq 1 $flooders); do
  flood_file "f$c-" $per | wine_run "$work/jotsend.exe" >"$work/flood$c.out" 2>&1 &
  pids+=($!)
done
sleep 3
worst=0
for i in 1 2 3 4 5; do
  wine_run "$work/jotsend.exe" audit d "a$i"
  returned=$(now_ms)
  found=""
  for _ in $(seq 1 100); do
    if grep -q "$tab""a$i\$" <(tr -d '\r' <"$work/journal.log" 2>/dev/null); then found=$(now_ms); break; fi
    sleep 0.02
  done
  [ -n "$found" ] || { echo "FAIL: file entry a$i not in its file after 2 s" >&2; exit 1; }
  latency=$((found - returned))
  echo "file entry a$i in its file ${latency} ms after its call returned"
  [ "$latency" -gt "$worst" ] && worst=$latency
  sleep 1
done
for pid in "${pids[@]}"; do
  wait "$pid" || { echo "FAIL: a flooding client failed:" >&2; cat "$work"/flood*.out >&2; exit 1; }
done
expect "file entries within a second" "$([ "$worst" -lt 1000 ] && echo yes || echo "no: ${worst} ms")" yes

# ---- 2. a clean exit while stuck, then the receiver reads again ----
server_gone
waiting="$(counter pending)"
echo "entries waiting in the spool as the server ended: $waiting"
expect "the receiver was stuck" "$([ "$waiting" -gt 0 ] && echo yes || echo no)" yes
kill -CONT "$(rsyslog_pid)"
# The next server run: a client that stays connected keeps it running while its sender works
# through the spool, as LingerMs does once the last client has gone.
(printf 'events\ttail\tc1\n'; for _ in $(seq 1 1800); do [ -f "$work/keeper.done" ] && break; sleep 0.1; done) |
  wine_run "$work/jotsend.exe" &
keeper=$!
arrived c1
touch "$work/keeper.done"
wait "$keeper"
server_gone
for c in $(seq 1 $flooders); do
  read -r lost resent cut < <(check_order "f$c-" $per)
  echo "clean exit, client $c: $per accepted, $lost lost, $resent sent again, $cut cut"
  expect "entries lost at a clean exit (client $c)" "$lost" 0
  expect "entries sent again at a clean exit (client $c)" "$([ "$resent" -le 1 ] && echo "at most one" || echo "$resent")" "at most one"
done

# ---- 3. a kill of a process that loaded the library, during a flood while stuck ----
dll="$(windows_path "$work/rillcore.dll")"
filler="$(printf '%3880s' '' | tr ' ' x)"
loader() {  # count [linger]: one process sending "<k> k-<filler>", printing each accepted k
  RILL_SEND_REPEAT="$1" RILL_SEND_LINGER_MS="${2:-0}" \
    "$root/cmake/wine-run.sh" "$build/tests-bin/rill_send.exe" "$dll" events kill "k-$filler"
}
kill -STOP "$(rsyslog_pid)"
loader 20000 >"$work/kill.out" 2>&1 &
flood=$!
for _ in $(seq 1 300); do [ "$(wc -l <"$work/kill.out")" -ge 3000 ] && break; sleep 0.1; done
# The Windows process itself, found by its own command line (our folder's library).
victim="$(processes_of "$work/rillcore.dll" ' events kill')"
[ -n "$victim" ] || { echo "FAIL: the loading process is not running" >&2; exit 1; }
kill -9 $victim 2>/dev/null || true  # one of them may have ended already
wait "$flood" 2>/dev/null || true
for _ in $(seq 1 100); do [ -z "$(processes_of "$work/rillcore.dll" ' events kill')" ] && break; sleep 0.1; done
accepted="$(tr -d '\r' <"$work/kill.out" | grep -x '[0-9][0-9]*' | tail -1 || true)"
[ -n "$accepted" ] || { echo "FAIL: the loading process accepted nothing" >&2; exit 1; }
echo "the loader was killed after $accepted accepted entries"
kill -CONT "$(rsyslog_pid)"
loader 1 20000 >/dev/null  # the next process sends what waited, then "1 k-..." again
for _ in $(seq 1 1800); do [ "$(counter pending)" = 0 ] && break; sleep 0.1; done
sleep 1
# The kill phase's payloads are "<k> k-<filler>": lost are accepted k that never arrived.
read -r lost resent < <(ours | sed 's/.*|\xEF\xBB\xBF//' | awk -v accepted="$accepted" '
  $2 ~ /^k-/ { id = $1 + 0; if (seen[id]++) ++resent; else if (id <= accepted) ++got }
  END { printf "%d %d\n", accepted - got, resent + 0 }')
echo "kill: $accepted accepted, $lost lost, $resent sent more than once (the second process sends entry 1 again on purpose)"
expect "entries lost by the kill" "$lost" 0
