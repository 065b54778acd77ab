#!/usr/bin/env bash
# End-to-end: the real program under Xvfb with a session bus. The current
# workspace's backend (the fake shipped server beside a copy of the program)
# is started at launch; the tray menu, read through its exported D-Bus menu,
# has its five items; its "quit" item stops the backend and ends the program
# with exit code 0; SIGTERM, SIGINT and SIGHUP do the same (a hang-up that
# comes again, or a SIGTERM after it, is still one quit), and a second
# SIGINT while the quit runs ends the program at once. Another user's backend
# that runs meanwhile (started where the test runs as root, which can) is not
# the program's to stop: it neither holds a quit nor is stopped.
#   tests/e2e/tray_quit.sh [BUILD_DIR]
set -euo pipefail
# gdbus prints the menu's Chinese labels only under a UTF-8 locale.
export LC_ALL=C.UTF-8
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${1:-${BUILD_DIR:-$src/build}}" && pwd)

if [ -z "${BRIVOK_E2E_INNER:-}" ]; then
  export BRIVOK_E2E_INNER=1
  exec xvfb-run -a dbus-run-session --dbus-daemon="$here/session_bus_daemon.sh" -- bash "$0" "$build"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/brivok-e2e-tray-XXXXXX")
app_pid=""
other_pid=""
other_dir=""
cleanup() {
  [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null || true
  [ -n "$other_pid" ] && kill -9 "$other_pid" 2>/dev/null || true
  [ -n "$other_dir" ] && rm -rf "$other_dir"
  # Anything still working in the temporary folder (a backend, the web
  # engine's helpers of the program), and only then the folder.
  python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); from harness import end_processes_in; end_processes_in(sys.argv[2])' \
    "$here" "$work" || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
# Whether the backend answers /api/health on the port.
healthy() {
  python3 - "$1" <<'PY'
import sys, urllib.request
try:
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    opener.open("http://127.0.0.1:%s/api/health" % sys.argv[1], timeout=2)
except Exception:
    sys.exit(1)
PY
}
fail() { echo "tray_quit: FAIL: $*" >&2; [ -f "$work/app.log" ] && tail -20 "$work/app.log" >&2; exit 1; }
# Runs a check every 0.2 s until it holds or WAIT seconds (120) pass: a
# loaded machine stretches a start or a quit, and each check, to seconds.
wait_for() {
  local end=$((SECONDS + ${WAIT:-120}))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

export BRIVOK_ROOT="$work/root" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/xdg"
export WEBKIT_DISABLE_COMPOSITING_MODE=1
mkdir -p "$BRIVOK_ROOT" "$HOME" "$XDG_RUNTIME_DIR" "$work/app"
chmod 700 "$XDG_RUNTIME_DIR"
cp "$build/brivok-desktop" "$work/app/"
[ -d "$build/webext" ] && cp -a "$build/webext" "$work/app/"
bash "$src/tests/fixtures/install_fake_server.sh" "$work/app"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$BRIVOK_ROOT/workspaces/w1"
printf 'API_PORT=%s\n' "$port" > "$BRIVOK_ROOT/workspaces/w1/.env"
printf '{"configVersion": 1, "currentWorkspaceId": "w1", "workspaces": [{"id": "w1", "name": "W1"}]}' \
  > "$BRIVOK_ROOT/state.json"

# Another user's backend (nobody's): the fake package run as that user from
# a folder of its own in /tmp, which that user can reach.
other_port=""
# Only root can start it, with that user in its user namespace (a user other
# than root is root only in the namespace of the private tier, which maps no
# other user).
if [ "$(id -u)" -eq 0 ] && awk '$1 <= 65534 && 65534 < $1 + $3 { found = 1 } END { exit !found }' /proc/self/uid_map; then
  other_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  other_dir=$(mktemp -d /tmp/brivok-other.XXXXXX)
  cp -r "$src/tests/fixtures/fake_brivok/brivok" "$other_dir/"
  printf 'API_PORT=%s\n' "$other_port" > "$other_dir/.env"
  chown -R 65534:65534 "$other_dir"
  chmod 755 "$other_dir"
  (cd "$other_dir" && exec env -i PATH=/usr/bin:/bin PYTHONPATH="$other_dir" PYTHONDONTWRITEBYTECODE=1 \
    setpriv --reuid=65534 --regid=65534 --clear-groups -- /usr/bin/python3 -m brivok.main serve \
    </dev/null >/dev/null 2>&1) &
  other_pid=$!
  disown "$other_pid"
  wait_for healthy "$other_port" || fail "another user's backend did not start"
  [ "$(awk '/^Uid:/ { print $2 }' "/proc/$other_pid/status")" = 65534 ] || fail "the other backend is not another user's"
else
  echo "tray_quit: without another user's backend: only root, with that user in its user namespace, can start a process of another user"
fi
# That backend still runs and answers.
other_left_alone() {
  [ -z "$other_port" ] && return 0
  kill -0 "$other_pid" 2>/dev/null || fail "$1: another user's backend $other_pid was stopped"
  healthy "$other_port" || fail "$1: another user's backend on port $other_port no longer answers"
}

pidfile="$BRIVOK_ROOT/run/brivok-w1.pid"
# Starts the program (SIGINT, SIGTERM and SIGHUP as a terminal's foreground
# job has them) and waits until its launch has started the backend.
launch() {
  env --default-signal=INT,TERM,HUP "$work/app/brivok-desktop" > "$work/app.log" 2>&1 &
  app_pid=$!
  started() { [ -f "$pidfile" ] && healthy "$port"; }
  wait_for started || fail "the backend was not started at launch"
  backend_pid=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$pidfile")
  kill -0 "$backend_pid" 2>/dev/null || fail "backend $backend_pid not running"
}
# The program ends with exit code 0 and the backend it started is gone.
ended_and_stopped_the_backend() {
  local how=$1 status=0
  ended() { ! kill -0 "$app_pid" 2>/dev/null; }
  if ! wait_for ended; then
    [ -n "${DEBUG_STACK:-}" ] && gdb -p "$app_pid" -batch -ex "thread apply all bt" > "$work/stack.txt" 2>&1
    fail "the program did not exit after $how"
  fi
  wait "$app_pid" || status=$?
  app_pid=""
  [ "$status" -eq 0 ] || fail "$how: exit code $status"
  kill -0 "$backend_pid" 2>/dev/null && fail "$how: backend $backend_pid still running"
  [ -f "$pidfile" ] && fail "$how: pid file left behind"
  healthy "$port" && fail "$how: port $port still answers"
  other_left_alone "$how"
  return 0
}

launch

# The indicator's exported menu.
item="/org/ayatana/NotificationItem/brivok_main_tray"
dest=""
tray_icon_found() {
  for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
               --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
    if gdbus introspect --session --dest "$n" --object-path "$item" 2>/dev/null | grep -q StatusNotifierItem; then
      dest=$n
      return 0
    fi
  done
  return 1
}
wait_for tray_icon_found || fail "no tray icon on the session bus"
title=$(gdbus call --session --dest "$dest" --object-path "$item" --method org.freedesktop.DBus.Properties.Get \
          org.kde.StatusNotifierItem Title)
[[ "$title" == *"'Brivok'"* ]] || fail "tray title: $title"
layout=$(gdbus call --session --dest "$dest" --object-path "$item/Menu" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []')
labels=$(printf '%s' "$layout" | grep -o "'label': <'[^']*'>" | sed "s/'label': <'//; s/'>//")
expected=$'打开状态面板\n打开网页版\n显示窗口\n隐藏窗口\n退出（Quit）'
[ "$labels" == "$expected" ] || fail "menu labels: $labels"
# The id of the last item ("quit").
quit_id=$(printf '%s' "$layout" | grep -o "([0-9]*, {[^}]*'label': <'退出（Quit）'>" | grep -o '^([0-9]*' | tr -d '(')
[ -n "$quit_id" ] || fail "no quit item id in: $layout"

gdbus call --session --dest "$dest" --object-path "$item/Menu" --method com.canonical.dbusmenu.Event \
  "$quit_id" clicked '<0>' 0 >/dev/null
ended_and_stopped_the_backend "the tray's quit"
stopped=$backend_pid

# SIGTERM and Ctrl+C (SIGINT) end the program as the tray's quit does.
for sig in TERM INT; do
  launch
  kill -s "$sig" "$app_pid"
  ended_and_stopped_the_backend "SIG$sig"
  stopped="$stopped, $backend_pid"
done
# Waits until the program has begun its quit.
quitting() {
  begun() { grep -q '^\[quit\] SIG' "$work/app.log" || ! kill -0 "$app_pid" 2>/dev/null; }
  wait_for begun && grep -q '^\[quit\] SIG' "$work/app.log" || fail "the program did not begin its quit"
}
# From here on the backend leaves a shutdown request unanswered for its part
# (it is stopped by a signal 5 s later): the quit is still under way when the
# second signal comes.
printf '{"shutdown": "ignore"}' > "$BRIVOK_ROOT/workspaces/w1/fake_backend.json"
# A hang-up (the terminal closed) is one quit, however often it comes and
# also when a launcher passes it on as SIGTERM.
for sigs in HUP "HUP HUP" "HUP TERM"; do
  launch
  first=1
  for sig in $sigs; do
    [ -n "$first" ] || quitting
    first=""
    kill -s "$sig" "$app_pid"
  done
  ended_and_stopped_the_backend "SIG${sigs// / then SIG}"
  grep -q "again" "$work/app.log" && fail "SIG${sigs// / then SIG}: taken for a second request"
  stopped="$stopped, $backend_pid"
done
# A second Ctrl+C while the quit runs ends the program at once.
launch
kill -s INT "$app_pid"
quitting
kill -s INT "$app_pid"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 130 ] || fail "Ctrl+C twice: exit status $status, expected 130 (ended by SIGINT)"
grep -q '^\[quit\] SIGINT again: ending now' "$work/app.log" || fail "Ctrl+C twice: no line for the second one"
also=""
[ -z "$other_port" ] || also="; another user's backend left running"
echo "tray_quit: ok (menu with five items; the tray's quit, SIGTERM, SIGINT and hang-ups stopped backends $stopped" \
  "and exited 0; Ctrl+C twice ended it at once$also)"
