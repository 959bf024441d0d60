"""Tests of scripts/embed-assets.py: what it accepts, refuses and writes."""

import base64
import contextlib
import io
import subprocess
import hashlib
import importlib.util
import os
import re
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("embed_assets", os.path.join(HERE, "..", "embed-assets.py"))
embed = importlib.util.module_from_spec(spec)
spec.loader.exec_module(embed)

def brotli_decompress(data: bytes, folder: str) -> bytes:
    packed, plain = os.path.join(folder, "stored.br"), os.path.join(folder, "stored.plain")
    with open(packed, "wb") as f:
        f.write(data)
    subprocess.run([os.environ["ORVANE_BROTLI_PACK"], "-d", packed, plain], check=True)
    with open(plain, "rb") as f:
        return f.read()


GOOD_HTML = """<!doctype html><html><head>
<script type="module" crossorigin src="/assets/index-AAA.js"></script>
<link rel="stylesheet" crossorigin href="/assets/index-BBB.css">
</head><body><div id="root"></div></body></html>"""


class EmbedAssetsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dist = os.path.join(self.tmp.name, "dist")
        self.out = os.path.join(self.tmp.name, "out", "page_assets_data.cpp")
        self.write("index.html", GOOD_HTML)
        self.write("assets/index-AAA.js", "console.log('bundle');")
        self.write("assets/index-BBB.css", "body{margin:0}")

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, path, text):
        full = os.path.join(self.dist, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)

    def run_embed(self):
        with contextlib.redirect_stderr(io.StringIO()):
            return embed.main(["embed-assets.py", self.dist, self.out])

    def generated(self):
        with open(self.out, encoding="utf-8") as f:
            return f.read()

    def test_writes_every_file_compressed_with_type_size_and_hash(self):
        self.assertEqual(self.run_embed(), 0)
        text = self.generated()
        bundle = b"console.log('bundle');"
        bundle_hash = "'sha256-" + base64.b64encode(hashlib.sha256(bundle).digest()).decode() + "'"
        self.assertIn(
            f'PageAsset{{"/assets/index-AAA.js", "text/javascript", std::span<const std::uint8_t>(kFile0), {len(bundle)}u, "{bundle_hash}"}}',
            text,
        )
        self.assertIn(f'kScriptHashes{{"{bundle_hash}"}}', text)
        self.assertIn('"/assets/index-BBB.css", "text/css"', text)
        self.assertIn('"/index.html", "text/html"', text)
        # The stored bytes are a Brotli stream of the plain file.
        body = re.search(r"kFile0\[\] = \{\n(.*?)\n\};", text, re.S).group(1)
        stored = bytes(int(b) for b in body.replace("\n", "").split(",") if b.strip())
        self.assertEqual(brotli_decompress(stored, self.tmp.name), bundle)

    def test_refuses_to_run_without_a_compressor(self):
        saved = os.environ.pop("ORVANE_BROTLI_PACK", None)
        try:
            self.assertEqual(self.run_embed(), 1)
        finally:
            if saved is not None:
                os.environ["ORVANE_BROTLI_PACK"] = saved
        self.assertFalse(os.path.exists(self.out))

    def test_output_is_deterministic_and_rewritten_only_on_change(self):
        self.assertEqual(self.run_embed(), 0)
        first = self.generated()
        os.utime(self.out, (1, 1))
        self.assertEqual(self.run_embed(), 0)
        self.assertEqual(self.generated(), first)
        self.assertEqual(os.stat(self.out).st_mtime, 1)

    def test_refuses_pages_the_policy_would_break(self):
        cases = {
            "inline script": GOOD_HTML.replace("<body>", "<body><script>alert(1)</script>"),
            "inline handler": GOOD_HTML.replace("<body>", '<body onload="go()">'),
            "two scripts": GOOD_HTML.replace("</head>", '<script src="/assets/index-AAA.js"></script></head>'),
            "no style sheet": GOOD_HTML.replace('<link rel="stylesheet" crossorigin href="/assets/index-BBB.css">', ""),
            "script outside assets": GOOD_HTML.replace("/assets/index-AAA.js", "/index-AAA.js"),
            "missing bundle": GOOD_HTML.replace("index-AAA.js", "index-ZZZ.js"),
        }
        for name, html in cases.items():
            with self.subTest(name):
                self.write("index.html", html)
                self.assertEqual(self.run_embed(), 1)
                self.assertFalse(os.path.exists(self.out))

    def test_embeds_chunks_beside_the_bundle_and_refuses_scripts_elsewhere(self):
        self.write("assets/chunk-CCC.js", "export {}")
        self.assertEqual(self.run_embed(), 0)
        with open(self.out, encoding="utf-8") as f:
            text = f.read()
        self.assertIn('"/assets/chunk-CCC.js", "text/javascript"', text)
        # Only the bundle that index.html loads is in the policy's hashes.
        self.assertIn("std::array<std::string_view, 1> kScriptHashes", text)
        self.write("chunk-DDD.js", "export {}")
        os.remove(self.out)
        self.assertEqual(self.run_embed(), 1)
        self.assertFalse(os.path.exists(self.out))

    def test_refuses_a_missing_build_and_unknown_file_types(self):
        with self.subTest("missing"):
            os.remove(os.path.join(self.dist, "index.html"))
            self.assertEqual(self.run_embed(), 1)
        with self.subTest("unknown type"):
            self.write("index.html", GOOD_HTML)
            self.write("assets/data.bin", "x")
            self.assertEqual(self.run_embed(), 1)


if __name__ == "__main__":
    unittest.main()
