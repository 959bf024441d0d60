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

# The S3 tests talk to a real moto_server and check against two independent
# clients, boto3 and the aws command line. None is a Debian package: pip
# installs them (README, "Tools for the tests"). Say what is missing before
# anything long runs.
missing=()
command -v moto_server >/dev/null || missing+=('moto_server  (pip install "moto[server]")')
python3 -c 'import boto3' 2>/dev/null || missing+=("boto3 for $(command -v python3 || echo python3)  (pip install boto3)")
command -v aws >/dev/null || missing+=("aws, the AWS command line  (pip install awscli)")
if ((${#missing[@]})); then
  printf 'The tests need tools that are not installed:\n' >&2
  printf '  %s\n' "${missing[@]}" >&2
  printf 'Install all three into a virtual environment (scripts/install-deps.sh installs python3-venv)\n' >&2
  printf 'and put it first in PATH:\n' >&2
  printf '  python3 -m venv ~/.local/orvane-test-tools\n' >&2
  printf '  ~/.local/orvane-test-tools/bin/pip install "moto[server]" boto3 awscli\n' >&2
  printf '  export PATH="$HOME/.local/orvane-test-tools/bin:$PATH"\n' >&2
  exit 1
fi

stage "dependencies"
bash "$ROOT/scripts/install-deps.sh"
stage "front end"
bash "$ROOT/scripts/build-ui.sh"

failures=()
# Tests that failed and then passed when run once more. A rerun keeps one
# hiccup of a loaded machine from failing the run, but every such test is a
# fault to find, so each one is listed under "FLAKY" at the end.
flaky=()

# ctest in folder $1 with the remaining arguments; the tests that fail are
# run once more. Names of tests that passed only then go to `flaky` with the
# prefix $2. Fails when a test failed both times.
ctest_with_one_rerun() {
  local dir="$1" prefix="$2"
  shift 2
  local log="$dir/Testing/Temporary/LastTestsFailed.log"
  rm -f "$log"
  if (cd "$dir" && ctest --output-on-failure "$@"); then return 0; fi
  [[ -s "$log" ]] || return 1
  local -a first=() again=()
  mapfile -t first < <(cut -d: -f2- "$log")
  printf '\nrunning the failed tests once more: %s\n' "${first[*]}"
  local status=0
  (cd "$dir" && ctest --output-on-failure --rerun-failed "$@") || status=1
  if ((status)) && [[ -s "$log" ]]; then mapfile -t again < <(cut -d: -f2- "$log"); fi
  local name
  for name in "${first[@]}"; do
    if ! printf '%s\n' "${again[@]}" | grep -qxF -- "$name"; then flaky+=("$prefix$name"); fi
  done
  return "$status"
}

if ! skipped ui; then
  stage "front-end tests (vitest)"
  (cd "$ROOT/ui" && npm test --silent) || failures+=("vitest")
fi

stage "back end: AddressSanitizer + UndefinedBehaviorSanitizer build"
# A compiler warning is a fault: this build and the release build below treat
# every warning as an error.
cmake -S "$ROOT" -B "$BUILD/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON \
  -DORVANE_AUTOMATION=ON -DORVANE_UI_PREBUILT=ON -DORVANE_BENCH=OFF -DORVANE_WERROR=ON >/dev/null
cmake --build "$BUILD/asan" -j "$JOBS"

stage "back-end tests (ASan + UBSan)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$ROOT/tests/ubsan.supp"
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
ctest_with_one_rerun "$BUILD/asan" "asan: " -j "$JOBS" --timeout 600 -LE e2e || failures+=("ctest (asan)")

if ! skipped release; then
  # The optimiser finds what a debug build does not (GCC's -Wrestrict and
  # -Wstringop-overflow need inlining), and the benchmarks are built only
  # here: the release program and every benchmark, warnings as errors.
  stage "release build with the benchmarks (warnings are errors)"
  cmake -S "$ROOT" -B "$BUILD/release-check" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF \
    -DORVANE_BENCH=ON -DORVANE_UI_PREBUILT=ON -DORVANE_WERROR=ON >/dev/null
  cmake --build "$BUILD/release-check" -j "$JOBS" || failures+=("release build")
fi

if ! skipped tsan; then
  stage "concurrency tests (ThreadSanitizer)"
  cmake -S "$ROOT" -B "$BUILD/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_TSAN=ON \
    -DORVANE_UI_PREBUILT=ON -DORVANE_BENCH=OFF "-DORVANE_ONLY=sdk;security;storage;credentials;profiles;aws;transfers" >/dev/null
  cmake --build "$BUILD/tsan" -j "$JOBS" --target orvane_runtime_tests orvane_transfers_tests
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  ctest_with_one_rerun "$BUILD/tsan" "tsan: " -j "$JOBS" --timeout 600 -L concurrency || failures+=("ctest (tsan)")
fi

if ! skipped fuzz && [[ -x "$ROOT/fuzz/run.sh" ]]; then
  stage "fuzzing (kept inputs, then fixed seeds)"
  bash "$ROOT/fuzz/run.sh" "$BUILD/fuzz" || failures+=("fuzz")
fi

if ! skipped e2e && [[ -x "$ROOT/tests/e2e/run.sh" ]]; then
  stage "end-to-end tests (real program under Xvfb, WebKitWebDriver)"
  e2e() { ASAN_OPTIONS="detect_leaks=0" bash "$ROOT/tests/e2e/run.sh" "$BUILD/asan/src/app/orvane"; }
  e2e_log="$BUILD/e2e-first-run.log"
  mkdir -p "$BUILD"
  if ! e2e 2>&1 | tee "$e2e_log"; then
    # The failed tests as unittest ("FAIL: name (...)", "ERROR: name (...)")
    # and the shell's gtest programs ("[  FAILED  ] Suite.Name") name them.
    mapfile -t e2e_failed < <(sed -nE 's/^(FAIL|ERROR): ([^ ]+) .*/\2/p; s/^\[  FAILED  \] ([^ ,]+).*/\1/p' "$e2e_log" |
      sort -u)
    ((${#e2e_failed[@]})) || e2e_failed=("(the run failed before naming a test)")
    printf '\nend-to-end run failed (%s); running it once more\n' "${e2e_failed[*]}"
    if e2e; then
      for name in "${e2e_failed[@]}"; do flaky+=("e2e: $name"); done
    else
      failures+=("e2e")
    fi
  fi
fi

if ((${#flaky[@]})); then
  printf '\n==== FLAKY ====\nThese tests failed, then passed when run once more; each is a fault to find:\n'
  printf '  %s\n' "${flaky[@]}"
fi
if ((${#failures[@]})); then
  printf '\nFAILED stages: %s\n' "${failures[*]}"
  exit 1
fi
printf '\nAll test stages passed.\n'
