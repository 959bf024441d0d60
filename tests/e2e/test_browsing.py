"""Browsing in the real window against moto, with the connection's keys in the
keyring: the bucket list, a folder of more than 1,000 keys paged through by
scrolling, folders opened and left with the mouse and the keyboard, history,
the filter, and the object operations whose commands the back end has.
Screenshots of each screen, light and dark, at 1280x800 go to
ORVANE_E2E_ARTIFACTS when it names a folder."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from harness import AppTestCase
from servers import ClassMoto, s3_client

BROWSE = "orvane-e2e-browse"
EDIT = "orvane-e2e-edit"
MANY = 1205

# WebDriver key codes.
CTRL, SHIFT, ALT = "\ue009", "\ue008", "\ue00a"
UP, DOWN, END, HOME, ENTER, ESCAPE, DELETE = "\ue013", "\ue015", "\ue010", "\ue011", "\ue007", "\ue00c", "\ue017"

STATUS = "return document.querySelector('[data-view=objects] [role=status]')?.textContent ?? null;"
LOCATION = "return document.querySelector('nav[aria-label=Breadcrumb]')?.textContent ?? null;"


@unittest.skipUnless(shutil.which("moto_server"), "moto_server is missing")
class BrowsingTest(ClassMoto, AppTestCase):
    # Moto's signature check mis-reads the delimited listings' query, so
    # this moto checks none; the keys still go through the keyring.
    moto_name = "browsing-moto"
    open_keys = ("AKIAORVANEBROWSING01", "browsing-secret-key-of-the-test-run-000")

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        s3 = s3_client(cls.endpoint, cls.access_key, cls.secret_key)
        s3.create_bucket(Bucket=BROWSE)
        keys = ["docs/readme.txt", "docs/guide/intro.md", "docs/report-2024.pdf", "photos/2024/a.jpg", "top.bin"]
        keys += [f"many/k{i:04d}.txt" for i in range(MANY)]
        with ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda key: s3.put_object(Bucket=BROWSE, Key=key, Body=key.encode()), keys))
        # The bucket that the editing test changes.
        s3.create_bucket(Bucket=EDIT)
        for key in ("notes.txt", "archive/old.txt"):
            s3.put_object(Bucket=EDIT, Key=key, Body=key.encode())
        cls.s3 = s3

    # Helpers ---------------------------------------------------------------------

    def has_command(self, command: str) -> bool:
        result = self.invoke(command, {})
        return result["ok"] or not (isinstance(result["error"], str) and "not found" in result["error"])

    def xpath(self, path: str) -> dict:
        """The first element at `path`, as the driver's element reference."""
        return self.session.command("POST", "/element", {"using": "xpath", "value": path})

    def wait_xpath(self, path: str, timeout: float = 30) -> dict:
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self.xpath(path)
            except Exception:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def pointer(self, element: dict, *, button: int = 0, clicks: int = 1) -> None:
        # The element's centre in the viewport, scrolled into view first.
        x, y = self.session.execute(
            """const [e] = arguments; e.scrollIntoView({block: 'nearest'});
               const r = e.getBoundingClientRect(); return [Math.round(r.left + Math.min(r.width / 2, 40)), Math.round(r.top + r.height / 2)];""",
            element)
        steps = [{"type": "pointerMove", "origin": "viewport", "x": x, "y": y}]
        for _ in range(clicks):
            steps += [{"type": "pointerDown", "button": button}, {"type": "pointerUp", "button": button}]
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
        """Presses the keys in order and lets them go in reverse, like a chord."""
        steps = [{"type": "keyDown", "value": k} for k in chord] + [{"type": "keyUp", "value": k} for k in reversed(chord)]
        self.session.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": steps}]})
        self.session.command("DELETE", "/actions")

    def row(self, name: str) -> dict:
        return self.wait_xpath(f"//*[@role='row' and @data-entry-key][.//span[normalize-space()='{name}']]")

    def num(self, n: int) -> str:
        """A count as the page writes it, in the locale's number format."""
        return self.session.execute("return arguments[0].toLocaleString();", n)

    def wait_status(self, text: str) -> None:
        """Waits until the listing's footer starts with `text`."""
        try:
            self.session.wait_for(f"return (document.querySelector('[data-view=objects] [role=status]')?.textContent ?? '').startsWith({json.dumps(text)});", timeout=30)
        except AssertionError as error:
            self.fail(f"the footer says {self.session.execute(STATUS)!r}, not {text!r}\n{error}")

    def open_connection(self) -> str:
        profile = self.create_profile("Moto", self.endpoint, self.access_key, self.secret_key)
        self.session.reload()
        self.pointer(self.wait_xpath("//*[@data-slot='app-layout']/div[1]//*[normalize-space()='Moto']"))
        return profile["id"]

    # Tests -----------------------------------------------------------------------

    def test_browse_a_connection(self):
        self.session.set_window_size(1280, 800)
        self.open_connection()

        # The bucket list.
        self.wait_xpath(f"//*[@data-view='buckets']//*[normalize-space()='{BROWSE}']")
        names = self.session.execute("return [...document.querySelectorAll('[data-view=buckets] [data-bucket]')].map(r => r.dataset.bucket);")
        self.assertEqual(names, [BROWSE, EDIT])
        self.shoot("buckets")

        # A bucket's root: folders first, by name.
        self.open_row(self.xpath(f"//*[@data-bucket='{BROWSE}']"))
        self.wait_status("3 folders, 1 object")
        shown = self.session.execute("return [...document.querySelectorAll('[data-entry-key]')].map(r => r.dataset.entryKey);")
        self.assertEqual(shown, ["docs/", "many/", "photos/", "top.bin"])

        # A folder of more than 1,000 keys: one page, the next one when scrolled near its end.
        self.open_row(self.row("many"))
        self.wait_status(f"0 folders, {self.num(1000)} objects loaded · more available")
        rendered = self.session.execute("return document.querySelectorAll('[data-entry-key]').length;")
        self.assertLess(rendered, 100, "the list renders only the rows in view")
        self.shoot("objects")
        self.session.execute("const list = document.querySelector('[role=grid]'); list.scrollTop = list.scrollHeight;")
        self.wait_status(f"0 folders, {self.num(1205)} objects")

        # Keys of the list: End selects the last entry; Ctrl+Up goes up exactly once.
        self.session.execute("document.querySelector('[role=grid]').scrollTop = 0;")
        self.pointer(self.row("k0000.txt"))
        self.keys(END)
        self.session.wait_for("return document.querySelector('[data-entry-key][aria-selected=true]')?.dataset.entryKey === 'many/k1204.txt';")
        self.keys(SHIFT, UP)
        self.wait_status(f"0 folders, {self.num(1205)} objects · 2 selected")
        self.keys(CTRL, UP)
        self.wait_status("3 folders, 1 object")
        self.assertEqual(self.session.execute(LOCATION).replace("\u200b", ""), f"Moto{BROWSE}")

        # History through the window's shortcuts and the toolbar.
        self.keys(CTRL, "[")
        self.wait_status(f"0 folders, {self.num(1205)} objects")
        self.pointer(self.xpath("//button[@aria-label='Forward']"))
        self.wait_status("3 folders, 1 object")

        # Open a folder with the keyboard, then filter it.
        self.pointer(self.row("docs"))
        self.keys(ENTER)
        self.wait_status("1 folder, 2 objects")
        filter_box = self.xpath("//input[@aria-label='Filter items in this folder']")
        self.session.command("POST", f"/element/{next(iter(filter_box.values()))}/value", {"text": "READ"})
        self.wait_status("0 folders, 1 object matching filter")
        self.keys(ESCAPE)
        self.wait_status("1 folder, 2 objects")

        # Grid view through Ctrl+2, and back to the bucket list with Ctrl+Shift+B.
        self.session.execute("document.activeElement?.blur();")
        self.keys(CTRL, "2")
        self.session.wait_for("return !!document.querySelector('[data-view=objects] .grid [data-entry-key]');")
        self.shoot("objects-grid")
        self.keys(CTRL, "1")
        self.keys(CTRL, SHIFT, "b")
        self.wait_xpath("//*[@data-view='buckets']")

    def test_context_menu_of_an_entry(self):
        self.session.set_window_size(1280, 800)
        self.open_connection()
        self.open_row(self.wait_xpath(f"//*[@data-bucket='{BROWSE}']"))
        self.open_row(self.row("docs"))
        self.wait_status("1 folder, 2 objects")
        self.pointer(self.row("readme.txt"))
        self.pointer(self.row("report-2024.pdf"), button=2)
        self.wait_xpath("//*[@role='menu']")
        selected = self.session.execute("return [...document.querySelectorAll('[data-entry-key][aria-selected=true]')].map(r => r.dataset.entryKey);")
        self.assertEqual(selected, ["docs/report-2024.pdf"])
        items = self.session.execute("return [...document.querySelectorAll('[role=menu] [role=menuitem]')].map(i => i.textContent);")
        self.assertIn("Open with default app", items)
        self.shoot("objects-menu")
        self.keys(ESCAPE)

    def test_a_failing_command_shows_its_error_toast(self):
        # Opening a script is refused by the back end; the page says why in an
        # error toast instead of failing silently.
        key = "photos/2024/setup.sh"
        self.s3.put_object(Bucket=BROWSE, Key=key, Body=b"#!/bin/sh\necho hello\n")
        try:
            self.session.set_window_size(1280, 800)
            self.open_connection()
            self.open_row(self.wait_xpath(f"//*[@data-bucket='{BROWSE}']"))
            self.open_row(self.row("photos"))
            self.open_row(self.row("2024"))
            self.wait_status("0 folders, 2 objects")
            self.pointer(self.row("setup.sh"), button=2)
            self.pointer(self.wait_xpath("//*[@role='menu']//*[@role='menuitem'][normalize-space()='Open with default app']"))
            toast = self.session.wait_for(
                """const t = [...document.querySelectorAll('[data-sonner-toast][data-type=error]')]
                     .find((e) => e.querySelector('[data-title]')?.textContent === 'Could not open the file');
                   return t ? t.querySelector('[data-description]')?.textContent ?? '' : null;""", timeout=30)
            self.assertIn("For safety, Orvane does not open executable or script files directly.", toast)
            self.shoot("error-toast")
        finally:
            self.s3.delete_object(Bucket=BROWSE, Key=key)

    def test_files_dropped_on_the_window_are_uploaded(self):
        # Another program drags a file onto the window (the shell tests' drag
        # source, moved by xdotool); the drop asks first, then uploads into the
        # folder shown.
        source = next((Path(p) for p in os.environ.get("ORVANE_SHELL_TESTS", "").split()
                       if p.endswith("orvane_shell_dnd_tests")), None)
        if source is None or not shutil.which("xdotool"):
            self.skipTest("needs the shell's drag source and xdotool (tests/e2e/run.sh)")
        dropped = self.sandbox.root / "dropped note.txt"
        dropped.write_bytes(b"dropped from another program\n")
        key = "photos/2024/dropped note.txt"
        self.session.set_window_size(1280, 800)
        self.open_connection()
        self.open_row(self.wait_xpath(f"//*[@data-bucket='{BROWSE}']"))
        self.open_row(self.row("photos"))
        self.open_row(self.row("2024"))
        self.wait_status("0 folders, 1 object")
        # A dialog is open, with something typed into it, when the file is dropped.
        self.keys(CTRL, SHIFT, "n")
        name_field = self.wait_xpath("//*[@role='dialog']//input")
        self.session.command("POST", f"/element/{next(iter(name_field.values()))}/value", {"text": " kept"})
        typed = self.session.execute("return [...document.querySelectorAll('[role=dialog] input')].map((i) => i.value);")
        self.assertIn("kept", typed[0])

        drag = subprocess.Popen([str(source), "--drag-source", dropped.as_uri()], env=self.sandbox.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            def visible(name: str) -> list[str]:
                return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                                      capture_output=True, text=True).stdout.split()
            deadline = time.monotonic() + 30
            while not (visible("^orvane drag source$") and visible("^Orvane$")):
                self.assertLess(time.monotonic(), deadline, "the drag source or the window is not on screen")
                time.sleep(0.1)
            geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", visible("^Orvane$")[0]],
                                      capture_output=True, text=True, check=True).stdout
            box = dict(line.split("=", 1) for line in geometry.split())
            x = int(box["X"]) + int(box["WIDTH"]) // 2
            y = int(box["Y"]) + int(box["HEIGHT"]) // 3
            # The pauses let each motion reach the drag protocol of both programs.
            subprocess.run(["xdotool", "mousemove", "100", "100", "sleep", "0.3", "mousedown", "1", "sleep", "0.2",
                            "mousemove", "120", "120", "sleep", "0.2", "mousemove", str(x - 40), str(y - 10),
                            "sleep", "0.3", "mousemove", str(x), str(y)], check=True)
            # On a loaded machine the drag can reach the page later than any
            # pause: the button is released only once the page shows the drop,
            # with the pointer nudged meanwhile so motion keeps arriving.
            deadline = time.monotonic() + 30
            nudge = 0
            while not self.session.execute("return document.body.textContent.includes('Drop to upload to');"):
                self.assertLess(time.monotonic(), deadline, "the drag did not reach the page")
                nudge = 4 - nudge
                subprocess.run(["xdotool", "mousemove", str(x + nudge), str(y)], check=True)
                time.sleep(0.2)
            subprocess.run(["xdotool", "mouseup", "1"], check=True)
            self.session.wait_for("return !document.body.textContent.includes('Drop to upload to');")
            # The drop waits for the open dialog, which keeps what was typed.
            self.assertEqual(self.session.execute("return [...document.querySelectorAll('[role=dialog] input')].map((i) => i.value);"), typed)
            self.keys(ESCAPE)
            self.pointer(self.wait_xpath("//*[@role='dialog']//button[normalize-space()='Upload']"))
        finally:
            drag.terminate()
            drag.wait(10)
        try:
            deadline = time.monotonic() + 60
            while True:
                try:
                    body = self.s3.get_object(Bucket=BROWSE, Key=key)["Body"].read()
                    break
                except self.s3.exceptions.NoSuchKey:
                    self.assertLess(time.monotonic(), deadline, "the dropped file was not uploaded")
                    time.sleep(0.2)
            self.assertEqual(body, dropped.read_bytes())
            # The listing refreshes when the upload completes.
            self.wait_status("0 folders, 2 objects")
        finally:
            self.s3.delete_object(Bucket=BROWSE, Key=key)

    def test_search_the_bucket(self):
        if not self.has_command("search_objects"):
            self.skipTest("the back end has no bucket search yet")
        self.session.set_window_size(1280, 800)
        self.open_connection()
        self.open_row(self.wait_xpath(f"//*[@data-bucket='{BROWSE}']"))
        self.wait_status("3 folders, 1 object")
        filter_box = self.xpath("//input[@aria-label='Filter items in this folder']")
        self.session.command("POST", f"/element/{next(iter(filter_box.values()))}/value", {"text": "k12" + ENTER})
        self.session.wait_for(
            "return (document.querySelector('[data-view=search] [role=status]')?.textContent ?? '').startsWith('Scanned ' + (1210).toLocaleString() + ' keys');", timeout=60)
        found = self.session.execute("return document.querySelector('[data-view=search] [role=status]').textContent;")
        self.assertTrue(found.endswith("— 5 found"), found)
        self.shoot("search")
        # Show in folder leaves the search.
        self.pointer(self.wait_xpath("//*[@data-view='search']//*[@role='row'][.//span[normalize-space()='k1200.txt']]"), button=2)
        self.pointer(self.wait_xpath("//*[@role='menuitem'][contains(., 'Show in folder')]"))
        self.wait_status(f"0 folders, {self.num(1000)} objects")

    def test_cut_paste_and_delete(self):
        for command in ("enqueue_copy", "enqueue_delete"):
            if not self.has_command(command):
                self.skipTest(f"the back end has no {command} yet")
        self.session.set_window_size(1280, 800)
        self.open_connection()
        self.open_row(self.wait_xpath(f"//*[@data-bucket='{EDIT}']"))
        self.wait_status("1 folder, 1 object")
        self.pointer(self.row("notes.txt"))
        self.keys(CTRL, "x")
        self.session.wait_for("return !!document.querySelector('[data-entry-key=\"notes.txt\"].opacity-55');")
        self.open_row(self.row("archive"))
        self.wait_status("0 folders, 1 object")
        self.keys(CTRL, "v")
        # The listing reloads once the move has finished.
        self.wait_status("0 folders, 2 objects")
        self.assertEqual(sorted(o["Key"] for o in self.s3.list_objects_v2(Bucket=EDIT)["Contents"]),
                         ["archive/notes.txt", "archive/old.txt"])

        self.pointer(self.row("old.txt"))
        self.keys(DELETE)
        confirm = self.wait_xpath("//*[@role='dialog']//button[normalize-space()='Delete']")
        self.shoot("delete-dialog")
        self.pointer(confirm)
        self.wait_status("0 folders, 1 object")
        self.assertEqual([o["Key"] for o in self.s3.list_objects_v2(Bucket=EDIT)["Contents"]], ["archive/notes.txt"])
