#!/usr/bin/env bash
# The receiver restarts while entries flow, across several short server runs (each rill_send is
# a process that loads the library, delivers and exits, as the server does when its last client
# goes). Every entry must arrive once, in order, and the counters must say so.
# Usage: restart_test.sh BUILD_DIR UDP_PORT TCP_PORT
set -euo pipefail
build="$1"; udp="$2"; tcp="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$build/tests-bin/rillcore-restart"
receiver="$work/rsyslog"

rm -rf "$work"
mkdir -p "$work" "$receiver"
trap '"$here/rsyslog.sh" stop "$receiver"' EXIT
cp "$build/bin/rillcore.dll" "$work/"
printf '[destinations]\r\nevents=relay\r\n[sink:relay]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=%s\r\napp-name=restart\r\nretry-interval-ms=0\r\nconnect-timeout-ms=2000\r\n' \
  "$tcp" >"$work/rillcore.ini"
source "$root/tests/support/wine_processes.sh"
dll="$(windows_path "$work/rillcore.dll")"

app=restart
sink=relay
source "$here/scenario.sh"

send() {  # one server run delivering its arguments as payloads, lingering as the server does
  RILL_SEND_LINGER_MS=3000 JOTRELAY_BUILD_DIR="$build" "$root/cmake/wine-run.sh" "$build/tests-bin/rill_send.exe" "$dll" events step "$@"
}

"$here/rsyslog.sh" start "$receiver" "$udp" "$tcp"
send a1 a2 a3
wait_for 3

"$here/rsyslog.sh" stop "$receiver"   # returns once rsyslogd has exited
send b1 b2 b3
send 'b4 with \xE4\xF6\xFC'  # ANSI 1252 bytes
expect "pending while the receiver is away" "$(counter pending)" 4

"$here/rsyslog.sh" start "$receiver" "$udp" "$tcp"
send c1 c2
wait_for 9
sleep 0.5  # anything extra (a duplicate) would arrive now

got="$(payloads)"
expect "entries in order, each once" "$got" "a1 a2 a3 b1 b2 b3 b4 with äöü c1 c2"
fields="$(ours | head -1 | cut -d'|' -f1-3,5)"
expect "facility|severity|app-name|msgid" "$fields" "1|6|restart|step"
expect delivered "$(counter delivered)" 9
expect pending "$(counter pending)" 0
expect dropped "$(counter dropped)" 0
expect reconnects "$(counter reconnects)" 1
