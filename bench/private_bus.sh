# Sourced by the window benchmarks. with_private_bus SECONDS COMMAND...: runs
# COMMAND under Xvfb and a session bus for at most SECONDS. The bus and the
# services it starts on demand (the settings service writes the desktop
# settings) get a home of their own, not the user's.
with_private_bus() {
  local limit=$1
  shift
  bus_home=$(mktemp -d "${TMPDIR:-/tmp}/brivok-bench-home.XXXXXX")
  trap 'rm -rf "$bus_home"' EXIT
  mkdir -m 700 "$bus_home/runtime"
  HOME=$bus_home XDG_CONFIG_HOME=$bus_home/.config XDG_CACHE_HOME=$bus_home/.cache \
    XDG_DATA_HOME=$bus_home/.local/share XDG_RUNTIME_DIR=$bus_home/runtime \
    timeout "$limit" xvfb-run -a -s "-screen 0 1440x960x24" dbus-run-session -- "$@"
}
