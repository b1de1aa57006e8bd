#!/usr/bin/env bash
# Seeds a realistic library in a throw-away HOME and saves one picture of each screen into OUTDIR,
# at the window's minimum size, in Chinese and English, light and dark (NAME-zh-light.png ...); with
# the shared fixture papers beside the clone, also a converted paper in the reader.
# Usage: scripts/screenshots.sh OUTDIR   (build first: scripts/test.sh or cmake --build build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${VESSA_BUILD_DIR:-$root/build}"
out="${1:?usage: scripts/screenshots.sh OUTDIR}"
mkdir -p "$out"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# A real paper for the reader's pictures, from the shared fixtures beside the clone when they are there.
paper=""
for dir in "$root/../shared/fixtures/papers" "$root/../../shared/fixtures/papers"; do
  [ -f "$dir/normal_4pages.pdf" ] && { paper="$dir/normal_4pages.pdf"; break; }
done
HOME="$home" XDG_DATA_HOME= xvfb-run -a -s "-screen 0 1600x1000x24" "$build/vessa-screens" "$(cd "$out" && pwd)" ${paper:+"$paper"}
