#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan, in build-fuzz/) and fuzzes each for a bounded
# time, several at once. Inputs that find something new are kept in build-fuzz/corpus/<target>;
# crashes land in build-fuzz/crashes/<target>/ and make the script fail.
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_PARALLEL  targets at once (default 4)
#   FUZZ_TARGETS   space-separated subset (default: every fuzz/*_fuzz.cpp)
# Example: FUZZ_SECONDS=600 scripts/fuzz.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${VESSA_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
parallel="${FUZZ_PARALLEL:-4}"
if [ -z "${FUZZ_TARGETS:-}" ]; then
  FUZZ_TARGETS=$(cd "$root/fuzz" && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//' | tr '\n' ' ')
fi

"$root/scripts/install-deps.sh" --fuzz
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESSA_FUZZ=ON -DVESSA_BUILD_TESTS=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-8}" --target $(printf 'fuzz_%s ' $FUZZ_TARGETS)

# The working corpus starts from the committed seeds and the papers' reference documents.
for t in $FUZZ_TARGETS; do
  mkdir -p "$build/corpus/$t" "$build/crashes/$t"
  cp -n "$root/fuzz/corpus/$t/"* "$build/corpus/$t/" 2>/dev/null || true
done
# The shared fixtures sit beside the repository (or beside its parent folder), as the tests look for them.
shared=""
for candidate in "$root/../shared" "$root/../../shared"; do
  [ -d "$candidate/fixtures" ] && { shared=$candidate; break; }
done
[ -n "$shared" ] || echo "fuzz: no shared fixtures beside the repository ($root/../shared): the paper documents start from the committed seeds only" >&2
for ref in ${shared:+"$shared"/fixtures/papers/*.reference.json}; do
  [ -f "$ref" ] || continue
  { printf '\0'; cat "$ref"; } >"$build/corpus/paper_documents/ref-$(basename "$ref")" 2>/dev/null || true
done

run_one() {
  local t=$1
  local log="$build/fuzz-$t.log"
  # A private TMPDIR per target, so what a target leaves behind goes with it.
  local tmp
  tmp=$(mktemp -d)
  (cd "$build/crashes/$t" && TMPDIR="$tmp" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
    "$build/fuzz_$t" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$build/crashes/$t/" "$build/corpus/$t" >"$log" 2>&1)
  local rc=$?
  rm -rf "$tmp"
  local stats
  stats=$(grep -E '^(#[0-9]+.*(DONE|cov:))' "$log" | tail -1)
  echo "[fuzz] $t rc=$rc $stats"
  return $rc
}
export -f run_one
export build seconds

status=0
# shellcheck disable=SC2086
printf '%s\n' $FUZZ_TARGETS | xargs -P "$parallel" -I{} bash -c 'run_one {}' || status=1
for t in $FUZZ_TARGETS; do
  if ls "$build/crashes/$t"/crash-* "$build/crashes/$t"/oom-* "$build/crashes/$t"/timeout-* >/dev/null 2>&1; then
    echo "[fuzz] $t: findings in $build/crashes/$t" >&2
    status=1
  fi
done
exit $status
