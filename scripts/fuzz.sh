#!/usr/bin/env bash
# Runs the libFuzzer targets of build/fuzz (scripts/build.sh fuzz) on their
# seed corpora, several at once, and fails when one of them finds a crash,
# a leak, undefined behaviour or an input slower than VEX_FUZZ_TIMEOUT.
#   scripts/fuzz.sh [TARGET...]   every *_fuzz in build/fuzz/bin unless named
# Settings:
#   VEX_FUZZ_SECONDS  time per target (default 30; CI uses the default)
#   VEX_FUZZ_JOBS     targets run at once (default: half the processors)
#   VEX_FUZZ_TIMEOUT  seconds one input may take (default 25)
#   VEX_FUZZ_FLAGS    more libFuzzer flags, e.g. "-fork=4" for four
#                     processes per target
# Seeds: fuzz/corpus/<the target's name up to its first "_">, never written.
# New inputs go to build/fuzz/corpus-<target> (kept between runs), a finding
# to build/fuzz/findings/<target>/, the output to build/fuzz/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${VEX_FUZZ_SECONDS:-30}
jobs=${VEX_FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}
timeout=${VEX_FUZZ_TIMEOUT:-25}
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1:suppressions=$PWD/scripts/ubsan.supp"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for fuzzer in build/fuzz/bin/*_fuzz; do [ -x "$fuzzer" ] && targets+=("$(basename "$fuzzer" _fuzz)"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets in build/fuzz/bin" >&2; exit 1; }

run_one() {
  local name=$1 seeds=fuzz/corpus/${1%%_*}
  local scratch=build/fuzz/corpus-$name findings=build/fuzz/findings/$name
  # Inputs as long as what the target reads may be, from the first run on:
  # a module configuration file is read up to 1 MiB (libFuzzer's own limit
  # is 4 KB, or the largest seed, and grows only slowly).
  local own=
  case $name in
    module_config) own="-max_len=1048576 -len_control=0" ;;
  esac
  mkdir -p "$scratch" "$findings"
  # shellcheck disable=SC2086  # VEX_FUZZ_FLAGS holds several flags
  if "build/fuzz/bin/${name}_fuzz" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 $own \
       -artifact_prefix="$findings/" ${VEX_FUZZ_FLAGS:-} "$scratch" $( [ -d "$seeds" ] && echo "$seeds") \
       > "build/fuzz/$name.log" 2>&1; then
    echo "fuzz: $name: $(grep -E '^#[0-9]+[[:space:]]+DONE' "build/fuzz/$name.log" | tail -1 | tr -s '\t' ' ')"
  else
    echo "fuzz: $name FAILED, input in $findings/:"
    tail -40 "build/fuzz/$name.log"
    return 1
  fi
}
export -f run_one
export seconds timeout

echo "fuzz: ${#targets[@]} targets, $seconds s each, $jobs at once"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}
