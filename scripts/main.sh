#!/usr/bin/env bash
# The main job: build the library natively and run the operator tool through
# a short scenario (tools/scenario.sh) in a product folder under the build
# tree: the driver stand-in installed on demand, two modules' rules set from
# the sample files (one as a white list), a watcher in another process
# printing both changes, the merged order the driver received, and a new
# process restoring the rules from the cache and re-arming the driver.  It
# says where the log is and leaves no process running.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh native
bash tools/scenario.sh build/native
