#!/usr/bin/env bash
# Builds the benchmarks (Release, native) and runs each; every program
# prints its figures and the ratios to its goal.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh bench
for bench in build/bench/bin/*_bench; do
  echo "=== $(basename "$bench")"
  "$bench" --benchmark_color=false
done
