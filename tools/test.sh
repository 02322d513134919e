#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test under Wine.
# Usage: tools/test.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
"$root/tools/build.sh" "$build"
jobs="$(nproc)"; [ "$jobs" -gt 8 ] && jobs=8
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300
