#!/usr/bin/env bash
# Runs a Windows program under Wine in the build tree's private test prefix.
# The prefix is made once; concurrent callers (ctest -j) wait on a lock.
# JOTRELAY_WINEPREFIX overrides the prefix (the demo uses its own).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${JOTRELAY_BUILD_DIR:-$PWD}"
# ctest runs tests from their build folders; find the tree by its cache.
while [ ! -f "$build/CMakeCache.txt" ] && [ "$build" != "/" ]; do build="$(dirname "$build")"; done
[ -f "$build/CMakeCache.txt" ] || build="$PWD"
build="$(cd "$build" && pwd)"

export WINEPREFIX="${JOTRELAY_WINEPREFIX:-$build/wine-test}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win32
# A pinned locale gives the same ANSI code page everywhere (1252 under C.UTF-8, which every
# Debian system has) unless a test asks for another; its UTF-8 charset lets non-ASCII
# command-line arguments reach Windows programs intact.
export LANG="${JOTRELAY_LANG:-C.UTF-8}"
export LC_ALL="$LANG"
unset DISPLAY WAYLAND_DISPLAY

"$here/wine-prefix.sh" "$WINEPREFIX"
# Test discovery runs the test programs one after another before any test starts; a server that
# lingers 30 s keeps each from meeting the previous one's server as it ends (cmake/wineserver.sh).
# During a test run the wine_test_prefix fixture's server is there already and this does nothing.
# A server started here gets its services from a process whose output goes nowhere: they live as
# long as the server, and would hold a caller's pipe (ctest's, while it discovers) that long.
if [ -z "${JOTRELAY_WINEPREFIX:-}" ] && wineserver -p30 </dev/null >/dev/null 2>&1; then
  wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 || true
fi
# A program that starts a server through COM hands it its standard handles, and the server keeps
# them until it ends, seconds after its last client: a caller reading this program's output through
# a pipe (ctest, a command substitution) would wait for the server too. Through a pipe, then, the
# program writes to files that are printed once it has ended, and no descendant holds the pipe.
if [ ! -p /dev/stdout ] && [ ! -p /dev/stderr ]; then
  exec wine "$@"
fi
out="$(mktemp)"
err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
exec 3<&0  # a background job's standard input would be /dev/null
wine "$@" <&3 >"$out" 2>"$err" 3<&- &
program=$!
# Whoever ends this script (timeout, a test's kill) ends the program with it.
trap 'kill -TERM "$program" 2>/dev/null || true' TERM INT HUP
status=0
wait "$program" || status=$?
while kill -0 "$program" 2>/dev/null; do  # the wait was cut short by a signal
  status=0
  wait "$program" || status=$?
done
cat "$out"
cat "$err" >&2
rm -f "$out" "$err"
trap - EXIT TERM INT HUP
# A program killed by a signal (wine's own crash among them) ends this script the same way.
if [ "$status" -gt 128 ] && [ "$status" -lt 160 ]; then
  trap - "$((status - 128))" 2>/dev/null || true
  kill -s "$((status - 128))" "$$"
fi
exit "$status"
