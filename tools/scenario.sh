#!/usr/bin/env bash
# The main job's scenario on a native build tree: the operator tool, the
# library, the host base, installer and driver stand-ins copied into a
# product folder under the build tree (so the cache files beside the library
# are the scenario's), then
#   1. a watcher starts in a process of its own; the first tool run that
#      needs the driver installs it on demand through the installer stand-in;
#   2. two modules set their rules from the sample files, one as a white
#      list, both cached; the watcher prints the two changes;
#   3. the tool shows the merged order the driver received;
#   4. the driver's rules are cleared, and a new process restores them from
#      the cache and re-arms the driver;
#   5. the driver is uninstalled: no process is left running.
# Each step checks what it expects; the script fails at the first surprise.
#   tools/scenario.sh [BUILD_DIR]      default build/native
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/native}" && pwd)

product=$build/scenario
rm -rf "$product"
mkdir -p "$product/bin" "$product/config"
for file in vexnfctl vexnfdrv VEXNfDrvCtrlIO.so VexNfCtrl.so VEXBase.so Corvane.so VEXBase.win32.so; do
  cp -p "$build/bin/$file" "$product/bin/"
done
export VEX_PRODUCT_DIR=$product VEX_CONFIG_DIR=$product/config VEX_NAMESPACE_DIR=$product/ns \
       VEX_DEVICE_DIR=$product/dev VEX_DEBUG_OUTPUT=$product/debug-output.txt
# A driver left behind by a scenario that died ends by itself.
export VEXNFDRV_IDLE_EXIT_MS=30000
printf 'log_level=25\n' > "$VEX_CONFIG_DIR/dslog.dat"
tool=$product/bin/vexnfctl
samples=$root/samples
log=$product/log/module.vexnfdrvctrlIO.log

watcher=
finish() {
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null && wait "$watcher" 2>/dev/null
  "$tool" driver uninstall >/dev/null 2>&1 || true
}
trap finish EXIT

fail() { echo "scenario: $*" >&2; exit 1; }
step() { printf '\n== %s\n' "$*"; }
# Runs the tool, its output indented.
run() { echo "\$ vexnfctl $*"; "$tool" "$@" 2>&1 | sed 's/^/    /'; return "${PIPESTATUS[0]}"; }
# Waits up to 10 s for a text in a file.
wait_for() { for _ in $(seq 1000); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.01; done; return 1; }

step "1. a watcher in another process; the driver installed on demand"
"$tool" watch >"$product/watch.out" 2>"$product/watch.err" &
watcher=$!
# The rule-state objects come with the control object: sets create it
# (installing the driver on the first) until the watcher holds them too;
# looking (show) creates nothing.
for _ in $(seq 200); do
  grep -q "watching rule changes" "$product/watch.err" && break
  "$tool" set fw.module "$samples/fw.module.json" >/dev/null 2>&1
done
grep -q "watching rule changes" "$product/watch.err" || fail "the watcher never saw the rule-state objects"
run driver status | grep -E '^\$|device|rules=|log:' || fail "the driver was not installed on demand"

step "2. two modules set rules from the sample files (netoutmgr as a white list), cached"
run set fw.module "$samples/fw.module.json" --cache || fail "set fw.module failed"
run set netoutmgr.module "$samples/netoutmgr.white-list.json" --white-list --cache || fail "set netoutmgr failed"
wait_for "$product/watch.out" "netoutmgr.module  white list" || fail "the watcher missed a change"
echo "the watcher printed:"
sed 's/^/    /' "$product/watch.out"
grep -q "fw.module  normal" "$product/watch.out" || fail "the watcher missed fw.module's change"

step "3. the merged order the driver received: every white list first (as super.module), then the normal rules"
run show --driver || fail "show --driver failed"
order=$("$product/bin/vexnfdrv" --status | sed -n 's/^rule_order=//p')
echo "driver stand-in, MID:ID in order: $order"
[ "$order" = "5:7001,5:7002,1:1001,1:1002,1:1003" ] || fail "unexpected rule order $order"

step "4. the driver's rules cleared; a new process restores them from the cache and re-arms the driver"
run clear || fail "clear failed"
[ "$("$product/bin/vexnfdrv" --status | sed -n 's/^rules=//p')" = 0 ] || fail "the driver kept rules"
run show --driver || fail "show failed"
run set fw.module "$samples/fw.module.json" --cache || fail "set fw.module failed"
order=$("$product/bin/vexnfdrv" --status | sed -n 's/^rule_order=//p')
echo "driver stand-in after that process: $order"
[ "$order" = "5:7001,5:7002,1:1001,1:1002,1:1003" ] || fail "the cache did not re-arm the driver: $order"

step "5. the driver uninstalled"
kill "$watcher"
wait "$watcher" 2>/dev/null || true
watcher=
run driver uninstall || fail "uninstall failed"
left=$(pgrep -f "^$product/bin/" || true)
[ -z "$left" ] || fail "processes left running: $left"

printf '\ndone: two modules set, two changes watched, the merged set restored from the cache; nothing left running\n'
echo "log: $log ($(wc -l <"$log") lines)"
