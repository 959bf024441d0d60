#!/usr/bin/env bash
# Installs the front end's packages (npm ci, only when the lock file changed)
# and builds ui/dist, which the binary embeds. Each phase says what it does
# in one line first: npm and tsc are silent while they work.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT/ui"
stamp=node_modules/.orvane-lock-stamp
if [[ ! -f "$stamp" ]] || ! cmp -s package-lock.json "$stamp"; then
  echo "==> Installing the page's packages (npm ci into ui/node_modules; first time only, a few minutes)"
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
echo "==> Type-checking the page (tsc)"
npx --no-install tsc -b
echo "==> Bundling the page into ui/dist (vite)"
npx --no-install vite build --logLevel warn
