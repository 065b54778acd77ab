#!/usr/bin/env bash
# scripts/setup.sh's Debian package check with two packages missing, for
# root, for a user with sudo and for a user without it (as root: the nobody
# user). dpkg-query, apt-get and sudo are stand-ins on a PATH of their own
# that record their calls: nothing is installed.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)/scripts/setup.sh
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir"
mkdir -p "$dir/tree/scripts"
cp "$src" "$dir/tree/scripts/setup.sh"

fakes="$dir/fakes"
mkdir "$fakes"
cat >"$fakes/dpkg-query" <<'SH'
#!/bin/bash
case "${!#}" in
  libsodium-dev | xvfb) exit 1 ;;
  *) printf 'install ok installed' ;;
esac
SH
cat >"$fakes/apt-get" <<'SH'
#!/bin/bash
echo "apt-get $*" >>"$CALLS"
SH
cat >"$fakes/sudo" <<'SH'
#!/bin/bash
echo "sudo $*" >>"$CALLS"
exec "$@"
SH
chmod 755 "$fakes"/*

# as: root or user; sudo: whether sudo is on PATH.
run_setup() {
  local as=$1 sudo=$2 bin="$dir/bin-$1-$2"
  rm -rf "$bin" && mkdir "$bin"
  for t in bash dirname id grep; do ln -s "$(command -v "$t")" "$bin/$t"; done
  ln -s "$fakes/dpkg-query" "$fakes/apt-get" "$bin/"
  [ "$sudo" = no ] || ln -s "$fakes/sudo" "$bin/"
  export CALLS="$dir/calls-$as-$sudo"
  : >"$CALLS"
  chmod 666 "$CALLS"
  local run=(env -i "PATH=$bin" "CALLS=$CALLS" "$bin/bash" "$dir/tree/scripts/setup.sh")
  if [ "$as" = user ] && [ "$(id -u)" -eq 0 ]; then
    run=(setpriv --reuid=65534 --regid=65534 --clear-groups "${run[@]}")
  elif [ "$as" = root ] && [ "$(id -u)" -ne 0 ]; then
    unshare --map-root-user true 2>/dev/null || return 77
    run=(unshare --map-root-user "${run[@]}")
  fi
  rc=0
  out=$("${run[@]}" 2>&1) || rc=$?
  calls=$(cat "$CALLS")
}

fail=0
check() {  # what, got, want
  if [ "$2" != "$3" ]; then
    printf '%s\n  got:  %s\n  want: %s\n' "$1" "$2" "$3"
    fail=1
  fi
}

install_call="apt-get install -y -qq --no-install-recommends libsodium-dev xvfb"
# as | sudo on PATH | exit code | calls made
cases=(
  "root|no|0|apt-get update -qq;$install_call"
  "user|yes|0|sudo apt-get update -qq;apt-get update -qq;sudo $install_call;$install_call"
  "user|no|1|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r as sudo want_rc want_calls <<<"$c"
  if ! run_setup "$as" "$sudo"; then
    echo "skipped: $as with sudo=$sudo (no user namespaces)"
    continue
  fi
  echo "--- $as, sudo on PATH: $sudo"
  echo "$out"
  check "$as/$sudo: exit code" "$rc" "$want_rc"
  check "$as/$sudo: calls" "$(tr '\n' ';' <<<"$calls" | sed 's/;$//')" "$want_calls"
done

# Without sudo: which packages, and the command to run as root.
run_setup user no
check "without sudo: the message" "$out" "setup: these Debian packages are missing: libsodium-dev xvfb
setup: there is no sudo to install them; as root, run: apt-get install libsodium-dev xvfb"

[ "$fail" -eq 0 ] && echo ok
exit "$fail"
