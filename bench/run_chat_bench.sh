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
. bench/private_bus.sh
rc=0
with_private_bus 900 python3 bench/chat_bench.py --exe "$BUILD_DIR/brivok-desktop" "$@" || rc=$?
exit "$rc"
