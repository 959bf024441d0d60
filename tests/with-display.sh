#!/bin/sh
# Runs a command that opens real windows (the shell's window tests) under its
# own Xvfb display and a private D-Bus session, as tests/e2e/run.sh runs the
# end-to-end tests, with HOME and the XDG folders in a temporary folder that
# is removed afterwards. The command's exit status is returned.
#
# Usage: tests/with-display.sh CMD [ARGS...]
# Without xvfb-run or dbus-run-session it exits 77 (skipped), or 1 (failed)
# when the environment variable CI is set.
set -eu

if [ "$#" -eq 0 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi
for tool in xvfb-run dbus-run-session; do
  command -v "$tool" >/dev/null 2>&1 && continue
  echo "with-display: $tool is missing" >&2
  [ -n "${CI:-}" ] && exit 1
  exit 77
done

root=$(mktemp -d "${TMPDIR:-/tmp}/orvane-display-XXXXXX")
trap 'rm -rf "$root"' EXIT
trap 'exit 130' INT TERM
export HOME="$root/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_STATE_HOME="$HOME/.local/state" XDG_RUNTIME_DIR="$root/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# In a sanitizer build GTK and WebKit keep allocations until exit by design,
# and WebKit's shared_ptr control blocks trip UBSan's vptr check (see
# tests/ubsan.supp), as in tests/e2e/run.sh.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:print_stacktrace=1:suppressions=$(cd "$(dirname "$0")" && pwd)/ubsan.supp"

status=0
# xvfb-run -a picks a free display number; a random first one keeps parallel
# runs from racing for the same one.
dbus-run-session -- xvfb-run -a -n "$((100 + $$ % 800))" -s "-screen 0 1280x1024x24 -nolisten tcp" "$@" || status=$?
exit "$status"
