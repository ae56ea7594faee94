#!/usr/bin/env bash
# Runs the libFuzzer targets of build/fuzz (scripts/build.sh fuzz) on their
# seed corpora, several at once, and fails when one of them finds a crash,
# a leak, undefined behaviour or an input slower than VEX_FUZZ_TIMEOUT.
#   scripts/fuzz.sh [TARGET...]              every target for VEX_FUZZ_SECONDS
#   scripts/fuzz.sh --long HOURS [TARGET...] every target in turns until the
#                                            hours are spent, then a table
# The targets, their seed folders and own flags are the table of
# fuzz/CMakeLists.txt (build/fuzz/fuzz_targets.txt).
# Settings:
#   VEX_FUZZ_SECONDS  time per target (default 30; CI uses the default)
#   VEX_FUZZ_TURN     --long: longest turn of one target (default 600 s)
#   VEX_FUZZ_JOBS     targets run at once (default: half the processors)
#   VEX_FUZZ_TIMEOUT  seconds one input may take (default 25)
#   VEX_FUZZ_FLAGS    more libFuzzer flags, e.g. "-fork=4" for four
#                     processes per target
# Seeds: fuzz/corpus/<the target's seed folder>, never written.  New inputs
# go to build/fuzz/corpus-<target> (kept between runs), a finding to
# build/fuzz/findings/<target>/, the output to build/fuzz/<target>.log, each
# line after the seconds the target had run by then.
set -euo pipefail
cd "$(dirname "$0")/.."

hours=
if [ "${1:-}" = --long ]; then
  hours=${2:?"--long needs the hours"}
  shift 2
fi
jobs=${VEX_FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}
timeout=${VEX_FUZZ_TIMEOUT:-25}
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1:suppressions=$PWD/scripts/ubsan.supp"

table=build/fuzz/fuzz_targets.txt
[ -f "$table" ] || { echo "fuzz: no $table (scripts/build.sh fuzz)" >&2; exit 1; }
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  while read -r name _; do targets+=("$name"); done < "$table"
fi
for name in "${targets[@]}"; do
  grep -q "^$name " "$table" || { echo "fuzz: $name is not a target of $table" >&2; exit 1; }
done

# Prefixes every line with the seconds since the program started.
stamped() {
  local start=$SECONDS line
  while IFS= read -r line; do printf '%d %s\n' $((SECONDS - start)) "$line"; done
}

# run_one TARGET SECONDS: one run; a line of its figures, or its failure.
run_one() {
  set -o pipefail
  local name=$1 seconds=$2 seeds own
  read -r _ seeds own < <(grep "^$name " "$table")
  local scratch=build/fuzz/corpus-$name findings=build/fuzz/findings/$name log=build/fuzz/$name.log
  mkdir -p "$scratch" "$findings"
  # shellcheck disable=SC2086  # own flags and VEX_FUZZ_FLAGS hold several flags
  if "build/fuzz/bin/${name}_fuzz" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 $own \
       -artifact_prefix="$findings/" ${VEX_FUZZ_FLAGS:-} "$scratch" "fuzz/corpus/$seeds" 2>&1 | stamped > "$log"; then
    # "<s> #<inputs> DONE ..."; the last "<s> #<inputs> NEW ..." is the last new coverage.
    local done_line new_line
    done_line=$(grep -E '^[0-9]+ #[0-9]+[[:space:]]+DONE' "$log" | tail -1)
    new_line=$(grep -E '^[0-9]+ #[0-9]+[[:space:]]+NEW' "$log" | tail -1 || true)
    local ran=${done_line%% *} inputs last=none
    inputs=$(sed -E 's/^[0-9]+ #([0-9]+).*/\1/' <<< "$done_line")
    [ -z "$new_line" ] || last="${new_line%% *} s"
    echo "fuzz: $name: $inputs inputs in $ran s, $(( inputs / (ran > 0 ? ran : 1) ))/s, last new coverage at $last"
  else
    echo "fuzz: $name FAILED, input in $findings/:"
    tail -40 "$log"
    return 1
  fi
}
export -f run_one stamped
export timeout table

if [ -z "$hours" ]; then
  seconds=${VEX_FUZZ_SECONDS:-30}
  echo "fuzz: ${#targets[@]} targets, $seconds s each, $jobs at once"
  printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds"
  exit
fi

# --long: rounds in which every target has a turn of the same length, as
# many as fit the hours with turns of at most VEX_FUZZ_TURN seconds; the
# figures of every turn are summed per target.
total=$(awk -v h="$hours" 'BEGIN { printf "%d", h * 3600 }')
batches=$(( (${#targets[@]} + jobs - 1) / jobs ))
turn=${VEX_FUZZ_TURN:-600}
rounds=$(( total / (turn * batches) ))
[ "$rounds" -ge 1 ] || rounds=1
turn=$(( total / (rounds * batches) ))
[ "$turn" -ge 1 ] || turn=1
echo "fuzz: ${#targets[@]} targets, $rounds round(s) of $turn s turns, $jobs at once"
figures=build/fuzz/long-figures.txt
: > "$figures"
status=0
for round in $(seq "$rounds"); do
  printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$turn" \
    | tee -a "$figures" | sed "s/^/round $round: /" || status=1
done

# fuzz: <name>: <inputs> inputs in <s> s, <rate>/s, last new coverage at <t> s|none
printf '%-20s %14s %10s %10s %18s\n' target inputs seconds inputs/s "last new at (s)"
for name in "${targets[@]}"; do
  awk -v name="$name" '
    $2 == name ":" {
      inputs += $3; seconds += $6
      if ($13 != "none") last = elapsed + $13
      elapsed += $6
    }
    END {
      printf "%-20s %14d %10d %10d %18s\n", name, inputs, seconds, seconds ? inputs / seconds : 0,
             last == "" ? "none" : last
    }' "$figures"
done
exit $status
