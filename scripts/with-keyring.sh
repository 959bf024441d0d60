#!/bin/sh
# Runs a command inside a private D-Bus session in which gnome-keyring serves
# the Secret Service with an unlocked login keyring, so that credential-store
# tests use the real store without touching the user's own keyring.
# HOME and the XDG folders point into a temporary folder that is removed
# afterwards. The command's exit status is returned.
#
# Usage: scripts/with-keyring.sh CMD [ARGS...]
# ORVANE_KEYRING_PASSWORD sets the keyring's password (default "testpass").
# Without D-Bus or gnome-keyring the command runs without a Secret Service;
# when the environment variable CI is set, that fails instead.
set -eu

if [ "$#" -eq 0 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

. "$(dirname "$0")/keyring-sandbox.sh"
keyring_sandbox

if keyring_tools_missing; then
  if [ -n "${CI:-}" ]; then
    echo "with-keyring: dbus-run-session or gnome-keyring-daemon is missing" >&2
    exit 1
  fi
  echo "with-keyring: dbus-run-session or gnome-keyring-daemon is missing; running without a Secret Service" >&2
  status=0
  "$@" || status=$?
  exit "$status"
fi

export ORVANE_KEYRING_PASSWORD="${ORVANE_KEYRING_PASSWORD:-testpass}"
status=0
dbus-run-session -- sh -c '
  # The daemon reads the password on standard input, unlocks (creating it on
  # first use) the login keyring, forks into the background and prints the
  # environment its clients need.
  env_lines=$(printf %s "$ORVANE_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets) || {
    echo "with-keyring: gnome-keyring-daemon failed to start" >&2
    [ -z "${CI:-}" ] || exit 1
  }
  for line in $env_lines; do
    case "$line" in
      GNOME_KEYRING_CONTROL=*|SSH_AUTH_SOCK=*) export "$line" ;;
    esac
  done
  unset ORVANE_KEYRING_PASSWORD
  exec "$@"
' sh "$@" || status=$?
exit "$status"
