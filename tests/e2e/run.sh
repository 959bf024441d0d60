#!/usr/bin/env bash
# Runs the end-to-end tests: the real `orvane` (built with ORVANE_AUTOMATION=ON)
# under Xvfb with a private D-Bus session, driven through WebKitWebDriver.
#
#   tests/e2e/run.sh [path/to/orvane] [-k NAME_PATTERN ...]
#
# ORVANE_BIN may name the binary instead of the first argument. When the shell
# test binary sits next to it (src/platform/shell/orvane_shell_tests in the same
# build folder), it runs first, under the same display and bus.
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
shell_tests=""
for candidate in "$build_dir/../platform/shell/orvane_shell_tests" "$build_dir/src/platform/shell/orvane_shell_tests"; do
  if [[ -x "$candidate" ]]; then shell_tests="$candidate"; break; fi
done
export ORVANE_SHELL_TESTS="$shell_tests"

# The tests sandbox HOME and the XDG folders themselves; this only keeps the
# display and the bus private to the run.
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" bash -c '
  set -e
  if [[ -n "$ORVANE_SHELL_TESTS" ]]; then "$ORVANE_SHELL_TESTS"; fi
  cd "$0"
  python3 -m unittest discover -s . -p "test_*.py" -v "$@"
' "$here" "$@"
