"""Tests of scripts/build-ui.sh: it builds the page only when something it is
built from changed, and keeps npm's update notice quiet. npm and npx are
stand-ins that record their calls; the page is a small tree of files."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "build-ui.sh")

# Records each call with the update-notifier setting it saw; `vite build`
# writes a page into dist, as the real one does.
FAKE_TOOL = """#!/bin/sh
echo "$(basename "$0") $* notifier=${npm_config_update_notifier:-unset}" >> "$ORVANE_TEST_CALLS"
case "$*" in
  *"vite build"*) mkdir -p dist/assets && echo "<html>$(cat src/main.ts)</html>" > dist/index.html ;;
esac
"""


class BuildUiTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = self.tmp.name
        os.makedirs(os.path.join(root, "scripts"))
        shutil.copy(SCRIPT, os.path.join(root, "scripts", "build-ui.sh"))
        self.ui = os.path.join(root, "ui")
        self.write("src/main.ts", "export const a = 1;")
        self.write("index.html", "<div id=root></div>")
        self.write("package-lock.json", '{"lockfileVersion": 3}')
        self.write("node_modules/.orvane-lock-stamp", '{"lockfileVersion": 3}')
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        for tool in ("npm", "npx"):
            path = os.path.join(bin_dir, tool)
            with open(path, "w") as f:
                f.write(FAKE_TOOL)
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        self.calls = os.path.join(root, "calls.log")
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], ORVANE_TEST_CALLS=self.calls)
        self.env.pop("npm_config_update_notifier", None)

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, text):
        path = os.path.join(self.ui, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def build(self):
        """Runs the script; the tool calls it made and its output."""
        if os.path.exists(self.calls):
            os.remove(self.calls)
        run = subprocess.run(["bash", os.path.join(self.tmp.name, "scripts", "build-ui.sh")], env=self.env,
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        calls = open(self.calls).read().splitlines() if os.path.exists(self.calls) else []
        return calls, run.stdout

    def test_builds_only_when_an_input_or_the_output_changed(self):
        build = ["npx --no-install tsc -b notifier=false", "npx --no-install vite build --logLevel warn notifier=false"]
        rows = [
            ("first build", lambda: None, build),
            ("nothing changed", lambda: None, []),
            ("a source edited", lambda: self.write("src/main.ts", "export const a = 2;"), build),
            ("a file added", lambda: self.write("src/extra.ts", ""), build),
            ("a config edited", lambda: self.write("index.html", "<div id=app></div>"), build),
            ("the type checker's own record", lambda: self.write("node_modules/.tmp/app.tsbuildinfo", "x"), []),
            ("the built page removed", lambda: shutil.rmtree(os.path.join(self.ui, "dist")), build),
            ("the built page altered", lambda: self.write("dist/index.html", "<html>old</html>"), build),
            ("the lock file changed", lambda: self.write("package-lock.json", '{"lockfileVersion": 4}'),
             ["npm ci --no-audit --no-fund --loglevel=error notifier=false"] + build),
            ("after all that, nothing changed", lambda: None, []),
        ]
        for name, change, expected in rows:
            with self.subTest(name):
                change()
                calls, out = self.build()
                self.assertEqual(calls, expected)
                if not expected:
                    self.assertIn("up to date", out)


if __name__ == "__main__":
    unittest.main()
