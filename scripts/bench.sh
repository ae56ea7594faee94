#!/usr/bin/env bash
#   scripts/bench.sh            the native benchmarks
#   scripts/bench.sh windows    the shipped library's benchmark of the Windows
#                               build (Release) under Wine, against the kernel
#                               image of the driver stand-in
# Builds the benchmarks (Release) and runs each.  Every program
# prints its figures (median, min and max of at least five warm runs, the
# cold run beside) and their ratios to baselines measured in the same run,
# with "met" or "NOT met" against each goal.  The whole text goes to
# build/bench/results/summary.txt as well, and the same figures as JSON to
# build/bench/results/summary.json (one object per program, in "programs").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

if [ "${1:-}" = windows ]; then
  bash scripts/build.sh bench-win32
  results=build/bench-win32/results
  rm -rf "$results"
  mkdir -p "$results"
  export WINEPREFIX=$PWD/build/bench-win32/wineprefix WINEARCH=win32 WINEDEBUG=-all DISPLAY=
  unset WAYLAND_DISPLAY
  wine_quiet() { bash scripts/wine-run.sh "$@" </dev/null >/dev/null 2>&1; }
  # The driver service the program installs goes at the end, whatever
  # happened, and so does every Wine process of this prefix.
  wine_end() {
    wine_quiet sc stop VexEntBw || true
    wine_quiet sc delete VexEntBw || true
    wineserver -k 2>/dev/null || true
  }
  trap wine_end EXIT
  bash scripts/wine-run.sh --prepare build/bench-win32
  echo "=== shipped_bench (Windows build under Wine; load: $(uptime | sed 's/.*load average: //'))"
  bash scripts/wine-run.sh build/bench-win32/bin/shipped_bench.exe --json="$results/shipped_bench.json" \
    </dev/null | tr -d '\r' | tee "$results/shipped_bench.txt"
  echo "=== summary: $results/shipped_bench.txt"
  grep -h "NOT met\|FAILED" "$results/shipped_bench.txt" | sed 's/^/not met: /' || echo "every goal met"
  exit 0
fi

bash scripts/build.sh bench
results=build/bench/results
rm -rf "$results"
mkdir -p "$results"
programs=()
for bench in build/bench/bin/*_bench; do
  name=$(basename "$bench")
  echo "=== $name"
  if [ "$name" = shipped_bench ]; then
    "$bench" --json="$results/$name.json" | tee "$results/$name.txt"
  else
    "$bench" --benchmark_color=false --json="$results/$name.json" | tee "$results/$name.txt"
  fi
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
grep -h "NOT met\|FAILED" "$results"/*_bench.txt | sed 's/^/not met: /' || echo "every goal met"
