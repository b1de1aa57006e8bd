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

# The README's two commands, as a new user would type them (root, so no sudo is needed).
chroot "$target" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 NODE_EXTRA_CA_CERTS=/etc/ssl/host-ca-certificates.crt CURL_CA_BUNDLE=/etc/ssl/host-ca-certificates.crt bash -c 'cd /repo && scripts/test.sh'
# The other README command: the window must come up and stay up (it runs until closed, so a timeout
# that ends it is the passing outcome).
set +e
chroot "$target" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 NODE_EXTRA_CA_CERTS=/etc/ssl/host-ca-certificates.crt CURL_CA_BUNDLE=/etc/ssl/host-ca-certificates.crt \
  VESSA_EXTENSION_BRIDGE_PORT=0 timeout 300 xvfb-run -a /repo/scripts/run.sh
started=$?
set -e
[ "$started" -eq 124 ] || { echo "fresh-machine: scripts/run.sh ended with $started before its window was closed" >&2; exit 1; }
echo "fresh-machine: passed"
