#!/usr/bin/env bash
# Builds the project and runs every benchmark; each prints its table with ratios side by side,
# and the end repeats every ratio row of the run in one table.
# Usage: bench/run.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
"$root/tools/build.sh" "$build"
tables="$(mktemp)"
trap 'rm -f "$tables"' EXIT
for part in forwarding server rillcore; do
  if [ -x "$root/bench/$part/run.sh" ]; then
    echo "== $part =="
    "$root/bench/$part/run.sh" "$build" | tee -a "$tables"
  fi
done
echo "== every ratio of this run, with its range =="
# A ratio row holds a figure with an x and a range "low - high", in a column or a table cell.
grep -E '[0-9]x[ |]+[-+]?[0-9.]+ - [-+]?[0-9.]+' "$tables" || true
