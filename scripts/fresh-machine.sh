#!/usr/bin/env bash
# Checks that the README's two commands work on a clean Debian 12: makes a minimal bookworm root with
# debootstrap (in FRESH_ROOT, default /var/tmp/vessa-fresh), copies the repository in (without build
# folders or fetched binaries), and runs scripts/install-deps.sh then scripts/test.sh inside it with
# chroot. Needs root and the Debian package mirror; slow (a full install and build), not part of CI.
#   FRESH_ROOT   where the root goes (removed first unless FRESH_KEEP=1 and it exists)
#   FRESH_MIRROR the Debian mirror debootstrap uses (default: the first one apt uses here)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target="${FRESH_ROOT:-/var/tmp/vessa-fresh}"
mirror="${FRESH_MIRROR:-$(apt-cache policy 2>/dev/null | awk '$3 == "bookworm/main" {print $2; exit}')}"
[ -n "$mirror" ] || { echo "fresh-machine: no Debian mirror found in apt's sources; set FRESH_MIRROR" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "fresh-machine: run as root" >&2; exit 2; }
command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap >/dev/null

mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
}
trap cleanup EXIT

if [ "${FRESH_KEEP:-0}" != 1 ] || [ ! -d "$target/usr" ]; then
  rm -rf "$target"
  debootstrap --variant=minbase bookworm "$target" "$mirror"
fi
for fs in proc sys dev dev/pts; do
  mount --bind "/$fs" "$target/$fs"
  mounted+=("$target/$fs")
done
cp /etc/resolv.conf "$target/etc/resolv.conf" 2>/dev/null || true
# What every machine of this workplace has before any project step: its trusted certificates and the
# system-wide npm settings (these reach the registries through them).
# (A copy of its own, since installing ca-certificates inside rewrites the usual bundle.)
mkdir -p "$target/etc/ssl"
cp /etc/ssl/certs/ca-certificates.crt "$target/etc/ssl/host-ca-certificates.crt" 2>/dev/null || true
# npm inside is told to trust that copy: its own ca-certificates package rewrites the usual bundle
# without this workplace's certificates.
if [ -f /etc/npmrc ]; then
  grep -v '^cafile=' /etc/npmrc > "$target/etc/npmrc" || true
  echo "cafile=/etc/ssl/host-ca-certificates.crt" >> "$target/etc/npmrc"
fi

# The repository as a fresh clone would have it: committed files only.
rm -rf "$target/repo"
mkdir -p "$target/repo"
git -C "$root" archive --format=tar HEAD | tar -x -C "$target/repo"
# The shared fixtures sit beside the repository, as they do for CI.
[ -d "$root/../shared" ] && cp -r "$root/../shared" "$target/shared"

# The README's two commands, as a new user would type them (root, so no sudo is needed): first the
# program, then the tests. Its window needs a display here: xvfb is the checker's own tool, installed
# before either command.
in_root=(chroot "$target" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  LANG=C.UTF-8 VESSA_JOBS="${VESSA_JOBS:-$(nproc)}" NODE_EXTRA_CA_CERTS=/etc/ssl/host-ca-certificates.crt
  CURL_CA_BUNDLE=/etc/ssl/host-ca-certificates.crt)
"${in_root[@]}" bash -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends xvfb xauth >/dev/null'
# The program runs until its window is closed: it passes when its process has stayed up for 30 s.
"${in_root[@]}" VESSA_EXTENSION_BRIDGE_PORT=0 xvfb-run -a /repo/scripts/run.sh &
runner=$!
up=0
for _ in $(seq 1 1800); do
  kill -0 "$runner" 2>/dev/null || break
  if pgrep -f "^/repo/build/vessa-desktop" >/dev/null; then
    up=$((up + 1))
    [ "$up" -ge 30 ] && break
  fi
  sleep 1
done
pkill -f "^/repo/build/vessa-desktop" 2>/dev/null || true
wait "$runner" 2>/dev/null || true
[ "$up" -ge 30 ] || { echo "fresh-machine: scripts/run.sh did not keep its window up" >&2; exit 1; }
echo "fresh-machine: scripts/run.sh started the program"
"${in_root[@]}" bash -c 'cd /repo && scripts/test.sh'
echo "fresh-machine: passed"
