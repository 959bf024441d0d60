"""The bound on the web process in the real window, against moto: the web
process killed from outside while no preview is being drawn, and a preview
that grows without end while it is drawn, are each followed by a new page at
the same connection, bucket, folder, view and selection, with a notice of why.
Only an object whose preview was being drawn is named and stopped: it is not
previewed again, while an object drawn long before the end still previews. A
download that was running goes on to its end. Screenshots of the notice,
light and dark, go to ORVANE_E2E_ARTIFACTS when it names a folder."""

from __future__ import annotations

import json
import os
import shutil
import signal
import time
import unittest
import uuid
from pathlib import Path

from harness import AppTestCase, Session, WebDriverError, sandbox_processes
from servers import FaultProxy, s3_client, start_open_moto

NOTES = "Remember the milk.\n"
BIG = bytes(range(256)) * 4096  # 1 MiB

FIND = """
const [selector, text] = arguments;
return [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text) || null;
"""
ROW = """
const [name] = arguments;
return [...document.querySelectorAll('[role=grid] [role=row][aria-rowindex]')]
  .find((row) => row.querySelector('[role=gridcell]')?.textContent.trim() === name) || null;
"""
# Where the page is, as the user sees it.
PLACE = """
const crumbs = document.querySelector('nav[aria-label=Breadcrumb]')?.innerText.replace(/\\s+/g, ' ').trim() ?? null;
const pressed = document.querySelector('[role=group][aria-label=View] [aria-pressed=true]')?.getAttribute('aria-label') ?? null;
const selected = [...document.querySelectorAll('[role=grid] [role=row][aria-selected=true] [role=gridcell]')]
  .map((cell) => cell.textContent.trim());
const aside = document.querySelector('aside[aria-label=Properties]');
const dt = aside && [...aside.querySelectorAll('dt')].find((e) => e.textContent.trim() === 'Key');
return {crumbs, view: pressed, selected, panelKey: dt ? dt.nextElementSibling.textContent : null,
        rows: document.querySelectorAll('[role=grid] [role=row][aria-rowindex]').length};
"""
NOTICE = """
const toast = [...document.querySelectorAll('[data-sonner-toast]')]
  .find((t) => t.textContent.includes(arguments[0]));
if (!toast) return null;
const button = [...toast.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Open with default app');
return {text: toast.innerText, open: !!button};
"""
STOPPED = "No preview: showing this file stopped the window earlier."
# Stands in for a hostile file's decoder: the text preview of "grows\n" takes
# memory without end while it is being drawn, and never finishes drawing.
GROWS_WHILE_DRAWN = """
const decode = TextDecoder.prototype.decode;
TextDecoder.prototype.decode = function (...args) {
  const text = decode.apply(this, args);
  if (text === 'grows\\n') {
    const grown = [];
    for (;;) grown.push(new Uint8Array(16 << 20).fill(1));
  }
  return text;
};
return true;
"""


def descendants(root: int) -> list[int]:
    """The processes below `root`, with their command names."""
    parents: dict[int, int] = {}
    names: dict[int, str] = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parents[int(entry.name)] = int(stat[stat.rindex(")") + 2:].split()[1])
        names[int(entry.name)] = name
    found = []
    for pid in parents:
        up = parents[pid]
        while up > 1 and up != root:
            up = parents.get(up, 0)
        if up == root:
            found.append((pid, names[pid]))
    return found


@unittest.skipUnless(shutil.which("moto_server"), "moto_server is missing")
class PageRecoveryTest(AppTestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.moto_log = Path(os.environ.get("TMPDIR", "/tmp")) / f"orvane-e2e-recovery-moto-{os.getpid()}.log"
        cls.moto, cls.endpoint = start_open_moto(cls.moto_log)
        cls.s3 = s3_client(cls.endpoint, "AKIAE2E", "e2e-secret")

    @classmethod
    def tearDownClass(cls) -> None:
        cls.moto.terminate()
        cls.moto.wait(10)
        cls.moto_log.unlink(missing_ok=True)

    def prepare_sandbox(self, sandbox):
        # The system Downloads folder is granted at start-up.
        self.downloads = sandbox.home / "Downloads"
        self.downloads.mkdir(parents=True)
        # The held download waits for the test, however long a loaded machine takes.
        sandbox.env["ORVANE_AUTOMATION_FIRST_BYTE_TIMEOUT_MS"] = str(30 * 60 * 1000)

    def setUp(self) -> None:
        super().setUp()
        self.bucket = f"recovery-{uuid.uuid4().hex[:12]}"
        self.s3.create_bucket(Bucket=self.bucket)
        for key, body in {"docs/notes.txt": NOTES.encode(), "docs/other.txt": b"other\n", "docs/grows.txt": b"grows\n",
                          "docs/deep/x.txt": b"x", "big.bin": BIG}.items():
            self.s3.put_object(Bucket=self.bucket, Key=key, Body=body)

    # --- helpers -------------------------------------------------------------------

    def web_processes(self) -> list[int]:
        programs = sandbox_processes(self.sandbox, self.binary)
        self.assertEqual(len(programs), 1, programs)
        return [pid for pid, name in descendants(programs[0]) if name == "WebKitWebProces"]

    def click_row(self, name: str) -> None:
        self.session.click_found(ROW, name, what=f"the row {name!r}", timeout=60)

    def place(self) -> dict:
        return self.session.execute(PLACE)

    def open_folder_and_select(self, key: str) -> None:
        """Connects to moto, opens docs/ in the grid view with the properties
        panel, selects `key` and waits for its preview."""
        self.session.set_window_size(1280, 800)
        self.profile = self.create_profile("Moto", self.endpoint, "AKIAE2E", "e2e-secret",
                                           defaultBucket=self.bucket, defaultPrefix="docs/")["id"]
        self.session.reload()
        self.session.click_found(FIND, "nav[aria-label=Connections] button .truncate", "Moto", what="the connection")
        self.session.wait_for("return document.querySelectorAll('[role=grid] [role=row][aria-rowindex]').length >= 4;",
                              timeout=60)
        self.session.click("button[aria-label=Properties]")
        self.click_row(key.rsplit("/", 1)[-1])
        self.session.wait_for("return document.querySelector('aside pre')?.textContent ?? null;", timeout=60)
        self.session.click("button[aria-label='Grid view']")
        self.session.wait_for("return document.querySelector('[role=group][aria-label=View] [aria-pressed=true]')"
                              "?.getAttribute('aria-label') === 'Grid view';")
        self.before = self.place()
        self.assertEqual(self.before["selected"], [key.rsplit("/", 1)[-1]])
        self.assertEqual(self.before["panelKey"], key)

    def start_held_download(self) -> Path:
        """A download through a proxy that holds its GET until the returned gate exists;
        answers the gate once the transfer runs."""
        gate = self.sandbox.root / "gate"
        self.proxy = FaultProxy(self.endpoint, [f"when:GET /{self.bucket}/big.bin:waitfile={gate}"])
        self.addCleanup(self.proxy.close)
        slow = self.create_profile("Held", self.proxy.endpoint, "AKIAE2E", "e2e-secret",
                                   options={"allowInsecureHttp": True, "maxAttempts": 1})["id"]
        self.call("enqueue_downloads", {"profileId": slow, "bucket": self.bucket,
                                        "items": [{"key": "big.bin", "size": len(BIG)}],
                                        "destDir": str(self.downloads), "conflict": "overwrite"})
        deadline = time.monotonic() + 60
        while self.call("transfer_summary")["running"] != 1:
            self.assertLess(time.monotonic(), deadline, "the download did not start")
            time.sleep(0.1)
        return gate

    def reattach(self) -> None:
        """A new WebDriver session on the running program: WebKit ends the
        first when the web process of its page ends."""
        deadline = time.monotonic() + 90
        while True:
            try:
                self.session.execute("return 1;")
            except WebDriverError as error:
                # A script caught by the end of the process fails on its own.
                if "invalid session id" in str(error):
                    break
            self.assertLess(time.monotonic(), deadline, "the web process was not ended")
            time.sleep(0.1)
        programs = sandbox_processes(self.sandbox, self.binary)
        self.assertEqual(len(programs), 1, programs)
        environ = Path(f"/proc/{programs[0]}/environ").read_bytes().split(b"\0")
        target = next(v.split(b"=", 1)[1].decode() for v in environ if v.startswith(b"WEBKIT_INSPECTOR_SERVER="))
        self.first = self.session
        self.session = Session(self.sandbox, self.binary, target=target)
        self.addCleanup(self.session.close)

    def wait_back(self, title: str, before_pids: list[int]) -> dict:
        """Waits for the new page with its notice, whose title holds `title`."""
        self.reattach()
        notice = self.session.wait_for(NOTICE.replace("arguments[0]", json.dumps(title)), timeout=90,
                                       what=f"the notice {title!r}")
        self.assertTrue(set(self.web_processes()).isdisjoint(before_pids), "the old web process still runs")
        return notice

    def assert_back_in_place(self, key: str) -> None:
        # The place, the view and the selection come back.
        self.session.wait_for(f"const p = (function() {{ {PLACE} }})(); return p.selected.length > 0 && "
                              f"p.panelKey === {json.dumps(key)};", timeout=60, what="the selection and its panel")
        after = self.place()
        self.assertEqual(after["crumbs"], self.before["crumbs"])
        self.assertEqual(after["view"], "Grid view")
        self.assertEqual(after["selected"], [key.rsplit("/", 1)[-1]])

    def assert_stopped(self) -> None:
        self.session.wait_for(f"return document.querySelector('aside[aria-label=Properties]')?.innerText"
                              f".includes({json.dumps(STOPPED)});", what="the note of the stopped preview")
        self.assertFalse(self.session.execute("return !!document.querySelector('aside pre');"))

    def finish_download(self, gate: Path) -> None:
        gate.touch()
        deadline = time.monotonic() + 60
        while True:
            records = self.call("list_transfers", {"statuses": None, "offset": None, "limit": 50})
            if records and all(r["status"] not in ("queued", "running") for r in records):
                break
            self.assertLess(time.monotonic(), deadline, f"the download did not finish: {records}")
            time.sleep(0.1)
        self.assertEqual([r["status"] for r in records], ["completed"], records)
        self.assertEqual((self.downloads / "big.bin").read_bytes(), BIG)

    # --- tests ---------------------------------------------------------------------

    def test_web_process_killed_from_outside(self):
        # notes.txt was drawn long before the end: it is not blamed.
        self.open_folder_and_select("docs/notes.txt")
        gate = self.start_held_download()
        pids = self.web_processes()
        self.assertEqual(len(pids), 1, pids)
        os.kill(pids[0], signal.SIGKILL)

        notice = self.wait_back("The window was reloaded", pids)
        self.assertIn("The window's page ended unexpectedly. Transfers go on.", notice["text"])
        self.assertFalse(notice["open"], notice)
        self.assert_back_in_place("docs/notes.txt")
        self.assertEqual(self.session.wait_for("return document.querySelector('aside pre')?.textContent ?? null;",
                                               timeout=60), NOTES)
        self.shoot("page-recovery-notice")
        self.finish_download(gate)
        self.assertIn("the web process ended; the page is loaded again reason=crashed", self.first.output())

    def test_preview_that_grows_without_end(self):
        self.open_folder_and_select("docs/notes.txt")
        gate = self.start_held_download()
        pids = self.web_processes()
        # The preview of grows.txt takes memory without end while it is drawn,
        # as a hostile file's decoder would. Each block is written, so it is
        # resident.
        self.session.execute(GROWS_WHILE_DRAWN)
        self.session.click_found(ROW, "grows.txt", what="the row 'grows.txt'", timeout=60)

        notice = self.wait_back("The preview of", pids)
        self.assertIn("grows.txt", notice["text"])
        self.assertIn("It took more memory than Orvane allows.", notice["text"])
        self.assertTrue(notice["open"], notice)
        self.assertIn("ending the web process reason=memory", self.first.output())
        self.assert_back_in_place("docs/grows.txt")
        self.assert_stopped()
        self.finish_download(gate)

        # Another object still previews; the stopped one stays stopped.
        self.click_row("other.txt")
        self.assertEqual(self.session.wait_for("return document.querySelector('aside pre')?.textContent ?? null;",
                                               timeout=60), "other\n")
        self.click_row("grows.txt")
        self.assert_stopped()


if __name__ == "__main__":
    unittest.main()
