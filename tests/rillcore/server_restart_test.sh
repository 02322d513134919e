#!/usr/bin/env bash
# The restart scenario through the real server: jotsend.exe submits through COM to jotrelay.exe,
# which delivers through rillcore.dll over TCP to rsyslogd. The receiver is stopped (and gone)
# while entries are sent, the server ends in between, and the receiver comes back: every entry
# arrives once, in order, and the counters say so. Runs on copies of the three binaries in a
# folder of its own, registered in the tests' prefix for the length of the test.
# Usage: server_restart_test.sh BUILD_DIR UDP_PORT TCP_PORT
set -euo pipefail
build="$1"; udp="$2"; tcp="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$build/tests-bin/rillcore-server"
receiver="$work/rsyslog"
export JOTRELAY_BUILD_DIR="$build"
wine_run() { "$root/cmake/wine-run.sh" "$@"; }
source "$root/tests/support/wine_processes.sh"

# Servers started from our copy, by pid: the only processes this test may end.
our_servers() { processes_of "$work/jotrelay.exe"; }
cleanup() {
  "$here/rsyslog.sh" stop "$receiver" || true
  for pid in $(our_servers); do kill "$pid" 2>/dev/null || true; done
  [ -f "$work/jotrelay.exe" ] && wine_run "$work/jotrelay.exe" /UnregServer || true
}
trap cleanup EXIT

rm -rf "$work"
mkdir -p "$work" "$receiver"
for file in jotrelay.exe jotrelay.tlb rillcore.dll jotsend.exe; do cp "$build/bin/$file" "$work/"; done
printf '[destinations]\r\nevents=relay\r\n[sink:relay]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=%s\r\napp-name=server-restart\r\nretry-interval-ms=0\r\nconnect-timeout-ms=2000\r\n' \
  "$tcp" >"$work/rillcore.ini"
wine_run "$work/jotrelay.exe" /RegServer

app=server-restart
sink=relay
source "$here/scenario.sh"

send() { printf 'events\tstep\t%s\n' "$@" | wine_run "$work/jotsend.exe"; }
server_gone() {  # the server ends by itself once jotsend has gone and the entries are delivered
  for _ in $(seq 1 300); do [ -z "$(our_servers)" ] && return 0; sleep 0.1; done
  echo "the server did not end" >&2; return 1
}

"$here/rsyslog.sh" start "$receiver" "$udp" "$tcp"
send a1 a2 a3
wait_for 3
server_gone

"$here/rsyslog.sh" stop "$receiver"   # returns once rsyslogd has exited
send b1 b2 "b3 with äöü"
server_gone                           # what it could not send is in the spool, not in memory
expect "pending after the server ended" "$(counter pending)" 3

"$here/rsyslog.sh" start "$receiver" "$udp" "$tcp"
send c1 c2
wait_for 8
server_gone
sleep 0.5  # a duplicate would have arrived by now

got="$(payloads)"
expect "entries in order, each once" "$got" "a1 a2 a3 b1 b2 b3 with äöü c1 c2"
expect delivered "$(counter delivered)" 8
expect pending "$(counter pending)" 0
expect dropped "$(counter dropped)" 0
expect reconnects "$(counter reconnects)" 1
