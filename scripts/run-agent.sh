#!/usr/bin/env bash
# Builds the native agent and starts it in this terminal: type JSON command
# lines, read its JSON message lines. Ctrl-D (end of input) ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh native >&2
cmake --preset native >/dev/null
cmake --build --preset native --target gamedetect -j"$(nproc)" >/dev/null
exec build/native/src/agent/gamedetect
