#!/usr/bin/env bash
# The main job's scenario on a Windows build tree, under Wine: the same steps
# as tools/scenario.sh with vexnfctl.exe, the i686 library, the host base
# stand-ins and the installer stand-in, which installs the kernel image
# vexnfdrv.sys as the kernel-driver service VexEntBw, all copied into a
# product folder under the build tree (so the cache files beside the library
# are the scenario's):
#   1. a watcher starts in a process of its own; the first tool run that
#      needs the driver installs it on demand through the installer stand-in;
#   2. two modules set their rules from the sample files, one as a white
#      list, both cached; the watcher prints the two changes;
#   3. the tool shows the merged order the driver received;
#   4. the driver's rules are cleared, and a new process restores them from
#      the cache and re-arms the driver;
#   5. the driver is uninstalled: no process of the scenario is left running.
# The driver's order is read back through the library (show --driver --json,
# slot 18 module by module in the driver's order), as Windows has no
# stand-in program to ask.  Each step checks what it expects; the script
# fails at the first surprise.
#   tools/scenario_win32.sh [BUILD_DIR]      default build/win32
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/win32}" && pwd)

product=$build/scenario
rm -rf "$product"
mkdir -p "$product/bin" "$product/config"
for file in vexnfctl.exe vexnfdrv.sys VEXNfDrvCtrlIO.dll VexNfCtrl.dll VEXBase.dll Corvane.dll VEXBase.win32.dll; do
  cp -p "$build/bin/$file" "$product/bin/"
done
# Wine's drive Z: is the Unix root.
export VEX_WINE_BUILD_DIR=$build VEX_PRODUCT_DIR="Z:$product" VEX_CONFIG_DIR="Z:$product/config"
printf 'log_level=25\n' > "$product/config/dslog.dat"
samples="Z:$root/samples"
log=$product/log/module.vexnfdrvctrlIO.log

# The tool under Wine; its output without the line ends' carriage returns.
vexnfctl() { bash "$root/scripts/wine-run.sh" "$product/bin/vexnfctl.exe" "$@" </dev/null | tr -d '\r'; return "${PIPESTATUS[0]}"; }

watcher=
finish() {
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null && wait "$watcher" 2>/dev/null
  vexnfctl driver uninstall >/dev/null 2>&1 || true
}
trap finish EXIT

fail() { echo "scenario: $*" >&2; exit 1; }
step() { printf '\n== %s\n' "$*"; }
# Runs the tool, its output indented.
run() { echo "\$ vexnfctl $*"; vexnfctl "$@" 2>&1 | sed 's/^/    /'; return "${PIPESTATUS[0]}"; }
# Waits up to 30 s for a text in a file.
wait_for() { for _ in $(seq 3000); do tr -d '\r' <"$1" 2>/dev/null | grep -q -- "$2" && return 0; sleep 0.01; done; return 1; }
# The driver's rules in its order, "MID:ID,...", read through the library.
driver_order() {
  vexnfctl --library-dir "Z:$product/bin" show --driver --json 2>/dev/null |
    python3 -c '
import json, sys
rules = json.load(sys.stdin)["root"]["NetFilterCtrl"]["Call"]["Rules"]
print(",".join("%d:%d" % (r["MID"], r["ID"]) for r in rules))'
}

step "1. a watcher in another process; the driver installed on demand"
# Started directly: Wine runs the program in the process that starts it, so
# its pid is the watcher's own.
bash "$root/scripts/wine-run.sh" "$product/bin/vexnfctl.exe" watch --timeout 300 \
  </dev/null >"$product/watch.out" 2>"$product/watch.err" &
watcher=$!
# The rule-state objects come with the control object: sets create it
# (installing the driver on the first) until the watcher holds them too;
# looking (show) creates nothing.
for _ in $(seq 200); do
  tr -d '\r' <"$product/watch.err" | grep -q "watching rule changes" && break
  vexnfctl set fw.module "$samples/fw.module.json" >/dev/null 2>&1 || true
done
tr -d '\r' <"$product/watch.err" | grep -q "watching rule changes" || fail "the watcher never saw the rule-state objects"
run driver status | grep -E '^\$|device' || fail "the driver was not installed on demand"
run driver status | grep -q ": opens" || fail "the device does not open"

step "2. two modules set rules from the sample files (netoutmgr as a white list), cached"
run set fw.module "$samples/fw.module.json" --cache || fail "set fw.module failed"
run set netoutmgr.module "$samples/netoutmgr.white-list.json" --white-list --cache || fail "set netoutmgr failed"
wait_for "$product/watch.out" "netoutmgr.module  white list" || fail "the watcher missed a change"
echo "the watcher printed:"
tr -d '\r' <"$product/watch.out" | sed 's/^/    /'
tr -d '\r' <"$product/watch.out" | grep -q "fw.module  normal" || fail "the watcher missed fw.module's change"

step "3. the merged order the driver received: every white list first (as super.module), then the normal rules"
run show --driver || fail "show --driver failed"
order=$(driver_order)
echo "the driver, MID:ID in order: $order"
[ "$order" = "5:7001,5:7002,1:1001,1:1002,1:1003" ] || fail "unexpected rule order $order"

step "4. the driver's rules cleared; a new process restores them from the cache and re-arms the driver"
run clear || fail "clear failed"
run driver status | grep -q "value64" || fail "the driver does not answer after clear"
run show --driver || fail "show failed"
run set fw.module "$samples/fw.module.json" --cache || fail "set fw.module failed"
order=$(driver_order)
echo "the driver after that process: $order"
[ "$order" = "5:7001,5:7002,1:1001,1:1002,1:1003" ] || fail "the cache did not re-arm the driver: $order"

step "5. the driver uninstalled"
kill "$watcher"
wait "$watcher" 2>/dev/null || true
watcher=
run driver uninstall || fail "uninstall failed"
{ run driver status || true; } | grep -q "does not open" || fail "the device still opens after uninstall"
left=$(pgrep -f "$product/bin/" || true)
[ -z "$left" ] || fail "processes left running: $left"

printf '\ndone: two modules set, two changes watched, the merged set restored from the cache; nothing left running\n'
echo "log: $log ($(wc -l <"$log") lines)"
