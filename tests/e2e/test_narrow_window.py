"""The toolbar and the listing in the smallest window, and the native tooltips
around clicks, in the real window against moto. The breadcrumb folds the places
it has no room for into its "…" menu and drops none; the filter's placeholder
is read whole; a press (a quick right-click, a click that moves the sidebar)
never leaves the tooltip of what was under it drawn over what it opened.
Screenshots, light and dark, go to ORVANE_E2E_ARTIFACTS when it names a folder."""

from __future__ import annotations

import shutil
import subprocess
import time
import unittest

from harness import AppTestCase
from servers import ClassMoto, s3_client

BUCKET = "orvane-e2e-narrow-window"
DEEP = "archive/2024/projects/quarterly/"

# What the breadcrumb shows and what its menu holds, as text; null without a breadcrumb.
CRUMBS = """
const nav = document.querySelector('nav[aria-label=Breadcrumb]');
if (!nav) return null;
const shown = [...nav.querySelectorAll('button')].filter((b) => b.getClientRects().length > 0)
  .map((b) => b.getAttribute('aria-label') || b.textContent.trim());
return {shown, overflows: nav.scrollWidth > nav.clientWidth, width: nav.clientWidth};
"""

# Whether the filter box's placeholder fits its text area, measured in its own font.
PLACEHOLDER_FITS = """
const input = document.querySelector('input[aria-label="Filter items in this folder"]');
const style = getComputedStyle(input);
const context = document.createElement('canvas').getContext('2d');
context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
const text = context.measureText(input.placeholder).width;
const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
return {text: Math.ceil(text), room: Math.floor(room), placeholder: input.placeholder};
"""


@unittest.skipUnless(shutil.which("moto_server"), "moto_server is missing")
class NarrowWindowTest(ClassMoto, AppTestCase):
    moto_name = "narrow-moto"
    open_keys = ("AKIAORVANENARROW0001", "narrow-secret-key-of-the-test-run-00000")

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        s3 = s3_client(cls.endpoint, cls.access_key, cls.secret_key)
        s3.create_bucket(Bucket=BUCKET)
        for key in (f"{DEEP}report.txt", f"{DEEP}summary.txt", "top.txt"):
            s3.put_object(Bucket=BUCKET, Key=key, Body=key.encode())

    def open_folder(self, prefix: str) -> str:
        profile = self.create_profile("Moto storage", self.endpoint, self.access_key, self.secret_key)
        self.session.reload()
        self.click_text("Moto storage")
        self.double_click(f"[data-bucket='{BUCKET}']")
        for segment in prefix.strip("/").split("/"):
            self.session.wait_for(f"return document.querySelector('nav[aria-label=Breadcrumb]')?.textContent.length > 0;")
            # The row chosen with the pointer, opened with Enter.
            self.session.click(f"[data-entry-key$='{segment}/']")
            self.session.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
                {"type": "keyDown", "value": "\ue007"}, {"type": "keyUp", "value": "\ue007"}]}]})
            self.session.command("DELETE", "/actions")
            self.session.wait_for(f"return document.querySelector('nav[aria-label=Breadcrumb]')?.textContent.includes({segment!r});")
        return profile["id"]

    def click_text(self, text: str) -> None:
        self.session.click_found(
            "return [...document.querySelectorAll('button')].find((b) => b.textContent.trim().startsWith(arguments[0])) ?? null;",
            text, what=text)

    def double_click(self, css: str) -> None:
        element = self.session.wait_for(f"return document.querySelector({css!r});", what=css)
        x, y = self.session.execute(
            "const r = arguments[0].getBoundingClientRect(); return [Math.round(r.left + Math.min(r.width / 2, 40)), Math.round(r.top + r.height / 2)];",
            element)
        steps = [{"type": "pointerMove", "origin": "viewport", "x": x, "y": y}]
        steps += [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}] * 2
        self.session.command("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": steps}]})
        self.session.command("DELETE", "/actions")

    def test_breadcrumb_and_filter_in_the_smallest_window(self):
        self.session.set_window_size(920, 560)
        self.open_folder(DEEP)
        self.session.wait_for("return document.querySelector('[data-view=objects] [role=status]')?.textContent.startsWith('0 folders, 2 objects');")
        # The properties panel open, as the narrowest layout.
        self.session.click("button[aria-label='Properties']")
        self.session.wait_for("return !!document.querySelector('button[aria-label=Properties][aria-pressed=true]');")
        time.sleep(0.3)
        crumbs = self.session.wait_for(CRUMBS, what="the breadcrumb")
        self.assertFalse(crumbs["overflows"], crumbs)
        self.assertEqual(crumbs["shown"][-2:], ["quarterly", "Add to favorites"], crumbs)
        shown = [name for name in crumbs["shown"] if name not in ("Show hidden path segments", "Add to favorites")]
        # Every place that is not shown is in the menu, in order.
        self.session.click("button[aria-label='Show hidden path segments']")
        folded = self.session.wait_for(
            "const items = [...document.querySelectorAll('[role=menu] [role=menuitem]')].map((i) => i.textContent.trim());"
            "return items.length ? items : null;", what="the folded places")
        self.assertEqual(folded + shown, ["Moto storage", BUCKET, "archive", "2024", "projects", "quarterly"])
        self.shoot("narrow-breadcrumb-menu")
        # The menu reaches a folded place.
        self.session.click_found(
            "return [...document.querySelectorAll('[role=menu] [role=menuitem]')].find((i) => i.textContent.trim() === '2024') ?? null;",
            what="the menu's 2024")
        self.session.wait_for("return document.querySelector('[data-view=objects] [role=status]')?.textContent.startsWith('1 folder, 0 objects');")
        crumbs = self.session.execute(CRUMBS)
        self.assertFalse(crumbs["overflows"], crumbs)
        self.assertEqual(crumbs["shown"][-2:], ["2024", "Add to favorites"], crumbs)

        fits = self.session.execute(PLACEHOLDER_FITS)
        self.assertLessEqual(fits["text"], fits["room"], fits)
        self.shoot("narrow-toolbar")

        # A wider window shows the places again.
        self.session.set_window_size(1400, 800)
        self.session.wait_for(CRUMBS.replace("return {shown", "if (shown.includes('Show hidden path segments')) return null; return {shown"),
                              what="the breadcrumb unfolded")

    # Native tooltips are X windows of their own: counted on the display, with the pointer moved by xdotool.
    def program_windows(self) -> list[str]:
        pids = {str(pid) for pid in self.program_pids()}
        found = []
        for pid in pids:
            found += subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", pid], capture_output=True, text=True).stdout.split()
        return found

    def program_pids(self) -> list[int]:
        from harness import sandbox_processes
        return [pid for pid in sandbox_processes(self.sandbox, self.binary.resolve())]

    def window_origin(self) -> tuple[int, int]:
        ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Orvane$"], capture_output=True, text=True).stdout.split()
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", ids[0]], capture_output=True, text=True, check=True).stdout
        box = dict(line.split("=", 1) for line in geometry.split())
        return int(box["X"]), int(box["Y"])

    def screen_point(self, css: str) -> tuple[int, int]:
        x, y = self.window_origin()
        left, top = self.session.execute(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [Math.round(r.left + Math.min(r.width / 2, 30)), Math.round(r.top + r.height / 2)];",
            css)
        return x + left, y + top

    # GTK shows a tooltip half a second after the pointer stops; a tooltip that
    # is not there three seconds after the press never comes.
    def tooltip_shown_after(self, seconds: float, windows: int) -> bool:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if len(self.program_windows()) > windows:
                return True
            time.sleep(0.05)
        return False

    @unittest.skipUnless(shutil.which("xdotool"), "xdotool is missing")
    def test_a_press_leaves_no_tooltip_over_what_it_opened(self):
        self.session.set_window_size(1280, 800)
        self.open_folder(DEEP)
        self.session.wait_for("return document.querySelector('[data-view=objects] [role=status]')?.textContent.startsWith('0 folders, 2 objects');")
        report = f"[data-entry-key='{DEEP}report.txt']"
        summary = f"[data-entry-key='{DEEP}summary.txt']"
        windows = len(self.program_windows())
        self.assertGreaterEqual(windows, 1)

        # The rule is seen at all: a pause over a row shows its tooltip.
        x, y = self.screen_point(report)
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "sleep", "0.05", "mousemove", str(x + 2), str(y)], check=True)
        self.assertTrue(self.tooltip_shown_after(30, windows), "a pause over a row shows no tooltip: the check would prove nothing")
        subprocess.run(["xdotool", "mousemove", "5", "5"], check=True)
        deadline = time.monotonic() + 30
        while len(self.program_windows()) > windows:
            self.assertLess(time.monotonic(), deadline, "the row's tooltip did not go when the pointer left")
            time.sleep(0.05)

        # A quick right-click on another row: its menu opens, and no tooltip comes over it.
        x, y = self.screen_point(summary)
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "3"], check=True)
        self.session.wait_for("return !!document.querySelector('[role=menu]');", what="the row's menu")
        self.assertFalse(self.tooltip_shown_after(3, windows), "a tooltip came over the row's menu")
        self.shoot("quick-right-click")
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        self.session.wait_for("return !document.querySelector('[role=menu]');")

        # A click on a sidebar connection opens its bucket list, and "All buckets" comes
        # under the pointer: the connection's tooltip is not drawn over it.
        subprocess.run(["xdotool", "mousemove", "5", "5"], check=True)
        time.sleep(0.3)
        entry = "[data-slot=app-layout] > div:first-child button[title^='Moto storage']"
        x, y = self.screen_point(entry)
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)
        self.session.wait_for("return !!document.querySelector('[data-view=buckets]');", what="the bucket list")
        self.assertFalse(self.tooltip_shown_after(3, windows), "the connection's tooltip stayed after the click")


@unittest.skipUnless(shutil.which("moto_server"), "moto_server is missing")
class NamesAndSettingsTest(ClassMoto, AppTestCase):
    """Keys that differ only in blanks and tabs, the selection boxes, the app
    menu and a number typed into Settings, in the real window."""

    moto_name = "names-moto"
    open_keys = ("AKIAORVANENAMES00001", "names-secret-key-of-the-test-run-0000000")

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        s3 = s3_client(cls.endpoint, cls.access_key, cls.secret_key)
        s3.create_bucket(Bucket=BUCKET)
        for key in ("dup.txt", " dup.txt", "\tdup.txt", "dup.txt ", "bidi-\u202egnp.exe"):
            s3.put_object(Bucket=BUCKET, Key=key, Body=b"x")

    def test_lookalike_keys_checkboxes_menu_and_a_number_closed_with_escape(self):
        self.session.set_window_size(1280, 800)
        settings = self.call("get_settings")
        settings["ui"]["showCheckboxes"] = True
        self.call("update_settings", {"settings": settings})
        self.create_profile("Moto storage", self.endpoint, self.access_key, self.secret_key)
        self.session.reload()
        self.session.click_found(
            "return [...document.querySelectorAll('button')].find((b) => b.textContent.trim().startsWith('Moto storage')) ?? null;")
        self.session.click(f"[data-bucket='{BUCKET}']")
        self.session.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": "\ue007"}, {"type": "keyUp", "value": "\ue007"}]}]})
        self.session.command("DELETE", "/actions")
        self.session.wait_for("return document.querySelector('[data-view=objects] [role=status]')?.textContent.startsWith('0 folders, 5 objects');")
        names = self.session.execute("return [...document.querySelectorAll('[role=row][data-entry-key]')].map((r) => r.querySelector('[role=gridcell]').textContent);")
        self.assertEqual(sorted(names), sorted(["dup.txt", "<U+0020>dup.txt", "<U+0009>dup.txt", "dup.txt<U+0020>", "bidi-<U+202E>gnp.exe"]))
        boxes = self.session.execute("return [...document.querySelectorAll('[data-entry-key] [role=checkbox]')].map((b) => [b.getAttribute('aria-label'), b.tabIndex]);")
        self.assertIn(["Select <U+0009>dup.txt", -1], boxes)
        self.shoot("lookalike-keys")

        # The app menu names what its transfers entry does now (the panel shows).
        self.session.click("button[aria-label='Application menu']")
        self.session.wait_for("return [...document.querySelectorAll('[role=menuitem]')].some((i) => i.textContent.startsWith('Hide transfers'));",
                              what="Hide transfers")
        self.shoot("app-menu")
        self.session.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})
        self.session.command("DELETE", "/actions")

        # A number typed into Settings and the dialog closed with Escape at once.
        self.session.execute("document.activeElement?.blur(); return true;")
        self.session.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": ","}, {"type": "keyUp", "value": ","},
            {"type": "keyUp", "value": "\ue009"}]}]})
        self.session.command("DELETE", "/actions")
        self.session.click_found(
            "return [...document.querySelectorAll('[aria-label=\"Settings sections\"] button')].find((b) => b.textContent.trim() === 'Transfers') ?? null;")
        field = self.session.wait_for("return document.querySelector('input[aria-label=\"Part size\"]');", what="Part size")
        self.session.execute("arguments[0].focus(); arguments[0].select(); return true;", field)
        self.session.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": "4"}, {"type": "keyUp", "value": "4"}, {"type": "keyDown", "value": "8"}, {"type": "keyUp", "value": "8"}]}]})
        self.session.command("DELETE", "/actions")
        self.shoot("settings-number-typed")
        # Ctrl+N behind the dialog does not replace it.
        self.session.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": "n"}, {"type": "keyUp", "value": "n"},
            {"type": "keyUp", "value": "\ue009"}, {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})
        self.session.command("DELETE", "/actions")
        self.session.wait_for("return !document.querySelector('[role=dialog]');", what="the dialog closed")
        deadline = time.monotonic() + 20
        while self.call("get_settings")["transfers"]["partSizeMib"] != 48:
            self.assertLess(time.monotonic(), deadline, "the typed part size was not saved")
            time.sleep(0.2)
