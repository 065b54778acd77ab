#!/usr/bin/env bash
# End-to-end tier: the real program under Xvfb and a private D-Bus session,
# driven through WebKitWebDriver.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
exe="$BUILD_DIR/brivok-desktop"
if [ ! -x "$exe" ]; then
  echo "e2e: $exe was not built" >&2
  exit 1
fi
artifacts=tests/e2e/artifacts
mkdir -p "$artifacts"
status=0
# The tray and its quit with a running backend (own Xvfb and session bus).
timeout 180 bash tests/e2e/tray_quit.sh "$BUILD_DIR" || status=1
timeout 300 xvfb-run -a -s "-screen 0 1440x960x24" \
  dbus-run-session -- python3 tests/e2e/e2e.py --exe "$exe" --artifacts "$artifacts" || status=1
exit $status
