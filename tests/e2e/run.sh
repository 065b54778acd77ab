#!/usr/bin/env bash
# End-to-end tier: the real program under Xvfb and a private D-Bus session,
# driven through WebKitWebDriver. Everything runs in a private network and
# process namespace (loopback only), so the fake backend can take the page's
# fixed port 18901 and process sweeps see only this tier's processes, and
# with a /tmp of its own, so that what it starts (X displays with their locks
# and sockets, the program's fallback runtime folders) stays out of the
# machine's /tmp.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
exe="$BUILD_DIR/brivok-desktop"
if [ ! -x "$exe" ]; then
  echo "e2e: $exe was not built" >&2
  exit 1
fi
artifacts=tests/e2e/artifacts
mkdir -p "$artifacts"
# What the tier had in /tmp at its end (device and inode of each entry it
# made there): none of it may be in the machine's /tmp afterwards.
tmp_record="$artifacts/tmp-entries.txt"
if [ -z "${BRIVOK_E2E_NS:-}" ]; then
  export BRIVOK_E2E_NS=1
  rm -f "$tmp_record"
  rc=0
  scripts/private_ns.sh --private-tmp --keep "$BUILD_DIR" bash tests/e2e/run.sh "$@" || rc=$?
  if [ "$rc" -eq 77 ]; then
    echo "e2e: skipped: the end-to-end tier needs private namespaces" >&2
    exit 0
  fi
  if [ -f "$tmp_record" ]; then
    left=$({ find /tmp -mindepth 1 -maxdepth 2 -printf '%D:%i %p\n' 2>/dev/null || true; } |
      awk 'NR == FNR { made[$1] = 1; next } ($1 in made) { print $2 }' "$tmp_record" - | sort)
    rm -f "$tmp_record"
    if [ -n "$left" ]; then
      echo "e2e: FAIL: left in the machine's /tmp:" $left >&2
      rc=1
    fi
  fi
  exit "$rc"
fi
status=0
start_stamp=$(mktemp)
# The temporary folders of the run go into one folder of its own: what a
# suite leaves there is named at the end, then the folder is removed.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/brivok-e2e-run.XXXXXX")
trap 'rm -rf "$run_tmp"' EXIT
export TMPDIR=$run_tmp
# The suites run copies of the program: the build's own bin folder (where a
# user's registered commands live) stays as it is.
bin_state() {
  if [ -e "$BUILD_DIR/bin" ]; then (cd "$BUILD_DIR/bin" && find . -printf '%p %y %s %T@ %l\n' | sort); else echo absent; fi
}
bin_before=$(bin_state)
# The tray and its quit with a running backend (own Xvfb and session bus).
timeout 300 bash tests/e2e/tray_quit.sh "$BUILD_DIR" || status=1
# Ctrl+C on ./run without a display, with a running backend.
timeout 900 python3 tests/e2e/run_interrupt.py "$BUILD_DIR" || status=1
# Signals to the virtual display at each moment of its start: nothing it started is left.
timeout 900 python3 tests/e2e/virtual_display_stop.py "$BUILD_DIR" || status=1
suites=(tests/e2e/e2e.py)
if [ -n "${E2E_SUITES:-}" ]; then
  suites=()
  for s in $E2E_SUITES; do suites+=("tests/e2e/$s.py"); done
else
  for s in tests/e2e/suite_*.py; do [ -e "$s" ] && suites+=("$s"); done
fi
for s in "${suites[@]}"; do
  echo "-- $s"
  timeout 600 xvfb-run -a -s "-screen 0 1440x960x24" \
    dbus-run-session -- python3 "$s" --exe "$exe" --artifacts "$artifacts" || status=1
done
left=$(cd "$run_tmp" && find . -mindepth 1 -maxdepth 1 -name 'brivok-*' | sed 's|^\./||' | sort)
if [ -n "$left" ]; then
  echo "e2e: FAIL: temporary folders left behind:" $left >&2
  status=1
fi
if [ "$(bin_state)" != "$bin_before" ]; then
  echo "e2e: FAIL: the build's bin folder was changed by the tests" >&2
  status=1
fi
find /tmp -mindepth 1 -maxdepth 2 -newer "$start_stamp" -user "$(id -u)" -printf '%D:%i\n' > "$tmp_record" 2>/dev/null || true
rm -f "$start_stamp"
exit $status
