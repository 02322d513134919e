#!/usr/bin/env bash
# A server that no client ever reaches must end by itself after its grace period (60 s), not
# serve forever: launched as the COM runtime launches it ("-Embedding"), started by hand, and
# started with a switch it does not know. The three run at once, each checked on its own.
# They run in a copy of the test prefix: the copy has its own wineserver and class table, so the
# idle servers' published class objects cannot answer other tests' clients meanwhile.
# Usage: idle_launch_test.sh <build-dir>
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../cmake" && pwd)"
prefix="$build/wine-idle-launch"
work="$build/tests-bin/idle-launch"

"$here/wine-prefix.sh" "$build/wine-test"
cleanup() {
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  rm -rf "$prefix" "$work"
}
trap cleanup EXIT
rm -rf "$prefix" "$work"
cp -a "$build/wine-test" "$prefix"
mkdir -p "$work"
# Kept running for the whole test, so that the three servers meet one wineserver.
WINEPREFIX="$prefix" wineserver -p </dev/null >/dev/null 2>&1

# name, then the server's arguments
cases=("launched -Embedding" "by-hand" "unknown-switch /Bogus")
for entry in "${cases[@]}"; do
  read -r name arguments <<<"$entry"
  (
    start=$(date +%s)
    status=0
    # shellcheck disable=SC2086 # the arguments are one word or none
    JOTRELAY_WINEPREFIX="$prefix" JOTRELAY_BUILD_DIR="$build" \
      timeout 150 "$here/wine-run.sh" "$build/standin/jotrelay.exe" $arguments </dev/null >/dev/null 2>&1 || status=$?
    echo "$status $(( $(date +%s) - start ))" >"$work/$name"
  ) &
done
wait

failed=0
for entry in "${cases[@]}"; do
  read -r name arguments <<<"$entry"
  read -r status elapsed <"$work/$name"
  echo "$name: jotrelay.exe ${arguments:-(no arguments)} ended with status $status after ${elapsed}s"
  if [ "$status" -eq 124 ]; then
    echo "FAIL: $name: the idle server was still serving after 150 s"; failed=1
  elif [ "$status" -ne 0 ]; then
    echo "FAIL: $name: exit status $status, expected 0"; failed=1
  elif [ "$elapsed" -lt 58 ]; then
    echo "FAIL: $name: ended before its 60 s grace period"; failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "PASS"
