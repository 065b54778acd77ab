#!/usr/bin/env bash
# scripts/private_ns.sh for a user without privileges (as root: the nobody
# user): inside, that user is root of its own namespaces, loopback is the only
# link and is up, and no process of the machine is visible.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)/scripts/private_ns.sh
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$src" "$dir/private_ns.sh"
chmod 755 "$dir" "$dir/private_ns.sh"
inside='echo "uid=$(id -u)"; ip -o link | cut -d" " -f2,3; echo "procs=$(ls /proc | grep -c "^[0-9]")"'
run=("$dir/private_ns.sh" sh -c "$inside")
if [ "$(id -u)" -eq 0 ]; then
  run=(setpriv --reuid=65534 --regid=65534 --clear-groups "${run[@]}")
fi
rc=0
out=$(cd "$dir" && "${run[@]}" 2>&1) || rc=$?
echo "$out"
[ "$rc" -ne 77 ] || exit 77
[ "$rc" -eq 0 ] || { echo "private_ns.sh failed with $rc"; exit 1; }
grep -qx "uid=0" <<<"$out" || { echo "not root inside"; exit 1; }
links=$(grep -c ": <" <<<"$out" || true)
[ "$links" -eq 1 ] && grep -q "^lo: <.*UP" <<<"$out" || { echo "expected loopback alone, up"; exit 1; }
procs=$(sed -n 's/^procs=//p' <<<"$out")
[ "$procs" -lt 10 ] || { echo "sees $procs processes: not a private process namespace"; exit 1; }
echo "ok"
