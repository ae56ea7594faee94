#!/usr/bin/env bash
# Runs a Windows test program under Wine in the build tree's own 32-bit
# prefix, headless and quiet.
set -eu
build_dir=${VEX_WINE_BUILD_DIR:-$(cd "$(dirname "$1")/.." && pwd)}
export WINEPREFIX=${WINEPREFIX:-$build_dir/wineprefix}
export WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || true
fi
exec wine "$@"
