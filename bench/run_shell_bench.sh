#!/usr/bin/env bash
# Whole-program benchmarks of the desktop window under Xvfb: command round
# trip against the raw engine message round trip, start-up time and memory,
# the page's loopback fetch against curl, and the idle window, each beside its
# reference (a bare web view for start-up and idle). `--only fetch` etc.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
exec timeout 1200 xvfb-run -a -s "-screen 0 1440x960x24" \
  dbus-run-session -- python3 bench/shell_bench.py --exe "$BUILD_DIR/brivok-desktop" "$@"
