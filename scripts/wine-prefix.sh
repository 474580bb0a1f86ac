# Wine set-up shared by scripts/test-all.sh and scripts/bench.sh: a prefix of the run's own,
# ended and removed with everything still running in it when the script exits. Sourced, not
# run; it only defines functions.

gamedetect_wine_keeper=""

# gamedetect_wine_prefix NAME: exports WINEDEBUG=-all and WINEPREFIX, a new folder
# ${TMPDIR:-/tmp}/NAME.XXXXXX, and sets an EXIT trap that ends Wine in it and removes it.
gamedetect_wine_prefix() {
  export WINEDEBUG=-all
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  export WINEPREFIX
  trap gamedetect_wine_cleanup EXIT
}

gamedetect_wine_cleanup() {
  [[ -z "$gamedetect_wine_keeper" ]] || kill "$gamedetect_wine_keeper" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}

# gamedetect_wine ARGS...: wine with the address-space layout of its Linux process fixed, as the
# tests start it (cmake/WineLauncher.cmake says why): with the kernel's random heap start, about
# one start in 8,000 ends at once with status 1. Wine's background programs inherit the layout.
gamedetect_wine() {
  if command -v setarch >/dev/null; then
    setarch "$(uname -m)" -R wine "$@"
  else
    wine "$@"
  fi
}

# gamedetect_wine_boot: makes the prefix ready for Windows programs.
gamedetect_wine_boot() {
  gamedetect_wine wineboot -i </dev/null >/dev/null 2>&1
}

# gamedetect_wine_keep_running: boots the prefix with one wineserver, and Wine's own
# background programs, for the whole run, started here with no pipe of a test: started by a
# test, they would hold its output open and CTest would wait for them after the test has
# ended. A console waiting on an input that never ends keeps the background programs from
# shutting down between two tests; the EXIT trap ends it.
gamedetect_wine_keep_running() {
  wineserver -p
  gamedetect_wine_boot
  coproc GAMEDETECT_WINE_KEEPER { gamedetect_wine cmd.exe /k >/dev/null 2>&1; }
  gamedetect_wine_keeper=$GAMEDETECT_WINE_KEEPER_PID
}
