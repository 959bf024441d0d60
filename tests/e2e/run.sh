#!/usr/bin/env bash
# Runs the end-to-end tests: the real `orvane` (built with ORVANE_AUTOMATION=ON)
# under Xvfb with a private D-Bus session, driven through WebKitWebDriver.
#
#   tests/e2e/run.sh [path/to/orvane] [-k NAME_PATTERN ...]
#
# ORVANE_BIN may name the binary instead of the first argument. The shell's
# window tests (orvane_shell_tests, orvane_shell_dnd_tests in the same build
# folder) run first, under the same display and bus, when they are built; the
# others are run by ctest, each under a display of its own.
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

# Each test sandboxes HOME and the XDG folders itself. Services that the
# private bus starts on demand (the keyring) inherit this environment, so the
# run as a whole gets a sandbox too: nothing touches the real user's files.
run_root="$(mktemp -d "${TMPDIR:-/tmp}/orvane-e2e-run.XXXXXX")"
trap 'rm -rf "$run_root"' EXIT
export HOME="$run_root/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_STATE_HOME="$HOME/.local/state" XDG_RUNTIME_DIR="$run_root/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# In a sanitizer build, GTK and WebKit keep allocations until exit by design;
# leak reports of them would drown real findings.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
# WebKit's own shared_ptr control blocks trip UBSan's vptr check (no RTTI in
# WebKit): see tests/ubsan.supp. Without it the program dies soon after start.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:print_stacktrace=1:suppressions=$(cd "$here/.." && pwd)/ubsan.supp"

# A random first display number keeps parallel runs from racing for the same one.
dbus-run-session -- xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 1920x1080x24 -nolisten tcp" bash -c '
  set -e
  # The credential store: gnome-keyring serving the Secret Service with an
  # unlocked login keyring (in the sandboxed HOME of the run), as scripts/with-keyring.sh
  # starts it. It forks into the background and ends with the bus.
  if command -v gnome-keyring-daemon >/dev/null; then
    printf %s e2e | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  fi
  for test in $ORVANE_SHELL_TESTS; do "$test"; done
  cd "$0"
  python3 -m unittest discover -s . -p "test_*.py" -v "$@"
' "$here" "$@"
