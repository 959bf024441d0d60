#!/usr/bin/env bash
# Development: starts the page's development server (vite, port 1433, with hot
# reload) and a development build of Orvane that loads its page from there
# instead of the embedded assets.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${ORVANE_BUILD_DIR:-$ROOT/build/dev}"
PORT=1433

bash "$ROOT/scripts/install-deps.sh"
# The embedded table is still built (the build needs it), from the last page build.
bash "$ROOT/scripts/build-ui.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF \
  -DORVANE_UI_PREBUILT=ON -DORVANE_DEV_SERVER=ON >/dev/null
cmake --build "$BUILD" --target orvane

(cd "$ROOT/ui" && exec npm run dev --silent) &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 1 300); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then break; fi
  if ! kill -0 "$server" 2>/dev/null; then echo "the development server did not start" >&2; exit 1; fi
  sleep 0.1
done

run=("$BUILD/src/app/orvane")
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  run=(xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- "${run[@]}")
elif [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  run=(dbus-run-session -- "${run[@]}")
fi
"${run[@]}"
