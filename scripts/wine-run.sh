#!/usr/bin/env bash
# wine-run.sh BUILD_DIR COMMAND...: runs COMMAND with a private Wine prefix
# in BUILD_DIR/wineprefix, booted once, and a wineserver kept alive for the
# command's whole run (each Windows program then starts in milliseconds).
# The wineserver is ended afterwards, whatever the outcome.
set -euo pipefail
build_dir=$1
shift
WINESERVER64=${WINESERVER64:-/usr/lib/wine/wineserver64}
WINE64=${WINE64:-/usr/lib/wine/wine64}
export WINEPREFIX="$build_dir/wineprefix"
export WINEDEBUG=-all
# No window system here: no dialogs, no desktop.
export DISPLAY=
mkdir -p "$WINEPREFIX"
"$WINESERVER64" -p
stop_server() { "$WINESERVER64" -k 2>/dev/null || true; }
trap stop_server EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$WINE64" wineboot -i >/dev/null 2>&1
fi
"$WINE64" wineboot >/dev/null 2>&1 || true
"$@"
