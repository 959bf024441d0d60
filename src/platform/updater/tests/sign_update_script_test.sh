#!/usr/bin/env bash
# Packs and signs an installation tree with scripts/sign-update.sh and checks
# the result with the signing tool's verifier and the manifest's shape.
# Arguments: the script, the signing tool.
set -euo pipefail
script="$1"
export ORVANE_SIGN_TOOL="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$script" keygen "$work/secret.key" "$work/public.key"
[[ "$(stat -c %a "$work/secret.key")" == 600 ]] || { echo "secret key is not private"; exit 1; }
[[ "$(tr -d '\n' <"$work/public.key" | wc -c)" == 152 ]] || { echo "public key text is not 152 characters"; exit 1; }

mkdir -p "$work/tree/share"
printf '#!/bin/sh\necho 2.0.0\n' >"$work/tree/orvane"
chmod 755 "$work/tree/orvane"
echo notes >"$work/tree/share/readme.txt"

"$script" package "$work/secret.key" "$work/tree" 2.0.0 https://updates.example.test/files "$work/out" "Second release" >/dev/null
package="$(ls "$work/out"/orvane-2.0.0-*.tar.gz)"
# The listing goes to a file first: with pipefail, grep -q leaving at the first
# match can kill tar with SIGPIPE and fail the pipe although the marker is there.
tar -tzf "$package" >"$work/listing"
grep -qx './.orvane-install' "$work/listing" || { echo "marker missing from the package"; exit 1; }
signature="$(python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); p=list(m["platforms"].values())[0]; assert m["version"]=="2.0.0" and m["notes"]=="Second release" and p["url"].startswith("https://updates.example.test/files/orvane-2.0.0-"); print(p["signature"])' "$work/out/update.json")"

"$ORVANE_SIGN_TOOL" verify "$work/public.key" "$package" 2.0.0 "$signature"
if "$ORVANE_SIGN_TOOL" verify "$work/public.key" "$package" 2.0.1 "$signature" 2>/dev/null; then
  echo "a signature for 2.0.0 verified for 2.0.1"
  exit 1
fi
echo "sign-update script test passed"
