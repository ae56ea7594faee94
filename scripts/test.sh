#!/usr/bin/env bash
# Builds everything and runs every test: natively, then the Windows build
# under Wine, then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer (the clang build that also makes the fuzzers),
# then a short run of each fuzzer on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
# Each test program has a time-out of its own (tests/CMakeLists.txt); each
# suite is bounded as a whole as well.
bash scripts/build.sh native
timeout 600 ctest --test-dir build/native --output-on-failure -j "$jobs"

# The Windows build under Wine, in the build tree's own 32-bit prefix,
# headless.  One wineserver serves the whole suite.  The prefix's own
# processes are started first, away from the tests' output: a process that
# inherited a test's output pipe would hold ctest on that test until its
# time-out.  At the end, whatever happened, the driver service that tests
# install is removed and every Wine process of this prefix ends.
bash scripts/build.sh win32
export WINEPREFIX=$PWD/build/win32/wineprefix WINEARCH=win32 WINEDEBUG=-all DISPLAY=
unset WAYLAND_DISPLAY
wine_quiet() { bash scripts/wine-run.sh "$@" </dev/null >/dev/null 2>&1; }
driver_service_left() { wine_quiet reg query 'HKLM\System\CurrentControlSet\Services\VexEntBw'; }
wine_end() {
  if driver_service_left; then
    wine_quiet sc stop VexEntBw || true
    wine_quiet sc delete VexEntBw || true
  fi
  wineserver -k 2>/dev/null || true
}
trap wine_end EXIT
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1 || true
wineserver -k 2>/dev/null || true  # a server of an earlier run, or of the set-up
wineserver -w 2>/dev/null || true
wineserver -p
wine_quiet wineboot || true
timeout 1200 ctest --test-dir build/win32 --output-on-failure -j "$jobs"
if driver_service_left; then
  echo "the driver service VexEntBw is still installed after the Windows tests" >&2
  exit 1
fi
wine_end
trap - EXIT

if [ "${VEX_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/build.sh fuzz
  ctest --test-dir build/fuzz --output-on-failure -j "$jobs"
  for fuzzer in build/fuzz/bin/*_fuzz; do
    [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer" _fuzz)
    seeds=fuzz/corpus/${name%%_*}
    scratch=build/fuzz/corpus-$name   # new inputs go here, not into the checked-in seeds
    mkdir -p "$scratch"
    echo "fuzz: $name (${VEX_FUZZ_SECONDS:-30} s)"
    "$fuzzer" -max_total_time="${VEX_FUZZ_SECONDS:-30}" -rss_limit_mb=2048 "$scratch" $( [ -d "$seeds" ] && echo "$seeds") \
      > "build/fuzz/$name.log" 2>&1 || { tail -40 "build/fuzz/$name.log"; exit 1; }
  done
fi
