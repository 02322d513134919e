#!/usr/bin/env bash
# Installs what Jotrelay needs on Debian 12. Does nothing when it is all there.
# Usage: tools/install-deps.sh [demo|all]
#   demo: the toolchain and Wine, enough to build the product and run the demo;
#   all (the default): also the test libraries, the receivers and the tools the tests use.
set -euo pipefail
profile="${1:-all}"

demo_packages=(wine wine32:i386 g++-mingw-w64-i686-posix mingw-w64-tools binutils-mingw-w64-i686
               cmake make)
test_packages=(googletest libspdlog-dev libfmt-dev rsyslog rsyslog-gnutls rsyslog-relp openssl zip unzip locales)
# The Windows Installer package (wixl; msiinfo and msibuild from msitools), and a 64-bit Wine
# prefix with a 64-bit client for the installer's tests on 64-bit Windows. The 32-bit suite keeps
# its own prefix (WINEARCH=win32).
test_packages+=(wixl msitools wine64 g++-mingw-w64-x86-64-posix)

case "$profile" in
  demo) packages=("${demo_packages[@]}") ;;
  all) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: tools/install-deps.sh [demo|all]" >&2; exit 2 ;;
esac

# Tests of double-byte text run Wine under ja_JP.UTF-8 (ANSI code page 932).
ensure_locales() {
  [ "$profile" = all ] || return 0
  if ! locale -a 2>/dev/null | grep -qi '^ja_JP\.utf-\?8$'; then
    ${SUDO} localedef -i ja_JP -f UTF-8 ja_JP.UTF-8 >/dev/null 2>&1 || true
  fi
}

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  ensure_locales
  exit 0
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
ensure_locales
