#!/bin/sh
# Saves keys, restarts gnome-keyring on the same home folder without
# unlocking it (it loads the keyring locked from disk, as after an automatic
# login or with a keyring password that differs from the login one), and
# checks that every operation still finds its entry: with no display the
# unlock prompt cannot be shown, so each ends as the locked-store error, and
# after the keyring is unlocked they work. Both phases are tests of the
# given test program (the credential store's, and the key binding tests'),
# run here in one private D-Bus session.
#
# Usage: keyring_locked_start_test.sh TEST_PROGRAM
# Exits 77 (skipped) when D-Bus or gnome-keyring is missing, unless the
# environment variable CI is set: then that fails the test.
set -eu
program="$1"
. "$(dirname "$0")/../../../scripts/keyring-sandbox.sh"

if keyring_tools_missing dbus-send; then
  echo "keyring_locked_start_test: dbus-run-session, dbus-send or gnome-keyring-daemon is missing" >&2
  [ -n "${CI:-}" ] && exit 1
  exit 77
fi

keyring_sandbox
unset DISPLAY WAYLAND_DISPLAY
# A folder both phases share (the test programs give each run a HOME of its own).
export ORVANE_KEYRING_STATE="$keyring_sandbox_dir/state"
export ORVANE_KEYRING_PASSWORD="testpass" ORVANE_TEST_PROGRAM="$program"

# Not exec: the sandbox is removed when this script exits.
status=0
dbus-run-session -- sh -c '
  set -eu
  bus() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "org.freedesktop.DBus.$@"
  }
  # Each phase runs the KeyringLockedStartTest suite of the program; its tests
  # skip unless ORVANE_KEYRING_PHASE names theirs.
  phase() {
    ORVANE_KEYRING_PHASE="$1" "$ORVANE_TEST_PROGRAM" --gtest_filter="KeyringLockedStartTest.*"
  }

  printf %s "$ORVANE_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  phase locked-save
  pid=$(bus GetConnectionUnixProcessID string:org.freedesktop.secrets | awk "/uint32/ { print \$2 }")
  [ -n "$pid" ] || { echo "keyring_locked_start_test: no keyring daemon answers" >&2; exit 1; }
  kill "$pid"
  tries=0
  while bus NameHasOwner string:org.freedesktop.secrets | grep -q "boolean true"; do
    tries=$((tries + 1))
    [ "$tries" -le 200 ] || { echo "keyring_locked_start_test: the keyring daemon did not stop" >&2; exit 1; }
    sleep 0.05
  done
  # Started without a password: the login keyring stays locked.
  gnome-keyring-daemon --start --components=secrets >/dev/null
  phase locked-start
' || status=$?
exit "$status"
