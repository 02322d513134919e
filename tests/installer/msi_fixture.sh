#!/usr/bin/env bash
# Set-up of the installer tests, once per run.
#   msi_fixture.sh packages BUILD VERSION   the dist target's MSI, the same package as the
#                                           previous version (for the upgrade), and two whose
#                                           /RegServer fails: an unreadable type library, and a
#                                           damaged delivery library that the server cannot load
#   msi_fixture.sh prefix BUILD win32|win64 a pristine prefix that the cases copy
set -euo pipefail
what="$1"
build="$(cd "$2" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$build/tests-bin/installer"
mkdir -p "$work"

case "$what" in
  packages)
    version="$3"
    cmake --build "$build" --target dist >/dev/null
    package="$build/dist/jotrelay-$version-win32"
    [ -s "$build/jotrelay-$version-win32.msi" ] || { echo "dist made no MSI" >&2; exit 1; }
    "$root/resources/installer/build-msi.sh" "$package" 0.9.0 "$work/previous.msi"
    for damaged in jotrelay.tlb rillcore.dll; do
      copy="$work/package-without-$damaged"
      rm -rf "$copy"
      cp -a "$package" "$copy"
      printf 'damaged on purpose\r\n' >"$copy/$damaged"
      "$root/resources/installer/build-msi.sh" "$copy" "$version" "$work/damaged-$damaged.msi"
    done
    ;;
  prefix)
    arch="$3"
    prefix="$work/pristine-$arch"
    rm -rf "$prefix"
    WINEPREFIX="$prefix" WINEARCH="$arch" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
      timeout 240 wineboot -i >/dev/null 2>&1 </dev/null
    WINEPREFIX="$prefix" timeout 60 wineserver -w
    [ -d "$prefix/drive_c/windows/system32" ] || { echo "wineboot made no $arch prefix" >&2; exit 1; }
    ;;
  *)
    echo "usage: msi_fixture.sh packages BUILD VERSION | prefix BUILD win32|win64" >&2
    exit 2
    ;;
esac
