#!/usr/bin/env bash
# Runs a Windows test program under Wine in the build tree's own 32-bit
# prefix, headless and quiet; the prefix is created on first use.
#   scripts/wine-run.sh PROGRAM [ARGS...]   the build tree is VEX_WINE_BUILD_DIR,
#                                           else the parent of PROGRAM's folder
#   scripts/wine-run.sh --prepare [BUILD]   only create the prefix (BUILD, else
#                                           VEX_WINE_BUILD_DIR) and keep its Wine
#                                           server up for a minute between programs
set -eu
prepare=false
if [ "${1:-}" = --prepare ]; then
  prepare=true
  build_dir=$(cd "${2:-${VEX_WINE_BUILD_DIR:?}}" && pwd)
else
  build_dir=${VEX_WINE_BUILD_DIR:-$(cd "$(dirname "$1")/.." && pwd)}
fi
export WINEPREFIX=${WINEPREFIX:-$build_dir/wineprefix}
export WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || true
fi
if $prepare; then
  wineserver -p 60 || true  # refused, harmlessly, while the prefix's server runs
  exit 0
fi
exec wine "$@"
