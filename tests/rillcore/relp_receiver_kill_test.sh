#!/usr/bin/env bash
# Four clients send 3,000 numbered entries each through a relp sink while its receiver (imrelp,
# writing each message before it answers) is killed with kill -9 five times and started again.
# Every entry must arrive, each client's entries in order, and what arrived twice must be no more
# than what the sink counted as resent.
# Usage: relp_receiver_kill_test.sh BUILD_DIR PORT
set -euo pipefail
build="$1"; port="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$build/tests-bin/rillcore-relp-kill"
receiver="$work/rsyslog"
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work" "$receiver"
trap '"$here/rsyslog.sh" stop "$receiver"' EXIT
cp "$build/bin/rillcore.dll" "$work/"
app="kill$$"
printf '[destinations]\r\nevents=net\r\n[sink:net]\r\ntype=relp\r\nhost=127.0.0.1\r\nport=%s\r\napp-name=%s\r\nretry-interval-ms=100\r\nconnect-timeout-ms=2000\r\n' \
  "$port" "$app" >"$work/rillcore.ini"
source "$root/tests/support/wine_processes.sh"
dll="$(windows_path "$work/rillcore.dll")"
counter() { sed -n "/^\[sink:net\]/,/^\[/s/^$1=//p" "$work/rillcore-status.ini" | tr -d '\r'; }
arrived() { grep -c "^1|6|$app|" "$receiver/received.txt" 2>/dev/null || true; }

"$here/rsyslog.sh" start-relp "$receiver" "$port"
RILL_CLIENTS_PAUSE_MS=100 RILL_SEND_LINGER_MS=120000 JOTRELAY_BUILD_DIR="$build" \
  "$root/cmake/wine-run.sh" "$build/tests-bin/rill_clients.exe" "$dll" events 4 3000 &
clients=$!

# Each kill lands while entries flow: after some more have arrived since the last start.
last=0
for kill in 1 2 3 4 5; do
  for _ in $(seq 1 300); do
    now="$(arrived)"
    [ "${now:-0}" -ge $((last + 300)) ] && break
    sleep 0.05
  done
  [ "$(arrived)" -lt 12000 ] || fail "the entries had all arrived before kill $kill: the load is too short"
  pid="$(cat "$receiver/rsyslog.pid")"
  kill -9 "$pid"
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  echo "kill $kill at $(arrived) lines"
  sleep 0.3
  "$here/rsyslog.sh" start-relp "$receiver" "$port"
  last="$(arrived)"
done

status=0
wait "$clients" || status=$?
[ "$status" = 0 ] || fail "rill_clients exited $status"
sleep 0.5  # a late duplicate would arrive now

# The payloads in arrival order, without the BOM; then the judgement per client.
awk -F'|' -v app="$app" '$3 == app { sub(/^\xEF\xBB\xBF/, "", $7); print $7 }' "$receiver/received.txt" >"$work/payloads"
verdict="$(awk -v clients=4 -v count=3000 '
  { split($0, f, " "); c = f[1]; n = f[2] + 0
    if (seen[c, n]++) { duplicates++; next }
    if (n != top[c] + 1) { printf "%s: %d arrived first after %d; ", c, n, top[c]; bad = 1 }
    if (n > top[c]) top[c] = n; firsts++ }
  END { for (k = 0; k < clients; k++) if (top["c" k] != count) { printf "c%d reached only %d; ", k, top["c" k]; bad = 1 }
        if (firsts != clients * count) { printf "%d distinct entries, not %d; ", firsts, clients * count; bad = 1 }
        printf "duplicates=%d", duplicates + 0 }' "$work/payloads")"
echo "$verdict"
case "$verdict" in
  duplicates=*) ;;
  *) fail "$verdict" ;;
esac
duplicates="${verdict#duplicates=}"
resent="$(counter resent)"
echo "delivered=$(counter delivered) resent=$resent reconnects=$(counter reconnects) pending=$(counter pending)"
[ "$(counter delivered)" = 12000 ] || fail "delivered is $(counter delivered), not 12000"
[ "$(counter pending)" = 0 ] || fail "pending is $(counter pending)"
[ "$duplicates" -le "$resent" ] || fail "$duplicates duplicates, but only $resent resent"
[ "$(counter reconnects)" -ge 5 ] || fail "reconnects is $(counter reconnects), not at least 5"
echo "PASS"
