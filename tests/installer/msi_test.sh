#!/usr/bin/env bash
# The Windows Installer package under Wine's own msiexec, one case per run, each in a fresh copy
# of a pristine prefix (msi_fixture.sh made it), so that what one case installs or leaves behind
# cannot help or hurt another.
# Usage: msi_test.sh CASE BUILD VERSION [UDP-PORT TCP-PORT]
# Exit 77: the case waits for a part of the library or server that this build lacks (it says which).
set -euo pipefail
case_name="$1"
build="$(cd "$2" && pwd)"
version="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$build/tests-bin/installer"
msi="$build/jotrelay-$version-win32.msi"
arch=win32
[ "$case_name" = win64 ] && arch=win64
prefix="$work/case-$case_name"
export WINEPREFIX="$prefix" WINEARCH="$arch" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

receiver="$work/rsyslog-$case_name"
source "$root/tests/support/wine_processes.sh"
cleanup() {
  [ -f "$receiver/rsyslog.pid" ] && "$root/tests/rillcore/rsyslog.sh" stop "$receiver"
  [ -d "$prefix" ] && "$root/cmake/wineserver.sh" stop "$prefix" || true
  rm -rf "$prefix"
}
trap cleanup EXIT
rm -rf "$prefix" "$receiver"
cp -a "$work/pristine-$arch" "$prefix"
# One server for the copy until the cleanup: the case runs Wine processes one after another, and
# none may meet a server that is just ending.
"$root/cmake/wineserver.sh" start "$prefix"

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
check() {  # what, actual, expected
  [ "$2" = "$3" ] || fail "$1: got '$2', expected '$3'"
  echo "ok: $1"
}
unix_path() {  # C:\a\b -> <prefix>/drive_c/a/b
  local path="${1#C:\\}"
  printf '%s/drive_c/%s' "$prefix" "${path//\\//}"
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }

msiexec() {  # msiexec ARGS...: its exit status (Wine passes on the low byte of the code)
  local status=0
  timeout 180 wine msiexec "$@" || status=$?
  [ "$status" -ne 124 ] || fail "msiexec $* did not finish within 180 s"
  return "$status"
}
install() { msiexec /i "$(winpath "$1")" /qn "${@:2}"; }
uninstall() { msiexec /x "$(winpath "$1")" /qn; }
# The server ends by itself a few seconds after its last client (the prefix's wineserver and
# Wine's own services stay until the cleanup).
wait_for_quiet() {
  for _ in $(seq 1 450); do
    [ -z "$(processes_in_prefix "$prefix" 'jotrelay\.exe')" ] && return 0
    sleep 0.2
  done
  fail "the server in the prefix did not end within 90 s"
}

key_exists() {  # KEY [/reg:32|/reg:64]
  wine reg query "$@" >/dev/null 2>&1
}
class_keys=(
  'HKCR\CLSID\{5D2B9C40-1E7A-4F63-A8D1-3C6E0B9F2471}'
  'HKCR\CLSID\{2767B2AB-642C-45B1-BD1C-6DBC590B8A66}'
  'HKCR\Jotrelay.Jotrelay.1'
  'HKCR\Jotrelay.Scripting'
  'HKCR\Jotrelay.Scripting.1'
  'HKCR\AppID\{9A41E6C2-7B35-4D08-96F2-E15C38A0D7B4}'
  # what registering the type library writes, for the library and its automation interfaces
  'HKCR\TypeLib\{6E1F0B3A-94C2-4D57-8A1E-5B7C2D90F3A6}'
  'HKCR\Interface\{C3F7A915-2D64-4E8B-B0A2-7D91E4F65C38}'
  'HKCR\Interface\{ED4FB110-7834-4CE8-8BD0-26C1E6D94DF6}'
)
type_library_keys=("${class_keys[@]: -3}")
expect_type_library_keys() {  # [/reg:32|/reg:64]: registered, so that their removal means something
  local key
  for key in "${type_library_keys[@]}"; do key_exists "$key" "$@" || fail "$key ${1:-} was not registered"; done
  echo "ok: type library and interface keys registered ${1:-}"
}
expect_no_class_keys() {  # [/reg:32|/reg:64]
  local key
  for key in "${class_keys[@]}"; do
    if key_exists "$key" "$@"; then fail "$key ${1:-} is still registered"; fi
  done
  echo "ok: no class, type library or interface keys ${1:-}"
}

# The library puts its files in the MSI's data folder once it reads the DataFolder value; a build
# whose library does not yet keeps them beside the DLL.
library_reads_data_folder() {
  local dll="$build/bin/rillcore.dll"
  LC_ALL=C grep -aq DataFolder "$dll" ||
    LC_ALL=C grep -aqP 'D\x00a\x00t\x00a\x00F\x00o\x00l\x00d\x00e\x00r\x00' "$dll"
}
data_folder_win='C:\ProgramData\Jotrelay'
program_files_win='C:\Program Files'
[ "$arch" = win64 ] && program_files_win='C:\Program Files (x86)'
install_dir_win="$program_files_win\\Jotrelay"
where_data() {  # the folder the library writes to, for an install in $install_dir_win
  if library_reads_data_folder; then unix_path "$data_folder_win"; else unix_path "$install_dir_win"; fi
}

wait_for_line() {  # FILE TEXT: a delivered line that contains TEXT, within 60 s
  for _ in $(seq 1 300); do
    [ -f "$1" ] && grep -qF -- "$2" "$1" && { echo "ok: '$2' in ${1#"$prefix"/}"; return 0; }
    sleep 0.2
  done
  fail "'$2' did not arrive in $1 within 60 s"
}

jotsend() { timeout 120 wine "$install_dir_win\\jotsend.exe" "$@"; }
installed_files=(jotrelay.exe rillcore.dll jotrelay.tlb jotsend.exe include/jotrelay.h rillcore.ini.sample INSTALL.txt)

reg_value() {  # KEY NAME|/ve [/reg:32|/reg:64]: the value's data, empty when it is missing
  wine reg query "$1" $([ "$2" = /ve ] && echo /ve || echo /v "$2") "${@:3}" 2>/dev/null |
    tr -d '\r' | awk -F'    ' '$3 ~ /^REG_/ {print $4}'
}
local_server='HKCR\CLSID\{5D2B9C40-1E7A-4F63-A8D1-3C6E0B9F2471}\LocalServer32'

# After msiexec /x: the files, the keys and the package's values are gone; what the server and
# the administrator wrote in the data folder stays (checked by the callers that wrote some).
expect_uninstalled() {
  local dir file
  dir="$(unix_path "$install_dir_win")"
  for file in "${installed_files[@]}"; do [ ! -e "$dir/$file" ] || fail "$install_dir_win\\$file is still there"; done
  echo "ok: the installed files are gone from $install_dir_win"
  expect_no_class_keys
  local name
  for name in DataFolder InstallDir; do
    if wine reg query 'HKLM\SOFTWARE\Jotrelay' /v "$name" >/dev/null 2>&1; then fail "$name is still set"; fi
  done
  echo "ok: DataFolder and InstallDir removed"
}

# Install, then delivery from the install folder and what the package put in place.
check_installed() {
  local dir file
  dir="$(unix_path "$install_dir_win")"
  for file in "${installed_files[@]}"; do [ -f "$dir/$file" ] || fail "$install_dir_win\\$file was not installed"; done
  echo "ok: the seven files are in $install_dir_win"
  check "jotsend --version" "$(jotsend --version | tr -d '\r')" "jotsend $version"
  local folder
  folder="$(wine reg query 'HKLM\SOFTWARE\Jotrelay' /v DataFolder | tr -d '\r' | awk '$1 == "DataFolder" {$1 = ""; $2 = ""; sub(/^ +/, ""); print}')"
  check "DataFolder" "$folder" "$data_folder_win\\"
  for sub in logs spool journal; do [ -d "$(unix_path "$data_folder_win")/$sub" ] || fail "no $data_folder_win\\$sub"; done
  [ -f "$(unix_path "$data_folder_win")/rillcore-status.ini" ] || fail "no $data_folder_win\\rillcore-status.ini"
  echo "ok: the data folder holds logs\\, spool\\, journal\\ and rillcore-status.ini"
}

case "$case_name" in
  install)
    install "$msi" || fail "msiexec /i exited with $?"
    check_installed
    jotsend msi install-case "delivered after msiexec /i" || fail "jotsend exited with $?"
    wait_for_line "$(where_data)/logs/msi.log" "delivered after msiexec /i"
    ;;

  install-dir)
    # An apostrophe (the class script quotes the path with apostrophes) and a letter that code
    # page 1252 lacks, which reaches the narrow registry calls intact only with the UTF-8 code page.
    if ! LC_ALL=C grep -aq activeCodePage "$build/bin/jotrelay.exe"; then
      skip "jotrelay.exe carries no UTF-8 code page manifest yet; its narrow paths cannot hold Ω"
    fi
    install_dir_win="C:\\Jot'relay Ωmega"
    install "$msi" "INSTALLDIR=$install_dir_win\\" || fail "msiexec /i INSTALLDIR=... exited with $?"
    check_installed
    [ ! -e "$(unix_path 'C:\Program Files\Jotrelay')" ] || fail "files went to Program Files as well"
    jotsend msi install-dir "from a folder with ' and Ω" || fail "jotsend exited with $?"
    wait_for_line "$(where_data)/logs/msi.log" "from a folder with ' and Ω"
    ;;

  upgrade)
    udp="$4"; tcp="$5"
    install "$work/previous.msi" || fail "installing the previous version exited with $?"
    data="$(where_data)"
    # Entries for a TCP receiver that is down wait in the spool; notes go to a file.
    printf '[destinations]\r\nevents=relay\r\nnotes=notes\r\n[sink:relay]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=%s\r\napp-name=msi-upgrade\r\nretry-interval-ms=0\r\nconnect-timeout-ms=2000\r\n[sink:notes]\r\ntype=file\r\npath=logs\\%%NAME%%.log\r\n' \
      "$tcp" >"$data/rillcore.ini"
    cp "$data/rillcore.ini" "$work/upgrade-config.ini"
    printf 'events\tstep\ta1\nevents\tstep\ta2\nnotes\tstep\tbefore the upgrade\n' | jotsend ||
      fail "jotsend exited with $?"
    wait_for_line "$data/logs/notes.log" "before the upgrade"
    wait_for_quiet
    spool="$data/spool/relay.spool"
    [ -s "$spool" ] || fail "the entries for the receiver that is down were not spooled"
    echo "ok: two entries wait in spool\\relay.spool"

    install "$msi" || fail "the major upgrade exited with $?"
    check_installed
    uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
    versions="$(wine reg query "$uninstall_key" /s | tr -d '\r' | awk '$1 == "DisplayVersion" {print $3}' | sort | tr '\n' ' ')"
    check "installed versions" "$versions" "$version "
    cmp -s "$work/upgrade-config.ini" "$data/rillcore.ini" || fail "rillcore.ini changed in the upgrade"
    echo "ok: rillcore.ini kept"
    grep -qF "before the upgrade" "$data/logs/notes.log" || fail "logs\\notes.log lost its line"
    echo "ok: logs kept"
    [ -s "$spool" ] || fail "the spool was lost in the upgrade"
    echo "ok: spool kept"

    "$root/tests/rillcore/rsyslog.sh" start "$receiver" "$udp" "$tcp"
    jotsend events step b1 || fail "jotsend after the upgrade exited with $?"
    for _ in $(seq 1 300); do
      [ "$(grep -c '|msi-upgrade|' "$receiver/received.txt" 2>/dev/null || true)" -ge 3 ] && break
      sleep 0.2
    done
    got="$(grep '|msi-upgrade|' "$receiver/received.txt" 2>/dev/null | awk -F'|' '{print $NF}' | sed 's/^\xEF\xBB\xBF//' | tr '\n' ' ')"
    check "entries at the receiver, spooled ones first" "$got" "a1 a2 b1 "

    # And no way back: the previous version's package refuses to replace the newer one.
    wait_for_quiet
    status=0
    install "$work/previous.msi" /l*v 'C:\downgrade.log' || status=$?
    [ "$status" -ne 0 ] || fail "the previous version installed over the newer one"
    # Wine's msiexec does not log the condition's message under /qn: the newer version was found,
    # and the launch conditions stopped the install.
    downgrade_log="$(tr -d '\0' <"$prefix/drive_c/downgrade.log")"
    grep -q 'JOTRELAY_NEWER_FOUND = {' <<<"$downgrade_log" &&
      grep -q 'LaunchConditions\. Return value [^1]' <<<"$downgrade_log" ||
      fail "the downgrade failed, but not because a newer version is installed"
    check "jotsend --version after the refused downgrade" "$(jotsend --version | tr -d '\r')" "jotsend $version"
    ;;

  uninstall)
    install "$msi" || fail "msiexec /i exited with $?"
    data="$(where_data)"
    printf '[destinations]\r\n*=file\r\n[sink:file]\r\ntype=file\r\npath=logs\\%%NAME%%.log\r\n' >"$data/rillcore.ini"
    jotsend kept uninstall-case "a line that outlives the package" || fail "jotsend exited with $?"
    wait_for_line "$data/logs/kept.log" "a line that outlives the package"
    expect_type_library_keys
    wait_for_quiet
    uninstall "$msi" || fail "msiexec /x exited with $?"
    expect_uninstalled
    [ -f "$data/rillcore.ini" ] || fail "rillcore.ini was removed"
    grep -qF "a line that outlives the package" "$data/logs/kept.log" || fail "logs\\kept.log was removed"
    [ -f "$data/rillcore-status.ini" ] || fail "rillcore-status.ini was removed"
    [ -f "$(unix_path "$data_folder_win")/rillcore-status.ini" ] || fail "the data folder's status file was removed"
    echo "ok: configuration, logs and counters kept"
    ;;

  custom-folder-uninstall)
    # msiexec /x is given no INSTALLDIR: the package must find the folder by itself.
    install_dir_win='C:\Apps\Jotrelay'
    install "$msi" "INSTALLDIR=$install_dir_win\\" || fail "msiexec /i INSTALLDIR=... exited with $?"
    check_installed
    check "LocalServer32" "$(reg_value "$local_server" /ve)" "$install_dir_win\\jotrelay.exe"
    jotsend msi custom-folder "from the Apps folder" || fail "jotsend exited with $?"
    wait_for_line "$(where_data)/logs/msi.log" "from the Apps folder"
    wait_for_quiet
    uninstall "$msi" || fail "msiexec /x exited with $?"
    expect_uninstalled
    [ ! -e "$(unix_path "$install_dir_win")" ] || fail "$install_dir_win is still there"
    echo "ok: $install_dir_win removed"
    ;;

  custom-folder-upgrade)
    # The newer package, installed without INSTALLDIR, replaces the older one in its own folder.
    install_dir_win='C:\Apps\Jotrelay'
    install "$work/previous.msi" "INSTALLDIR=$install_dir_win\\" || fail "installing the previous version exited with $?"
    check "LocalServer32 before the upgrade" "$(reg_value "$local_server" /ve)" "$install_dir_win\\jotrelay.exe"
    install "$msi" || fail "the major upgrade exited with $?"
    check_installed
    [ ! -e "$(unix_path "$program_files_win\\Jotrelay")" ] || fail "the upgrade installed into $program_files_win as well"
    echo "ok: nothing went to $program_files_win"
    uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
    versions="$(wine reg query "$uninstall_key" /s | tr -d '\r' | awk '$1 == "DisplayVersion" {print $3}' | sort | tr '\n' ' ')"
    check "installed versions" "$versions" "$version "
    check "LocalServer32" "$(reg_value "$local_server" /ve)" "$install_dir_win\\jotrelay.exe"
    jotsend msi custom-upgrade "after the upgrade in the Apps folder" || fail "jotsend exited with $?"
    wait_for_line "$(where_data)/logs/msi.log" "after the upgrade in the Apps folder"
    wait_for_quiet
    uninstall "$msi" || fail "msiexec /x of the upgraded product exited with $?"
    expect_uninstalled
    ;;

  failing-regserver)
    # Two packages whose /RegServer fails: the install must fail and be rolled back, leaving
    # neither files nor keys. With a damaged rillcore.dll the server cannot even start.
    log_of() { printf '%s/drive_c/%s.log' "$prefix" "$1"; }
    rolled_back() {  # package: what every failed install must undo
      local status=0
      install "$work/$1" /l*v "C:\\$1.log" || status=$?
      [ "$status" -ne 0 ] || fail "$1: the install succeeded although /RegServer failed"
      echo "ok: $1: msiexec /i failed (status $status)"
      [ ! -e "$(unix_path "$install_dir_win")/jotrelay.exe" ] || fail "$1: jotrelay.exe was left installed"
      if wine reg query 'HKLM\SOFTWARE\Jotrelay' /v DataFolder >/dev/null 2>&1; then fail "$1: DataFolder was left set"; fi
      if wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | grep -q Jotrelay; then
        fail "$1: the product is registered as installed"
      fi
      echo "ok: $1: files, DataFolder and the product entry rolled back"
    }
    rolled_back damaged-rillcore.dll.msi
    expect_no_class_keys

    # An unreadable type library: /RegServer fails after the class scripts wrote their keys, and
    # the rollback action (/UnregServer) is what removes them. Windows Installer runs rollback
    # steps in reverse, so it finds jotrelay.exe still in place; Wine's msiexec deletes the
    # installed files before it runs rollback actions, so there the action cannot start, and the
    # keys that /RegServer wrote stay. Checked here: the install fails, is rolled back, and the
    # rollback action was run.
    rolled_back damaged-jotrelay.tlb.msi
    rollback_log="$(tr -d '\0' <"$(log_of damaged-jotrelay.tlb.msi)")"  # ANSI or UTF-16 alike
    grep -q 'Action ended .*: RegisterServer\. Return value [^1]' <<<"$rollback_log" ||
      fail "the log shows no failing RegisterServer"
    after_failure="$(sed -n '/RegisterServer\. Return value [^1]/,$p' <<<"$rollback_log")"
    grep -q 'Action start .*: UnregisterServerOnRollback\.' <<<"$after_failure" ||
      fail "the rollback action did not run after the failure"
    echo "ok: the rollback action ran after the failed /RegServer"
    ;;

  data-folder)
    library_reads_data_folder || skip "this build's rillcore.dll does not read the DataFolder value yet"
    install "$msi" || fail "msiexec /i exited with $?"
    data="$(unix_path "$data_folder_win")"
    dir="$(unix_path "$install_dir_win")"
    jotsend placed data-folder "lands in ProgramData" || fail "jotsend exited with $?"
    wait_for_line "$data/logs/placed.log" "lands in ProgramData"
    wait_for_quiet
    grep -q '^\[' "$data/rillcore-status.ini" || fail "the counters were not written to $data_folder_win"
    beside="$(cd "$dir" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')"
    check "what is beside the DLL" "$beside" "INSTALL.txt include include/jotrelay.h jotrelay.exe jotrelay.tlb jotsend.exe rillcore.dll rillcore.ini.sample "

    # A copy unpacked from the zip knows no data folder: it writes beside its own DLL.
    uninstall "$msi" || fail "msiexec /x exited with $?"
    unzip -q -o "$build/jotrelay-$version-win32.zip" -d "$prefix/drive_c"
    zip_dir_win="C:\\jotrelay-$version-win32"
    timeout 60 wine "$zip_dir_win\\jotrelay.exe" /RegServer || fail "/RegServer of the unpacked copy exited with $?"
    timeout 120 wine "$zip_dir_win\\jotsend.exe" placed zip-copy "lands beside the DLL" || fail "jotsend exited with $?"
    wait_for_line "$(unix_path "$zip_dir_win")/logs/placed.log" "lands beside the DLL"
    if grep -qsF "lands beside the DLL" "$data/logs/placed.log"; then fail "the zip copy wrote to the data folder"; fi
    wait_for_quiet
    ;;

  win64)
    install "$msi" || fail "msiexec /i exited with $?"
    check_installed
    [ ! -e "$(unix_path 'C:\Program Files\Jotrelay')" ] || fail "installed into the 64-bit Program Files"
    echo "ok: installed into the 32-bit Program Files"
    key_exists 'HKCR\CLSID\{5D2B9C40-1E7A-4F63-A8D1-3C6E0B9F2471}' /reg:32 || fail "no class key in the 32-bit view"
    key_exists 'HKCR\Jotrelay.Jotrelay.1' /reg:64 || fail "the ProgID is not visible in the 64-bit view"
    echo "ok: class key in the 32-bit view, ProgID visible in the 64-bit view"
    expect_type_library_keys /reg:32
    expect_type_library_keys /reg:64
    cp "$build/tests-bin/client64.exe" "$prefix/drive_c/client64.exe"
    timeout 120 wine 'C:\client64.exe' wide "from a 64-bit C++ client" || fail "client64.exe exited with $?"
    timeout 120 wine 'C:\windows\system32\cscript.exe' //nologo "$(winpath "$root/tests/scripting/scripts/submit_one.vbs")" \
      wide "from the 64-bit cscript" || fail "cscript exited with $?"
    log="$(where_data)/logs/wide.log"
    wait_for_line "$log" $'client64\tfrom a 64-bit C++ client'
    wait_for_line "$log" $'client64-scripting\tfrom a 64-bit C++ client'
    wait_for_line "$log" $'vbscript\tfrom the 64-bit cscript'
    wait_for_quiet
    uninstall "$msi" || fail "msiexec /x exited with $?"
    expect_no_class_keys /reg:32
    expect_no_class_keys /reg:64
    ;;

  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo PASS
