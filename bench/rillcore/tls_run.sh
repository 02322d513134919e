#!/usr/bin/env bash
# TLS sink throughput against the TCP sink, each to an rsyslogd of its own on loopback.
# Usage: bench/rillcore/tls_run.sh BUILD_DIR (built already; bench/run.sh builds first)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
exec "$root/bench/rillcore/two_receivers_run.sh" "${1:-$root/build}" tls 47740
