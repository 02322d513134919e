#!/usr/bin/env bash
# Makes the Wine prefix named by $1 once, safely when called from many processes at once.
set -euo pipefail
prefix="$1"
[ -f "$prefix/.jotrelay-ready" ] && exit 0
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
if [ ! -f "$prefix/.jotrelay-ready" ]; then
  rm -rf "$prefix"
  WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    wineboot -i >/dev/null 2>&1 </dev/null
  WINEPREFIX="$prefix" wineserver -w
  touch "$prefix/.jotrelay-ready"
fi
