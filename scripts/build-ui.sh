#!/usr/bin/env bash
# Installs the front end's packages (npm ci, only when the lock file changed)
# and builds ui/dist, which the binary embeds, unless nothing it is built from
# changed since the last build. Each phase says what it does in one line
# first: npm and tsc are silent while they work.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT/ui"
# npm's notice of a newer npm is no business of this build.
export npm_config_update_notifier=false
stamp=node_modules/.orvane-lock-stamp
if [[ ! -f "$stamp" ]] || ! cmp -s package-lock.json "$stamp"; then
  echo "==> Installing the page's packages (npm ci into ui/node_modules; first time only, a few minutes)"
  npm ci --no-audit --no-fund --loglevel=error
  # Through a new file: node_modules may be hard links shared with another checkout.
  cp package-lock.json "$stamp.new" && mv -f "$stamp.new" "$stamp"
fi

# One hash over every file under ui/ the page is built from (sources, configs,
# the lock file; names and contents), and one over what the last build wrote.
# Both match the record of the last build: the page is up to date.
hash_files() { LC_ALL=C sort -z | xargs -0 -r sha256sum | sha256sum | cut -d' ' -f1; }
inputs_hash() {
  find . \( -path ./node_modules -o -path ./dist \) -prune -o -type f ! -name '*.tsbuildinfo' -print0 | hash_files
}
output_hash() { find dist -type f -print0 2>/dev/null | hash_files; }
built=node_modules/.orvane-ui-built
inputs="$(inputs_hash)"
if [[ -f dist/index.html && -f "$built" ]] && [[ "$(cat "$built")" == "$inputs $(output_hash)" ]]; then
  echo "==> The page in ui/dist is up to date (nothing under ui/ changed since it was built)"
  exit 0
fi
rm -f "$built"
echo "==> Type-checking the page (tsc)"
npx --no-install tsc -b
echo "==> Bundling the page into ui/dist (vite)"
npx --no-install vite build --logLevel warn
# The inputs as they were when the build began: an edit made meanwhile builds again next time.
echo "$inputs $(output_hash)" >"$built.new" && mv -f "$built.new" "$built"
