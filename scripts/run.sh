#!/usr/bin/env bash
# Builds Orvane (release) and starts it. On a fresh Debian 12 machine this
# installs what is missing first. Each phase says what it does in one line
# first. Without a display it runs under xvfb-run, on a screen nobody sees.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${ORVANE_BUILD_DIR:-$ROOT/build/release}"
JOBS="${ORVANE_JOBS:-$(nproc)}"

echo "==> Checking the Debian packages Orvane needs (apt-get installs the missing ones)"
bash "$ROOT/scripts/install-deps.sh"
bash "$ROOT/scripts/build-ui.sh"

echo "==> Configuring the release build in ${BUILD#"$ROOT"/} (cmake)"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF \
  -DORVANE_UI_PREBUILT=ON >/dev/null
echo "==> Compiling Orvane with $JOBS jobs (the first time takes a while; later builds only what changed)"
cmake --build "$BUILD" --target orvane -j "$JOBS"

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  cat <<'NOTE'
==> No display: starting Orvane under xvfb-run, on a virtual screen nobody sees.
    This only shows that it starts; to use it, run scripts/run.sh in a desktop session.
    Keys need an unlocked keyring, and no keyring prompt can be answered here: the services of
    this run's own D-Bus session get no display, so storing keys fails at once, saying why,
    instead of waiting on a prompt nobody sees. Press Ctrl+C to stop it.
NOTE
  # The bus's services (the keyring) start without DISPLAY; only Orvane gets the virtual screen.
  exec xvfb-run -a -s "-screen 0 1400x900x24" sh -c \
    'screen="$DISPLAY"; exec env -u DISPLAY dbus-run-session -- env DISPLAY="$screen" "$0"' "$BUILD/src/app/orvane"
fi
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  echo "==> No D-Bus session: starting Orvane in one of its own (keys need a Secret Service on it)"
  exec dbus-run-session -- "$BUILD/src/app/orvane"
fi
echo "==> Starting Orvane"
exec "$BUILD/src/app/orvane"
