#!/usr/bin/env bash
# Whole-program benchmarks of the desktop window under Xvfb: command round
# trip against the raw engine message round trip, start-up time and memory,
# the page's loopback fetch against curl, and the idle window, each beside its
# reference (a bare web view for start-up and idle). `--only fetch` etc.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
# The session bus and the services it starts on demand (the settings service
# writes the desktop settings) get a home of their own, not the user's.
bus_home=$(mktemp -d "${TMPDIR:-/tmp}/brivok-bench-home.XXXXXX")
trap 'rm -rf "$bus_home"' EXIT
mkdir -m 700 "$bus_home/runtime"
rc=0
HOME=$bus_home XDG_CONFIG_HOME=$bus_home/.config XDG_CACHE_HOME=$bus_home/.cache \
  XDG_DATA_HOME=$bus_home/.local/share XDG_RUNTIME_DIR=$bus_home/runtime \
  timeout 1200 xvfb-run -a -s "-screen 0 1440x960x24" \
  dbus-run-session -- python3 bench/shell_bench.py --exe "$BUILD_DIR/brivok-desktop" "$@" || rc=$?
exit "$rc"
