#!/usr/bin/env bash
# The end-to-end tier's session bus (tests/e2e/session_bus_daemon.sh under
# dbus-run-session): with the tier's log named, what the daemon says of a
# service it starts, and what that service writes, land in the log and not on
# the terminal.
set -euo pipefail
daemon=$(cd "$(dirname "$0")/../e2e" && pwd)/session_bus_daemon.sh
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/services"
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir</listen>
  <servicedir>$dir/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
# A service that says it runs on its standard output, as the accessibility
# registry does, then fails, saying so on its standard error (with a status
# other than 0, which ends its activation at once).
cat >"$dir/services/com.brivok.QuietProbe.service" <<'SERVICE'
[D-BUS Service]
Name=com.brivok.QuietProbe
Exec=/bin/sh -c 'echo "probe service is running"; echo "probe service failed" >&2; exit 3'
SERVICE
: >"$dir/tier.log"
# The call's own answer (the service failed) is not the bus's: it goes elsewhere.
terminal=$(BRIVOK_E2E_LOG=$dir/tier.log dbus-run-session --config-file="$dir/bus.conf" --dbus-daemon="$daemon" -- \
  sh -c 'dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.StartServiceByName string:com.brivok.QuietProbe uint32:0 >"$1" 2>&1 || true' \
  sh "$dir/reply" 2>&1) || true
fail=0
for said in "Activating service name='com.brivok.QuietProbe'" "probe service is running" "probe service failed" \
  "Activated service 'com.brivok.QuietProbe' failed"; do
  if grep -qF "$said" <<<"$terminal"; then echo "on the terminal: $said"; fail=1; fi
  grep -qF "$said" "$dir/tier.log" || { echo "not in the tier's log: $said"; fail=1; }
done
if [ "$fail" -ne 0 ]; then
  echo "--- the terminal:"; echo "$terminal"
  echo "--- the tier's log:"; cat "$dir/tier.log"
  exit 1
fi
echo "quiet session bus: ok (the bus's and its service's lines are in the tier's log only)"
