#!/usr/bin/env bash
# The main job: build the library natively and run the operator tool through
# a short scenario (tools/scenario.sh) in a product folder under the build
# tree: the driver stand-in installed on demand, two modules' rules set from
# the sample files (one as a white list), a watcher in another process
# printing both changes, the merged order the driver received, and a new
# process restoring the rules from the cache and re-arming the driver.  It
# says where the log is and leaves no process running.
#   scripts/main.sh            natively (the default)
#   scripts/main.sh windows    the same scenario on the Windows build under
#                              Wine (tools/scenario_win32.sh): vexnfctl.exe,
#                              the i686 library, the installer stand-in and
#                              the kernel image vexnfdrv.sys
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
case "${1:-native}" in
  native)
    bash scripts/build.sh native
    bash tools/scenario.sh build/native
    ;;
  windows)
    bash scripts/build.sh win32
    bash scripts/wine-run.sh --prepare build/win32
    status=0
    bash tools/scenario_win32.sh build/win32 || status=$?
    # The Wine server of the build's prefix, and the driver service with it.
    WINEPREFIX=$PWD/build/win32/wineprefix wineserver -k 2>/dev/null || true
    exit $status
    ;;
  *) echo "usage: scripts/main.sh [native|windows]" >&2; exit 2 ;;
esac
