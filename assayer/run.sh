#!/usr/bin/env bash
# Builds `assayer` and runs it from the repository root: assayer/run.sh -- --model <path> ...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${VESSA_BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target assayer >/dev/null
if [ "${1:-}" = "--" ]; then
  shift
fi
exec "$build/assayer" "$@"
