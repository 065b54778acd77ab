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
exec timeout 900 xvfb-run -a -s "-screen 0 1440x960x24" \
  dbus-run-session -- python3 bench/chat_bench.py --exe "$BUILD_DIR/brivok-desktop" "$@"
