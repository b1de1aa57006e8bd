#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Unit tests run as they are; window tests under Xvfb; credential-store tests inside a private D-Bus
# session with an unlocked gnome-keyring; tests of the fixed bridge port on their own, since 41234 lies
# in the kernel's range of ephemeral ports and another test's outgoing connection could hold it.
#   VESSA_BUILD_DIR  build folder (default build/)   VESSA_JOBS  parallel build and test jobs (default: all cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${VESSA_BUILD_DIR:-$root/build}"
jobs="${VESSA_JOBS:-$(nproc)}"
"$root/scripts/install-deps.sh" --test
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESSA_BUILD_TESTS=ON -DVESSA_BUILD_WINDOW=ON -DVESSA_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"
cd "$build"
status=0
# Each run's full log is kept under its label, for the skip reasons printed at the end.
keep_log() { cp Testing/Temporary/LastTest.log "Testing/Temporary/LastTest-$1.log" 2>/dev/null || true; }
rm -f Testing/Temporary/LastTest-*.log
ctest -L unit -j"$jobs" --output-on-failure --timeout 600 || status=1
keep_log unit
ctest -L port --output-on-failure --timeout 600 || status=1
keep_log port
if ctest -N -L display | grep -q 'Total Tests: [1-9]'; then
  # The window tests' folders (and what WebKit's helper processes still write into them as they
  # end) go into a scratch folder of this run, removed once those processes are gone.
  scratch=$(mktemp -d)
  TMPDIR="$scratch" xvfb-run -a -s "-screen 0 1920x1200x24" ctest -L display -j2 --output-on-failure --timeout 600 || status=1
  keep_log display
  if command -v pgrep >/dev/null; then
    for _ in $(seq 50); do pgrep -u "$(id -u)" -f 'WebKit(Web|Network)Process' >/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$scratch"
fi
if ctest -N -L keyring | grep -q 'Total Tests: [1-9]'; then
  # A throw-away keyring folder, so the tests never open or change the user's own keyrings.
  keyrings=$(mktemp -d)
  XDG_DATA_HOME="$keyrings" dbus-run-session -- sh -c 'printf vessamark | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; ctest -L keyring --output-on-failure --timeout 600' || status=1
  keep_log keyring
  rm -rf "$keyrings"
fi
# The large-note soak runs alone, so the other tests' load does not stand in its timings.
ctest -L soak --output-on-failure --timeout 900 || status=1
keep_log soak
# CTest shows a skipped test only as "Skipped": print each one's own reason.
"$root/scripts/skip-reasons.sh" "$build" || true
exit $status
