#!/usr/bin/env bash
# Builds the page and runs its tests on the Node that set-up fetches for
# machines whose own Node is too old (Debian 12's Node 18), whatever Node
# this machine has, so that road is exercised on every run; the toolchain
# must leave its temporary folder as it found it.
set -euo pipefail
cd "$(dirname "$0")/.."
export BRIVOK_PAGE_NODE=project
source scripts/page_node.sh
page_node_install
page_node_use
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$work/out
export TMPDIR=$work/tmp
mkdir "$TMPDIR"
want="v$PAGE_NODE_VERSION"
got=$(cd frontend && npm exec --offline -c 'node --version')
if [ "$got" != "$want" ]; then
  echo "page node: the toolchain ran on node $got, not the project's $want" >&2
  exit 1
fi
echo "page node: building and testing the page on node $got"
cd frontend
npm run --silent build -- --outDir "$out" --emptyOutDir --logLevel warn
test -s "$out/index.html"
npm test --silent -- --reporter=dot
left=$(cd "$TMPDIR" && find . -mindepth 1 -maxdepth 1 | sed 's|^\./||' | sort)
if [ -n "$left" ]; then
  echo "page node: the toolchain left in the temporary folder:" $left >&2
  exit 1
fi
