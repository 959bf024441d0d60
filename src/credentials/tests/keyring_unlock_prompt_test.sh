#!/bin/sh
# The unlock prompt of a keyring loaded locked from disk, on a display: the
# first use of a key shows gnome-keyring's prompt; answered with the
# password (typed with xdotool, like a user) the keys are read, dismissed
# (Escape) the use ends as the locked-store error. Each phase shows one
# prompt: a second one fails the test. The phases are tests of the given
# test program (the credential store's, and the key binding tests'), run in
# one private D-Bus session on Xvfb.
#
# Usage: keyring_unlock_prompt_test.sh TEST_PROGRAM
# Exits 77 (skipped) when D-Bus, gnome-keyring, Xvfb or xdotool is missing,
# unless the environment variable CI is set: then that fails the test.
set -eu
program="$1"
export ORVANE_KEYRING_SANDBOX="$(dirname "$0")/../../../scripts/keyring-sandbox.sh"
. "$ORVANE_KEYRING_SANDBOX"

keyring_test_needs keyring_unlock_prompt_test dbus-send xvfb-run xdotool

keyring_sandbox
unset WAYLAND_DISPLAY
# A folder the phases share (the test programs give each run a HOME of its own).
export ORVANE_KEYRING_STATE="$keyring_sandbox_dir/state"
export ORVANE_KEYRING_PASSWORD="testpass" ORVANE_TEST_PROGRAM="$program"

# Not exec: the sandbox is removed when this script exits.
status=0
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" dbus-run-session -- sh -c '
  set -eu
  . "$ORVANE_KEYRING_SANDBOX"
  phase() {
    ORVANE_KEYRING_PHASE="$1" "$ORVANE_TEST_PROGRAM" --gtest_filter="$2"
  }
  # Ends the keyring daemon and starts it again without its password: the
  # login keyring is then loaded locked from disk.
  restart_locked() {
    keyring_stop keyring_unlock_prompt_test
    gnome-keyring-daemon --start --components=secrets >/dev/null
  }
  # Runs a phase while the user answers the prompt it shows with keys $2;
  # a second prompt of the phase is dismissed and fails the test.
  answer_prompt() {
    phase "$1" "KeyringUnlockPromptTest.*" &
    test_pid=$!
    # Until the prompt shows, or the phase ends without one (its failure).
    window=""
    while [ -z "$window" ] && kill -0 "$test_pid" 2>/dev/null; do
      window=$(xdotool search --onlyvisible --class gcr-prompter 2>/dev/null | head -n 1) || window=""
      [ -n "$window" ] || sleep 0.1
    done
    if [ -z "$window" ]; then
      echo "keyring_unlock_prompt_test: no unlock prompt was shown" >&2
      wait "$test_pid" || true
      exit 1
    fi
    xdotool windowfocus --sync "$window"
    if [ "$2" = password ]; then
      xdotool type --delay 20 "$ORVANE_KEYRING_PASSWORD"
      xdotool key Return
    else
      xdotool key Escape
    fi
    # Until the phase ends: any other prompt window, or the same one shown
    # again after it went, is a second prompt.
    gone="" second=""
    while kill -0 "$test_pid" 2>/dev/null; do
      shown=$(xdotool search --onlyvisible --class gcr-prompter 2>/dev/null) || shown=""
      [ -n "$shown" ] || gone=1
      for other in $shown; do
        if [ "$other" != "$window" ] || [ -n "$gone" ]; then
          second=1
          xdotool windowfocus --sync "$other" 2>/dev/null && xdotool key Escape || true
        fi
      done
      sleep 0.1
    done
    wait "$test_pid"
    if [ -n "$second" ]; then
      echo "keyring_unlock_prompt_test: phase $1 showed a second unlock prompt" >&2
      exit 1
    fi
  }

  printf %s "$ORVANE_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  phase locked-save "KeyringLockedStartTest.SaveWhileUnlocked"
  restart_locked
  answer_prompt prompt-dismiss escape
  restart_locked
  answer_prompt prompt-unlock password
' || status=$?
exit "$status"
