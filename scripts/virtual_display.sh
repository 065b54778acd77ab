#!/usr/bin/env bash
# Runs a command on a virtual display (Xvfb) with a session bus of its own.
# The display and the bus run in sessions of their own, so a terminal's
# Ctrl+C (SIGINT to its whole foreground process group) reaches only the
# command, which then quits its own way while both still serve it; they are
# ended once the command has. Exits with the command's status.
#   scripts/virtual_display.sh CMD [ARG]...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 CMD [ARG]..." >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/brivok-display.XXXXXX")
xvfb_pid=""
bus_pid=""
# Whether a process of the process group $1 runs (zombies aside).
group_runs() {
  local stat line state ppid pgrp
  for stat in /proc/[0-9]*/stat; do
    # A process may end between the listing and the read: skip it.
    { read -r line <"$stat"; } 2>/dev/null || continue
    read -r state ppid pgrp _ <<<"${line##*) }"
    [ "$pgrp" != "$1" ] || [ "$state" = Z ] || return 0
  done
  return 1
}
# Ends the display and the bus with what the bus started (each leads a
# process group of its own), and waits until they are gone.
stop() {
  # Clean-up never changes the exit status: a step that fails is passed over.
  set +e
  local groups=() g i
  for g in "$bus_pid" "$xvfb_pid"; do
    [ -z "$g" ] || { groups+=("$g"); kill -TERM -- "-$g" 2>/dev/null || true; }
  done
  for g in "${groups[@]+"${groups[@]}"}"; do
    for ((i = 0; i < 100; i++)); do group_runs "$g" || break; sleep 0.1; done
    kill -KILL -- "-$g" 2>/dev/null || true
  done
  [ -z "$xvfb_pid" ] || wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap stop EXIT
# The command gets the default reactions (trapped signals are reset in a
# child); this script waits for it, then ends the display and the bus.
trap ':' INT
trap 'exit 129' HUP
trap 'exit 143' TERM

# Only holders of the cookie in this private file may use the display: a
# wildcard entry (family 0xffff, no address, no display number) for the
# client, whatever number the server takes.
export XAUTHORITY="$work/Xauthority"
: >"$XAUTHORITY"
printf 'ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 %s\n' "$(mcookie)" |
  xauth -q -f "$XAUTHORITY" nmerge -
mkfifo "$work/ready"
setsid Xvfb -displayfd 3 -auth "$XAUTHORITY" -nolisten tcp -screen 0 1440x960x24 \
  3>"$work/ready" </dev/null >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
read -r display <"$work/ready" || true
if [ -z "$display" ]; then
  echo "virtual display: Xvfb did not start:" >&2
  tail -5 "$work/xvfb.log" >&2 || true
  exit 1
fi
export DISPLAY=":$display"

# --fork makes the bus a daemon in a session of its own; it prints its
# address and process id.
bus=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 </dev/null)
bus_pid=$(sed -n 2p <<<"$bus")
export DBUS_SESSION_BUS_ADDRESS
DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus")
if [ -z "$DBUS_SESSION_BUS_ADDRESS" ] || [ -z "$bus_pid" ]; then
  echo "virtual display: the session bus did not start" >&2
  exit 1
fi

status=0
"$@" || status=$?
exit "$status"
