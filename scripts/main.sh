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
build/native/bin/vexnfctl status
echo "--- log ($product/log)"
cat "$product"/log/*.log 2>/dev/null || echo "(no log written)"
