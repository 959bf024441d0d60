# The set-up shared by the scripts that run tests in a private D-Bus session
# with gnome-keyring (with-keyring.sh and the credential store's keyring
# tests). Sourced by POSIX sh scripts; defines:
#
# keyring_tools_missing [CMD...]: true when dbus-run-session,
#   gnome-keyring-daemon or one of CMD is not installed.
# keyring_sandbox: makes a temporary folder, removed when the script exits,
#   points HOME and the XDG folders into it, and forgets the caller's session
#   bus and keyring, so that nothing touches the user's own keyring.

keyring_tools_missing() {
  for keyring_tool in dbus-run-session gnome-keyring-daemon "$@"; do
    command -v "$keyring_tool" >/dev/null 2>&1 || return 0
  done
  return 1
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
