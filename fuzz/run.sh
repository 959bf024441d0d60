#!/usr/bin/env bash
# CI's fuzzing: reproducible. Each target first replays every input under
# fuzz/seeds/TARGET/ (the seeds and each crashing input kept as a regression
# case), then fuzzes from those seeds alone with a fixed seed and a fixed
# number of runs, so a run finds the same inputs on every machine; the time
# limit only stops a machine far slower than expected. Exploratory fuzzing
# with random seeds is fuzz/explore.sh. fuzz/reproducible.sh checks, first,
# that one build with one seed explores alike at any load address.
#   fuzz/run.sh BUILD_DIR [TARGET...]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build/fuzz}"
source "$ROOT/fuzz/targets.sh"
shift || true
(($#)) && FUZZ_TARGETS=("$@")
# Seed and runs per target: about half a minute each on the development
# machine.
declare -A SEED=([redact_fuzz]=1105 [args_fuzz]=2011 [document_fuzz]=3023 [backup_fuzz]=4049
  [s3_xml_fuzz]=5051 [ini_fuzz]=6067 [url_fuzz]=7079 [credentials_json_fuzz]=8081)
declare -A RUNS=([redact_fuzz]=15000 [args_fuzz]=120000 [document_fuzz]=50000 [backup_fuzz]=50000
  [s3_xml_fuzz]=300000 [ini_fuzz]=150000 [url_fuzz]=300000 [credentials_json_fuzz]=100000)
# ORVANE_FUZZ_RUNS overrides the number of runs of every target (a quick local check).
MAX_SECONDS="${ORVANE_FUZZ_MAX_SECONDS:-240}"
fuzz_configure "$ROOT" "$BUILD"
cmake --build "$BUILD" --target "${FUZZ_TARGETS[@]}"
status=0
# The fixed runs below are reproducible only if coverage does not depend on
# where the program is loaded: one target runs twice at two load addresses
# and must end with the same corpus (a few seconds).
if [[ " ${FUZZ_TARGETS[*]} " == *" url_fuzz "* ]]; then
  bash "$ROOT/fuzz/reproducible.sh" "$BUILD" url_fuzz || status=1
fi
for target in "${FUZZ_TARGETS[@]}"; do
  bin="$BUILD/fuzz/$target"
  log="$BUILD/$target.log"
  seeds=("$ROOT/fuzz/seeds/$target"/*)
  echo "replaying ${#seeds[@]} inputs of $target"
  if ! ASAN_OPTIONS=detect_leaks=0 "$bin" "${seeds[@]}" >"$log" 2>&1; then
    tail -40 "$log"
    status=1
    continue
  fi
  corpus="$BUILD/corpus/$target"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp "${seeds[@]}" "$corpus/"
  runs="${ORVANE_FUZZ_RUNS:-${RUNS[$target]}}"
  echo "fuzzing $target: seed ${SEED[$target]}, $runs runs"
  if ! ASAN_OPTIONS=detect_leaks=0 "$bin" -seed="${SEED[$target]}" -runs="$runs" \
      -max_total_time="$MAX_SECONDS" "${FUZZ_FIXED_FLAGS[@]}" -print_final_stats=1 \
      -artifact_prefix="$BUILD/" "$corpus" >"$log" 2>&1; then
    tail -40 "$log"
    echo "reproduce: $bin -seed=${SEED[$target]} -runs=$runs ${FUZZ_FIXED_FLAGS[*]} (corpus: fuzz/seeds/$target)"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::new_units_added" "$log" || true
  fi
done
exit $status
