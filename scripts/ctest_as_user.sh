#!/usr/bin/env bash
# Runs the unit and integration tests (the ctest label "unit") as a user
# other than root, as they run for a person who is not root, so that a test
# that passes only for root fails here. Root runs it: in private namespaces
# (scripts/private_ns.sh, with a /tmp of their own) it makes a user of its
# own, an entry bound over the system's user and group files for that mount
# namespace only, and runs ctest as that user without any privilege, the
# tests that sweep processes (names with "Serial") alone after the rest. The
# user writes its home, /tmp and ctest's records (a folder of its own bound
# over the build's Testing). Folders on the way to the checkout or the build
# that other users may not enter are covered there by passable ones that
# hold only the checkout and the build. Quiet while the tests pass: one line
# with the count; otherwise the output of the tests that failed.
# Exits with 77 and says why where it cannot run (not root, no private
# namespaces, a build that other users may not read).
#   scripts/ctest_as_user.sh BUILD_DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd -P)
user_name=brivok-unit

if [ -z "${BRIVOK_AS_USER_NS:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "ctest as another user: only root makes a user; this run is uid $(id -u)'s already" >&2
    exit 77
  fi
  export BRIVOK_AS_USER_NS=1
  exec "$src/scripts/private_ns.sh" --private-tmp --keep "$src" --keep "$build" bash "$src/scripts/ctest_as_user.sh" "$build"
fi

# An id that no entry of the user and group files has.
id=
for i in $(seq 61000 64999); do
  if ! cut -d: -f3 /etc/passwd /etc/group | grep -qx "$i"; then id=$i; break; fi
done
[ -n "$id" ] || { echo "ctest as another user: no free id" >&2; exit 1; }
as_user=(setpriv "--reuid=$id" "--regid=$id" --clear-groups)

work=$(mktemp -d /tmp/as-user.XXXXXX)
chmod 755 "$work"
for f in passwd group; do
  cp "/etc/$f" "$work/$f"
  chmod 644 "$work/$f"
done
echo "$user_name:x:$id:$id::$work/home:/bin/bash" >>"$work/passwd"
echo "$user_name:x:$id:" >>"$work/group"
mount --bind "$work/passwd" /etc/passwd
mount --bind "$work/group" /etc/group
install -d -m 700 -o "$id" -g "$id" "$work/home" "$work/Testing"

# The first folder on the way to $1 that the user may not enter (none when
# it reaches $1).
closed_on_the_way() {
  local path=$1 at=""
  local parts
  IFS=/ read -ra parts <<<"${path#/}"
  for p in "${parts[@]}"; do
    at="$at/$p"
    if ! "${as_user[@]}" test -x "$at"; then
      echo "$at"
      return
    fi
  done
}
# Handles on the checkout and the build, taken before any folder on their
# way is covered; the shorter path first.
reach=()
while read -r d; do
  exec {fd}<"$d"
  reach+=("$fd:$d")
done < <(printf '%s\n' "$src" "$build" | sort -u | awk '{ print length($0) " " $0 }' | sort -n | cut -d" " -f2-)
for r in "${reach[@]}"; do
  fd=${r%%:*} d=${r#*:}
  closed=$(closed_on_the_way "$d")
  if [ -n "$closed" ]; then
    # Missing where it lies below a folder covered for the one before.
    if [ -e "$closed" ]; then
      if [ "$closed" = "$d" ]; then
        echo "ctest as another user: skipped: $d is closed to other users (mode $(stat -c %a "$d"))" >&2
        exit 77
      fi
      mount -t tmpfs -o mode=755 tmpfs "$closed"
    fi
    mkdir -p "$d"
    mount --no-canonicalize --bind "/proc/self/fd/$fd" "$d"
  fi
  exec {fd}<&-
done
if ! "${as_user[@]}" test -r "$build/CTestTestfile.cmake"; then
  echo "ctest as another user: skipped: the build in $build cannot be read by other users" >&2
  exit 77
fi
mkdir -p "$build/Testing"
mount --bind "$work/Testing" "$build/Testing"

env=(env -i "PATH=$PATH" "HOME=$work/home" "USER=$user_name" "LOGNAME=$user_name" "TMPDIR=/tmp"
  "LANG=${LANG:-C.UTF-8}" "TERM=${TERM:-dumb}")
log=$work/ctest.log
start=$(date +%s)
rc=0
(cd "$build" && "${as_user[@]}" "${env[@]}" ctest --output-on-failure -j "$(nproc)" -L unit -E Serial) >"$log" 2>&1 || rc=$?
(cd "$build" && "${as_user[@]}" "${env[@]}" ctest --output-on-failure -L unit -R Serial) >>"$log" 2>&1 || rc=$?
if [ "$rc" -ne 0 ]; then
  # What ctest says of each test that starts or passes is left out.
  grep -vE '^ *(Start +[0-9]+: |[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed)' "$log" >&2 || true
  echo "ctest as $user_name (uid $id): FAILED" >&2
  exit 1
fi
count=$(grep -oE 'tests failed out of [0-9]+' "$log" | awk '{n += $5} END {print n + 0}')
skipped=$(sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$log" | paste -sd, - | sed 's/,/, /g')
n_skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
echo "ctest as $user_name (uid $id): $((count - n_skipped)) tests passed in $(($(date +%s) - start)) s${skipped:+; skipped: $skipped}"
