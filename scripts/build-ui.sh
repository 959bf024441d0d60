#!/usr/bin/env bash
# Installs the front end's packages (npm ci, only when the lock file changed)
# and builds ui/dist, which the binary embeds.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT/ui"
stamp=node_modules/.orvane-lock-stamp
if [[ ! -f "$stamp" ]] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
npm run build --silent
