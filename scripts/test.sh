#!/usr/bin/env bash
# Builds everything and runs every test: natively, then the Windows build
# under Wine, then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer (the clang build that also makes the fuzzers),
# then a short run of each fuzzer on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
bash scripts/build.sh native
ctest --test-dir build/native --output-on-failure -j "$jobs"

bash scripts/build.sh win32
bash scripts/wine-run.sh --prepare build/win32
ctest --test-dir build/win32 --output-on-failure -j "$jobs"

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
