#!/usr/bin/env bash
# The main job: build the library natively and run the operator tool, which
# loads the host base library and the control library, obtains the control
# object and reports what it did and where the log is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh native
product=$(mktemp -d /tmp/vexnf-product-XXXXXX)
export VEX_PRODUCT_DIR=$product VEX_CONFIG_DIR=$product/config VEX_NAMESPACE_DIR=$product/ns \
       VEX_DEVICE_DIR=$product/dev
mkdir -p "$VEX_CONFIG_DIR"
printf 'log_level=25\n' > "$VEX_CONFIG_DIR/dslog.dat"
# Without a driver the first request installs it (the installer stand-in
# starts the driver stand-in); then a value goes to the driver and back; the
# rules are cleared and the driver is uninstalled.
tool=build/native/bin/vexnfctl
$tool status
$tool value 7
$tool clear
$tool uninstall
echo "--- log ($product/log)"
cat "$product"/log/*.log 2>/dev/null || echo "(no log written)"
