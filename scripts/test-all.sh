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

if ((${#failed[@]})); then
  # What failed, again at the end, where a log cut to its tail still shows it.
  for preset in "${failed[@]}"; do
    step "failed tests: $preset"
    cat "build/$preset/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true
    step "failed tests run again, to show their output: $preset"
    ctest --preset "$preset" --rerun-failed --output-on-failure 2>&1 | tail -n 150 || true
  done
  step "FAILED: ${failed[*]}"
  exit 1
fi
step "all tests passed"
