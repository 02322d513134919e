#!/usr/bin/env bash
# A backlog of 10,000 through the tcp and tls sinks against one raw send per entry, each to an
# rsyslogd of its own on loopback.
# Usage: bench/rillcore/backlog_run.sh BUILD_DIR (built already; bench/run.sh builds first)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
exec "$root/bench/rillcore/two_receivers_run.sh" "${1:-$root/build}" backlog 47760
