#!/usr/bin/env bash
# Makes and signs update packages for the program's updater.
#
#   scripts/sign-update.sh keygen SECRET_KEY_FILE PUBLIC_KEY_FILE
#       A new signing key pair. Put the public-key file's text into the
#       ORVANE_UPDATE_PUBKEY build setting; keep the secret key offline.
#
#   scripts/sign-update.sh package SECRET_KEY_FILE INSTALL_TREE VERSION BASE_URL OUT_DIR [NOTES]
#       Packs INSTALL_TREE (the installation folder: the "orvane" program and
#       whatever ships beside it) into OUT_DIR/orvane-VERSION-PLATFORM.tar.gz,
#       adding the ".orvane-install" marker that makes an installation
#       self-updating, signs it for VERSION, and writes OUT_DIR/update.json,
#       the feed's manifest, whose package address is BASE_URL/<package name>.
#       Publish both; the manifest goes to https://<server>/releases/update.json.
#
# The signing tool is taken from $ORVANE_SIGN_TOOL, else from the build
# folder $ORVANE_BUILD_DIR (default: build).
set -euo pipefail

tool="${ORVANE_SIGN_TOOL:-${ORVANE_BUILD_DIR:-build}/src/platform/updater/orvane-sign-update}"
if [[ ! -x "$tool" ]]; then
  echo "sign-update: the signing tool $tool is missing; build the target orvane-sign-update or set ORVANE_SIGN_TOOL" >&2
  exit 2
fi

platform_key() {
  case "$(uname -m)" in
    x86_64) echo linux-x86_64 ;;
    aarch64 | arm64) echo linux-aarch64 ;;
    i?86) echo linux-i686 ;;
    armv7*) echo linux-armv7 ;;
    *) echo "linux-$(uname -m)" ;;
  esac
}

case "${1:-}" in
  keygen)
    [[ $# -eq 3 ]] || { echo "usage: $0 keygen SECRET_KEY_FILE PUBLIC_KEY_FILE" >&2; exit 2; }
    exec "$tool" keygen "$2" "$3"
    ;;
  package)
    [[ $# -ge 6 && $# -le 7 ]] || {
      echo "usage: $0 package SECRET_KEY_FILE INSTALL_TREE VERSION BASE_URL OUT_DIR [NOTES]" >&2
      exit 2
    }
    secret="$2" tree="$3" version="$4" base_url="${5%/}" out="$6" notes="${7:-}"
    [[ -x "$tree/orvane" && -f "$tree/orvane" ]] || { echo "sign-update: $tree/orvane is not an executable file" >&2; exit 1; }
    [[ "$base_url" == https://* ]] || { echo "sign-update: BASE_URL must be an https:// address" >&2; exit 1; }
    mkdir -p "$out"
    platform="$(platform_key)"
    name="orvane-$version-$platform.tar.gz"
    stage="$(mktemp -d)"
    trap 'rm -rf "$stage"' EXIT
    cp -a "$tree/." "$stage/"
    : >"$stage/.orvane-install"
    # Plain ustar entries with neutral owners; no absolute names, devices or hard links.
    tar --format=ustar --owner=0 --group=0 --numeric-owner --hard-dereference --sort=name \
      -C "$stage" -czf "$out/$name" .
    signature="$("$tool" sign "$secret" "$out/$name" "$version")"
    python3 - "$out/update.json" "$version" "$notes" "$platform" "$base_url/$name" "$signature" <<'PY'
import datetime, json, sys
path, version, notes, platform, url, signature = sys.argv[1:]
manifest = {
    "version": version,
    "notes": notes or None,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {platform: {"url": url, "signature": signature}},
}
with open(path, "w") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
PY
    echo "wrote $out/$name and $out/update.json"
    ;;
  *)
    sed -n '2,16p' "$0" >&2
    exit 2
    ;;
esac
