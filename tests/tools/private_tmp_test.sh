#!/usr/bin/env bash
# scripts/private_ns.sh --private-tmp, for the user running the test and (as
# root) for a user without privileges: an X display still running when the
# namespaces end is killed there and leaves its lock file and socket behind,
# and a folder is made in /tmp; none of it is in the machine's /tmp
# afterwards. A working folder inside the machine's /tmp stays reachable
# under its path.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)/scripts/private_ns.sh
# In the machine's /tmp on purpose, whatever TMPDIR says.
dir=$(mktemp -d /tmp/brivok-ns-test.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cp "$src" "$dir/private_ns.sh"
echo "reachable" > "$dir/probe"
chmod 755 "$dir" "$dir/private_ns.sh"
chmod 644 "$dir/probe"
# Inside: the display's lock and socket and the folder, by device and inode.
inside='set -e
cat "$0/probe"
mkdir /tmp/brivok-probe-folder
Xvfb :99 -nolisten tcp </dev/null >/dev/null 2>&1 &
while [ ! -S /tmp/.X11-unix/X99 ]; do kill -0 $! || exit 1; sleep 0.1; done
stat -c "made %d:%i" /tmp/.X99-lock /tmp/.X11-unix/X99 /tmp/brivok-probe-folder'
users=(self)
[ "$(id -u)" -ne 0 ] || users+=(nobody)
for who in "${users[@]}"; do
  run=("$dir/private_ns.sh" --private-tmp sh -c "$inside" "$dir")
  [ "$who" = self ] || run=(setpriv --reuid=65534 --regid=65534 --clear-groups "${run[@]}")
  rc=0
  out=$(cd "$dir" && "${run[@]}" 2>&1) || rc=$?
  [ "$rc" -ne 77 ] || exit 77
  [ "$rc" -eq 0 ] || { echo "$who: private_ns.sh failed with $rc: $out"; exit 1; }
  grep -qx "reachable" <<<"$out" || { echo "$who: the working folder in /tmp is not reachable: $out"; exit 1; }
  made=$(sed -n 's/^made //p' <<<"$out")
  [ "$(wc -l <<<"$made")" -eq 3 ] || { echo "$who: expected three entries: $out"; exit 1; }
  left=$({ find /tmp -mindepth 1 -maxdepth 2 -printf '%D:%i %p\n' 2>/dev/null || true; } |
    awk 'NR == FNR { made[$1] = 1; next } ($1 in made) { print $2 }' <(echo "$made") -)
  if [ -n "$left" ]; then
    echo "$who: left in the machine's /tmp:" $left
    rm -rf $left
    exit 1
  fi
done
echo "ok"
