#!/usr/bin/env bash
# Builds the project and runs every benchmark; each prints its table with ratios side by side.
# Usage: bench/run.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
"$root/tools/build.sh" "$build"
for part in forwarding server rillcore; do
  if [ -x "$root/bench/$part/run.sh" ]; then
    echo "== $part =="
    "$root/bench/$part/run.sh" "$build"
  fi
done
