#!/usr/bin/env bash
# Prints the reason of every test the last CTest runs skipped (GoogleTest writes it after the file and
# line of its GTEST_SKIP), read from the logs CTest keeps in the build folder.
set -euo pipefail
build="${1:-build}"
logs=("$build"/Testing/Temporary/LastTest-*.log)
[ -f "${logs[0]}" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $3 }
  /: Skipped$/ { getline reason; if (reason != "") skipped[name] = reason }
  END { for (n in skipped) printf "skipped: %s: %s\n", n, skipped[n] }
' "${logs[@]}" | sort -u
