#!/usr/bin/env bash
# The tier's session bus daemon (dbus-run-session --dbus-daemon=THIS): the
# system's dbus-daemon, without one notice on its standard error. A daemon
# that runs as uid 0 (as root, or as the root a user namespace maps the user
# to) raises its hard limit of open files to 65536; where that limit is lower
# and the process lacks CAP_SYS_RESOURCE in the machine's own namespace (as
# in any user namespace), it cannot, says "Failed to set fd limit to 65536"
# and runs on with the limit it has, which a test session serves well. The
# buses it starts on demand (the accessibility bus) write to the same stream
# and say the same. Everything else the daemons write passes unchanged.
set -euo pipefail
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
