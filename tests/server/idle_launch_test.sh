#!/usr/bin/env bash
# A server launched as the COM runtime launches it ("-Embedding") that no client ever reaches
# must end by itself after its grace period (60 s), not serve forever.
# It runs in a copy of the test prefix: the copy has its own wineserver and class table, so the
# idle server's published class object cannot answer other tests' clients meanwhile.
# Usage: idle_launch_test.sh <build-dir>
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../cmake" && pwd)"
prefix="$build/wine-idle-launch"

"$here/wine-prefix.sh" "$build/wine-test"
cleanup() {
  "$here/wineserver.sh" stop "$prefix" || true
  rm -rf "$prefix"
}
trap cleanup EXIT
rm -rf "$prefix"
cp -a "$build/wine-test" "$prefix"
"$here/wineserver.sh" start "$prefix"

start=$(date +%s)
status=0
JOTRELAY_WINEPREFIX="$prefix" JOTRELAY_BUILD_DIR="$build" \
  timeout 150 "$here/wine-run.sh" "$build/standin/jotrelay.exe" -Embedding || status=$?
elapsed=$(( $(date +%s) - start ))

echo "jotrelay.exe -Embedding ended with status $status after ${elapsed}s"
if [ "$status" -eq 124 ]; then
  echo "FAIL: the idle server was still serving after 150 s"; exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "FAIL: exit status $status, expected 0"; exit 1
fi
if [ "$elapsed" -lt 58 ]; then
  echo "FAIL: ended before its 60 s grace period"; exit 1
fi
echo "PASS"
