#!/usr/bin/env bash
# The tier's session bus daemon (dbus-run-session --dbus-daemon=THIS): the
# system's dbus-daemon, with its standard output and error in the tier's log
# where BRIVOK_E2E_LOG names one (tests/e2e/run.sh does), else on the
# terminal, without one notice on its standard error. A daemon that runs as uid 0 (as root, or as the root a
# user namespace maps the user to) raises its hard limit of open files to
# 65536; where that limit is lower and the process lacks CAP_SYS_RESOURCE in
# the machine's own namespace (as in any user namespace), it cannot, says
# "Failed to set fd limit to 65536" and runs on with the limit it has, which
# a test session serves well. The buses it starts on demand (the
# accessibility bus) write to the same stream and say the same. Everything
# else the daemons write passes unchanged.
set -euo pipefail
# Under tests/e2e/run.sh: the daemons and the services they start (the
# accessibility bus and its registry, the settings service) say what they
# start and that they run, which is no part of what the tests tell. (The
# daemon tells its address on a descriptor of its own, not on these.)
if [ -n "${BRIVOK_E2E_LOG:-}" ]; then
  exec dbus-daemon "$@" >>"$BRIVOK_E2E_LOG" 2>&1
fi
# The filter keeps only its standard streams: the pipe on which the daemon
# tells its address must end when the daemon closes it.
filter() {
  local fd
  for fd in /proc/self/fd/*; do
    fd=${fd##*/}
    [ "$fd" -le 2 ] || eval "exec $fd>&-"
  done
  exec grep --line-buffered -v -F 'Failed to set fd limit to 65536'
}
exec dbus-daemon "$@" 2> >(filter >&2)
