#!/usr/bin/env bash
# Installs what is missing, builds every target (native Linux and Windows
# x86-64) and runs every test: natively, and the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh all

step() { printf '\n=== %s\n' "$*"; }

# A Wine prefix of our own, removed on the way out.
export WINEDEBUG=-all
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/gamedetect-wine.XXXXXX")
export WINEPREFIX
keeper=""
cleanup() {
  [[ -z "$keeper" ]] || kill "$keeper" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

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
# One wineserver, and Wine's own background programs, for the whole run, started here with
# no pipe of a test: started by a test, they would hold its output open and CTest would
# wait for them after the test has ended. A console waiting on an input that never ends
# keeps the background programs from shutting down between two tests.
wineserver -p
wine wineboot -i </dev/null >/dev/null 2>&1
coproc WINE_KEEPER { wine cmd.exe /k >/dev/null 2>&1; }
keeper=$WINE_KEEPER_PID

run_preset native
run_preset windows
# The same unit and end-to-end tests under AddressSanitizer + UndefinedBehaviorSanitizer
# and under ThreadSanitizer, then a short run of every fuzz target.
run_preset asan
run_preset tsan
run_preset fuzz

if ((${#failed[@]})); then
  step "FAILED: ${failed[*]}"
  exit 1
fi
step "all tests passed"
