#!/usr/bin/env bash
# Makes (setup) or removes (cleanup) a copy of the test prefix for a group of out-of-process
# tests. The copy has its own wineserver (kept from setup to cleanup) and class table: a server
# that another test leaves behind, or ends by force, in the shared prefix cannot answer these
# tests' clients, and a machine-wide LingerMs set in the copy changes no other test.
# Usage: prefix_copy.sh setup|cleanup <build-dir> <name> [linger-ms]
#   Without linger-ms the copy keeps the default linger.
set -euo pipefail
action="$1"
build="$(cd "$2" && pwd)"
name="$3"
linger="${4:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../cmake" && pwd)"
prefix="$build/wine-$name"

if [ "$action" = cleanup ]; then
  "$here/wineserver.sh" stop "$prefix"
  rm -rf "$prefix"
  exit 0
fi

"$here/wine-prefix.sh" "$build/wine-test"
WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
rm -rf "$prefix"
cp -a "$build/wine-test" "$prefix"
# One server for the copy from here to the cleanup: the group's tests start Wine processes one
# after another, and none may meet a server that is just ending.
"$here/wineserver.sh" start "$prefix"
if [ -n "$linger" ]; then
  JOTRELAY_WINEPREFIX="$prefix" JOTRELAY_BUILD_DIR="$build" \
    "$here/wine-run.sh" reg add 'HKLM\Software\Jotrelay' /v LingerMs /t REG_DWORD /d "$linger" /f >/dev/null
fi
echo "prefix $prefix${linger:+ with LingerMs=$linger}"
