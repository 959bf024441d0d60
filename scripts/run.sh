#!/usr/bin/env bash
# Builds Orvane (release) and starts it. On a fresh Debian 12 machine this
# installs what is missing first. Without a display it runs under xvfb-run.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${ORVANE_BUILD_DIR:-$ROOT/build/release}"

bash "$ROOT/scripts/install-deps.sh"
bash "$ROOT/scripts/build-ui.sh"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF \
  -DORVANE_UI_PREBUILT=ON >/dev/null
cmake --build "$BUILD" --target orvane

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display: starting Orvane under xvfb-run."
  exec xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- "$BUILD/src/app/orvane"
fi
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  exec dbus-run-session -- "$BUILD/src/app/orvane"
fi
exec "$BUILD/src/app/orvane"
