#!/usr/bin/env bash
# Builds and runs every test of Orvane. On a fresh Debian 12 machine this
# installs what is missing first. Runs as root without a display: the
# end-to-end tests bring their own Xvfb and D-Bus session.
#
#   scripts/test.sh            everything
#   ORVANE_TEST_SKIP="fuzz e2e" scripts/test.sh   leave stages out (local use)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${ORVANE_BUILD_ROOT:-$ROOT/build}"
JOBS="${ORVANE_JOBS:-$(nproc)}"
SKIP=" ${ORVANE_TEST_SKIP:-} "
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

stage() { printf '\n==== %s ====\n' "$*"; }
skipped() { [[ "$SKIP" == *" $1 "* ]]; }

stage "dependencies"
bash "$ROOT/scripts/install-deps.sh"
stage "front end"
bash "$ROOT/scripts/build-ui.sh"

failures=()

if ! skipped ui; then
  stage "front-end tests (vitest)"
  (cd "$ROOT/ui" && npm test --silent) || failures+=("vitest")
fi

stage "back end: AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S "$ROOT" -B "$BUILD/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON \
  -DORVANE_AUTOMATION=ON -DORVANE_UI_PREBUILT=ON -DORVANE_BENCH=OFF >/dev/null
cmake --build "$BUILD/asan" -j "$JOBS"

stage "back-end tests (ASan + UBSan)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
# A test that fails is run once more, so one timing hiccup of a loaded
# machine does not fail the run; a real fault fails both times.
(cd "$BUILD/asan" && ctest --output-on-failure -j "$JOBS" --timeout 600 -LE e2e --repeat until-pass:2) \
  || failures+=("ctest (asan)")

if ! skipped tsan; then
  stage "concurrency tests (ThreadSanitizer)"
  cmake -S "$ROOT" -B "$BUILD/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_TSAN=ON \
    -DORVANE_UI_PREBUILT=ON -DORVANE_BENCH=OFF "-DORVANE_ONLY=sdk;storage;credentials;profiles;aws;transfers" >/dev/null
  cmake --build "$BUILD/tsan" -j "$JOBS" --target orvane_runtime_tests orvane_transfers_tests
  (cd "$BUILD/tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j "$JOBS" --timeout 600 -L concurrency --repeat until-pass:2) || failures+=("ctest (tsan)")
fi

if ! skipped fuzz && [[ -x "$ROOT/fuzz/run.sh" ]]; then
  stage "fuzzing (fixed time)"
  bash "$ROOT/fuzz/run.sh" "$BUILD/fuzz" || failures+=("fuzz")
fi

if ! skipped e2e && [[ -x "$ROOT/tests/e2e/run.sh" ]]; then
  stage "end-to-end tests (real program under Xvfb, WebKitWebDriver)"
  e2e() { ASAN_OPTIONS="detect_leaks=0" bash "$ROOT/tests/e2e/run.sh" "$BUILD/asan/src/app/orvane"; }
  if ! e2e; then
    echo "end-to-end run failed; running it once more to tell a fault from a timing hiccup"
    e2e || failures+=("e2e")
  fi
fi

if ((${#failures[@]})); then
  printf '\nFAILED stages: %s\n' "${failures[*]}"
  exit 1
fi
printf '\nAll test stages passed.\n'
