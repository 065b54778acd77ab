#!/usr/bin/env bash
# Runs a command on a virtual display (Xvfb) with a session bus of its own.
#   scripts/virtual_display.sh CMD [ARG]...
# The display, the bus and the command each run in a session of their own.
# SIGINT, SIGTERM, SIGHUP and SIGQUIT to this script are passed on to the
# command, SIGQUIT as SIGTERM: a terminal's Ctrl+C (SIGINT to the script's
# process group) reaches the command once, and the command quits its own way
# while the display and the bus still serve it. A hang-up (the terminal
# closed) is passed on as the SIGHUP it is, as often as it comes (from the
# terminal and again from the shell that ran the script): the program takes
# it as one quit. The script exits with the command's status; a signal
# before the command runs ends the script as soon as the step in progress
# lets it (status 128+N). Whatever ends the script, the display and the bus
# end with it, after the command (with what the bus started), and their
# sockets and files go; once the script ends, signals that come again (a
# hang-up comes from the terminal and again from its shell) no longer cut
# that clean-up short.
#
# Once the display runs, the script says on standard output which display
# it is and how to take a picture of its screen.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 CMD [ARG]..." >&2; exit 2; }

work="" bus_dir="" xvfb_pid="" bus_pid="" cmd_pid="" display=""
# While a step runs whose outcome the clean-up needs (a folder made, a
# process started and its pid kept), signals wait in `pending`. Once the
# script ends (`ending`), they are passed over: bash runs a trap again inside
# a running one, and an exit there would end the clean-up half-way. The
# handlers start no process (no command substitution): a signal to the
# process group would end it too, and the handler's work with it.
holding="" pending=() ending=""
on_signal() {
  [ -z "$ending" ] || return 0
  if [ -n "$holding" ]; then pending+=("$1 $2"); return; fi
  act_on "$1" "$2"
}
# act_on NAME NUMBER
act_on() {
  local sig=$1
  if [ -z "$cmd_pid" ]; then
    ending=1
    exit $((128 + $2))
  fi
  [ "$sig" != QUIT ] || sig=TERM
  kill -s "$sig" "$cmd_pid" 2>/dev/null || true
}
hold() { holding=1; }
release() {
  holding=""
  local sig
  # Word splitting gives act_on the name and the number.
  # shellcheck disable=SC2086
  for sig in "${pending[@]+"${pending[@]}"}"; do act_on $sig; done
  pending=()
}

# Whether the command has not ended: its process, a child of this script, is
# there and not a zombie.
command_runs() {
  local line state ppid
  { read -r line <"/proc/$cmd_pid/stat"; } 2>/dev/null || return 1
  read -r state ppid _ <<<"${line##*) }"
  [ "$state" != Z ] && [ "$ppid" = $$ ]
}
# Whether process $1 runs (not a zombie) as the leader of its process group
# or as a child of this script (before its setsid), or any process of the
# process group $1 runs.
runs() {
  local stat line state ppid pgrp pid
  for stat in /proc/[0-9]*/stat; do
    # A process may end between the listing and the read: skip it.
    { read -r line <"$stat"; } 2>/dev/null || continue
    read -r state ppid pgrp _ <<<"${line##*) }"
    [ "$state" != Z ] || continue
    [ "$pgrp" != "$1" ] || return 0
    pid=${stat#/proc/}
    [ "${pid%/stat}" != "$1" ] || [ "$ppid" != $$ ] || return 0
  done
  return 1
}
# The display number process $1 listens on: the one of its sockets bound in
# /tmp/.X11-unix (the display server may not have told it yet).
display_of() {
  local fd link inodes=" " inode path
  for fd in /proc/"$1"/fd/*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    [[ $link == socket:\[*\] ]] && inodes+="${link:8:-1} "
  done
  # Num RefCount Protocol Flags Type St Inode Path
  while read -r _ _ _ _ _ _ inode path; do
    [[ $path == /tmp/.X11-unix/X* && $inodes == *" $inode "* ]] && { echo "${path#/tmp/.X11-unix/X}"; return 0; }
  done </proc/net/unix 2>/dev/null
  return 1
}
# Ends the display and the bus, each the leader of a process group with what
# it started (or, before its setsid, a child of this script), and waits until
# they are gone; SIGKILL after 10 s.
stop() {
  ending=1
  # Clean-up never changes the exit status: a step that fails is passed over.
  set +e
  # A later signal must not cut the clean-up short (the processes it starts
  # ignore them too).
  trap '' INT TERM HUP QUIT
  local groups=() g i killed=""
  for g in "$bus_pid" "$xvfb_pid"; do
    [ -z "$g" ] || { groups+=("$g"); kill -TERM -- "-$g" 2>/dev/null || kill -TERM "$g" 2>/dev/null; }
  done
  for g in "${groups[@]+"${groups[@]}"}"; do
    for ((i = 0; i < 100; i++)); do runs "$g" || break; sleep 0.1; done
    if runs "$g"; then
      if [ "$g" = "$xvfb_pid" ]; then
        killed=1
        # A signal may have come before the server told its display number.
        [ -n "$display" ] || display=$(display_of "$g")
      fi
      echo "virtual display: ${g} did not end within 10 s; killed" >&2
      kill -KILL -- "-$g" 2>/dev/null || kill -KILL "$g" 2>/dev/null
    fi
  done
  [ -z "$xvfb_pid" ] || wait "$xvfb_pid" 2>/dev/null
  [ -z "$bus_pid" ] || wait "$bus_pid" 2>/dev/null
  # A display server that had to be killed leaves its socket (and its lock,
  # where it took one).
  if [ -n "$killed" ] && [ -n "$display" ]; then
    rm -f "/tmp/.X11-unix/X$display"
    local lock="/tmp/.X${display}-lock" owner=""
    if { read -r owner <"$lock"; } 2>/dev/null && [ "$owner" = "$xvfb_pid" ]; then rm -f "$lock"; fi
  fi
  [ -z "$work" ] || rm -rf "$work"
  [ -z "$bus_dir" ] || rm -rf "$bus_dir"
}
trap 'on_signal INT 2' INT
trap 'on_signal TERM 15' TERM
trap 'on_signal HUP 1' HUP
trap 'on_signal QUIT 3' QUIT
trap stop EXIT

# The folders are made by children that ignore the signals: one that a
# terminal's signal to its process group ended after it made its folder and
# before it told the name would leave the folder behind.
hold
work=$(trap '' INT TERM HUP QUIT; exec mktemp -d "${TMPDIR:-/tmp}/brivok-display.XXXXXX")
# The bus's socket needs a short path: a folder of its own in /tmp.
bus_dir=$(trap '' INT TERM HUP QUIT; exec mktemp -d /tmp/brivok-bus.XXXXXX)
release

# Only holders of the cookie in this private file may use the display: a
# wildcard entry (family 0xffff, no address, no display number) for the
# client, whatever number the server takes.
export XAUTHORITY="$work/Xauthority"
: >"$XAUTHORITY"
printf 'ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 %s\n' "$(mcookie)" |
  xauth -q -f "$XAUTHORITY" nmerge -
mkfifo "$work/ready" "$work/bus" "$work/tick"
hold
setsid Xvfb -displayfd 3 -auth "$XAUTHORITY" -nolisten tcp -screen 0 1440x960x24 \
  3>"$work/ready" </dev/null >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
release
read -r display <"$work/ready" || true
if [ -z "$display" ]; then
  echo "virtual display: Xvfb did not start:" >&2
  tail -5 "$work/xvfb.log" >&2 || true
  exit 1
fi
export DISPLAY=":$display"

# The bus prints its address once it listens. The bus and the services it
# starts (the accessibility bus) keep their runtime files in its folder, which
# goes with it, not in the session's runtime folder.
hold
XDG_RUNTIME_DIR=$bus_dir setsid dbus-daemon --session --nofork --nopidfile --address="unix:dir=$bus_dir" \
  --print-address=3 3>"$work/bus" </dev/null >"$work/bus.log" 2>&1 &
bus_pid=$!
release
address=""
read -r address <"$work/bus" || true
if [ -z "$address" ]; then
  echo "virtual display: the session bus did not start:" >&2
  tail -5 "$work/bus.log" >&2 || true
  exit 1
fi
export DBUS_SESSION_BUS_ADDRESS=$address
# A reader that went away (a closed pipe) or a terminal closed does not stop
# the script: the line is written where a broken pipe cannot end it.
(
  trap '' PIPE
  printf 'virtual display: :%s; a picture of its screen: DISPLAY=:%s XAUTHORITY=%q import -window root screen.png\n' \
    "$display" "$display" "$XAUTHORITY"
) 2>/dev/null || true

# The command keeps this script's standard input and gets the default
# reactions to SIGINT and SIGQUIT (a command started with & ignores them).
hold
setsid env --default-signal=INT,QUIT "$@" <&0 &
cmd_pid=$!
release
# The script does not wait for the command with `wait` while it passes
# signals on: a trapped signal that cuts bash's wait short just as the child
# it reaped ends makes bash forget that child's status, and the next wait
# then waits for the display and the bus, which never end. It looks every
# 0.1 s whether the command runs, in between in a read of a FIFO that nothing
# writes, which a signal interrupts at once (its trap passes it on, and runs
# no read of its own: bash would forget the time-out of the read it
# interrupted); bash reaps the command when it ends and keeps its status.
# Once it has ended no signal is passed on, and the wait that takes its
# status can no longer be cut short.
exec {tick}<>"$work/tick"
while command_runs; do read -r -t 0.1 -u "$tick" _ || true; done
ending=1
trap '' INT TERM HUP QUIT
exec {tick}<&-
status=0
wait "$cmd_pid" || status=$?
exit "$status"
