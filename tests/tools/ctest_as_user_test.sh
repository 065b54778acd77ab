#!/usr/bin/env bash
# scripts/ctest_as_user.sh on small builds of its own, each a CTestTestfile
# of shell tests, in a folder that other users may not enter: the tests
# labelled "unit" run as a user other than root (the rest not at all), who
# reaches the build, has a home and a temporary folder; a test that passes
# only for root fails there, and a skipped one is named. Only root runs it.
#   tests/tools/ctest_as_user_test.sh BUILD_DIR
set -euo pipefail
scripts=$(cd "$(dirname "$0")/../.." && pwd)/scripts
script=$scripts/ctest_as_user.sh
[ "$(id -u)" -eq 0 ] || { echo "only root makes the user: skipped"; exit 77; }
rc=0
"$scripts/private_ns.sh" true || rc=$?
[ "$rc" -ne 77 ] || exit 77
# Beside the build, outside /tmp, in a folder of mode 700.
outer=$(mktemp -d "$(cd "$1" && pwd -P)/ctest-as-user-test.XXXXXX")
trap 'rm -rf "$outer"' EXIT

# A build of tests "name|command|label" (label "unit" or none; a test exiting
# with 77 is skipped) and a file that only root may read, root-only.
make_build() {
  local dir=$1 name cmd label
  shift
  mkdir -p "$dir"
  echo "root's" >"$dir/root-only"
  chmod 600 "$dir/root-only"
  : >"$dir/CTestTestfile.cmake"
  for t in "$@"; do
    IFS='|' read -r name cmd label <<<"$t"
    printf 'add_test([=[%s]=] "/bin/sh" "-c" [=[%s]=])\n' "$name" "$cmd" >>"$dir/CTestTestfile.cmake"
    printf 'set_tests_properties([=[%s]=] PROPERTIES SKIP_RETURN_CODE 77%s)\n' "$name" "${label:+ LABELS $label}" \
      >>"$dir/CTestTestfile.cmake"
  done
}

# Each case: its tests, the exit status wanted, a line the output must have.
failures=0
check() {
  local what=$1 want_rc=$2 want_line=$3 rc=0 out
  shift 3
  local dir="$outer/$(tr -c 'a-z0-9\n' '-' <<<"$what")"
  make_build "$dir" "$@"
  out=$(bash "$script" "$dir" 2>&1) || rc=$?
  if [ "$rc" -ne "$want_rc" ] || ! grep -qF -- "$want_line" <<<"$out"; then
    echo "FAIL: $what: exit status $rc (wanted $want_rc), wanted a line with: $want_line"
    echo "$out" | sed 's/^/  | /'
    failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}

check "tests any user passes" 0 "3 tests passed" \
  'Any.ReadsItsBuild|test "$(id -u)" -ne 0 && test -r "$PWD/CTestTestfile.cmake"|unit' \
  'Any.HasAHomeAndATemporaryFolder|test -w "$HOME" && d=$(mktemp -d) && rmdir "$d" && getent passwd "$(id -u)"|unit' \
  'AnySerial.RunsAfterTheRest|test "$(id -u)" -ne 0|unit' \
  'Other.NotUnit|test "$(id -u)" -eq 0|'
check "a skipped test" 0 "skipped: Any.Skips" \
  'Any.Passes|true|unit' \
  'Any.Skips|exit 77|unit'
check "a test only root passes" 1 "Root.Only (Failed)" \
  'Any.Passes|true|unit' \
  'Root.Only|test "$(id -u)" -eq 0|unit'
check "a file only root may read" 1 "Root.ReadsAFileOfMode600 (Failed)" \
  'Root.ReadsAFileOfMode600|cat root-only|unit'
check "a serial test only root passes" 1 "RootSerial.Only (Failed)" \
  'RootSerial.Only|test "$(id -u)" -eq 0|unit'
[ "$failures" -eq 0 ] || exit 1
echo "ok"
