#!/usr/bin/env python3
"""Turns the built page (ui/dist) into a C++ source holding the PageAssets table.

Every file is stored Brotli-compressed (RFC 7932, highest quality) with its
media type, its plain size and the CSP hash source of its plain bytes. The
compression runs in the build's own tool (config/tools/brotli_pack), named by
--compressor or the environment variable ORVANE_BROTLI_PACK. The page
must load exactly one module script and one style sheet from /assets/ and carry
no inline script (chunks the bundle imports on first use lie beside it in /assets/): the shell serves it under a policy that allows scripts only
from its own origin and the bundle's hash.

Usage: embed-assets.py [--compressor BROTLI_PACK] DIST_DIR OUTPUT_CPP
"""

import base64
import hashlib
import html.parser
import os
import subprocess
import sys
import tempfile

MEDIA_TYPES = {
    ".html": "text/html",
    ".js": "text/javascript",
    ".mjs": "text/javascript",
    ".css": "text/css",
    ".json": "application/json",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".jpg": "image/jpeg",
    ".jpeg": "image/jpeg",
    ".gif": "image/gif",
    ".webp": "image/webp",
    ".ico": "image/x-icon",
    ".woff": "font/woff",
    ".woff2": "font/woff2",
    ".ttf": "font/ttf",
    ".otf": "font/otf",
    ".txt": "text/plain",
    ".wasm": "application/wasm",
}


class EmbedError(Exception):
    pass


class PageScan(html.parser.HTMLParser):
    """Collects the scripts and style sheets the page document loads."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.scripts = []  # src of each external script
        self.inline_scripts = 0
        self.stylesheets = []
        self.handlers = []  # inline event-handler attributes (onclick=...)
        self._in_script = False
        self._script_text = []

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        for name, _ in attrs:
            if name.lower().startswith("on"):
                self.handlers.append(f"<{tag} {name}>")
        if tag == "script":
            src = attributes.get("src")
            if src:
                self.scripts.append(src)
            else:
                self._in_script = True
                self._script_text = []
        elif tag == "link" and "stylesheet" in (attributes.get("rel") or "").lower().split():
            self.stylesheets.append(attributes.get("href") or "")

    def handle_data(self, data):
        if self._in_script:
            self._script_text.append(data)

    def handle_endtag(self, tag):
        if tag == "script" and self._in_script:
            self._in_script = False
            self.inline_scripts += 1


def brotli_compress(data: bytes, compressor: str) -> bytes:
    """The Brotli stream of `data`, made by the build's compression tool."""
    with tempfile.TemporaryDirectory() as tmp:
        plain, packed = os.path.join(tmp, "plain"), os.path.join(tmp, "packed")
        with open(plain, "wb") as f:
            f.write(data)
        run = subprocess.run([compressor, plain, packed], capture_output=True, text=True)
        if run.returncode != 0:
            raise EmbedError(f"{compressor} failed: {run.stderr.strip()}")
        with open(packed, "rb") as f:
            return f.read()


def hash_source(data: bytes) -> str:
    return "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode("ascii") + "'"


def media_type(path: str) -> str:
    ext = os.path.splitext(path)[1].lower()
    if ext not in MEDIA_TYPES:
        raise EmbedError(f"no media type known for {path}; add its extension to MEDIA_TYPES")
    return MEDIA_TYPES[ext]


def collect(dist: str):
    if not os.path.isfile(os.path.join(dist, "index.html")):
        raise EmbedError(f"{dist}/index.html is missing: build the page first (npm run build in ui/)")
    files = {}
    for root, dirs, names in os.walk(dist):
        dirs.sort()
        for name in sorted(names):
            full = os.path.join(root, name)
            key = "/" + os.path.relpath(full, dist).replace(os.sep, "/")
            with open(full, "rb") as f:
                files[key] = f.read()
    return files


def check_page(files):
    scan = PageScan()
    scan.feed(files["/index.html"].decode("utf-8"))
    scan.close()
    if scan.inline_scripts or scan.handlers:
        raise EmbedError("index.html carries inline script, which the content security policy blocks")
    if len(scan.scripts) != 1 or len(scan.stylesheets) != 1:
        raise EmbedError(
            f"index.html must load exactly one script and one style sheet, found scripts {scan.scripts} "
            f"and style sheets {scan.stylesheets}"
        )
    script, style = scan.scripts[0], scan.stylesheets[0]
    for ref in (script, style):
        if not ref.startswith("/assets/") or ref not in files:
            raise EmbedError(f"index.html refers to {ref}, which is not a file under /assets/ of the build")
    # Chunks the bundle imports later load from the same origin under the same
    # policy; a script anywhere else would be outside what the page may load.
    stray = [k for k in files if k.endswith((".js", ".mjs")) and not k.startswith("/assets/")]
    if stray:
        raise EmbedError(f"the build holds scripts outside /assets/: {stray}")
    return script, style


def cxx_string(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def cxx_bytes(data: bytes) -> str:
    lines = []
    for i in range(0, len(data), 24):
        lines.append("  " + ",".join(str(b) for b in data[i : i + 24]) + ",")
    return "\n".join(lines)


def render(files, script, compressor) -> str:
    out = [
        "// Generated by scripts/embed-assets.py from the built page. Do not edit.",
        '#include "config/page_assets.hpp"',
        "",
        "#include <array>",
        "#include <cstdint>",
        "#include <string_view>",
        "",
        "namespace orvane {",
        "namespace {",
        "",
    ]
    entries = []
    for index, (key, data) in enumerate(sorted(files.items())):
        packed = brotli_compress(data, compressor)
        out.append(f"// {key}: {len(data)} bytes, stored {len(packed)}")
        out.append(f"constexpr std::uint8_t kFile{index}[] = {{")
        out.append(cxx_bytes(packed))
        out.append("};")
        out.append("")
        entries.append(
            f"    PageAsset{{{cxx_string(key)}, {cxx_string(media_type(key))}, "
            f"std::span<const std::uint8_t>(kFile{index}), {len(data)}u, {cxx_string(hash_source(data))}}},"
        )
    out.append(f"constexpr std::array<PageAsset, {len(entries)}> kFiles{{{{")
    out.extend(entries)
    out.append("}};")
    out.append("")
    out.append(f"constexpr std::array<std::string_view, 1> kScriptHashes{{{cxx_string(hash_source(files[script]))}}};")
    out.append("")
    # The page document has no inline scripts or styles, so its own list is empty.
    out.append("constexpr std::array<PageHashes, 1> kPageHashes{{")
    out.append('    PageHashes{"/index.html", {}},')
    out.append("}};")
    out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append("const PageAssets& embedded_page_assets() {")
    out.append("  static const PageAssets assets{kFiles, kScriptHashes, kPageHashes};")
    out.append("  return assets;")
    out.append("}")
    out.append("")
    out.append("}  // namespace orvane")
    out.append("")
    return "\n".join(out)


def main(argv):
    args = list(argv[1:])
    compressor = os.environ.get("ORVANE_BROTLI_PACK")
    if len(args) == 4 and args[0] == "--compressor":
        compressor = args[1]
        args = args[2:]
    if len(args) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    dist, output = args
    try:
        if not compressor:
            raise EmbedError("no Brotli compressor: pass --compressor or set ORVANE_BROTLI_PACK")
        files = collect(dist)
        script, _style = check_page(files)
        text = render(files, script, compressor)
    except EmbedError as error:
        print(f"embed-assets: {error}", file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    # Rewrite only on change so an unchanged page does not recompile the table.
    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == text:
                return 0
    except FileNotFoundError:
        pass
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
