#!/usr/bin/env bash
# The main job: set up what is missing, build the library natively and run
# the operator tool through a short scenario (tools/scenario.sh) in a
# product folder under the build tree: the driver stand-in installed on
# demand by the first set, two modules' rules set from the sample files (one
# as a white list), a watcher in another process printing one line per
# change, the merged order the driver received, and a new process restoring
# the rules from the cache and re-arming the driver, and `vexnfctl status`
# showing that the driver holds exactly what the cache files restore.
# About 55 lines: the
# set-up and build output goes to a log file (named first; its end is shown
# when the build fails).  It says where the library's log is and leaves no
# process running.
#   scripts/main.sh            natively (the default): build/main-native.log
#   scripts/main.sh windows    the same scenario on the Windows build under
#                              Wine: vexnfctl.exe, the i686 library, the
#                              installer stand-in and the kernel image
#                              vexnfdrv.sys; build/main-win32.log
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-native}" in
  native) flavour=native ;;
  windows) flavour=win32 ;;
  *) echo "usage: scripts/main.sh [native|windows]" >&2; exit 2 ;;
esac
mkdir -p build
log=build/main-$flavour.log
echo "setting up and building ($flavour): the output goes to $log"
start=$SECONDS
build() {
  bash scripts/setup.sh
  bash scripts/build.sh "$flavour"
  if [ "$flavour" = win32 ]; then bash scripts/wine-run.sh --prepare build/win32; fi
}
if ! build >"$log" 2>&1; then
  tail -n 20 "$log"
  echo "the set-up or the build failed: see $log" >&2
  exit 1
fi
echo "built in $((SECONDS - start)) s"
status=0
bash tools/scenario.sh "build/$flavour" || status=$?
if [ "$flavour" = win32 ]; then
  # The Wine server of the build's prefix, and the driver service with it.
  WINEPREFIX=$PWD/build/win32/wineprefix wineserver -k 2>/dev/null || true
fi
exit $status
