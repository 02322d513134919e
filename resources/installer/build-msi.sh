#!/usr/bin/env bash
# Builds the Windows Installer package from a folder that holds the package's files (the dist
# folder): wixl, then what wixl 0.101 cannot say, set in the built tables.
# Usage: build-msi.sh PACKAGE-DIR VERSION OUTPUT.msi
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
package="$(cd "${1:?usage: build-msi.sh PACKAGE-DIR VERSION OUTPUT.msi}" && pwd)"
version="${2:?version}"
output="${3:?output}"
case "$output" in /*) ;; *) output="$PWD/$output" ;; esac

# wixl finds Source= files only by paths relative to its working folder.
resources="$(realpath --relative-to="$package" "$here")"
rm -f "$output"
(cd "$package" && wixl -a x86 -D Version="$version" -D ResourceDir="$resources" \
    -o "$output" "$resources/jotrelay.wxs" 2>&1 | { grep -v -e "has no property named" -e '^$' || true; })
[ -s "$output" ] || { echo "build-msi: wixl made no package" >&2; exit 1; }

# wixl writes every custom action as immediate or deferred, drops Permanent and NeverOverwrite,
# and has no lock permissions. Rollback actions: 0x100 rollback | 0x400 in script | 0x800 no
# impersonation | 0x40 ignore the exit code | 0x12 an installed executable. The status file's
# component: 0x10 permanent | 0x80 never overwrite.
msibuild "$output" \
  -q "UPDATE \`CustomAction\` SET \`Type\` = 3410 WHERE \`Action\` = 'UnregisterServerOnRollback' OR \`Action\` = 'RegisterServerOnRollback'" \
  -q "UPDATE \`Component\` SET \`Attributes\` = 144 WHERE \`Component\` = 'StatusFile'" \
  -i "$here/data-folder-permissions.idt"
