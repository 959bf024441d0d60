# The set-up shared by the scripts that run tests in a private D-Bus session
# with gnome-keyring (with-keyring.sh and the credential store's keyring
# tests). Sourced by POSIX sh scripts; defines:
#
# keyring_tools_missing [CMD...]: true when dbus-run-session,
#   gnome-keyring-daemon or one of CMD is not installed.
# keyring_test_needs NAME [CMD...]: for a test script NAME, when one of those
#   tools is missing says which and exits 77 (skipped), or 1 (failed) when the
#   environment variable CI is set.
# keyring_sandbox: makes a temporary folder, removed when the script exits,
#   points HOME and the XDG folders into it, and forgets the caller's session
#   bus and keyring, so that nothing touches the user's own keyring.
# keyring_stop NAME: inside the private session, ends the gnome-keyring
#   daemon that owns the Secret Service name and waits until the name is free
#   (so that the next daemon started takes it); on failure says so as NAME
#   and exits 1. The session's shell sources this file too: a test script
#   that uses it exports this file's path as ORVANE_KEYRING_SANDBOX.

keyring_tools_missing() {
  for keyring_tool in dbus-run-session gnome-keyring-daemon "$@"; do
    command -v "$keyring_tool" >/dev/null 2>&1 || return 0
  done
  return 1
}

keyring_test_needs() {
  keyring_test="$1"
  shift
  for keyring_tool in dbus-run-session gnome-keyring-daemon "$@"; do
    command -v "$keyring_tool" >/dev/null 2>&1 && continue
    echo "$keyring_test: $keyring_tool is missing" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
  done
}

keyring_sandbox() {
  keyring_sandbox_dir=$(mktemp -d "${TMPDIR:-/tmp}/orvane-keyring-XXXXXX")
  trap 'rm -rf "$keyring_sandbox_dir"' EXIT
  trap 'exit 130' INT TERM
  export HOME="$keyring_sandbox_dir/home"
  export XDG_DATA_HOME="$HOME/.local/share"
  export XDG_CONFIG_HOME="$HOME/.config"
  export XDG_CACHE_HOME="$HOME/.cache"
  export XDG_STATE_HOME="$HOME/.local/state"
  export XDG_RUNTIME_DIR="$keyring_sandbox_dir/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
}

keyring_bus() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "org.freedesktop.DBus.$@"
}

keyring_stop() {
  keyring_pid=$(keyring_bus GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '/uint32/ { print $2 }')
  [ -n "$keyring_pid" ] || { echo "$1: no keyring daemon answers" >&2; exit 1; }
  kill "$keyring_pid"
  keyring_tries=0
  while keyring_bus NameHasOwner string:org.freedesktop.secrets | grep -q "boolean true"; do
    keyring_tries=$((keyring_tries + 1))
    [ "$keyring_tries" -le 200 ] || { echo "$1: the keyring daemon did not stop" >&2; exit 1; }
    sleep 0.05
  done
}
