#!/usr/bin/env bash
# The main job's scenario on a build tree, native or Windows (under Wine):
# the operator tool, the library, the host base, installer and driver
# stand-ins copied into a product folder under the build tree (so the cache
# files beside the library are the scenario's), then
#   1. a watcher starts in a process of its own; the first set installs the
#      driver on demand through the installer stand-in (natively the daemon
#      vexnfdrv, on Windows the kernel image vexnfdrv.sys as the
#      kernel-driver service VexEntBw) and says so;
#   2. a second module sets its rules as a white list, both cached; the
#      watcher printed one line per change;
#   3. the tool shows the merged order the driver received;
#   4. the driver's rules are cleared, and a new process restores them from
#      the cache and re-arms the driver;
#   5. status tells that the driver holds exactly what the cache restores;
#   6. the driver is uninstalled: no process of the scenario is left running.
# The driver's order is read back by the tool (driver status, from the
# device), the same on both platforms.  Each step checks what it expects;
# the script fails at the first surprise.
#   tools/scenario.sh [BUILD_DIR]      default build/native; a tree with
#                                      bin/vexnfctl.exe is a Windows build
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/native}" && pwd)

product=$build/scenario
rm -rf "$product"
mkdir -p "$product/bin" "$product/config"
printf 'log_level=25\n' >"$product/config/dslog.dat"
log=$product/log/module.vexnfdrvctrlIO.log
if [ -f "$build/bin/vexnfctl.exe" ]; then
  for file in vexnfctl.exe vexnfdrv.sys VEXNfDrvCtrlIO.dll VexNfCtrl.dll VEXBase.dll Corvane.dll VEXBase.win32.dll; do
    cp -p "$build/bin/$file" "$product/bin/"
  done
  # Wine's drive Z: is the Unix root.
  export VEX_WINE_BUILD_DIR=$build VEX_PRODUCT_DIR="Z:$product" VEX_CONFIG_DIR="Z:$product/config"
  samples="Z:$root/samples"
  # The tool under Wine: Wine runs the program in the process that starts
  # it, so a watcher's pid is the watcher's own.
  tool_command=(bash "$root/scripts/wine-run.sh" "$product/bin/vexnfctl.exe")
else
  for file in vexnfctl vexnfdrv VEXNfDrvCtrlIO.so VexNfCtrl.so VEXBase.so Corvane.so VEXBase.win32.so; do
    cp -p "$build/bin/$file" "$product/bin/"
  done
  export VEX_PRODUCT_DIR=$product VEX_CONFIG_DIR=$product/config VEX_NAMESPACE_DIR=$product/ns \
         VEX_DEVICE_DIR=$product/dev VEX_DEBUG_OUTPUT=$product/debug-output.txt
  # A driver left behind by a scenario that died ends by itself.
  export VEXNFDRV_IDLE_EXIT_MS=30000
  samples=$root/samples
  tool_command=("$product/bin/vexnfctl")
fi
tool() { "${tool_command[@]}" "$@" </dev/null; }

watcher=
finish() {
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null && wait "$watcher" 2>/dev/null
  tool driver uninstall >/dev/null 2>&1 || true
}
trap finish EXIT

fail() { echo "scenario: $*" >&2; exit 1; }
step() { printf '== %s\n' "$*"; }
# What a program printed, without the Windows runtime's carriage returns
# and with the paths below the repository shortened.
plain() { tr -d '\r' | sed "s|Z:$root/||g; s|$root/||g"; }
# Runs the tool, its output indented and kept in $product/last.out.
run() {
  echo "\$ vexnfctl $*" | plain
  local status=0
  tool "$@" >"$product/last.out" 2>&1 || status=$?
  plain <"$product/last.out" | sed 's/^/    /'
  return $status
}
said() { plain <"$product/last.out" | grep -q -- "$1"; }
# Waits up to 30 s for a text in a file.
wait_for() { for _ in $(seq 3000); do plain <"$1" 2>/dev/null | grep -q -- "$2" && return 0; sleep 0.01; done; return 1; }
# The driver's rules in its order, read from the device by the tool.
driver_order() { tool driver status 2>/dev/null | plain | sed -n 's/^  rule order: //p'; }
expected_order="super.module 7001,7002; fw.module 1001,1002,1003"

# No driver to begin with (Windows: a service left in the prefix by a run
# that died; natively the device folder is the product folder's own).
tool driver uninstall >/dev/null 2>&1 || true

step "1. a watcher in another process; the first set installs the driver on demand"
"${tool_command[@]}" watch --timeout 300 </dev/null >"$product/watch.out" 2>"$product/watch.err" &
watcher=$!
wait_for "$product/watch.err" "watch\|do not exist yet" || fail "the watcher did not start"
run set fw.module "$samples/fw.module.json" --cache || fail "set fw.module failed"
said "the driver was not installed: installed it" || fail "the set did not install the driver"
# The rule-state objects live while a process holds them: the watcher opens
# them as soon as they exist, and a set that ended before it could is made
# once more, unprinted, until it watches.
for _ in $(seq 200); do
  plain <"$product/watch.err" | grep -q "watching rule changes" && break
  tool set fw.module "$samples/fw.module.json" --cache >/dev/null 2>&1 || true
done
plain <"$product/watch.err" | grep -q "watching rule changes" || fail "the watcher never saw the rule-state objects"

step "2. netoutmgr.module's rules as a white list, cached; the watcher printed one line per change"
run set netoutmgr.module "$samples/netoutmgr.white-list.json" --white-list --cache || fail "set netoutmgr failed"
wait_for "$product/watch.out" "netoutmgr.module  white list" || fail "the watcher missed a change"
plain <"$product/watch.out" | sed 's/^/    watch: /'
[ "$(plain <"$product/watch.out" | wc -l)" = 2 ] || fail "the watcher did not print one line per change"
plain <"$product/watch.out" | head -1 | grep -q "fw.module  normal" || fail "the watcher missed fw.module's change"

step "3. the merged order the driver received: every white list first (as super.module), then the normal rules"
run show --driver || fail "show --driver failed"
order=$(driver_order)
echo "the driver's order: $order"
[ "$order" = "$expected_order" ] || fail "unexpected rule order $order"

step "4. the driver's rules cleared; a new process restores them from the cache and re-arms the driver"
run clear || fail "clear failed"
tool driver status 2>/dev/null | plain | grep -q "^  rules: 0$" || fail "the driver kept rules"
run set fw.module "$samples/fw.module.json" --cache || fail "set fw.module failed"
said "restored 5 rules of 2 modules from the cache" || fail "the new control object did not restore the cache"
order=$(driver_order)
echo "the driver's order after that process: $order"
[ "$order" = "$expected_order" ] || fail "the cache did not re-arm the driver: $order"

step "5. the support question: the driver holds exactly what the cache files restore"
run status || fail "status found the driver and the cache apart"
said "driver and cache: agree" || fail "status did not say that driver and cache agree"

step "6. the driver uninstalled"
kill "$watcher"
wait "$watcher" 2>/dev/null || true
watcher=
run driver uninstall || fail "uninstall failed"
! tool driver status >/dev/null 2>&1 || fail "the device still opens after uninstall"
left=$(pgrep -f "$product/bin/" || true)
[ -z "$left" ] || fail "processes left running: $left"

echo "done: two modules set, each change watched once, the merged set restored from the cache; nothing left running"
echo "log: $log ($(wc -l <"$log") lines)"
