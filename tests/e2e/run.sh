#!/usr/bin/env bash
# Runs the end-to-end tests: the real `orvane` (built with ORVANE_AUTOMATION=ON)
# under Xvfb with a private D-Bus session, driven through WebKitWebDriver.
#
#   tests/e2e/run.sh [path/to/orvane] [-k NAME_PATTERN ...]
#
# ORVANE_BIN may name the binary instead of the first argument. The shell's
# window tests (orvane_shell_tests, orvane_shell_dnd_tests in the same build
# folder) run first, under the same display and bus, when they are built.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ $# -gt 0 && -x "$1" && ! -d "$1" ]]; then
  ORVANE_BIN="$1"
  shift
fi
: "${ORVANE_BIN:?usage: tests/e2e/run.sh path/to/orvane (a build with ORVANE_AUTOMATION=ON)}"
ORVANE_BIN="$(cd "$(dirname "$ORVANE_BIN")" && pwd)/$(basename "$ORVANE_BIN")"
export ORVANE_BIN

for tool in xvfb-run dbus-run-session WebKitWebDriver; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

build_dir="$(dirname "$ORVANE_BIN")"
shell_tests=()
for dir in "$build_dir/../platform/shell" "$build_dir/src/platform/shell"; do
  for name in orvane_shell_tests orvane_shell_dnd_tests; do
    if [[ -x "$dir/$name" ]]; then shell_tests+=("$(cd "$dir" && pwd)/$name"); fi
  done
  if ((${#shell_tests[@]})); then break; fi
done
export ORVANE_SHELL_TESTS="${shell_tests[*]}"

# The tests sandbox HOME and the XDG folders themselves; this only keeps the
# display and the bus private to the run.
# A random first display number keeps parallel runs from racing for the same one.
exec dbus-run-session -- xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 1920x1080x24 -nolisten tcp" bash -c '
  set -e
  for test in $ORVANE_SHELL_TESTS; do "$test"; done
  cd "$0"
  python3 -m unittest discover -s . -p "test_*.py" -v "$@"
' "$here" "$@"
