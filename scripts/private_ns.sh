#!/usr/bin/env bash
# Runs a command in private network, process and mount namespaces with only
# loopback up, so a test can take the backend's fixed port and sweep
# processes without touching anything else on the machine. A user other than
# root gets a user namespace as well, which maps that user to root inside.
# Exits with 77 and says why when this machine lets nobody make them.
#
# With --private-tmp the command also gets a /tmp of its own, an empty tmpfs
# that ends with the namespaces: X display locks and sockets, fallback
# runtime folders and every other temporary file land there, not in the
# machine's /tmp (TMPDIR points there too). The working folder and each
# folder named by --keep stay reachable under their paths even when they lie
# in the machine's /tmp.
#   scripts/private_ns.sh [--private-tmp [--keep DIR]...] CMD [ARG]...
set -euo pipefail
private_tmp=0
keep=()
while [ $# -gt 0 ]; do
  case $1 in
    --private-tmp) private_tmp=1; shift ;;
    --keep) keep+=("$(cd "$2" && pwd -P)"); shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--private-tmp [--keep DIR]...] CMD [ARG]..." >&2; exit 2; }
flags=(--net --pid --fork --mount-proc)
[ "$(id -u)" -eq 0 ] || flags=(--user --map-root-user "${flags[@]}")
if ! why=$(unshare "${flags[@]}" true 2>&1); then
  echo "private namespaces: unshare ${flags[*]} is refused here (${why:-no reason given}); skipping what needs them" >&2
  exit 77
fi
if [ "$private_tmp" -eq 0 ]; then
  exec unshare "${flags[@]}" bash -c 'ip link set lo up && exec "$@"' bash "$@"
fi
# A folder before the folders inside it.
mapfile -t keep < <(printf '%s\n' "$(pwd -P)" "${keep[@]+"${keep[@]}"}" | sort -u)
exec unshare "${flags[@]}" bash -c '
  set -euo pipefail
  ip link set lo up
  n=$1
  shift
  dirs=("${@:1:$n}")
  shift "$n"
  # Handles on the folders to keep, taken before /tmp is covered.
  fds=()
  for d in "${dirs[@]}"; do
    exec {fd}<"$d"
    fds+=("$fd")
  done
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
  for i in "${!dirs[@]}"; do
    d=${dirs[$i]}
    # Outside /tmp, or inside a folder kept already.
    [[ $d == /tmp/* ]] && [ ! -e "$d" ] || continue
    mkdir -p "$d"
    mount --no-canonicalize --bind "/proc/self/fd/${fds[$i]}" "$d"
  done
  for fd in "${fds[@]}"; do exec {fd}<&-; done
  export TMPDIR=/tmp
  exec "$@"' bash "${#keep[@]}" "${keep[@]}" "$@"
