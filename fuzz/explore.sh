#!/usr/bin/env bash
# Exploratory fuzzing, outside CI: random seeds, a longer time, and a corpus
# and findings kept between runs. Several targets run side by side under
# nice; a crash does not stop a target (fork mode), each crashing input is
# kept under BUILD/explore/findings/TARGET/. Copy a finding that shows a
# fault to fuzz/seeds/TARGET/ (named regression-...) with its fix, so CI's
# fixed run replays it.
#   fuzz/explore.sh [-t SECONDS] [-j PARALLEL] [-b BUILD_DIR] [TARGET...]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_EACH=900
PARALLEL=3
BUILD="$ROOT/build/fuzz"
while getopts "t:j:b:" opt; do
  case "$opt" in
    t) SECONDS_EACH="$OPTARG" ;;
    j) PARALLEL="$OPTARG" ;;
    b) BUILD="$OPTARG" ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
source "$ROOT/fuzz/targets.sh"
TARGETS=("$@")
((${#TARGETS[@]})) || TARGETS=("${FUZZ_TARGETS[@]}")
fuzz_configure "$ROOT" "$BUILD"
cmake --build "$BUILD" --target "${TARGETS[@]}"

OUT="$BUILD/explore"
explore() {
  local target="$1"
  local corpus="$OUT/corpus/$target" findings="$OUT/findings/$target"
  mkdir -p "$corpus" "$findings"
  cp -n "$ROOT/fuzz/seeds/$target"/* "$corpus/" 2>/dev/null || true
  # -seed=0: a new random seed each run (printed in the log).
  ASAN_OPTIONS=detect_leaks=0 nice "$BUILD/fuzz/$target" -seed=0 -max_total_time="$SECONDS_EACH" \
    -max_len=4096 -use_value_profile=1 -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$OUT/$target.log" 2>&1 || true
  local runs
  runs=$(grep -oE "^#[0-9]+" "$OUT/$target.log" | tail -1 | tr -d '#')
  printf '%s: %s executions, %s findings (%s)\n' "$target" "${runs:-?}" \
    "$(find "$findings" -type f | wc -l)" "$findings"
}
mkdir -p "$OUT"
running=0
for target in "${TARGETS[@]}"; do
  echo "exploring $target for ${SECONDS_EACH}s"
  explore "$target" &
  running=$((running + 1))
  if ((running >= PARALLEL)); then
    wait -n
    running=$((running - 1))
  fi
done
wait
