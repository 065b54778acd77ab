#!/usr/bin/env bash
# Chat benchmarks in the real window under Xvfb, in a private network and
# process namespace so the fake backend can take the page's port 18901.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
if [ -z "${BRIVOK_BENCH_NS:-}" ]; then
  export BRIVOK_BENCH_NS=1
  exec scripts/private_ns.sh bash "$0" "$@"
fi
mkdir -p bench/artifacts
# The session bus and the services it starts on demand (the settings service
# writes the desktop settings) get a home of their own, not the user's.
bus_home=$(mktemp -d "${TMPDIR:-/tmp}/brivok-bench-home.XXXXXX")
trap 'rm -rf "$bus_home"' EXIT
mkdir -m 700 "$bus_home/runtime"
rc=0
HOME=$bus_home XDG_CONFIG_HOME=$bus_home/.config XDG_CACHE_HOME=$bus_home/.cache \
  XDG_DATA_HOME=$bus_home/.local/share XDG_RUNTIME_DIR=$bus_home/runtime \
  timeout 900 xvfb-run -a -s "-screen 0 1440x960x24" \
  dbus-run-session -- python3 bench/chat_bench.py --exe "$BUILD_DIR/brivok-desktop" "$@" || rc=$?
exit "$rc"
