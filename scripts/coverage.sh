#!/usr/bin/env bash
# Line coverage per source folder, for finding behaviour no test exercises.
# A measurement, never a target: it is not part of scripts/test.sh and its
# figures pass or fail nothing.
#
#   scripts/coverage.sh                    back-end tests and end-to-end tests
#   ORVANE_COVERAGE_E2E=0 scripts/coverage.sh   back-end tests only
#
# Builds into build/coverage with gcov counters (-DORVANE_COVERAGE=ON, no
# sanitizers). The program flushes its counters before it ends through _Exit,
# exec or SIGTERM, so the end-to-end runs count too.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${ORVANE_BUILD_ROOT:-$ROOT/build}/coverage"
JOBS="${ORVANE_JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

bash "$ROOT/scripts/install-deps.sh"
bash "$ROOT/scripts/build-ui.sh"
if ! command -v gcovr >/dev/null; then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends gcovr
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_COVERAGE=ON -DORVANE_AUTOMATION=ON \
  -DORVANE_UI_PREBUILT=ON -DORVANE_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"
find "$BUILD" -name '*.gcda' -delete

# Failing tests still leave their counters; the report says what ran.
(cd "$BUILD" && ctest -j "$JOBS" --timeout 600 -LE e2e --output-on-failure) || echo "coverage: some back-end tests failed"
if [[ "${ORVANE_COVERAGE_E2E:-1}" != 0 ]]; then
  bash "$ROOT/tests/e2e/run.sh" "$BUILD/src/app/orvane" || echo "coverage: some end-to-end tests failed"
fi

summary="$BUILD/coverage-summary.json"
gcovr --root "$ROOT" --object-directory "$BUILD" --filter "$ROOT/src/" --filter "$ROOT/config/" \
  --exclude '.*/tests/.*' --gcov-ignore-parse-errors -j "$JOBS" --json-summary "$summary" >/dev/null
python3 - "$summary" <<'PY'
import json, os, sys
folders = {}
for entry in json.load(open(sys.argv[1]))["files"]:
    folder = os.path.dirname(entry["filename"]) or "."
    covered, total = folders.get(folder, (0, 0))
    folders[folder] = (covered + entry["line_covered"], total + entry["line_total"])
width = max(len(f) for f in folders) if folders else 10
print(f"{'folder':<{width}}  {'lines':>7}  {'covered':>7}  {'%':>6}")
all_covered = all_total = 0
for folder in sorted(folders):
    covered, total = folders[folder]
    all_covered += covered
    all_total += total
    print(f"{folder:<{width}}  {total:>7}  {covered:>7}  {100.0 * covered / max(total, 1):>5.1f}%")
print(f"{'all':<{width}}  {all_total:>7}  {all_covered:>7}  {100.0 * all_covered / max(all_total, 1):>5.1f}%")
PY
