#!/usr/bin/env bash
# Installs every Debian and npm package the build and the tests need.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
# One set-up of a checkout at a time (two commands typed at once): the
# package installs, the page's packages and the pinned Node are written in
# place. A second waits for the lock on the checkout, then finds done what
# the first did; a checkout that takes no lock goes without one.
if command -v flock >/dev/null 2>&1 && { exec {setup_lock}<.; } 2>/dev/null; then
  rc=0
  flock -n -E 75 "$setup_lock" 2>/dev/null || rc=$?
  if [ "$rc" -eq 75 ]; then
    echo "setup: another set-up of this checkout is running; waiting for it to end"
    flock "$setup_lock" 2>/dev/null || true
  fi
fi

DEB_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  nlohmann-json3-dev libcurl4-openssl-dev libarchive-dev libsodium-dev libbrotli-dev
  libasio-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-venv python3-pip-whl python3-setuptools-whl
  xvfb xauth dbus-x11 webkit2gtk-driver xdg-utils procps psmisc iproute2 util-linux desktop-file-utils
  nodejs npm imagemagick fonts-wqy-microhei fonts-noto-color-emoji xdotool ccache p7zip-full
  systemd
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# nodejs/npm may come from outside Debian's packages on some machines. Any
# version will do here: page_node_ensure below supplies a newer Node when the
# system's is too old for the page's toolchain (Debian 12 ships Node 18).
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "setup: these Debian packages are missing: ${missing[*]}" >&2
      echo "setup: there is no sudo to install them; as root, run: apt-get install ${missing[*]}" >&2
      exit 1
    fi
    SUDO="sudo"
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The folders of the home that set-up, the build, the tests and the program
# may make, noted at set-up's first run in this checkout, before any of them
# ran, where the home lacks them: the README's steps for giving the home back
# read these lists. Whole folders (caches and the program's own):
# .tools/home-new-folders.txt; folders that hold others, to remove where they
# are left empty: .tools/home-new-parents.txt.
if [ -n "${HOME:-}" ] && [ ! -f .tools/home-new-folders.txt ]; then
  cache=${XDG_CACHE_HOME:-$HOME/.cache}
  data=${XDG_DATA_HOME:-$HOME/.local/share}
  config=${XDG_CONFIG_HOME:-$HOME/.config}
  folders=(
    "$HOME/.brivok" "$cache/brivok-desktop" "$data/brivok-desktop" "$cache/com.brivok.setupcenter-tray"
    "$cache/dconf" "$config/dconf" "$cache/at-spi" "$cache/pip"
    "${npm_config_cache:-$HOME/.npm}" "$(ccache -k cache_dir 2>/dev/null || echo "$cache/ccache")"
  )
  # Each folder before the one that holds it.
  parents=("$config/autostart" "$config/environment.d" "$HOME/Downloads")
  for d in "$cache" "$data" "$config"; do
    while [ "$d" != "$HOME" ] && [[ $d == "$HOME"/* ]]; do
      parents+=("$d")
      d=$(dirname "$d")
    done
  done
  mkdir -p .tools
  for d in "${folders[@]}"; do [ -e "$d" ] || [ -L "$d" ] || printf '%s\n' "$d"; done >.tools/home-new-folders.tmp
  for d in "${parents[@]}"; do [ -e "$d" ] || [ -L "$d" ] || printf '%s\n' "$d"; done |
    sort -ru >.tools/home-new-parents.txt
  mv .tools/home-new-folders.tmp .tools/home-new-folders.txt
fi

# Front-end packages, from the lock file, installed by the Node the page builds with.
if [ -f frontend/package.json ]; then
  source scripts/page_node.sh
  page_node_ensure
  stamp=frontend/node_modules/.setup-stamp
  if [ ! -f "$stamp" ] || [ frontend/package-lock.json -nt "$stamp" ] || [ frontend/package.json -nt "$stamp" ]; then
    echo "setup: installing front-end packages"
    (cd frontend && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --loglevel=error; else npm install --no-audit --no-fund --loglevel=error; fi)
    touch "$stamp"
  fi
fi
