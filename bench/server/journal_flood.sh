#!/usr/bin/env bash
# Memory under a long flood, with the journal in place: 8 clients flood a tcp sink whose receiver
# (rsyslogd, stopped) never reads, for DURATION seconds (600 by default). Every SAMPLE seconds it
# prints the server's resident memory and the sizes of the journal and the sink's spool; at the
# end, the slope of the resident memory over the second half of the run. Not part of the test
# run: it takes as long as it is told to. Runs in a prefix copy of its own.
# Usage: bench/server/journal_flood.sh <build-dir> [duration-s] [sample-s]
set -euo pipefail
build="$(cd "${1:?usage: journal_flood.sh <build-dir> [duration-s] [sample-s]}" && pwd)"
duration="${2:-600}"
sample="${3:-30}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$build/bench-journal-flood"
prefix="$build/wine-journal-flood"
receiver="$work/rsyslog"
clients=8
pad=2000
export JOTRELAY_BUILD_DIR="$build" JOTRELAY_WINEPREFIX="$prefix"
wine_run() { "$root/cmake/wine-run.sh" "$@"; }
source "$root/tests/support/wine_processes.sh"
# Ports of this run's receiver: beside the tests' ones, from the base the tree was configured with.
base="$(sed -n 's/^JOTRELAY_TEST_PORT_BASE:STRING=//p' "$build/CMakeCache.txt")"
[ -n "$base" ] || { echo "journal_flood.sh: $build is configured without tests (tools/build.sh configures them)" >&2; exit 2; }
udp=$((base + 97)); tcp=$((base + 98))

cleanup() {
  [ -f "$receiver/rsyslog.pid" ] && kill -CONT "$(cat "$receiver/rsyslog.pid")" 2>/dev/null || true
  "$root/tests/rillcore/rsyslog.sh" stop "$receiver" || true
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT

"$root/cmake/wine-prefix.sh" "$build/wine-test"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$receiver"
cp -a "$build/wine-test" "$prefix"
for file in jotrelay.exe jotrelay.tlb rillcore.dll jotsend.exe; do cp "$build/bin/$file" "$work/"; done
cp "$build/tests-bin/journal_client.exe" "$work/"
printf '[destinations]\r\nevents=relay\r\n[sink:relay]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=%s\r\napp-name=flood\r\nretry-interval-ms=200\r\nmax-message=8192\r\n' \
  "$tcp" >"$work/rillcore.ini"
wine_run "$work/jotrelay.exe" /RegServer
WINEPREFIX="$prefix" wineserver -w
"$root/tests/rillcore/rsyslog.sh" start "$receiver" "$udp" "$tcp"
wine_run "$work/jotsend.exe" events warm w0
sleep 1
kill -STOP "$(cat "$receiver/rsyslog.pid")"

stop="$(windows_path "$work/stop")"
for c in $(seq 1 $clients); do
  wine_run "$work/journal_client.exe" events "c$c" "$(windows_path "$work/acks-c$c.txt")" "$stop" \
    $((duration + 120)) $pad >/dev/null 2>&1 &
done
server_rss_kb() {
  local best=0 pid rss
  for pid in $(processes_of "$work/jotrelay.exe"); do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ "${rss:-0}" -gt "$best" ] && best=$rss
  done
  echo "$best"
}
bytes_of() { { cat "$@" 2>/dev/null || true; } | wc -c; }
echo "clients=$clients payload=${pad}+ bytes, receiver stuck, sample every ${sample} s"
printf '%8s %12s %14s %12s %12s\n' "t (s)" "server RSS" "journal (MB)" "spool (MB)" "accepted"
start=$(date +%s)
: >"$work/curve.txt"
while :; do
  now=$(( $(date +%s) - start ))
  accepted=$({ cat "$work"/acks-c*.txt 2>/dev/null || true; } | wc -l)
  rss=$(server_rss_kb)
  journal=$(bytes_of "$work"/journal/*.journal)
  spool=$(bytes_of "$work"/spool/*.spool)
  awk -v t="$now" -v r="$rss" -v j="$journal" -v s="$spool" -v a="$accepted" \
    'BEGIN { printf "%8d %9.1f MB %14.1f %12.1f %12d\n", t, r / 1024, j / 1048576, s / 1048576, a }' 
  echo "$now $rss" >>"$work/curve.txt"
  [ "$now" -ge "$duration" ] && break
  sleep "$sample"
done
touch "$work/stop"
# The slope over the second half, by least squares, in MB per minute.
awk -v half=$((duration / 2)) '$1 >= half { n++; sx += $1; sy += $2; sxx += $1 * $1; sxy += $1 * $2 }
  END { if (n > 1) printf "slope of the resident memory over the second half: %.3f MB/min\n",
        (n * sxy - sx * sy) / (n * sxx - sx * sx) * 60 / 1024 }' "$work/curve.txt"
