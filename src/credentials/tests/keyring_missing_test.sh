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
. "$(dirname "$0")/../../../scripts/keyring-sandbox.sh"

keyring_test_needs keyring_missing_test

keyring_sandbox
unset DISPLAY WAYLAND_DISPLAY
export ORVANE_TEST_PROGRAM="$program"

# Not exec: the sandbox is removed when this script exits.
status=0
dbus-run-session -- sh -c '
  set -eu
  gnome-keyring-daemon --start --components=secrets >/dev/null
  ORVANE_KEYRING_PHASE=missing "$ORVANE_TEST_PROGRAM" --gtest_filter="KeyringMissingTest.*"
' || status=$?
exit "$status"
