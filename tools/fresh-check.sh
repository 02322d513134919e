#!/usr/bin/env bash
# Tries the README's first command as a new user would, on a fresh Debian 12 root: a root made by
# mmdebstrap with the usual C++ tools (googletest among them) and nothing of this project's, a
# clone of this repository inside it, and tools/demo.sh run there. Passes when the demo exits 0 and
# prints the lines it delivered; with --test, tools/test.sh must then pass there as well.
#
# The base root is made once and kept as a tarball outside the clone (JOTRELAY_FRESH_CACHE,
# /var/cache/jotrelay-fresh by default); each check unpacks a copy of its own and removes it.
# The demo runs in private mount and PID namespaces: every process it started ends with the
# namespace, and no mount made for it is seen outside.
#
# Usage (as root): tools/fresh-check.sh [--ref REVISION] [--test] [--keep]
#   --ref   the commit to clone (default HEAD: what is committed, not the work tree)
#   --test  run the README's test command after the demo (the whole suite: a long check)
#   --keep  leave the unpacked root and its log for a look (the path is printed)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The packages of the usual developer machine this project is built on; the project's own (the
# toolchain, Wine, the test libraries) are what the demo must install itself.
base_packages=(build-essential cmake git googletest ca-certificates)
suite=bookworm
timeout_s=1500
cache="${JOTRELAY_FRESH_CACHE:-/var/cache/jotrelay-fresh}"

# Inside the namespaces: mounts for the root, then the demo as an unprivileged-looking user
# would type it (as root, which tools/install-deps.sh needs for apt-get), then every process and
# mount that it made is ended here, before the namespace's first process returns.
if [ "${1:-}" = --inside ]; then
  target="$2"
  commands="$3"
  timeout_s="$4"
  mount --bind "$target" "$target"  # a mount point of its own, so that the mounts below stay inside
  mount -t proc proc "$target/proc"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$target/dev/pts"
  ln -sf pts/ptmx "$target/dev/ptmx"
  mount -t tmpfs -o mode=1777 tmpfs "$target/tmp"
  mount -t tmpfs -o mode=1777 tmpfs "$target/dev/shm"
  status=0
  timeout --kill-after=30 "$timeout_s" chroot "$target" /usr/bin/env -i \
      HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
      /bin/bash -c "cd /root/jotrelay && $commands" </dev/null || status=$?
  # This shell is the namespace's first process: -1 reaches every other process in it (Wine's
  # servers and services, anything the demo left) and nothing outside.
  kill -KILL -1 2>/dev/null || true
  for _ in $(seq 1 100); do
    left=("$target"/proc/[0-9]*)  # this namespace's processes, this shell among them
    [ "${#left[@]}" -le 1 ] && break
    sleep 0.1
  done
  for mounted in dev/shm tmp dev/pts proc ""; do
    umount "$target${mounted:+/$mounted}" || umount -l "$target${mounted:+/$mounted}" || true
  done
  exit "$status"
fi

revision=HEAD
keep=0
commands="tools/demo.sh"
while [ $# -gt 0 ]; do
  case "$1" in
    --ref) revision="${2:?--ref needs a revision}"; shift 2 ;;
    --test) commands="tools/demo.sh && tools/test.sh"; timeout_s=5400; shift ;;
    --keep) keep=1; shift ;;
    *) echo "usage: tools/fresh-check.sh [--ref REVISION] [--test] [--keep]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-check: run as root (mmdebstrap, chroot and the namespaces need it)" >&2
  exit 2
fi
commit="$(git -C "$root" rev-parse --verify "$revision^{commit}")"

if ! command -v mmdebstrap >/dev/null; then
  echo "== Installing mmdebstrap"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null; }
fi

# One tarball per package list: a changed list makes a new base, never a stale one.
mkdir -p "$cache"
key="$(printf '%s\n' "$suite" "${base_packages[@]}" | sha256sum | cut -c1-12)"
base="$cache/$suite-$key.tar"
exec 8>"$cache/base.lock"
flock 8
if [ ! -s "$base" ]; then
  echo "== Making the base root ($suite: ${base_packages[*]}) in $base"
  started=$SECONDS
  rm -f "$base.partial"
  # No mirror given: the suite's own, with its updates and security archives.
  mmdebstrap --quiet --include="$(IFS=,; echo "${base_packages[*]}")" --format=tar \
    "$suite" "$base.partial"
  mv "$base.partial" "$base"
  echo "   made in $((SECONDS - started)) s"
fi
flock -u 8

work="$(mktemp -d "$cache/check.XXXXXX")"
target="$work/root"
log="$work/demo.log"
finish() {
  if [ "$keep" -eq 1 ]; then
    echo "fresh-check: kept $target and $log"
  else
    rm -rf --one-file-system "$work"
  fi
}
trap finish EXIT

echo "== Unpacking a fresh root in $target"
mkdir -p "$target"
tar -C "$target" -xpf "$base"
cp -L /etc/resolv.conf "$target/etc/resolv.conf"
# Package scripts start no service in the root (rsyslog's would otherwise keep running there).
printf '#!/bin/sh\nexit 101\n' >"$target/usr/sbin/policy-rc.d"
chmod 755 "$target/usr/sbin/policy-rc.d"
git clone --quiet --no-checkout "$root" "$target/root/jotrelay"
git -C "$target/root/jotrelay" checkout --quiet --detach "$commit"

echo "== $commands in the fresh root, commit $(git -C "$root" log -1 --format='%h %s' "$commit")"
started=$SECONDS
status=0
unshare --mount --pid --fork --kill-child --propagation private \
  bash "${BASH_SOURCE[0]}" --inside "$target" "$commands" "$timeout_s" >"$log" 2>&1 || status=$?
elapsed=$((SECONDS - started))
cp "$log" "$cache/last-demo.log"

# The demo's own report: each line it sent to a log file, as delivered.
expected=(
  $'order-17\t3 items shipped to Zürich'
  $'order-18\tpayment received: 42,50 €'
  $'order-19\tpayload with\\ttabs kept'  # a tab in the payload, escaped by the file sink
  $'login\tuser alice signed in from 10.0.0.7'
  $'logout\tuser alice signed out'
  $'greeting\tHello from Jotrelay'
)
missing=()
for line in "${expected[@]}"; do
  grep -qF -- "$line" "$log" || missing+=("$line")
done
suite_passed=1
if [ "$commands" != tools/demo.sh ] && ! grep -q '^100% tests passed' "$log"; then suite_passed=0; fi
if [ "$status" -eq 0 ] && [ ${#missing[@]} -eq 0 ] && [ "$suite_passed" -eq 1 ]; then
  sed -n '/^== Delivered to/,/^== Counters/p' "$log"
  grep -E '^[0-9]+% tests passed' "$log" || true
  echo "fresh-check: PASS: $commands on a fresh $suite root (${elapsed} s)"
  exit 0
fi
echo "fresh-check: the last lines of $commands:"
tail -n 40 "$log" | sed 's/^/  | /'
[ "$status" -eq 124 ] && echo "fresh-check: $commands did not end within $timeout_s s"
for line in "${missing[@]}"; do echo "fresh-check: not delivered: ${line//$'\t'/<TAB>}"; done
echo "fresh-check: FAIL: $commands exited with status $status on a fresh $suite root (${elapsed} s);"
echo "fresh-check: its whole output is in $cache/last-demo.log"
exit 1
