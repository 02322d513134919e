#!/usr/bin/env bash
# Keeps one wineserver running for a prefix (start), or ends it with every process of that prefix
# (stop). A wineserver started on demand ends as soon as the last process of its prefix has gone;
# a Wine process that starts at that moment meets it as it goes and dies with only
# "wine client error:0: recvmsg: Connection reset by peer". Whatever runs one Wine process after
# another in a prefix keeps that prefix's server from its first process to its last instead.
# Usage: wineserver.sh start|stop PREFIX
#   start: leaves one server running for the (made) prefix that stays until stop; a server
#          already running there that would end by itself is ended first, so nothing else may be
#          using the prefix then.
#   stop:  ends the prefix's server and every process in the prefix, and waits until it is gone.
set -euo pipefail
action="$1"
prefix="$2"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# The pid of this prefix's wineserver if it stays until it is told to end (started with a bare -p;
# Debian's wrapper puts "-p0" before the options it is given, and the last one counts).
persistent_server() {
  local dir
  for dir in /proc/[0-9]*; do
    case "$( { tr '\0' ' ' <"$dir/cmdline"; } 2>/dev/null)" in
      *wineserver*" -p ") ;;
      *) continue ;;
    esac
    if { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix"; then
      echo "${dir#/proc/}"
      return 0
    fi
  done
  return 1
}

# `wineserver -w` returns at once when no server runs; bounded, so a server held by a process
# that never ends becomes a failure here.
wait_until_gone() {
  timeout "$1" wineserver -w 2>/dev/null
}

case "$action" in
  start)
    [ -d "$prefix/drive_c" ] || { echo "wineserver.sh: $prefix is no Wine prefix" >&2; exit 1; }
    started=0
    for _ in 1 2 3 4 5; do
      if persistent_server >/dev/null; then started=1; break; fi
      status=0
      # Its output goes nowhere: a server that kept a caller's pipe open (ctest's) would hold it.
      wineserver -p </dev/null >/dev/null 2>&1 || status=$?
      if [ "$status" -eq 0 ]; then started=1; break; fi
      # Another server holds the prefix (one started on demand, or one that is just ending).
      wineserver -k 2>/dev/null || true
      wait_until_gone 30 || true
    done
    if [ "$started" -eq 0 ]; then
      echo "wineserver.sh: could not start a lasting wineserver for $prefix" >&2
      exit 1
    fi
    # The first Wine process of a session starts Wine's services, which then live as long as the
    # server and keep that process's standard handles: started here, they hold no caller's pipe
    # (a ctest test's output would otherwise stay open until the stop).
    if ! timeout 120 wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1; then
      echo "wineserver.sh: no Wine process started in $prefix" >&2
      exit 1
    fi
    ;;
  stop)
    [ -d "$prefix" ] || exit 0
    wineserver -k 2>/dev/null || true
    if ! wait_until_gone 30; then
      echo "wineserver.sh: the wineserver of $prefix did not end within 30 s" >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: wineserver.sh start|stop PREFIX" >&2
    exit 2
    ;;
esac
