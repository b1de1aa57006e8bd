#!/usr/bin/env bash
# The whole test suite (unit, port, display under Xvfb, keyring in a private session) under
# AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/), then the
# concurrency tests under ThreadSanitizer (build-tsan/). Each build folder is its own; the normal
# build is untouched.
#   SANITIZE_ONLY=asan|tsan   run one of the two
#   TSAN_TESTS                ctest regex of the concurrency tests (default below)
#   TSAN_TARGETS              the test programs that hold them (default below; only these are built)
# Example: scripts/sanitize.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs="${SANITIZE_JOBS:-8}"
only="${SANITIZE_ONLY:-}"
tsan_tests="${TSAN_TESTS:-TaskPool|Sqlite|Soak|Bridge|Watcher|Scheduler|Settings|Concurren|Parallel|Worker|ReadersAnswer|Asynchronous}"
tsan_targets="${TSAN_TARGETS:-core_unit_tests reliability_unit_tests scheduler_unit_tests extension_bridge_unit_tests desktop_shell_unit_tests viewpoint_store_unit_tests lib_unit_tests vessa-invoke vessa-desktop}"
status=0

configure_and_build() { # dir flags [targets...]
  local dir=$1 flags=$2
  shift 2
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
  if (($#)); then cmake --build "$dir" -j"$jobs" --target "$@"; else cmake --build "$dir" -j"$jobs"; fi
}

if [ -z "$only" ] || [ "$only" = asan ]; then
  flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  configure_and_build "$root/build-asan" "$flags"
  # Leak reports are off: GTK, WebKit and fontconfig keep process-lifetime caches by design.
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  (cd "$root/build-asan" && ctest -L unit -j"$jobs" --output-on-failure --timeout 1200) || status=1
  # As scripts/test.sh: the fixed bridge port's tests on their own.
  (cd "$root/build-asan" && ctest -L port --output-on-failure --timeout 1200) || status=1
  if command -v xvfb-run >/dev/null; then
    (cd "$root/build-asan" && xvfb-run -a -s "-screen 0 1920x1200x24" ctest -L display -j2 --output-on-failure --timeout 1200) || status=1
  fi
  if command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null; then
    # As scripts/test.sh: a throw-away keyring folder in a private D-Bus session.
    keyrings=$(mktemp -d)
    (cd "$root/build-asan" && XDG_DATA_HOME="$keyrings" dbus-run-session -- sh -c \
      'printf vessamark | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; ctest -L keyring --output-on-failure --timeout 1200') || status=1
    rm -rf "$keyrings"
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

if [ -z "$only" ] || [ "$only" = tsan ]; then
  # shellcheck disable=SC2086
  configure_and_build "$root/build-tsan" "-fsanitize=thread -fno-omit-frame-pointer" $tsan_targets
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"
  (cd "$root/build-tsan" && ctest -L 'unit|port' -R "$tsan_tests" -j"$jobs" --output-on-failure --timeout 1200) || status=1
fi
exit $status
