#!/usr/bin/env bash
# Builds the benchmarks (Release, native) and runs each.  Every program
# prints its figures (median, min and max of at least five warm runs, the
# cold run beside) and their ratios to baselines measured in the same run,
# with "met" or "NOT met" against each goal.  The whole text goes to
# build/bench/results/summary.txt as well, and the same figures as JSON to
# build/bench/results/summary.json (one object per program, in "programs").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh bench
results=build/bench/results
rm -rf "$results"
mkdir -p "$results"
programs=()
for bench in build/bench/bin/*_bench; do
  name=$(basename "$bench")
  echo "=== $name"
  "$bench" --benchmark_color=false --json="$results/$name.json" | tee "$results/$name.txt"
  programs+=("$results/$name.json")
done
{
  echo '{"programs": ['
  first=1
  for file in "${programs[@]}"; do
    [ -s "$file" ] || continue
    [ $first = 1 ] || echo ','
    cat "$file"
    first=0
  done
  echo ']}'
} > "$results/summary.json"
cat "$results"/*_bench.txt > "$results/summary.txt"
echo "=== summary: $results/summary.txt, $results/summary.json"
grep -h "NOT met" "$results"/*_bench.txt | sed 's/^/not met: /' || echo "every goal met"
