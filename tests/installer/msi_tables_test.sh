#!/usr/bin/env bash
# Reads back from the built package what the install depends on and wixl could misplace: where
# the registration actions sit in InstallExecuteSequence, their types, and the lock permissions
# of the data folder.
# Usage: msi_tables_test.sh BUILD VERSION
set -euo pipefail
build="$(cd "$1" && pwd)"
version="$2"
msi="$build/jotrelay-$version-win32.msi"
fail() { echo "FAIL: $*" >&2; exit 1; }
table() { msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4; }

sequence="$(table InstallExecuteSequence)"
at() {
  local found
  found="$(awk -F'\t' -v a="$1" '$1 == a {print $3}' <<<"$sequence")"
  [ -n "$found" ] || fail "$1 is not in InstallExecuteSequence"
  echo "$found"
}
condition() { awk -F'\t' -v a="$1" '$1 == a {print $2}' <<<"$sequence"; }
before() {  # A B: A runs before B
  local a b; a="$(at "$1")"; b="$(at "$2")"
  [ "$a" -lt "$b" ] || fail "$1 ($a) must come before $2 ($b)"
  echo "ok: $1 ($a) before $2 ($b)"
}
before InstallInitialize RegisterServer
before InstallFiles UnregisterServerOnRollback
before UnregisterServerOnRollback RegisterServer
before RegisterServer InstallFinalize
before InstallInitialize RegisterServerOnRollback
before RegisterServerOnRollback UnregisterServer
before UnregisterServer RemoveFiles
before FindRelatedProducts LaunchConditions
before InstallValidate RemoveExistingProducts
before RemoveExistingProducts InstallInitialize
# The recorded install folder is read back before the folders are resolved.
before AppSearch CostFinalize
[ "$(condition RegisterServer)" = 'NOT REMOVE~="ALL"' ] || fail "RegisterServer runs on '$(condition RegisterServer)'"
[ "$(condition UnregisterServer)" = 'REMOVE~="ALL"' ] || fail "UnregisterServer runs on '$(condition UnregisterServer)'"
echo "ok: conditions"

# Types: 0x12 an installed executable, 0x400 in the script (deferred), 0x800 not impersonated,
# 0x100 rollback, 0x40 exit code ignored.
actions="$(table CustomAction)"
expect_action() {  # action type target
  local row; row="$(awk -F'\t' -v a="$1" '$1 == a {print $2 "|" $3 "|" $4}' <<<"$actions")"
  [ "$row" = "$2|JotrelayExe|$3" ] || fail "$1 is '$row', expected '$2|JotrelayExe|$3'"
  echo "ok: $1 = $row"
}
expect_action RegisterServer 3090 /RegServer
expect_action UnregisterServerOnRollback 3410 /UnregServer
expect_action UnregisterServer 3154 /UnregServer
expect_action RegisterServerOnRollback 3410 /RegServer

# INSTALLDIR comes from the REG_SZ InstallDir under HKLM\SOFTWARE\Jotrelay (root 2), taken as it
# stands (type 2), and the Server component writes it there.
search="$(awk -F'\t' '$1 == "INSTALLDIR" {print $2}' <<<"$(table AppSearch)")"
[ -n "$search" ] || fail "no AppSearch row sets INSTALLDIR"
locator="$(awk -F'\t' -v s="$search" '$1 == s {print $2 "|" $3 "|" $4 "|" $5}' <<<"$(table RegLocator)")"
[ "$locator" = '2|SOFTWARE\Jotrelay|InstallDir|2' ] || fail "INSTALLDIR is searched as '$locator'"
recorded="$(awk -F'\t' '$3 == "SOFTWARE\\Jotrelay" && $4 == "InstallDir" {print $2 "|" $5 "|" $6}' <<<"$(table Registry)")"
[ "$recorded" = '2|[INSTALLDIR]|Server' ] || fail "InstallDir is recorded as '$recorded'"
echo "ok: INSTALLDIR recorded at install and read back"

properties="$(table Property)"
[ "$(awk -F'\t' '$1 == "ProductVersion" {print $2}' <<<"$properties")" = "$version" ] ||
  fail "ProductVersion is not $version"
echo "ok: ProductVersion $version"

# Well-known SIDs, so that the rights hold on every language of Windows: SYSTEM and
# Administrators full control everywhere; Users may change logs\, spool\, journal\ and the status file,
# and only read the folder itself, where rillcore.ini lives.
modify='(A;OICI;0x1301bf;;;BU)'
permissions="$(table MsiLockPermissionsEx)"
expect_lock() {  # object table sddl
  local row; row="$(awk -F'\t' -v o="$1" '$2 == o {print $3 "|" $4}' <<<"$permissions")"
  [ "$row" = "$2|$3" ] || fail "lock of $1 is '$row', expected '$2|$3'"
  echo "ok: $1 locked as $3"
}
admins='(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'
expect_lock DATAFOLDER CreateFolder "D:PAI$admins(A;OICI;0x1200a9;;;BU)"
expect_lock LOGSFOLDER CreateFolder "D:PAI$admins$modify"
expect_lock SPOOLFOLDER CreateFolder "D:PAI$admins$modify"
expect_lock JOURNALFOLDER CreateFolder "D:PAI$admins$modify"
expect_lock StatusIni File 'D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;BU)'
[ "$(awk -F'\t' '$1 == "StatusFile" {print $4}' <<<"$(table Component)")" = 144 ] ||
  fail "the status file's component is not permanent and never overwritten"
echo "ok: the status file survives uninstall and upgrade"
echo PASS
