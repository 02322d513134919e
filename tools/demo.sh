#!/usr/bin/env bash
# The main job: installs what is missing, builds, registers the server in a Wine prefix of the
# demo's own (<build>/wine-demo, never the tests' prefix), sends entries through jotsend.exe (a
# separate process that reaches the server through COM), waits until the server has delivered
# them and ended, and prints the delivered lines. Runs again and again: each run shows its own
# lines.
# Usage: tools/demo.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"

"$root/tools/build.sh" "$build" --quiet --demo
build="$(cd "$build" && pwd)"
bin="$build/bin"
for file in jotrelay.exe jotsend.exe rillcore.dll jotrelay.tlb; do
  if [ ! -f "$bin/$file" ]; then
    echo "demo: $bin/$file was not built" >&2
    exit 1
  fi
done
if [ -f "$bin/rillcore.ini" ]; then
  echo "demo: $bin/rillcore.ini routes the entries; the demo shows the built-in default (logs\\<name>.log)." >&2
  echo "demo: move that file aside and run the demo again." >&2
  exit 1
fi

export JOTRELAY_WINEPREFIX="$build/wine-demo"
export JOTRELAY_BUILD_DIR="$build"
wine_run() { "$root/cmake/wine-run.sh" "$@"; }
"$root/cmake/wine-prefix.sh" "$JOTRELAY_WINEPREFIX"
# One wineserver for the prefix from the first Wine process to the last, so that none meets a
# server that is just ending (cmake/wineserver.sh). Whatever an interrupted run left in the prefix
# ends first: a server of that run would keep a stale class registration alive.
"$root/cmake/wineserver.sh" stop "$JOTRELAY_WINEPREFIX"
"$root/cmake/wineserver.sh" start "$JOTRELAY_WINEPREFIX"
trap '"$root/cmake/wineserver.sh" stop "$JOTRELAY_WINEPREFIX" || true' EXIT

echo "== Registering the server in $JOTRELAY_WINEPREFIX"
if ! wine_run "$bin/jotrelay.exe" /RegServer; then
  echo "demo: jotrelay.exe /RegServer failed" >&2
  exit 1
fi

# Lines already in the logs belong to earlier runs; this run shows only what it adds.
logs="$bin/logs"
mkdir -p "$logs"
names=(orders audit demo)
lines_in() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
declare -A before
for name in "${names[@]}"; do
  before[$name]=$(lines_in "$logs/$name.log")
done

echo "== Sending entries through jotsend.exe (out of process, through COM)"
# Standard input: one entry per UTF-8 line, DESTINATION<TAB>DETAIL<TAB>PAYLOAD.
printf '%s\n' \
  $'orders\torder-17\t3 items shipped to Zürich' \
  $'orders\torder-18\tpayment received: 42,50 €' \
  $'audit\tlogin\tuser alice signed in from 10.0.0.7' \
  $'orders\torder-19\tpayload with\ttabs kept' \
  $'..\\outside\tevil\trefused: not a safe name, never a file outside logs\\' |
  wine_run "$bin/jotsend.exe"
wine_run "$bin/jotsend.exe" demo greeting "Hello from Jotrelay"
wine_run "$bin/jotsend.exe" audit logout "user alice signed out"
declare -A expected=([orders]=3 [audit]=2 [demo]=1)

echo "== Waiting for delivery"
deadline=$((SECONDS + 60))
for name in "${names[@]}"; do
  while [ "$(($(lines_in "$logs/$name.log") - before[$name]))" -lt "${expected[$name]}" ]; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "demo: the entries for $name did not arrive within 60 s" >&2
      exit 1
    fi
    sleep 0.2
  done
done
# The server ends by itself once its last client is gone, and writes its counters as it ends.
# It is found by its path as Wine shows it (drive Z:), which no other tree's server has.
server_path="$(printf 'Z:%s' "$bin/jotrelay.exe" | tr / '\\')"
server_running() {
  local dir
  for dir in /proc/[0-9]*; do
    case "$( { tr '\0' ' ' <"$dir/cmdline"; } 2>/dev/null)" in *"$server_path"*) return 0 ;; esac
  done
  return 1
}
deadline=$((SECONDS + 60))
while server_running && [ "$SECONDS" -lt "$deadline" ]; do
  sleep 0.2
done

for name in "${names[@]}"; do
  echo "== Delivered to logs\\$name.log (time<TAB>detail<TAB>payload)"
  tail -n +"$((before[$name] + 1))" "$logs/$name.log" | tr -d '\r'
done
echo "== Counters in rillcore-status.ini (added up across runs; [unrouted] refused counts the"
echo "   entry for ..\\outside, which never became a file)"
tr -d '\r' <"$bin/rillcore-status.ini" | grep -v '^;'
