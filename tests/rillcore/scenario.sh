# Shared by the restart scenarios (sourced). Expects: work (the library's folder), receiver (the
# rsyslogd folder), app (the app-name the entries carry), sink (the sink's name).

# Entries of ours that rsyslogd wrote down.
received() { grep -c "|$app|" "$receiver/received.txt" 2>/dev/null || true; }
ours() { grep "|$app|" "$receiver/received.txt"; }
wait_for() {  # count: waits at most 20 s
  for _ in $(seq 1 200); do [ "$(received)" -ge "$1" ] && return 0; sleep 0.1; done
  echo "only $(received) of $1 entries arrived" >&2; return 1
}
# The payloads that arrived, in order, after their byte-order marks.
payloads() { ours | sed 's/.*|\xEF\xBB\xBF//' | paste -sd ' '; }
counter() {  # key: the sink's counter in rillcore-status.ini
  tr -d '\r' <"$work/rillcore-status.ini" | awk -F= -v key="$1" -v section="[sink:$sink]" '
    /^\[/ { in_sink = ($0 == section) } in_sink && $1 == key { print $2 }'
}
expect() {  # what actual expected
  if [ "$2" != "$3" ]; then echo "FAIL: $1 is '$2', expected '$3'" >&2; exit 1; fi
  echo "ok: $1 = $2"
}
