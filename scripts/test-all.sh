#!/usr/bin/env bash
# Installs what is missing, builds every target (native Linux and Windows
# x86-64) and runs every test: natively, and the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh all

step() { printf '\n=== %s\n' "$*"; }

# A Wine prefix of our own, removed on the way out.
source scripts/wine-prefix.sh
gamedetect_wine_prefix gamedetect-wine

failed=()

# failed_attempts DIR: from DIR/LastTest.log, the start and the last 60 lines of every test
# run that failed.
failed_attempts() {
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { head = $0; n = 0; failed = 0 }
    { kept[n++ % 60] = $0 }
    /^Test Failed\./ { failed = 1 }
    /^"[^"]*" end time:/ && failed {
      if (n > 60) { print head; print "[...]" }
      for (i = (n > 60 ? n - 60 : 0); i < n; i++) print kept[i % 60]
      print ""
      failed = 0
    }
  ' "$1/LastTest.log"
}

run_preset() {
  local preset=$1
  step "configure + build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  step "test: $preset"
  ctest --preset "$preset" -j"$jobs" || failed+=("$preset")
}

step "wine prefix"
gamedetect_wine_keep_running

run_preset native
run_preset windows
# The same unit and end-to-end tests under AddressSanitizer + UndefinedBehaviorSanitizer
# and under ThreadSanitizer, then a short run of every fuzz target.
run_preset asan
run_preset tsan
run_preset fuzz

# The output of every failed test run, printed again at the end, where a log cut to its tail
# still shows it.
for preset in native windows asan tsan fuzz; do
  if grep -q '^Test Failed\.' "build/$preset/Testing/Temporary/LastTest.log" 2>/dev/null; then
    step "failed test runs: $preset"
    failed_attempts "build/$preset/Testing/Temporary"
  fi
done
if ((${#failed[@]})); then
  step "FAILED: ${failed[*]}"
  exit 1
fi
step "all tests passed"
