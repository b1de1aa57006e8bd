#!/usr/bin/env bash
# Builds `assayer` alone (optimised, without the window and the tests, in its own folder) and runs it:
#   assayer/run.sh -- --model <path> [--tokenizer <path>] [--runtime <path>]
# Works from any folder; relative paths are read from the folder it is started in.
#   VESSA_ASSAYER_BUILD_DIR  its build folder (default build-assayer/)   VESSA_JOBS  build jobs
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${VESSA_ASSAYER_BUILD_DIR:-$root/build-assayer}"
jobs="${VESSA_JOBS:-$(nproc)}"
"$root/scripts/install-deps.sh" --run >&2
log=$(mktemp "${TMPDIR:-/tmp}/vessa-assayer-build.XXXXXX")
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESSA_BUILD_TESTS=OFF -DVESSA_BUILD_WINDOW=OFF &&
  cmake --build "$build" -j"$jobs" --target assayer; } >"$log" 2>&1; then
  echo "assayer/run.sh: the build failed:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
if [ "${1:-}" = "--" ]; then
  shift
fi
# The runtime the build placed, unless the caller names one: the checker's own default looks in the
# folder it runs from, which is not the repository when started elsewhere.
runtime=()
case " $* " in *" --runtime "* | *" --help "*) ;; *) [ -f "$build/ort-runtime/libonnxruntime.so.1" ] && runtime=(--runtime "$build/ort-runtime/libonnxruntime.so.1") ;; esac
exec "$build/assayer" "$@" "${runtime[@]}"
