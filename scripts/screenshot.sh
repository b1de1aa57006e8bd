#!/usr/bin/env bash
# Starts the built vessa-desktop under Xvfb with a fresh HOME and saves a screenshot of its window.
# Usage: scripts/screenshot.sh [OUTPUT.png]   (build first: scripts/run.sh or ninja -C build vessa-desktop)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${VESSA_BUILD_DIR:-$root/build}"
out="${1:-$root/build/screenshot.png}"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  HOME="$1" "$2/vessa-desktop" & pid=$!
  for i in $(seq 1 100); do
    xwininfo -root -tree 2>/dev/null | grep -q "\"vessamark Desktop\"" && break
    sleep 0.1
  done
  sleep 3   # let the page load and answer its first calls
  id=$(xwininfo -name "vessamark Desktop" | awk "/Window id/{print \$4}")
  import -window "$id" "$3"
  kill "$pid"; wait "$pid" 2>/dev/null || true
' _ "$home" "$build" "$out"
echo "$out"
