#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Unit tests run as they are; window tests under Xvfb; credential-store tests inside a private D-Bus
# session with an unlocked gnome-keyring; tests of the fixed bridge port hold a resource lock.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${VESSA_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
jobs=$(nproc)
cd "$build"
status=0
ctest -L 'unit|port' -j"$jobs" --output-on-failure --timeout 600 || status=1
if ctest -N -L display | grep -q 'Total Tests: [1-9]'; then
  xvfb-run -a -s "-screen 0 1920x1200x24" ctest -L display -j2 --output-on-failure --timeout 600 || status=1
fi
if ctest -N -L keyring | grep -q 'Total Tests: [1-9]'; then
  # A throw-away keyring folder, so the tests never open or change the user's own keyrings.
  keyrings=$(mktemp -d)
  XDG_DATA_HOME="$keyrings" dbus-run-session -- sh -c 'printf vessamark | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; ctest -L keyring --output-on-failure --timeout 600' || status=1
  rm -rf "$keyrings"
fi
exit $status
