#!/usr/bin/env bash
# Builds everything and runs every test: natively, then the Windows build
# under Wine, then the whole suite again under AddressSanitizer (with its
# leak checker) and UndefinedBehaviorSanitizer (the clang build that also
# makes the fuzzers), then a bounded run of each fuzzer on its seed corpus,
# then the whole suite under ThreadSanitizer.
#
# VEX_STRESS_SECONDS (default here 20) is the stress test's time in every
# suite; VEX_SKIP_FUZZ=1 leaves out the fuzzers, VEX_SKIP_TSAN=1 the
# ThreadSanitizer suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
export VEX_STRESS_SECONDS=${VEX_STRESS_SECONDS:-20}

# Runs the suite of a sanitizer build.  Every process the tests start (child
# hosts, the driver daemon) writes its sanitizer reports into files of their
# own; any report fails the run, also one of a process whose end no test
# looks at.
sanitized_suite() {
  local build=$1 reports=$PWD/$1/sanitizer-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1:suppressions=$PWD/scripts/ubsan.supp:log_path=$reports/ubsan" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp:log_path=$reports/tsan" \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" || { cat "$reports"/* 2>/dev/null || true; exit 1; }
  if [ -n "$(ls -A "$reports")" ]; then
    echo "sanitizer reports in $reports:"
    cat "$reports"/*
    exit 1
  fi
}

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
# A driver service left by an interrupted run would answer the first tests.
if driver_service_left; then
  wine_quiet sc stop VexEntBw || true
  wine_quiet sc delete VexEntBw || true
fi
timeout 1200 ctest --test-dir build/win32 --output-on-failure -j "$jobs"
if driver_service_left; then
  echo "the driver service VexEntBw is still installed after the Windows tests" >&2
  exit 1
fi
wine_end
trap - EXIT

if [ "${VEX_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/build.sh fuzz
  sanitized_suite build/fuzz
  bash scripts/fuzz.sh
fi

if [ "${VEX_SKIP_TSAN:-0}" != 1 ]; then
  bash scripts/build.sh tsan
  sanitized_suite build/tsan
fi
