#!/usr/bin/env bash
# Whole-program benchmarks of the desktop window under Xvfb: command round
# trip against the raw engine message round trip, start-up time and memory,
# the page's loopback fetch against curl, and the idle window, each beside its
# reference (a bare web view for start-up and idle). `--only fetch` etc.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
. bench/private_bus.sh
rc=0
with_private_bus 1200 python3 bench/shell_bench.py --exe "$BUILD_DIR/brivok-desktop" "$@" || rc=$?
exit "$rc"
