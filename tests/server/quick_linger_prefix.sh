#!/usr/bin/env bash
# Makes (setup) or removes (cleanup) a copy of the test prefix whose servers linger only briefly
# after their last client, for the out-of-process tests that wait for a server to end. The copy
# has its own wineserver and class table, and its machine-wide LingerMs changes no other test.
# Usage: quick_linger_prefix.sh setup|cleanup <build-dir> <linger-ms>
set -euo pipefail
action="$1"
build="$(cd "$2" && pwd)"
linger="${3:-200}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../cmake" && pwd)"
prefix="$build/wine-quick-linger"

if [ "$action" = cleanup ]; then
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
  exit 0
fi

"$here/wine-prefix.sh" "$build/wine-test"
WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
rm -rf "$prefix"
cp -a "$build/wine-test" "$prefix"
JOTRELAY_WINEPREFIX="$prefix" JOTRELAY_BUILD_DIR="$build" \
  "$here/wine-run.sh" reg add 'HKLM\Software\Jotrelay' /v LingerMs /t REG_DWORD /d "$linger" /f >/dev/null
WINEPREFIX="$prefix" wineserver -w
echo "prefix $prefix with LingerMs=$linger"
