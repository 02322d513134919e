#!/usr/bin/env bash
# The file sink when its volume is full: a 256 KB tmpfs, mounted in a mount namespace of this
# test's own (so no other process sees it), holds the log and a filler file; disk_full_check
# fills the volume, frees it, and checks that every line is whole.
# Wine opens files in its wineserver, which must run inside the namespace: the test uses a copy
# of the test prefix, whose own wineserver starts there.
# Usage: disk_full_test.sh <build-dir>; exit 77 (skipped) where a tmpfs cannot be mounted.
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../cmake" && pwd)"
work="$build/tests-bin/disk-full"

if [ "${JOTRELAY_DISK_FULL_NAMESPACE:-}" != 1 ]; then
  if ! unshare -m --propagation private true 2>/dev/null; then
    echo "SKIPPED: this account may not make a mount namespace (unshare -m), so no tiny volume can be mounted"
    exit 77
  fi
  exec unshare -m --propagation private env JOTRELAY_DISK_FULL_NAMESPACE=1 bash "${BASH_SOURCE[0]}" "$@"
fi

cleanup() {
  [ -d "$work/prefix" ] && "$here/wineserver.sh" stop "$work/prefix" || true
  umount "$work/volume" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work/volume" "$work/library"
if ! mount -t tmpfs -o size=256k tmpfs "$work/volume" 2>/dev/null; then
  echo "SKIPPED: mounting a tmpfs is not allowed here"
  exit 77
fi
"$here/wine-prefix.sh" "$build/wine-test"
cp -a "$build/wine-test" "$work/prefix"
"$here/wineserver.sh" start "$work/prefix"
cp "$build/bin/rillcore.dll" "$work/library/"
head -c 163840 /dev/zero >"$work/volume/filler"

source "$here/../tests/support/wine_processes.sh"
JOTRELAY_WINEPREFIX="$work/prefix" JOTRELAY_BUILD_DIR="$build" timeout 120 "$here/wine-run.sh" \
  "$build/tests-bin/disk_full_check.exe" "$(windows_path "$work/library")" "$(windows_path "$work/volume")"
