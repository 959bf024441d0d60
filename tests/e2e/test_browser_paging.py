"""The object browser's paging and failures in the real window against moto:
a next page that the server refuses is asked once and its error shown in the
footer, a refresh after the server stopped shows the error panel and marks the
connection in the sidebar, and a grid of 2,100 objects pages to its end.
Screenshots, light and dark, go to ORVANE_E2E_ARTIFACTS when it names a folder."""

from __future__ import annotations

import json
import shutil
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import AppTestCase
from servers import ClassMoto, FaultProxy, s3_client, start_open_moto

BUCKET = "orvane-e2e-paging"
KEYS = ("AKIAORVANEPAGING0001", "paging-secret-key-of-the-test-run-0000000")
CTRL, ENTER = "\ue009", "\ue007"

STATUS = "return document.querySelector('[data-view=objects] [role=status]')?.textContent ?? null;"
FOOTER_ERROR = "return document.querySelector('[data-view=objects] footer [role=alert]')?.textContent ?? null;"
TO_BOTTOM = "const area = document.querySelector('[data-view=objects] [role=grid]'); area.scrollTop = area.scrollHeight; return true;"


def seed(endpoint: str, folders: dict[str, int]) -> None:
    """BUCKET with `count` objects in each folder of `folders`."""
    s3 = s3_client(endpoint, *KEYS)
    s3.create_bucket(Bucket=BUCKET)
    keys = [f"{folder}k{i:05d}.txt" for folder, count in folders.items() for i in range(count)]
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda key: s3.put_object(Bucket=BUCKET, Key=key, Body=b"x"), keys))


@unittest.skipUnless(shutil.which("moto_server"), "moto_server is missing")
class BrowserPagingTest(ClassMoto, AppTestCase):
    moto_name = "paging-moto"
    open_keys = ("AKIAORVANEPAGING0001", "paging-secret")

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        seed(cls.endpoint, {"many/": 1100, "grid/": 2100})

    # Helpers ---------------------------------------------------------------------

    def wait_xpath(self, path: str, timeout: float = 30) -> dict:
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self.session.command("POST", "/element", {"using": "xpath", "value": path})
            except Exception:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def pointer(self, element: dict, *, clicks: int = 1) -> None:
        x, y = self.session.execute(
            """const [e] = arguments; e.scrollIntoView({block: 'nearest'});
               const r = e.getBoundingClientRect(); return [Math.round(r.left + Math.min(r.width / 2, 40)), Math.round(r.top + r.height / 2)];""",
            element)
        steps = [{"type": "pointerMove", "origin": "viewport", "x": x, "y": y}]
        for _ in range(clicks):
            steps += [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        self.session.command("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": steps}]})
        self.session.command("DELETE", "/actions")

    def open_row(self, element: dict) -> None:
        """Opens a bucket or a listed entry as a user can: a click focuses it
        and Enter opens it. A double click sent through the driver reaches the
        page as two single clicks whenever the page takes longer than the
        double-click time to handle the first press (the click count is taken
        when each press is handled, and a loaded machine can be that slow), so
        the view would stay where it was."""
        self.session.execute("for (const e of document.querySelectorAll('[data-opening]')) e.removeAttribute('data-opening');"
                             "arguments[0].setAttribute('data-opening', '');", element)
        self.pointer(element)
        self.session.wait_for("return document.querySelector('[data-opening]')?.getAttribute('aria-selected') === 'true';")
        self.keys(ENTER)

    def keys(self, *chord: str) -> None:
        steps = [{"type": "keyDown", "value": k} for k in chord] + [{"type": "keyUp", "value": k} for k in reversed(chord)]
        self.session.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": steps}]})
        self.session.command("DELETE", "/actions")

    def num(self, n: int) -> str:
        return self.session.execute("return arguments[0].toLocaleString();", n)

    def wait_status(self, text: str, timeout: float = 60) -> None:
        """Waits until the listing's footer says exactly `text`."""
        try:
            self.session.wait_for(f"return document.querySelector('[data-view=objects] [role=status]')?.textContent === {json.dumps(text)};", timeout=timeout)
        except AssertionError:
            self.fail(f"the footer says {self.session.execute(STATUS)!r}, not {text!r}")

    def open_bucket(self, endpoint: str, name: str = "Paging") -> None:
        """Stores a connection to `endpoint`, opens it from the sidebar and opens BUCKET."""
        self.session.set_window_size(1280, 800)
        self.create_profile(name, endpoint, *KEYS)
        self.session.reload()
        self.pointer(self.wait_xpath(f"//*[@data-slot='app-layout']/div[1]//*[normalize-space()='{name}']"))
        self.open_row(self.wait_xpath(f"//*[@data-bucket='{BUCKET}']"))

    def open_folder(self, name: str) -> None:
        self.open_row(self.wait_xpath(f"//*[@role='row' and @data-entry-key][.//span[normalize-space()='{name}']]"))

    # Tests -----------------------------------------------------------------------

    def test_a_refused_next_page_is_asked_once_and_its_error_shown(self):
        # Every listing page after the first is refused (403), as for keys
        # allowed to list only part of a bucket.
        log = self.sandbox.root / "proxy.log"
        proxy = FaultProxy(self.endpoint, ["always:continuation-token:err=403:AccessDenied"], log)
        self.addCleanup(proxy.close)
        next_pages = lambda: sum("continuation-token" in line for line in log.read_text().splitlines())

        self.open_bucket(proxy.endpoint)
        self.open_folder("many")
        self.wait_status(f"0 folders, {self.num(1000)} objects loaded · more available")
        self.assertEqual(next_pages(), 0)
        self.session.execute(TO_BOTTOM)
        error = self.session.wait_for(FOOTER_ERROR, timeout=60)
        self.assertTrue(error.startswith("Could not load the next page: "), error)
        self.wait_status(f"0 folders, {self.num(1000)} objects loaded")
        # No loop: the page was asked once, and stays so while the list sits at its end.
        time.sleep(5)
        self.session.execute(TO_BOTTOM)
        time.sleep(2)
        self.assertEqual(next_pages(), 1)
        self.shoot("browser-next-page-error")

        # Try again asks once more, and only once.
        self.pointer(self.wait_xpath("//*[@data-view='objects']//footer//button[normalize-space()='Try again']"))
        deadline = time.monotonic() + 30
        while next_pages() < 2:
            self.assertLess(time.monotonic(), deadline, "Try again sent nothing")
            time.sleep(0.1)
        self.session.wait_for(FOOTER_ERROR, timeout=60)
        time.sleep(3)
        self.assertEqual(next_pages(), 2)

    def test_a_refresh_after_the_server_stopped_shows_the_error_panel(self):
        moto, endpoint = start_open_moto(None)
        try:
            seed(endpoint, {"docs/": 3})
            self.open_bucket(endpoint, "Stopping")
            self.open_folder("docs")
            self.wait_status("0 folders, 3 objects")
            self.assertFalse(self.session.execute("return !!document.querySelector('[role=img][aria-label=\"Connection failed\"]');"))
        finally:
            moto.terminate()
            moto.wait(10)
        self.pointer(self.wait_xpath("//button[@aria-label='Refresh']"))
        self.wait_xpath("//*[normalize-space()=\"Can't reach the storage service\"]", timeout=90)
        self.assertEqual(self.session.execute("return document.querySelectorAll('[data-entry-key]').length;"), 0,
                         "the stale rows are gone")
        self.session.wait_for("return !!document.querySelector('[role=img][aria-label=\"Connection failed\"]');")
        self.assertFalse(self.session.execute("return !!document.querySelector('[role=img][aria-label=Connected]');"))
        self.shoot("browser-error-panel")

    def test_a_silent_server_never_leaves_rows_under_another_folder(self):
        # Listings of the root wait while the gate file is missing; listings of
        # "grid/" are never answered, as by a server that accepts and stays silent.
        gate = self.sandbox.root / "gate"
        gate.touch()
        proxy = FaultProxy(self.endpoint, ["always:prefix=grid:hold", f"always:list-type=2:waitfile={gate}"])
        self.addCleanup(proxy.close)
        self.open_bucket(proxy.endpoint)
        self.wait_status("2 folders, 0 objects")
        busy = "return document.querySelector('button[aria-label=Refresh]')?.getAttribute('aria-busy');"
        self.assertIsNone(self.session.execute(busy))

        # A refresh that hangs keeps the rows and says that it runs.
        gate.unlink()
        self.pointer(self.wait_xpath("//button[@aria-label='Refresh']"))
        self.session.wait_for(busy, timeout=10)
        self.wait_xpath("//*[@data-view='objects']//footer//*[normalize-space()='Refreshing…']", timeout=10)
        self.wait_status("2 folders, 0 objects")
        self.shoot("browser-refresh-pending")
        gate.touch()
        self.session.wait_for(busy.replace("return ", "return !", 1), timeout=60)

        # A folder that never answers shows its loading state, not the rows left behind.
        self.open_folder("grid")
        self.wait_status("Loading…")
        time.sleep(2)
        self.assertEqual(self.session.execute("return document.querySelectorAll('[data-entry-key]').length;"), 0)
        crumbs = self.session.execute("return [...document.querySelectorAll('nav[aria-label=Breadcrumb] button')].map((b) => b.textContent);")
        self.assertIn("grid", crumbs)
        self.shoot("browser-folder-pending")

    def test_the_smallest_window_with_the_properties_panel_keeps_names(self):
        s3_client(self.endpoint, *KEYS).put_object(Bucket=BUCKET, Key="quarterly-reports-archive/second-half-of-2024/summary.txt", Body=b"x")
        self.addCleanup(lambda: s3_client(self.endpoint, *KEYS).delete_object(Bucket=BUCKET, Key="quarterly-reports-archive/second-half-of-2024/summary.txt"))
        self.open_bucket(self.endpoint, "A connection with a long name")
        self.open_folder("quarterly-reports-archive")
        self.open_folder("second-half-of-2024")
        self.wait_status("0 folders, 1 object")
        self.pointer(self.wait_xpath("//button[@aria-label='Properties']"))
        self.session.wait_for("return !!document.querySelector('aside[aria-label=Properties]');")
        self.session.set_window_size(920, 560)
        time.sleep(1)
        layout = self.session.execute("""
            const name = document.querySelector('[data-view=objects] [role=row][data-entry-key] [role=gridcell]');
            const icon = name.querySelector('svg');
            const kind = name.nextElementSibling;
            const refresh = document.querySelector('button[aria-label=Refresh]').getBoundingClientRect();
            const atRefresh = document.elementFromPoint(refresh.left + refresh.width / 2, refresh.top + refresh.height / 2);
            const crumbs = [...document.querySelectorAll('nav[aria-label=Breadcrumb] button')].filter((b) => b.offsetWidth > 0);
            const here = crumbs.find((b) => b.textContent === 'second-half-of-2024');
            return {width: window.innerWidth, name: name.getBoundingClientRect().width,
                    here: here ? here.getBoundingClientRect().width : 0,
                    kindShown: getComputedStyle(kind).display !== 'none',
                    kindLeft: kind.getBoundingClientRect().left, iconRight: icon.getBoundingClientRect().right,
                    refreshOnTop: !!atRefresh?.closest('button[aria-label=Refresh]')};""")
        self.assertLessEqual(layout["width"], 920)
        self.assertGreaterEqual(layout["name"], 120, layout)
        self.assertTrue(not layout["kindShown"] or layout["kindLeft"] >= layout["iconRight"], layout)
        self.assertTrue(layout["refreshOnTop"], layout)
        self.assertGreaterEqual(layout["here"], 60, layout)
        self.shoot("browser-smallest-window")
        self.session.set_window_size(1280, 800)

    def test_the_grid_pages_to_the_end_of_2100_objects(self):
        self.open_bucket(self.endpoint)
        self.open_folder("grid")
        self.wait_status(f"0 folders, {self.num(1000)} objects loaded · more available")
        self.keys(CTRL, "2")
        self.session.wait_for("return !!document.querySelector('[data-view=objects] [data-tiles] [data-entry-key]');")
        self.session.execute(TO_BOTTOM)
        self.wait_status(f"0 folders, {self.num(2000)} objects loaded · more available")
        self.session.execute(TO_BOTTOM)
        self.wait_status(f"0 folders, {self.num(2100)} objects")
        tiles = self.session.execute("return document.querySelectorAll('[data-view=objects] [data-tiles] [data-entry-key]').length;")
        self.assertEqual(tiles, 2100)
        self.shoot("browser-grid-end")
        self.keys(CTRL, "1")


if __name__ == "__main__":
    unittest.main()
