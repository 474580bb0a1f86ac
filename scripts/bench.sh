#!/usr/bin/env bash
# Builds the agent and the benchmark helpers, natively and (when mingw-w64 and Wine are at
# hand) for Windows, and runs the agent benchmark: per-scan cost against the comm and stat
# floors and against a psutil loop, idle cost, memory, start-up, sizes and a soak run; the
# Windows build under Wine.
# Prints Markdown tables on standard output, progress on standard error.
#
# Usage: scripts/bench.sh [--quick] [options of bench/agent_benchmark.py]
# The build folders default to those of the presets; GAMEDETECT_NATIVE_BUILD and
# GAMEDETECT_WINDOWS_BUILD choose others.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
native_build=${GAMEDETECT_NATIVE_BUILD:-build/native}
windows_build=${GAMEDETECT_WINDOWS_BUILD:-build/windows}

scripts/install-deps.sh all >&2

cmake --preset native -B "$native_build" >/dev/null
cmake --build "$native_build" --target gamedetect scan_floor gamedetect-fakegame -j"$jobs" \
  >/dev/null
args=(--agent "$native_build/src/agent/gamedetect"
      --scan-floor "$native_build/bench/scan_floor"
      --fakegame "$native_build/src/tools/gamedetect-fakegame"
      --catalog src/catalog/games.json)

if command -v wine >/dev/null && command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  cmake --preset windows -B "$windows_build" >/dev/null
  cmake --build "$windows_build" --target gamedetect toolhelp_walk gamedetect-fakegame -j"$jobs" \
    >/dev/null
  args+=(--windows-agent "$windows_build/src/agent/gamedetect.exe"
         --toolhelp-walk "$windows_build/bench/toolhelp_walk.exe"
         --windows-fake-game "$windows_build/src/tools/gamedetect-fakegame.exe")
  # Wine as the tests start it, with a fixed address-space layout (cmake/WineLauncher.cmake).
  if [[ -x "$windows_build/wine-fixed-layout" ]]; then
    args+=(--wine "$windows_build/wine-fixed-layout")
  fi

  # A Wine prefix of our own, so that the Windows processes listed are ours alone; it and
  # everything still running in it go on the way out. No programs are kept running in it:
  # they would be listed by every scan measured.
  source scripts/wine-prefix.sh
  gamedetect_wine_prefix gamedetect-bench-wine
  gamedetect_wine_boot
else
  echo "wine or mingw-w64 not found: the Windows build is not measured" >&2
fi

python3 bench/agent_benchmark.py "${args[@]}" "$@"
