#!/usr/bin/env bash
# Checks that fuzzing is reproducible with address randomisation on: one
# target, built once, runs twice with one seed and one number of runs from
# its kept inputs, each run at another load address, and both runs must end
# with the same corpus. A few seconds; run.sh runs it first.
#   fuzz/reproducible.sh BUILD_DIR [TARGET] [RUNS]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build/fuzz}"
TARGET="${2:-url_fuzz}"
RUNS="${3:-30000}"
source "$ROOT/fuzz/targets.sh"
bin="$BUILD/fuzz/$TARGET"
work="$BUILD/reproducible/$TARGET"
rm -rf "$work"
for run in 1 2; do
  mkdir -p "$work/$run"
  cp "$ROOT/fuzz/seeds/$TARGET"/* "$work/$run/"
  ASAN_OPTIONS=detect_leaks=0 "$bin" -seed=1 -runs="$RUNS" "${FUZZ_FIXED_FLAGS[@]}" "$work/$run" \
    >"$work/$run.log" 2>&1 || { tail -20 "$work/$run.log"; exit 1; }
done
# libFuzzer names the address of the counter table, which moves with the
# program: the same address twice means the runs did not test randomisation.
loaded() { grep -m1 -oE "inline 8-bit counters\): [0-9]+ \[0x[0-9a-f]+" "$work/$1.log" | grep -oE "0x[0-9a-f]+"; }
if [[ "$(loaded 1)" == "$(loaded 2)" ]]; then
  echo "reproducible fuzzing: both runs loaded at $(loaded 1); address randomisation is off, nothing was shown"
  exit 0
fi
if ! diff <(ls "$work/1") <(ls "$work/2") >"$work/difference"; then
  echo "reproducible fuzzing: $TARGET, seed 1, $RUNS runs, loaded at $(loaded 1) and $(loaded 2):" \
    "the corpora differ ($(ls "$work/1" | wc -l) and $(ls "$work/2" | wc -l) inputs, $(grep -c '^[<>]' "$work/difference") not in both)"
  exit 1
fi
echo "reproducible fuzzing: $TARGET, seed 1, $RUNS runs, loaded at $(loaded 1) and $(loaded 2): the same $(ls "$work/1" | wc -l) inputs"
