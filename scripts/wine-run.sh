#!/usr/bin/env bash
# Runs a Windows test program under Wine in the build tree's own 32-bit
# prefix, headless and quiet; the prefix is created on first use.
#   scripts/wine-run.sh PROGRAM [ARGS...]   the build tree is VEX_WINE_BUILD_DIR, else
#                                           the nearest folder above PROGRAM with a
#                                           CMakeCache.txt, else PROGRAM's folder's parent
#   scripts/wine-run.sh --prepare [BUILD]   only set the prefix up (BUILD, else
#                                           VEX_WINE_BUILD_DIR) and keep its Wine server
#                                           up for a minute between programs
set -eu

build_tree() {
  local dir
  dir=$(cd "$(dirname "$1")" && pwd)
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  if [ "$dir" = / ]; then dir=$(cd "$(dirname "$1")/.." && pwd); fi
  echo "$dir"
}

prepare=false
if [ "${1:-}" = --prepare ]; then
  prepare=true
  build_dir=$(cd "${2:-${VEX_WINE_BUILD_DIR:?}}" && pwd)
else
  build_dir=${VEX_WINE_BUILD_DIR:-$(build_tree "$1")}
fi
export WINEPREFIX=${WINEPREFIX:-$build_dir/wineprefix}
export WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || true
  # Preparing: wait until the server has written the new prefix out, so that
  # the programs that follow find it complete and never boot it in parallel.
  if $prepare; then wineserver -w; fi
fi
if $prepare; then
  wineserver -p 60 || true  # refused, harmlessly, while the prefix's server runs
fi
# Start the prefix's system processes (nothing to do while they run) apart
# from the program: started by it, they would inherit its output and keep a
# test runner waiting on that long after the program ended.
wineboot </dev/null >/dev/null 2>&1 || true
if $prepare; then exit 0; fi
exec wine "$@"
