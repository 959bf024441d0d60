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
. "$(dirname "$0")/../../../scripts/keyring-sandbox.sh"

if keyring_tools_missing dbus-send; then
  echo "keyring_restart_test: dbus-run-session, dbus-send or gnome-keyring-daemon is missing" >&2
  [ -n "${CI:-}" ] && exit 1
  exit 77
fi

keyring_sandbox
export ORVANE_KEYRING_PASSWORD="testpass" ORVANE_TEST_PROGRAM="$program"

# Not exec: the sandbox is removed when this script exits.
status=0
dbus-run-session -- sh -c '
  set -eu
  bus() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "org.freedesktop.DBus.$@"
  }
  start_keyring() {
    printf %s "$ORVANE_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  }
  phase() {
    ORVANE_KEYRING_PHASE="$1" "$ORVANE_TEST_PROGRAM" --gtest_filter="KeyringRestartTest.$2"
  }

  start_keyring
  phase save SaveBeforeTheRestart
  # The daemon we started owns the Secret Service name of this private bus.
  pid=$(bus GetConnectionUnixProcessID string:org.freedesktop.secrets | awk "/uint32/ { print \$2 }")
  [ -n "$pid" ] || { echo "keyring_restart_test: no keyring daemon answers" >&2; exit 1; }
  kill "$pid"
  tries=0
  while bus NameHasOwner string:org.freedesktop.secrets | grep -q "boolean true"; do
    tries=$((tries + 1))
    [ "$tries" -le 200 ] || { echo "keyring_restart_test: the keyring daemon did not stop" >&2; exit 1; }
    sleep 0.05
  done
  start_keyring
  phase load LoadAfterTheRestart
' || status=$?
exit "$status"
