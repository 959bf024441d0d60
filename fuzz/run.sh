#!/usr/bin/env bash
# Builds the fuzz targets (ASan + UBSan) and runs each for a fixed time.
#   fuzz/run.sh BUILD_DIR [SECONDS]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build/fuzz}"
SECONDS_EACH="${2:-${ORVANE_FUZZ_SECONDS:-30}}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_FUZZ=ON \
  -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF -DORVANE_UI_PREBUILT=ON "-DORVANE_ONLY=sdk;security;storage;credentials;profiles;exchange" >/dev/null
TARGETS=(redact_fuzz args_fuzz document_fuzz backup_fuzz s3_xml_fuzz ini_fuzz url_fuzz credentials_json_fuzz)
cmake --build "$BUILD" --target "${TARGETS[@]}"
status=0
for target in "${TARGETS[@]}"; do
  corpus="$BUILD/corpus/$target"
  mkdir -p "$corpus"
  cp -n "$ROOT/fuzz/seeds/$target"/* "$corpus/" 2>/dev/null || true
  echo "fuzzing $target for ${SECONDS_EACH}s"
  if ! ASAN_OPTIONS=detect_leaks=0 "$BUILD/fuzz/$target" -max_total_time="$SECONDS_EACH" -max_len=4096 \
      -use_value_profile=1 -print_final_stats=1 -artifact_prefix="$BUILD/" "$corpus" 2>"$BUILD/$target.log"; then
    tail -40 "$BUILD/$target.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::new_units_added" "$BUILD/$target.log" || true
  fi
done
exit $status
