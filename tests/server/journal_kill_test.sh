#!/usr/bin/env bash
# The journal against kill -9 of the real server, with the real rillcore.dll, in a prefix copy of
# the test's own (its wineserver, class table and rpcss are the only ones it ends).
#
#   load BUILD_DIR       several clients submit numbered entries as fast as they can to a file
#                        sink; the server is killed five times at random moments, and each
#                        client goes on with a fresh server. After a last start (jotsend
#                        --replay), every entry answered S_OK is in the file, each client's
#                        entries are in its order, and no more entries came twice than there
#                        were kills.
#   stuck BUILD_DIR UDP TCP
#                        a tcp sink whose receiver (rsyslogd, stopped) never reads takes 2,000
#                        entries, and the server is killed; then the receiver reads again and one
#                        client starts a server (jotsend --replay): all 2,000 arrive, in order.
#
# After kill -9 Wine's rpcss keeps the dead server's registration, so the prefix's rpcss is
# ended too (by pid); it starts again with the next activation.
set -euo pipefail
mode="$1"
build="$(cd "$2" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$build/tests-bin/journal-kill-$mode"
prefix="$build/wine-journal-kill-$mode"
export JOTRELAY_BUILD_DIR="$build" JOTRELAY_WINEPREFIX="$prefix"
wine_run() { "$root/cmake/wine-run.sh" "$@"; }
source "$root/tests/support/wine_processes.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }

our_servers() { processes_of "$work/jotrelay.exe"; }
# Linux pids of the processes of this test's prefix whose command line holds $1.
prefix_processes() {
  local dir
  for dir in /proc/[0-9]*; do
    if { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" &&
       { tr '\0' ' ' <"$dir/cmdline"; } 2>/dev/null | grep -qi -- "$1"; then
      echo "${dir#/proc/}"
    fi
  done
}
kill_server() {
  local pids
  pids="$(our_servers)"
  [ -n "$pids" ] || return 1
  kill -9 $pids
  for pid in $(prefix_processes 'rpcss\.exe'); do kill -9 "$pid" 2>/dev/null || true; done
  echo "killed server $pids"
}
server_gone() {  # at most 90 s
  for _ in $(seq 1 900); do [ -z "$(our_servers)" ] && return 0; sleep 0.1; done
  fail "the server did not end"
}

receiver="$work/rsyslog"
cleanup() {
  if [ "$mode" = stuck ]; then
    [ -f "$receiver/rsyslog.pid" ] && kill -CONT "$(cat "$receiver/rsyslog.pid")" 2>/dev/null || true
    "$root/tests/rillcore/rsyslog.sh" stop "$receiver" || true
  fi
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT

"$root/cmake/wine-prefix.sh" "$build/wine-test"
rm -rf "$work" "$prefix"
mkdir -p "$work"
cp -a "$build/wine-test" "$prefix"
for file in jotrelay.exe jotrelay.tlb rillcore.dll jotsend.exe; do cp "$build/bin/$file" "$work/"; done
cp "$build/tests-bin/journal_client.exe" "$work/"

if [ "$mode" = load ]; then
  clients=4
  kills=5
  printf '[destinations]\r\nnumbers=numbers\r\n[sink:numbers]\r\ntype=file\r\npath=logs\\numbers.log\r\n' >"$work/rillcore.ini"
  wine_run "$work/jotrelay.exe" /RegServer
  WINEPREFIX="$prefix" wineserver -w  # the registration is saved before anything is killed
  stop="$(windows_path "$work/stop")"
  pids=()
  for c in $(seq 1 $clients); do
    wine_run "$work/journal_client.exe" numbers "c$c" "$(windows_path "$work/acks-c$c.txt")" "$stop" 240 \
      >"$work/client-c$c.out" 2>&1 &
    pids+=($!)
  done
  for k in $(seq 1 $kills); do
    # Until a server runs and takes entries, then a random moment within the next 2.5 s.
    for _ in $(seq 1 300); do [ -n "$(our_servers)" ] && [ -s "$work/logs/numbers.log" ] && break; sleep 0.1; done
    sleep "$((RANDOM % 2)).$((RANDOM % 10))$((RANDOM % 10))"
    kill_server || fail "no server to kill (kill $k)"
    sleep 0.5
  done
  sleep 3  # the clients go on with a sixth server
  touch "$work/stop"
  for pid in "${pids[@]}"; do
    wait "$pid" || { cat "$work"/client-*.out >&2; fail "a client did not end as asked"; }
  done
  wine_run "$work/jotsend.exe" --replay
  server_gone
  sleep 0.5

  tr -d '\r' <"$work/logs/numbers.log" | awk -F'\t' '{ print $3 }' >"$work/delivered.txt"
  total_dups=0
  for c in $(seq 1 $clients); do
    acked=$(wc -l <"$work/acks-c$c.txt")
    [ "$acked" -gt 100 ] || fail "client c$c had only $acked entries accepted"
    # Every accepted number delivered; the delivered numbers in order once repeats next to each
    # other are folded; how many came twice.
    read -r missing disorder dups delivered < <(
      awk -v c="c$c-" '
        FNR == NR { acked[$1] = 1; next }
        index($0, c) == 1 {
          n = substr($0, length(c) + 1) + 0
          ++delivered
          if (n in seen) ++dups
          seen[n] = 1
          if (n != last && n < last) ++disorder
          if (n > last) last = n
        }
        END { for (n in acked) if (!(n in seen)) ++missing
              printf "%d %d %d %d\n", missing, disorder, dups, delivered }' \
        "$work/acks-c$c.txt" "$work/delivered.txt")
    echo "client c$c: $acked accepted, $delivered delivered, $missing missing, $dups twice, $disorder out of order"
    [ "$missing" -eq 0 ] || fail "client c$c: $missing accepted entries never arrived"
    [ "$disorder" -eq 0 ] || fail "client c$c: $disorder entries out of order"
    total_dups=$((total_dups + dups))
  done
  echo "entries delivered twice: $total_dups (at most one per kill: $kills)"
  [ "$total_dups" -le "$kills" ] || fail "$total_dups duplicates after $kills kills"
  replayed="$(tr -d '\r' <"$work/rillcore-status.ini" | awk -F= '/^\[/ { s = $0 } s == "[server]" && $1 == "replayed" { print $2 }')"
  echo "replayed= $replayed"
  [ -n "$replayed" ] || fail "no replayed= in [server]"
  journal_bytes=$(cat "$work"/journal/*.journal | wc -c)
  [ "$journal_bytes" -eq 64 ] || fail "the journal holds $journal_bytes bytes after a clean end"
  echo "ok"
  exit 0
fi

# ---- stuck ----
udp="$3"; tcp="$4"
entries=2000
printf '[destinations]\r\nevents=relay\r\n[sink:relay]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=%s\r\napp-name=journal-kill\r\nretry-interval-ms=200\r\nmax-message=8192\r\n' \
  "$tcp" >"$work/rillcore.ini"
wine_run "$work/jotrelay.exe" /RegServer
WINEPREFIX="$prefix" wineserver -w
mkdir -p "$receiver"
"$root/tests/rillcore/rsyslog.sh" start "$receiver" "$udp" "$tcp"
received() { grep -c '|journal-kill|' "$receiver/received.txt" 2>/dev/null || true; }
wine_run "$work/jotsend.exe" events warm w0
for _ in $(seq 1 200); do [ "$(received)" -ge 1 ] && break; sleep 0.1; done
[ "$(received)" -ge 1 ] || fail "the receiver got nothing"
kill -STOP "$(cat "$receiver/rsyslog.pid")"
echo "receiver stuck"
# Held open after the last line, so that the server is still running when it is killed.
(awk -v n=$entries 'BEGIN { fill = sprintf("%1900s", ""); gsub(/ /, "x", fill)
   for (k = 1; k <= n; ++k) printf "events\tstuck\tk%d %s\n", k, fill }'; sleep 3) |
  wine_run "$work/jotsend.exe" || fail "jotsend did not get S_OK for every entry"
kill_server || fail "no server to kill"
sleep 0.5
kill -CONT "$(cat "$receiver/rsyslog.pid")"
echo "receiver reads again"
wine_run "$work/jotsend.exe" --replay
for _ in $(seq 1 1800); do [ "$(received)" -ge $((entries + 1)) ] && break; sleep 0.1; done
got="$(grep '|journal-kill|' "$receiver/received.txt" | sed 's/.*|\xEF\xBB\xBF//' | awk '$1 ~ /^k/ { print substr($1, 2) }' |
  awk '{ if (!($1 in seen)) { seen[$1] = 1; ++unique; if ($1 < last) ++disorder; last = $1 } }
       END { printf "%d %d\n", unique, disorder }')"
read -r unique disorder <<<"$got"
echo "of $entries accepted: $unique arrived, $disorder out of order"
[ "$unique" -eq $entries ] || fail "only $unique of $entries entries arrived"
[ "$disorder" -eq 0 ] || fail "$disorder entries out of order"
server_gone
echo "ok"
