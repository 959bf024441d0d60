#!/bin/sh
# Saves a profile's keys, restarts gnome-keyring on the same home folder and
# loads them again: keys kept in the session's memory instead of the
# keyring's file would be gone. Both phases are tests of the credential test
# program, run here in one private D-Bus session (see with-keyring.sh).
#
# Usage: keyring_restart_test.sh TEST_PROGRAM
# Exits 77 (skipped) when D-Bus or gnome-keyring is missing, unless the
# environment variable CI is set: then that fails the test.
set -eu
program="$1"
export ORVANE_KEYRING_SANDBOX="$(dirname "$0")/../../../scripts/keyring-sandbox.sh"
. "$ORVANE_KEYRING_SANDBOX"

keyring_test_needs keyring_restart_test dbus-send

keyring_sandbox
export ORVANE_KEYRING_PASSWORD="testpass" ORVANE_TEST_PROGRAM="$program"

# Not exec: the sandbox is removed when this script exits.
status=0
dbus-run-session -- sh -c '
  set -eu
  . "$ORVANE_KEYRING_SANDBOX"
  start_keyring() {
    printf %s "$ORVANE_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  }
  phase() {
    ORVANE_KEYRING_PHASE="$1" "$ORVANE_TEST_PROGRAM" --gtest_filter="KeyringRestartTest.$2"
  }

  start_keyring
  phase save SaveBeforeTheRestart
  # The daemon we started owns the Secret Service name of this private bus.
  keyring_stop keyring_restart_test
  start_keyring
  phase load LoadAfterTheRestart
' || status=$?
exit "$status"
