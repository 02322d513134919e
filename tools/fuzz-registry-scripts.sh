#!/usr/bin/env bash
# Fuzzes the registry script interpreter: feeds mutated scripts (from the server's two scripts and
# from the script grammar) to the walker in both directions, in batches of processes, in a Wine
# prefix of its own, and compares that prefix's registry (HKLM, HKCU, HKU) before and after.
# Prints the figures; fails on any crash, key left open or registry change outside the scratch keys.
#
# Usage: tools/fuzz-registry-scripts.sh [iterations=100000] [build-dir=build]
# JOTRELAY_LANG (with LOCPATH for a locale built in the tree) picks another ANSI code page.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
iterations="${1:-100000}"
build="$(cd "${2:-$root/build}" && pwd)"
harness="$build/tests-bin/jr_fuzz_registry_scripts.exe"
[ -f "$harness" ] || { echo "build jr_fuzz_registry_scripts first ($harness)" >&2; exit 2; }

export JOTRELAY_BUILD_DIR="$build"
export JOTRELAY_WINEPREFIX="${JOTRELAY_FUZZ_PREFIX:-$build/wine-fuzz}"
run() { "$root/cmake/wine-run.sh" "$@"; }

work="$(mktemp -d "$build/fuzz-run.XXXXXX")"
# One wineserver for the prefix for the whole run: the exports and batches are Wine processes one
# after another, and none may meet a server that is just ending (cmake/wineserver.sh).
"$root/cmake/wine-prefix.sh" "$JOTRELAY_WINEPREFIX"
"$root/cmake/wineserver.sh" start "$JOTRELAY_WINEPREFIX"
trap 'rm -rf "$work"; "$root/cmake/wineserver.sh" stop "$JOTRELAY_WINEPREFIX" || true' EXIT
cd "$work"

# One text file per export, with the scratch keys of the harness left out, and the display
# keys that Wine itself adds under Control\Video each time a session starts without a display.
export_registry() {
  local tag="$1"
  for hive in HKEY_LOCAL_MACHINE HKEY_CURRENT_USER HKEY_USERS; do
    run regedit /E "$tag-$hive.reg" "$hive" >/dev/null
    iconv -f UTF-16LE -t UTF-8 "$tag-$hive.reg" | tr -d '\r' |
      awk '/^\[/ { skip = ($0 ~ /\\Software\\JotrelayFuzz(\\|\])/ ||
                        $0 ~ /^\[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Video\\/) } !skip' > "$tag-$hive.txt"
  done
  cat "$tag"-HKEY_*.txt > "$tag.txt"
}

batches=8
parallel="${JOTRELAY_FUZZ_PARALLEL:-4}"
per=$(( (iterations + batches - 1) / batches ))

run wineboot -u >/dev/null 2>&1 || true
export_registry before
started=$(date +%s)

pids=()
for batch in $(seq 1 "$batches"); do
  count=$per
  remaining=$(( iterations - per * (batch - 1) ))
  [ "$remaining" -lt "$count" ] && count=$remaining
  [ "$count" -le 0 ] && break
  ( set +e; run "$harness" "$count" "$batch" > "batch-$batch.out" 2> "batch-$batch.err"; echo $? > "batch-$batch.rc" ) &
  pids+=($!)
  if [ "${#pids[@]}" -ge "$parallel" ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done
for pid in "${pids[@]}"; do wait "$pid"; done
elapsed=$(( $(date +%s) - started ))

export_registry after

scripts=0; open=0; crashes=0; ok=0
for out in batch-*.out; do
  batch="${out#batch-}"; batch="${batch%.out}"
  line="$(grep '^fuzz: seed=' "$out" || true)"
  if [ -z "$line" ]; then
    crashes=$((crashes + 1))
    echo "batch $batch (seed $batch) ended without its summary, exit $(cat "batch-$batch.rc"):" >&2
    tail -5 "batch-$batch.err" >&2
    continue
  fi
  n="$(sed -E 's/.* scripts=([0-9]+).*/\1/' <<<"$line")"
  k="$(sed -E 's/.* keys_left_open=([0-9]+).*/\1/' <<<"$line")"
  r="$(sed -E 's/.* registered_ok=([0-9]+).*/\1/' <<<"$line")"
  scripts=$((scripts + n)); open=$((open + k)); ok=$((ok + r))
  roots="$(sed -E 's/.* roots=//' <<<"$line")"
  codepage="$(sed -E 's/.* code_page=([0-9]+).*/\1/' <<<"$line")"
done
changes="$(diff before.txt after.txt | grep -c '^[<>]' || true)"

printf '%-44s %s\n' "scripts run (each in both directions)" "$scripts"
printf '%-44s %s\n' "scripts that registered without failure" "$ok"
printf '%-44s %s\n' "crashed batches" "$crashes"
printf '%-44s %s\n' "scripts that left keys open" "$open"
printf '%-44s %s\n' "registry lines changed outside scratch keys" "$changes"
printf '%-44s %s\n' "roots redirected (+) / rewritten to HKCR (-)" "${roots:-?}"
printf '%-44s %s\n' "ANSI code page" "${codepage:-?}"
printf '%-44s %s s\n' "wall time" "$elapsed"
if [ "$changes" -ne 0 ]; then diff before.txt after.txt | head -40 >&2; fi
[ "$crashes" -eq 0 ] && [ "$open" -eq 0 ] && [ "$changes" -eq 0 ] && [ "$scripts" -ge "$iterations" ]
