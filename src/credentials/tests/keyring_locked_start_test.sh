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
export ORVANE_KEYRING_SANDBOX="$(dirname "$0")/../../../scripts/keyring-sandbox.sh"
. "$ORVANE_KEYRING_SANDBOX"

keyring_test_needs keyring_locked_start_test dbus-send

keyring_sandbox
unset DISPLAY WAYLAND_DISPLAY
# A folder both phases share (the test programs give each run a HOME of its own).
export ORVANE_KEYRING_STATE="$keyring_sandbox_dir/state"
export ORVANE_KEYRING_PASSWORD="testpass" ORVANE_TEST_PROGRAM="$program"

# Not exec: the sandbox is removed when this script exits.
status=0
dbus-run-session -- sh -c '
  set -eu
  . "$ORVANE_KEYRING_SANDBOX"
  # Each phase runs the KeyringLockedStartTest suite of the program; its tests
  # skip unless ORVANE_KEYRING_PHASE names theirs.
  phase() {
    ORVANE_KEYRING_PHASE="$1" "$ORVANE_TEST_PROGRAM" --gtest_filter="KeyringLockedStartTest.*"
  }

  printf %s "$ORVANE_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  phase locked-save
  keyring_stop keyring_locked_start_test
  # Started without a password: the login keyring stays locked.
  gnome-keyring-daemon --start --components=secrets >/dev/null
  phase locked-start
' || status=$?
exit "$status"
