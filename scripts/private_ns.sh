#!/usr/bin/env bash
# Runs a command in private network, process and mount namespaces with only
# loopback up, so a test can take the backend's fixed port and sweep
# processes without touching anything else on the machine. A user other than
# root gets a user namespace as well, which maps that user to root inside.
# Exits with 77 and says why when this machine lets nobody make them.
set -euo pipefail
flags=(--net --pid --fork --mount-proc)
[ "$(id -u)" -eq 0 ] || flags=(--user --map-root-user "${flags[@]}")
if ! why=$(unshare "${flags[@]}" true 2>&1); then
  echo "private namespaces: unshare ${flags[*]} is refused here (${why:-no reason given}); skipping what needs them" >&2
  exit 77
fi
exec unshare "${flags[@]}" bash -c 'ip link set lo up && exec "$@"' bash "$@"
