#!/usr/bin/env bash
# Two servers at once from one folder, one per Wine prefix (each with its own wineserver and
# class table), both holding entries that the recording stand-in has not taken yet: each
# journals into a file of its own, and neither file holds the other's entries. Both end cleanly
# with their journals back to their headers, and each server delivered its own entries.
# Usage: journal_prefixes_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$build/tests-bin/journal-prefixes"
export JOTRELAY_BUILD_DIR="$build"
source "$root/tests/support/wine_processes.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }
run_in() { local which="$1"; shift; JOTRELAY_WINEPREFIX="$build/wine-journal-$which" "$root/cmake/wine-run.sh" "$@"; }
our_servers() { processes_of "$work/jotrelay.exe"; }

cleanup() {
  for which in a b; do
    WINEPREFIX="$build/wine-journal-$which" wineserver -k 2>/dev/null || true
    rm -rf "$build/wine-journal-$which"
  done
}
trap cleanup EXIT

"$root/cmake/wine-prefix.sh" "$build/wine-test"
rm -rf "$work"
mkdir -p "$work"
for file in jotrelay.exe jotrelay.tlb rillcore.dll; do cp "$build/standin/$file" "$work/"; done
cp "$build/bin/jotsend.exe" "$work/"
for which in a b; do
  rm -rf "$build/wine-journal-$which"
  cp -a "$build/wine-test" "$build/wine-journal-$which"
  run_in "$which" "$work/jotrelay.exe" /RegServer
done

# Each server is held on a slow first entry while five more wait in its journal; the clients
# stay connected a while longer.
for which in a b; do
  { printf 'tag=prefix-%s sleep=6000\tslow\tfirst-%s\n' "$which" "$which"
    for n in 1 2 3 4 5; do printf 'tag=prefix-%s\twaiting\tfrom-%s-%d\n' "$which" "$which" "$n"; done
    sleep 4; } | run_in "$which" "$work/jotsend.exe" >"$work/jotsend-$which.out" 2>&1 &
done
for _ in $(seq 1 300); do
  [ "$(grep -l 'from-a-5' "$work"/journal/*.journal 2>/dev/null | wc -l)" -ge 1 ] &&
    [ "$(grep -l 'from-b-5' "$work"/journal/*.journal 2>/dev/null | wc -l)" -ge 1 ] && break
  sleep 0.1
done
ls -l "$work/journal"
a_file="$(grep -l 'from-a-5' "$work"/journal/*.journal || true)"
b_file="$(grep -l 'from-b-5' "$work"/journal/*.journal || true)"
[ -n "$a_file" ] && [ -n "$b_file" ] || fail "the entries of both servers are not journaled"
[ "$a_file" != "$b_file" ] || fail "both servers journal into $a_file"
echo "prefix a: $(basename "$a_file"), prefix b: $(basename "$b_file")"
! grep -q 'from-b-' "$a_file" || fail "prefix a's journal holds prefix b's entries"
! grep -q 'from-a-' "$b_file" || fail "prefix b's journal holds prefix a's entries"

wait
for _ in $(seq 1 600); do [ -z "$(our_servers)" ] && break; sleep 0.1; done
[ -z "$(our_servers)" ] || fail "the servers did not end"
for which in a b; do
  got="$(grep -c "TakePayload.*from-$which-" "$work/records/prefix-$which.log" || true)"
  [ "$got" -eq 5 ] || fail "prefix $which: $got of its 5 waiting entries delivered"
  ! grep -q "from-$( [ "$which" = a ] && echo b || echo a )-" "$work/records/prefix-$which.log" ||
    fail "prefix $which delivered the other's entries"
done
for file in "$a_file" "$b_file"; do
  [ "$(wc -c <"$file")" -eq 64 ] || fail "$(basename "$file") holds $(wc -c <"$file") bytes after a clean end"
done
echo "ok"
