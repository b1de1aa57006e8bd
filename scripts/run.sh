#!/usr/bin/env bash
# Installs what is missing for running (not the test tools), builds the desktop program and starts it.
#   VESSA_BUILD_DIR  build folder (default build/)   VESSA_JOBS  parallel build jobs (default: all cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${VESSA_BUILD_DIR:-$root/build}"
jobs="${VESSA_JOBS:-$(nproc)}"
"$root/scripts/install-deps.sh" --run
# The tests are left out here so that their frameworks need not be installed; scripts/test.sh turns
# them on again in the same folder.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSA_BUILD_TESTS=OFF -DVESSA_BUILD_WINDOW=ON >/dev/null
cmake --build "$build" -j"$jobs" --target vessa-desktop vessa-paper-worker assayer
exec "$build/vessa-desktop" "$@"
