#!/usr/bin/env bash
# End-to-end tier: the real program under Xvfb and a private D-Bus session,
# driven through WebKitWebDriver. Everything runs in a private network and
# process namespace (loopback only), so the fake backend can take the page's
# fixed port 18901 and process sweeps see only this tier's processes, and
# with a /tmp of its own, so that what it starts (X displays with their locks
# and sockets, the program's fallback runtime folders) stays out of the
# machine's /tmp, and with a home of its own, so that nothing it starts
# writes the user's settings.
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
# The tier's log: what the session buses, the services they start and the
# window tools say beside the tests, kept off the terminal.
export BRIVOK_E2E_LOG=$PWD/$artifacts/tier.log
: >"$BRIVOK_E2E_LOG"
start_stamp=$(mktemp)
# The temporary folders of the run go into one folder of its own, each
# suite's into a folder of its own inside: what a suite leaves there is
# named after it, then the whole folder is removed.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/brivok-e2e-run.XXXXXX")
mounted=()
trap 'for d in "${mounted[@]-}"; do [ -z "$d" ] || umount "$d"; done; rm -rf "$run_tmp"' EXIT
# The user's own desktop settings (dconf) stay as they are. Each of their
# folders that exists is covered, for this tier's processes only (its mount
# namespace), by a copy, which must come out as it went in; one that does not
# exist must not appear.
dconf_dirs=("$HOME/.config/dconf" "$HOME/.cache/dconf")
dconf_before=()
tree_state() {
  if [ -d "$1" ]; then (cd "$1" && find . -printf '%p %y %s %T@\n' | sort && find . -type f -exec md5sum {} + | sort)
  else echo absent; fi
}
for i in "${!dconf_dirs[@]}"; do
  d=${dconf_dirs[$i]}
  if [ -d "$d" ]; then
    cp -a "$d" "$run_tmp/dconf-$i"
    mount --bind "$run_tmp/dconf-$i" "$d"
    mounted+=("$d")
  fi
  dconf_before[$i]=$(tree_state "$d")
done
# Everything the tier starts, the session buses and the services they start
# on demand (the settings service writes the desktop settings) included, has
# a home and configuration, cache, data and runtime folders of its own: none
# of it reaches the user's.
export HOME=$run_tmp/home
export XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache XDG_DATA_HOME=$HOME/.local/share
export XDG_RUNTIME_DIR=$run_tmp/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# The suites run copies of the program: the build's own bin folder (where a
# user's registered commands live) stays as it is.
bin_state() {
  if [ -e "$BUILD_DIR/bin" ]; then (cd "$BUILD_DIR/bin" && find . -printf '%p %y %s %T@ %l\n' | sort); else echo absent; fi
}
bin_before=$(bin_state)
# What a suite left in its temporary folder (looked at again at the end: a
# process that outlived the suite may still make something there).
left_by() {
  (cd "$run_tmp/$1" && find . -mindepth 1 -maxdepth 1 | sed 's|^\./||' | sort)
}
reported=()
check_left() {
  local name=$1 left
  left=$(left_by "$name")
  if [ -n "$left" ]; then
    echo "e2e: FAIL: $name left temporary folders behind:" $left >&2
    status=1
    reported+=("$name")
  fi
}
# Runs one part of the tier (name, time-out in seconds, command) with its own
# temporary folder; says when it fails or runs out of time.
run_part() {
  local name=$1 limit=$2 rc=0
  shift 2
  mkdir -p "$run_tmp/$name"
  echo "== $name" >>"$BRIVOK_E2E_LOG"
  TMPDIR=$run_tmp/$name timeout "$limit" "$@" || rc=$?
  if [ "$rc" -eq 124 ]; then
    echo "e2e: FAIL: $name ran out of its $limit s" >&2
    status=1
  elif [ "$rc" -ne 0 ]; then
    echo "e2e: FAIL: $name (exit status $rc)" >&2
    status=1
  fi
  check_left "$name"
}
# Session buses come from the system's daemon without its notice about the
# limit of open files (see session_bus_daemon.sh).
session_bus=(dbus-run-session --dbus-daemon="$PWD/tests/e2e/session_bus_daemon.sh" --)
parts=()
# The fixed parts below run unless E2E_PARTS is set: then only those it names
# (and only the suites E2E_SUITES names), for a quick run of a few of them.
part() {
  [ -z "${E2E_PARTS+set}" ] || [[ " $E2E_PARTS " == *" $1 "* ]] || return 0
  parts+=("$1")
  run_part "$@"
}
# The tray and its quit with a running backend (own Xvfb and session bus).
part tray_quit 900 bash tests/e2e/tray_quit.sh "$BUILD_DIR"
# Ctrl+C on ./run without a display, with a running backend.
part run_interrupt 900 python3 tests/e2e/run_interrupt.py "$BUILD_DIR"
# Two ./run at once on a new account: one program on one display, named by both.
part run_together 900 python3 tests/e2e/run_together.py "$BUILD_DIR"
# The terminal of ./run closed at moments from its start to the window (and on
# a display at the window): one quit, nothing left.
part run_hangup 2400 xvfb-run -a -s "-screen 0 1440x960x24" \
  "${session_bus[@]}" python3 tests/e2e/run_hangup.py "$BUILD_DIR"
# The terminal of ./run closed in the program's first second, as a user other
# than root, beside busy loops; a quit before the window opens no display.
part hangup_as_user 900 python3 tests/e2e/hangup_as_user.py "$BUILD_DIR"
# The README's steps give back the home that set-up, ./run and the caches used.
part home_given_back 900 python3 tests/e2e/home_given_back.py "$BUILD_DIR"
# Signals to the virtual display at each moment of its start: nothing it started is left.
part virtual_display_stop 900 python3 tests/e2e/virtual_display_stop.py "$BUILD_DIR"
suites=(tests/e2e/e2e.py)
if [ -n "${E2E_SUITES:-}" ]; then
  suites=()
  for s in $E2E_SUITES; do suites+=("tests/e2e/$s.py"); done
elif [ -n "${E2E_PARTS+set}" ]; then
  suites=()
else
  for s in tests/e2e/suite_*.py; do [ -e "$s" ] && suites+=("$s"); done
fi
for s in "${suites[@]}"; do
  echo "-- $s"
  name=$(basename "$s" .py)
  parts+=("$name")
  run_part "$name" 600 xvfb-run -a -s "-screen 0 1440x960x24" \
    "${session_bus[@]}" python3 "$s" --exe "$exe" --artifacts "$artifacts"
done
for name in "${parts[@]}"; do
  [[ " ${reported[*]-} " == *" $name "* ]] || check_left "$name"
done
for i in "${!dconf_dirs[@]}"; do
  if [ "$(tree_state "${dconf_dirs[$i]}")" != "${dconf_before[$i]}" ]; then
    echo "e2e: FAIL: the tier changed the user's desktop settings in ${dconf_dirs[$i]}:" >&2
    diff <(echo "${dconf_before[$i]}") <(tree_state "${dconf_dirs[$i]}") >&2 || true
    status=1
  fi
done
if [ "$(bin_state)" != "$bin_before" ]; then
  echo "e2e: FAIL: the build's bin folder was changed by the tests" >&2
  status=1
fi
# The checkout and the build, kept from the machine's /tmp where they lie
# there, are not the tier's.
find /tmp -mindepth 1 -maxdepth 2 \( -path "$(pwd -P)" -o -path "$(cd "$BUILD_DIR" && pwd -P)" \) -prune -o \
  -newer "$start_stamp" -user "$(id -u)" -printf '%D:%i\n' > "$tmp_record" 2>/dev/null || true
rm -f "$start_stamp"
[ "$status" -eq 0 ] || echo "e2e: what the session buses and window tools said: $artifacts/tier.log" >&2
exit $status
