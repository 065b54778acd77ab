#!/usr/bin/env bash
# Configures and builds into build/ (BUILD_DIR overrides): every target, or
# only the targets named (with what they need).
#   scripts/build.sh [TARGET]...
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
# The page is built by Vite under the Node set-up chose for it.
source scripts/page_node.sh
page_node_use
# Paths relative to the tree, so checkouts in other folders share cache entries.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# One build of a build folder at a time (two commands typed at once in one
# checkout): the configure step, the generated files, the page's build and
# the shipped runtime are written in place. A second build waits for the
# lock on the folder, then finds done what the first did.
# A folder that takes no lock (as on some network file systems) is built
# without one.
mkdir -p "$BUILD_DIR"
exec {build_lock}<"$BUILD_DIR"
rc=0
flock -n -E 75 "$build_lock" 2>/dev/null || rc=$?
if [ "$rc" -eq 75 ]; then
  echo "build: another build of $(cd "$BUILD_DIR" && pwd) is running; waiting for it to end"
  flock "$build_lock" 2>/dev/null || true
fi
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  launcher=()
  # ccache keeps rebuilds in other checkouts of the tree cheap.
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]+"${launcher[@]}"}" >/dev/null
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$BUILD_DIR" -j "$(nproc)" "${targets[@]+"${targets[@]}"}"
