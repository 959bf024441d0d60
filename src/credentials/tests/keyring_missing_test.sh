#!/bin/sh
# Runs the test of a Secret Service without a default keyring: gnome-keyring
# starts in a fresh home folder without unlocking (so without creating) the
# login keyring, and with no display its password prompt cannot be shown.
# That is a first run under xvfb-run or over SSH.
#
# Usage: keyring_missing_test.sh TEST_PROGRAM
# Exits 77 (skipped) when D-Bus or gnome-keyring is missing, unless the
# environment variable CI is set: then that fails the test.
set -eu
program="$1"

if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  echo "keyring_missing_test: dbus-run-session or gnome-keyring-daemon is missing" >&2
  [ -n "${CI:-}" ] && exit 1
  exit 77
fi

sandbox=$(mktemp -d "${TMPDIR:-/tmp}/orvane-keyring-XXXXXX")
trap 'rm -rf "$sandbox"' EXIT
export HOME="$sandbox/home"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$sandbox/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL DISPLAY WAYLAND_DISPLAY
export ORVANE_TEST_PROGRAM="$program"

exec dbus-run-session -- sh -c '
  set -eu
  gnome-keyring-daemon --start --components=secrets >/dev/null
  ORVANE_KEYRING_PHASE=missing "$ORVANE_TEST_PROGRAM" --gtest_filter="KeyringMissingTest.*"
'
