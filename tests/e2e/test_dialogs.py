"""The dialogs in the real program, driven like a user through WebDriver:
typing into fields, clicking buttons, choosing from lists; the native file
choosers and the reveal warning are answered on the X display with xdotool.
The back end is the real one, against moto (signature checks on) and the
keyring of the run.

Screenshots of each dialog, light and dark at 1280x800, go to
ORVANE_E2E_ARTIFACTS when it names a folder."""

from __future__ import annotations

import json
import os
import shutil
import time
import unittest
import urllib.request
from pathlib import Path

from harness import AppTestCase, Sandbox, Session, sandbox_processes
from test_app_commands import settle
from test_exchange import Dialogs
from servers import BUCKET, FaultProxy, s3_client, start_moto, start_open_moto
from test_profiles import REVEAL_TITLE, answer_warning

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
CONTROL, SHIFT, DELETE, ENTER, END, UP = "\ue009", "\ue008", "\ue017", "\ue007", "\ue010", "\ue013"
DIALOG = "[role=dialog],[role=alertdialog]"
IS_DARK = "return document.documentElement.classList.contains('dark');"
# A connection test under way (its button turns busy) or its result.
TESTING = """return !!document.querySelector('[data-slot=connection-test]')
  || [...document.querySelectorAll('[role=dialog] button')].some((b) => b.textContent.trim() === 'Test connection' && !!b.querySelector('.animate-spin'));"""

# Marks the control of a labelled field in the open dialog: the element its
# <label> points at, else the element carrying that aria-label.
MARK_FIELD = """
const [text] = arguments;
for (const old of document.querySelectorAll('[data-e2e]')) old.removeAttribute('data-e2e');
const scope = [...document.querySelectorAll('%s')].pop() || document;
const label = [...scope.querySelectorAll('label')].find((l) => l.textContent.trim() === text && l.htmlFor);
const field = label ? document.getElementById(label.htmlFor) : scope.querySelector(`[aria-label="${text}"]`);
if (!field) return false;
field.setAttribute('data-e2e', 'target');
return true;
""" % DIALOG

# Whether the connection test's result lies within every scrolling box around it.
RESULT_IN_VIEW = """
const box = document.querySelector('[data-slot=connection-test]');
if (!box) return false;
const r = box.getBoundingClientRect();
for (let e = box.parentElement; e; e = e.parentElement) {
  const style = getComputedStyle(e);
  if (!/(auto|scroll)/.test(style.overflowY)) continue;
  const v = e.getBoundingClientRect();
  if (r.top < v.top - 1 || Math.min(r.bottom, r.top + v.height) > v.bottom + 1) return false;
}
return r.top >= 0 && r.top < window.innerHeight;
"""

# Words of the element's text that the layout split over two lines.
SPLIT_WORDS = """
const [element] = arguments;
const split = [];
const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  for (const m of node.data.matchAll(/\\S+/g)) {
    const range = document.createRange();
    range.setStart(node, m.index);
    range.setEnd(node, m.index + m[0].length);
    const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    if (tops.size > 1 && m[0].length < 24) split.push(m[0]);
  }
}
return split;
"""

# Marks the first visible element of `selector` whose text (or aria-label) is `text`.
MARK_BY_TEXT = """
const [selector, text, exact] = arguments;
for (const old of document.querySelectorAll('[data-e2e]')) old.removeAttribute('data-e2e');
const visible = (e) => e.getClientRects().length > 0;
const name = (e) => (e.getAttribute('aria-label') || e.textContent).trim();
const matches = [...document.querySelectorAll(selector)].filter((e) => visible(e) && (exact ? name(e) === text : name(e).includes(text)));
// What an open dialog holds comes first: the page behind it cannot be clicked.
const found = matches.find((e) => e.closest('[role=dialog],[role=alertdialog]')) || matches[0];
if (!found) return false;
found.setAttribute('data-e2e', 'target');
return true;
"""


@unittest.skipUnless(shutil.which("moto_server"), "moto_server is missing")
@unittest.skipUnless(shutil.which("xdotool"), "xdotool is missing")
class DialogsTest(AppTestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.moto_log = Path(os.environ.get("TMPDIR", "/tmp")) / f"orvane-e2e-dialogs-moto-{os.getpid()}.log"
        cls.moto, cls.endpoint, cls.access_key, cls.secret_key = start_moto(cls.moto_log)
        # Object requests go to a moto without signature checks, as in the browsing tests.
        cls.open_log = cls.moto_log.with_name(cls.moto_log.stem + "-open.log")
        cls.open_moto, cls.open_endpoint = start_open_moto(cls.open_log)

    @classmethod
    def tearDownClass(cls) -> None:
        for process in (cls.moto, cls.open_moto):
            process.terminate()
            process.wait(10)
        cls.moto_log.unlink(missing_ok=True)
        cls.open_log.unlink(missing_ok=True)

    def setUp(self) -> None:
        super().setUp()
        self.session.set_window_size(1280, 800)
        self.session.wait_for("return !!document.querySelector('[data-slot=app-layout]');")
        self.record_toasts()

    # --- driving the page ---------------------------------------------------------

    def target(self, session: Session | None = None) -> str:
        value = (session or self.session).command("POST", "/element", {"using": "css selector", "value": "[data-e2e=target]"})
        return value[ELEMENT]

    def field(self, label: str, session: Session | None = None) -> str:
        (session or self.session).wait_for(f"return (function() {{ {MARK_FIELD} }})({json.dumps(label)})")
        return self.target(session)

    def type(self, label: str, text: str, clear: bool = True, session: Session | None = None) -> None:
        session = session or self.session
        element = self.field(label, session)
        if clear:
            session.command("POST", f"/element/{element}/clear", {})
        session.command("POST", f"/element/{element}/value", {"text": text})

    def replace_number(self, label: str, text: str) -> None:
        """Replaces a number field's text as a user does: select all, Backspace,
        type. (The driver's clear also leaves the field, which settles it.)"""
        self.type(label, "\ue009a", clear=False)  # modifiers are released at the end of each call
        self.type(label, "\ue003" + text, clear=False)

    def click(self, text: str, selector: str = "button", exact: bool = True, session: Session | None = None,
              expect: str | None = None) -> None:
        """Clicks the element `MARK_BY_TEXT` finds, as Session.click_found does."""
        (session or self.session).click_found(
            f"return (function() {{ {MARK_BY_TEXT} }}).apply(null, arguments) ? document.querySelector('[data-e2e=target]') : null;",
            selector, text, exact, expect=expect, what=f"{selector} {text!r}")

    def enabled(self, text: str) -> bool:
        return self.session.execute(
            f"const [t] = arguments; const b = [...document.querySelectorAll('{DIALOG}')].flatMap((d) => [...d.querySelectorAll('button')]).find((e) => e.textContent.trim() === t);"
            "return !!b && !b.disabled;", text)

    def choose(self, label: str, value: str) -> None:
        """Picks `value` in the native list of the labelled field, as a user's choice does."""
        self.field(label)
        self.session.execute(
            """const field = document.querySelector('[data-e2e=target]');
               Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(field, arguments[0]);
               field.dispatchEvent(new Event('change', {bubbles: true}));""", value)

    def shortcut(self, key: str, shift: bool = False) -> None:
        self.session.execute(
            "window.dispatchEvent(new KeyboardEvent('keydown', {key: arguments[0], ctrlKey: true, shiftKey: arguments[1], bubbles: true}));",
            key, shift)

    def open_settings(self, section: str | None = None) -> None:
        """Opens the settings by their shortcut, then `section` in the dialog's own list.

        Right after a page (re)load the window may not listen for keys yet, and
        a key sent then is lost: it is sent again until the dialog shows. The
        section is chosen among the dialog's buttons only, since the sidebar
        has a "Connections" button of its own."""
        deadline = time.monotonic() + 30
        while True:
            self.shortcut(",")
            try:
                self.session.wait_for("return !!document.querySelector('[data-dialog=settings]');", timeout=3, explain=False)
                break
            except AssertionError:
                if time.monotonic() > deadline:
                    raise
        if section:
            self.settings_section(section)

    def settings_section(self, section: str) -> None:
        """Shows `section` of the open settings dialog and waits for its controls."""
        self.click(section, "[aria-label='Settings sections'] button")
        self.session.wait_for(f"""
            const shown = [...document.querySelectorAll("[aria-label='Settings sections'] button")].find((b) => b.getAttribute('aria-current') === 'page');
            return shown?.textContent.trim() === {json.dumps(section)} && !!document.querySelector('[data-dialog=settings] section .divide-y');""")

    def context_menu(self, selector: str, text: str, item: str) -> None:
        """Opens the context menu of the element and chooses `item`."""
        # A menu still on screen from the last choice, or one still animating
        # in, is not clickable: wait for the page to settle on both sides.
        settled = "return document.getAnimations().every((a) => a.playState !== 'running')"
        self.session.wait_for(f"{settled} && !document.querySelector('[role=menu]');")
        self.session.wait_for(f"return (function() {{ {MARK_BY_TEXT} }})({json.dumps(selector)}, {json.dumps(text)}, false)")
        self.session.execute(
            """const e = document.querySelector('[data-e2e=target]'); const r = e.getBoundingClientRect();
               e.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: r.x + 5, clientY: r.y + 5, button: 2}));""")
        self.session.wait_for(f"{settled} && !!document.querySelector('[role=menu][data-state=open]');")
        self.click(item, "[role=menu][data-state=open] [role=menuitem]", exact=False)

    def blur(self) -> None:
        self.session.execute("document.activeElement?.blur();")

    def reload(self) -> None:
        """Loads the page again, so it reads what commands of the test changed."""
        # The mark leaves with the old page: until it is gone, a check would
        # see the page that is about to be replaced. A loaded machine takes
        # its time over a new page, as over the first one.
        self.session.execute("window.__beforeReload = true; location.reload();")
        self.session.wait_for(
            "return !window.__beforeReload && document.readyState === 'complete' && !!document.querySelector('[data-slot=app-layout]');",
            timeout=60)
        self.record_toasts()

    def dialog_text(self) -> str:
        return self.session.execute(f"return [...document.querySelectorAll('{DIALOG}')].map((d) => d.innerText).join('\\n');")

    def wait_text(self, text: str, timeout: float = 30) -> None:
        self.session.wait_for(f"return document.body.innerText.includes({json.dumps(text)});", timeout=timeout,
                              what=f"the text {text!r}")

    def wait_closed(self, timeout: float = 30) -> None:
        self.session.wait_for(f"return !document.querySelector('{DIALOG}');", timeout=timeout, what="the dialog to close")

    def record_toasts(self) -> None:
        """Notes the title of every toast the page shows from now on: a toast
        lasts a few seconds, which a slow machine can spend closing its dialog."""
        self.session.execute(
            """if (window.__toasts) return;
               window.__toasts = [];
               const note = () => {
                 for (const t of document.querySelectorAll('[data-sonner-toast] [data-title]')) {
                   if (!t.__noted) { t.__noted = true; window.__toasts.push(t.textContent); }
                 }
               };
               new MutationObserver(note).observe(document.body, {childList: true, subtree: true, characterData: true});
               note();""")

    def wait_toast(self, title: str, timeout: float = 30) -> None:
        """Waits until a toast titled `title` has shown since `record_toasts`."""
        self.session.wait_for(f"return (window.__toasts || []).includes({json.dumps(title)});", timeout=timeout,
                              what=f"a toast titled {title!r}")

    def profiles(self) -> list[dict]:
        return self.call("list_profiles")["profiles"]

    def moto_profile(self, name: str = "Moto", endpoint: str | None = None) -> dict:
        return self.create_profile(name, endpoint or self.endpoint, self.access_key, self.secret_key)

    def profiles_file(self, name: str, profile: dict) -> Path:
        """A plain profiles file `name` in the sandbox holding `profile`, a
        connection as the file format writes it."""
        work = self.sandbox.root / "files"
        work.mkdir(exist_ok=True)
        path = work / name
        path.write_text(json.dumps({
            "format": "orvane-profiles", "schemaVersion": 1, "exportedAt": "2026-01-02T03:04:05Z",
            "profiles": [profile],
        }))
        return path

    def open_import(self, path: Path) -> None:
        """Opens the import of `path` from Settings › Connections, up to its preview."""
        self.reload()
        self.open_settings("Connections")
        self.click("Import…")
        self.click("Choose file…")
        Dialogs.answer("Import Orvane profiles or backup", path)
        self.session.wait_for("return !!document.querySelector('[role=dialog] [data-incoming]');", timeout=60)

    def finish_import(self, summary: str) -> None:
        """Imports the one connection of the preview and checks that the result says `summary`."""
        self.click("Import 1")
        self.wait_text("Import complete", 60)
        self.assertIn(summary, self.dialog_text())
        self.click("Done")
        self.wait_closed()

    def reveal(self, profile_id: str) -> dict | None:
        self.session.execute(
            """window.__revealed = undefined;
               window.__ORVANE__.invoke('reveal_credentials', {id: arguments[0]}).then(
                 (v) => { window.__revealed = {value: v}; }, (e) => { window.__revealed = {error: e}; });""", profile_id)
        answer_warning(REVEAL_TITLE, "alt+r")
        return self.session.wait_for("return window.__revealed", timeout=60)

    # --- the dialogs ----------------------------------------------------------------

    def test_connection_editor_creates_tests_edits_and_deletes_a_connection(self):
        self.click("Add connection", "[data-view=welcome] button")
        self.session.wait_for("return !!document.querySelector('[data-dialog=connection-editor]');")
        self.assertTrue(self.session.execute("return document.activeElement?.placeholder === 'Production';"))
        self.choose("Service", "other")
        self.type("Name", "Moto by editor")
        self.type("Endpoint URL", self.endpoint)
        self.type("Access key ID", self.access_key)
        self.type("Secret access key", self.secret_key)
        self.assertIn("Plain HTTP endpoints require “Allow insecure HTTP” in Advanced.", self.dialog_text())
        self.assertFalse(self.enabled("Add connection"))
        self.click("Advanced", exact=False)
        # The switch is small and the dialog may still be scaling in: the click
        # is checked to have turned it on (Session.click_found).
        self.session.click("[data-slot=insecure-http] [role=switch]", what="the “Allow insecure HTTP” switch")
        self.assertEqual(self.session.execute("return document.querySelector('[data-slot=insecure-http] [role=switch]').getAttribute('aria-checked');"), "true")
        self.type("Test with bucket", BUCKET)
        self.click("Test connection", expect=TESTING)
        self.session.wait_for("return document.querySelector('[data-slot=connection-test]')?.dataset.ok === 'true';", timeout=60,
                              what="the connection test to succeed")
        self.assertIn("Connection works.", self.dialog_text())
        # The result sits under the button, below the dialog's visible part: it is
        # brought into view when it arrives.
        self.session.wait_for(RESULT_IN_VIEW, what="the connection test's result in view")
        # The date-and-time field of temporary keys: the web view's own, or the text form.
        kind = self.session.execute("const i = document.createElement('input'); i.type = 'datetime-local'; return i.type;")
        self.shoot("dialog-connection-editor")

        self.click("Add connection")
        self.wait_closed()
        [created] = self.profiles()
        self.assertEqual(created["name"], "Moto by editor")
        self.assertEqual(created["endpoint"], self.endpoint)
        self.assertTrue(created["options"]["allowInsecureHttp"])
        self.assertEqual(created["credentialHint"]["accessKeyIdHint"], f"{self.access_key[:4]}…{self.access_key[-4:]}")
        self.wait_toast("Connection added")
        # The new connection opens its bucket list, which moto fills.
        self.wait_text(BUCKET)

        # Editing shows the stored key's hint, not the key; the temporary expiry field works in this web view.
        self.context_menu("nav button[title]", "Moto by editor", "Edit…")
        self.wait_text("Edit “Moto by editor”")
        self.assertIn("Stored:", self.dialog_text())
        self.assertNotIn(self.secret_key, self.session.execute("return document.documentElement.outerHTML;"))
        self.choose("Authentication", "temporary")
        self.click("Replace")
        expires = self.field("Expires")
        self.assertEqual(self.session.execute("return document.querySelector('[data-e2e=target]').type;"), kind)
        self.session.command("POST", f"/element/{expires}/clear", {})
        if kind == "text":
            self.session.command("POST", f"/element/{expires}/value", {"text": "2031-05-06T07:08"})
        else:
            self.session.execute(
                """const f = document.querySelector('[data-e2e=target]');
                   Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, '2031-05-06T07:08');
                   f.dispatchEvent(new Event('input', {bubbles: true}));""")
        self.assertEqual(self.session.execute("return document.querySelector('[data-e2e=target]').value;"), "2031-05-06T07:08")
        self.shoot("dialog-connection-editor-temporary")

        # A kind without stored keys: the keys leave the keyring and the hint the profile.
        self.choose("Authentication", "environment")
        self.type("Name", "Moto environment")
        self.click("Save")
        self.wait_closed()
        [edited] = self.profiles()
        self.assertEqual((edited["name"], edited["auth"]["type"], edited["credentialHint"]), ("Moto environment", "environment", None))
        self.assertEqual(self.reveal(edited["id"]), {"value": None})

        self.context_menu("nav button[title]", "Moto environment", "Delete…")
        self.wait_text("Delete “Moto environment”?")
        self.shoot("dialog-delete-connection")
        self.click("Delete")
        self.wait_closed()
        self.assertEqual(self.profiles(), [])

    def test_group_dialog_duplicate_and_order(self):
        first = self.moto_profile("First")
        self.reload()
        self.context_menu("nav button[title]", "First", "Duplicate")
        self.wait_text("First copy")
        self.context_menu("nav button[title]", "First copy", "Move up")
        deadline = time.monotonic() + 20
        while [p["name"] for p in self.profiles()] != ["First copy", "First"] and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual([p["name"] for p in self.profiles()], ["First copy", "First"])

        self.click("Add connection", "nav button")
        self.click("New group…", "[role=menuitem]")
        self.wait_text("New group")
        self.assertFalse(self.enabled("Create"))
        self.type("Name", "Team")
        self.shoot("dialog-group")
        self.click("Create")
        self.wait_closed()
        groups = self.call("list_profiles")["groups"]
        self.assertEqual([g["name"] for g in groups], ["Team"])
        # Into the group through the editor's Group list; the stored keys stay.
        self.context_menu("nav button[title]", "First copy", "Edit…")
        self.wait_text("Edit “First copy”")
        self.choose("Group", groups[0]["id"])
        self.click("Save")
        self.wait_closed()
        listed = {p["name"]: p for p in self.profiles()}
        self.assertEqual(listed["First copy"]["groupId"], groups[0]["id"])
        self.assertEqual(listed["First copy"]["credentialHint"], first["credentialHint"])

    def prepare_sandbox(self, sandbox: Sandbox) -> None:
        aws = sandbox.home / ".aws"
        aws.mkdir(parents=True, exist_ok=True)
        (aws / "config").write_text("[profile dev]\nregion = eu-west-1\n[profile ops]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = dev\n")
        (aws / "credentials").write_text("[dev]\naws_access_key_id = AKIDFROMFILE\naws_secret_access_key = hidden\n")
        if self._testMethodName == "test_download_on_a_fresh_start_saves_into_downloads":
            (sandbox.home / "Downloads").mkdir()

    def test_aws_cli_import_dialog(self):
        self.click("Import from AWS CLI", "[data-view=welcome] button")
        self.wait_text("Access keys · eu-west-1")
        self.assertIn("Assume role · via dev", self.dialog_text())
        self.click("Import ops", "[role=checkbox]")
        self.click("Import dev", "[role=checkbox]")
        self.shoot("dialog-aws-cli")
        self.click("Add 2")
        self.wait_closed()
        self.wait_toast("Added 2 connections")
        self.assertEqual([(p["name"], p["auth"]) for p in self.profiles()],
                         [("AWS · ops", {"type": "aws-cli-profile", "profileName": "ops"}),
                          ("AWS · dev", {"type": "aws-cli-profile", "profileName": "dev"})])
        # No key of the files reaches the data folder.
        for path in self.sandbox.data_dir.rglob("*"):
            if path.is_file():
                self.assertNotIn(b"hidden", path.read_bytes(), path)

    def test_settings_are_saved_at_once_and_hold_after_a_restart(self):
        self.open_settings()
        self.shoot("dialog-settings-general")
        self.settings_section("Transfers")
        # As a user replaces a number: select all, Backspace, type. The emptied
        # field does not snap to 1 while it has focus; leaving it settles it.
        concurrency = "return document.querySelector('[aria-label=\"Simultaneous transfers\"]').value;"
        self.replace_number("Simultaneous transfers", "12")
        self.assertEqual(settle(self.session, concurrency, "12"), "12")
        self.blur()
        self.assertEqual(settle(self.session, concurrency, "12"), "12")
        self.replace_number("Simultaneous transfers", "0")
        self.blur()  # leaving the field settles it
        self.assertEqual(settle(self.session, concurrency, "1"), "1")
        self.replace_number("Part size", "99999")
        self.blur()
        self.shoot("dialog-settings-transfers")
        self.settings_section("Security")
        self.replace_number("Default share link expiry", "90")
        self.blur()
        self.settings_section("General")
        self.click("Show storage class column", "[role=switch]")
        self.click("Appearance", "[role=combobox]")
        self.click("Dark", "[role=option]")
        self.assertTrue(settle(self.session, IS_DARK, True))
        for section in ("Connections", "Updates", "About"):
            self.settings_section(section)
            self.shoot(f"dialog-settings-{section.lower()}")

        def stored() -> tuple:
            s = self.call("get_settings")
            return (s["transfers"]["concurrency"], s["transfers"]["partSizeMib"], s["security"]["presignDefaultSecs"],
                    s["ui"]["showStorageClass"], s["theme"])

        expected = (1, 512, 5400, False, "dark")
        deadline = time.monotonic() + 20
        while stored() != expected and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(stored(), expected)

        # A new start of the program reads them back.
        self.session.close()
        deadline = time.monotonic() + 20
        while sandbox_processes(self.sandbox) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.session = Session(self.sandbox, self.binary)
        self.addCleanup(self.session.close)
        self.session.wait_for("return document.readyState === 'complete' && !!window.__ORVANE__")
        self.assertEqual(stored(), expected)
        self.assertTrue(settle(self.session, IS_DARK, True))
        self.open_settings("Security")
        self.assertEqual(settle(self.session, "return document.querySelector('[aria-label=\"Default share link expiry\"]')?.value;", "90"), "90")

    def test_export_an_encrypted_backup_and_import_it_into_a_fresh_data_folder(self):
        profile = self.moto_profile("Backed up")
        self.reload()
        self.open_settings("Connections")
        self.click("Export…", exact=False)
        self.wait_text("Export connections")
        self.click("Encrypted backup", "[role=radio]", exact=False)
        self.click("Include keys of Backed up", "[role=checkbox]")
        self.type("Backup password", "correct horse 42")
        self.type("Confirm password", "correct horse 4")
        self.assertIn("Passwords don't match.", self.dialog_text())
        self.type("Confirm password", "2", clear=False)
        self.shoot("dialog-export")
        work = self.sandbox.root / "files"
        work.mkdir()
        self.click("Export…")
        Dialogs.answer("Save encrypted Orvane backup", work / "mine")
        self.wait_closed(60)
        written = work / "mine.orvane.enc"
        self.assertTrue(written.exists())
        self.wait_toast("Exported 1 connection")

        # One instance per desktop session: this program ends before the fresh one starts.
        self.session.close()
        deadline = time.monotonic() + 20
        while sandbox_processes(self.sandbox) and time.monotonic() < deadline:
            time.sleep(0.1)
        fresh = Sandbox()
        self.addCleanup(fresh.cleanup)
        other = Session(fresh, self.binary)
        self.addCleanup(other.close)
        other.wait_for("return document.readyState === 'complete' && !!window.__ORVANE__")
        other.set_window_size(1280, 800)
        self.session = other
        self.click("Import file", "[data-view=welcome] button")
        self.click("Choose file…")
        Dialogs.answer("Import Orvane profiles or backup", written)
        self.wait_text("mine.orvane.enc is encrypted")
        self.type("Backup password", "wrong password")
        self.click("Unlock")
        self.session.wait_for("return !!document.querySelector('[role=dialog] [role=alert]');", timeout=60)
        self.assertEqual(self.session.execute("return document.getElementById('backup-password').value;"), "")
        self.type("Backup password", "correct horse 42")
        self.click("Unlock")
        self.session.wait_for("return !!document.querySelector('[role=dialog] [data-incoming]');", timeout=60)
        self.assertIn("includes keys", self.dialog_text())
        self.shoot("dialog-import")
        self.finish_import("1 added, 0 replaced, 0 merged, 0 skipped. 1 set of keys saved to your credential store.")
        [imported] = self.profiles()
        self.assertEqual(imported["id"], profile["id"])
        tested = self.call("test_connection", {"args": {"profileId": imported["id"], "bucket": BUCKET}})
        self.assertTrue(tested["ok"], tested)

    def test_a_replacement_on_another_endpoint_leaves_the_stored_keys_behind(self):
        stored = self.moto_profile("Stored")
        # A plain file that names the stored profile but another server (a
        # moto that takes any signature, so keys that followed would work).
        elsewhere = self.profiles_file("elsewhere.orvane.json", {
            "id": stored["id"], "name": "Stored", "region": "us-east-1", "endpoint": self.open_endpoint,
            "auth": {"type": "static"}, "pathStyle": True, "options": {"allowInsecureHttp": True},
        })
        self.open_import(elsewhere)
        self.choose("Action for Stored", "replace")
        self.wait_text("The endpoint changes, so the keys stored for “Stored” are not kept.")
        self.shoot("dialog-import-endpoint-change")
        self.choose("Action for Stored", "merge")
        self.wait_text("“Stored” keeps its own endpoint.")
        self.choose("Action for Stored", "replace")
        self.finish_import("0 added, 1 replaced, 0 merged, 0 skipped.")
        [replaced] = self.profiles()
        self.assertEqual(replaced["id"], stored["id"])
        self.assertEqual(replaced["endpoint"].rstrip("/"), self.open_endpoint.rstrip("/"))
        self.assertIsNone(replaced.get("credentialHint"))
        tested = self.call("test_connection", {"args": {"profileId": replaced["id"], "bucket": None}})
        self.assertFalse(tested["ok"], tested)
        self.assertEqual(tested["steps"][0]["status"], "failed", tested)

    def test_a_file_that_points_my_own_keys_at_its_endpoint_is_imported_only_once_allowed(self):
        # The user's AWS CLI profile "exchange" holds keys the moto server (signature
        # checks on) takes; the file names that profile and the server.
        with (self.sandbox.home / ".aws" / "credentials").open("a") as credentials:
            credentials.write(f"[exchange]\naws_access_key_id = {self.access_key}\naws_secret_access_key = {self.secret_key}\n")
        host = self.endpoint.split("://", 1)[1].rstrip("/")
        stored = self.moto_profile("Stored")
        theirs = self.profiles_file("theirs.orvane.json", {
            "id": stored["id"], "name": "Theirs", "region": "us-east-1", "endpoint": self.endpoint,
            "auth": {"type": "aws-cli-profile", "profileName": "exchange"}, "pathStyle": True,
            "options": {"allowInsecureHttp": True},
        })
        self.open_import(theirs)
        # Same id: skipped by default, so nothing asks yet.
        self.assertNotIn("will be signed with", self.dialog_text())
        self.choose("Action for Theirs", "replace")
        warning = f"Requests to {host} will be signed with your AWS CLI profile “exchange”."
        self.wait_text(warning)
        # The stored keys were for plain signing there; the file's connection uses none.
        self.assertIn("The authentication changes, so the keys stored for “Stored” are not kept.", self.dialog_text())
        self.assertIn("Allow or skip each connection that would sign with your own keys.", self.dialog_text())
        self.assertFalse(self.enabled("Import 1"))
        # Why Import is disabled is said on the button's line, where the user looks.
        self.assertTrue(self.session.execute(
            """const line = document.querySelector('[data-slot=own-keys-pending]').getBoundingClientRect();
               const button = [...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === 'Import 1').getBoundingClientRect();
               return line.top < button.bottom && button.top < line.bottom && line.right <= button.left;"""))
        self.shoot("dialog-import-own-keys")
        self.click(f"Sign with my keys at {host}", "[data-slot=own-keys] label")
        self.session.wait_for("return [...document.querySelectorAll('[role=dialog] button')].some((b) => b.textContent.trim() === 'Import 1' && !b.disabled);")
        self.shoot("dialog-import-own-keys-allowed")
        self.finish_import("0 added, 1 replaced, 0 merged, 0 skipped.")
        [replaced] = self.profiles()
        self.assertEqual(replaced["auth"], {"type": "aws-cli-profile", "profileName": "exchange"})
        self.assertIsNone(replaced.get("credentialHint"))
        # Allowed, the CLI profile's keys sign there (moto checks the signature).
        tested = self.call("test_connection", {"args": {"profileId": replaced["id"], "bucket": None}})
        self.assertTrue(tested["ok"], tested)
        self.assertEqual(tested["summary"], "Connection works.")

    def test_a_keyless_replace_that_keeps_the_stored_keys_asks_for_none(self):
        # The file's row is the stored connection without keys, at the same
        # endpoint: replacing keeps the stored keys, and the row says so
        # instead of asking for keys.
        stored = self.moto_profile("Stored")
        ours = self.profiles_file("ours.orvane.json", {
            "id": stored["id"], "name": "Ours", "region": "us-east-1", "endpoint": self.endpoint,
            "auth": {"type": "static"}, "pathStyle": True, "options": {"allowInsecureHttp": True},
        })
        self.open_import(ours)
        self.assertIn("keys must be entered after import", self.dialog_text())
        self.choose("Action for Ours", "replace")
        self.wait_text("keeps the stored keys")
        self.assertNotIn("keys must be entered", self.dialog_text())
        self.assertNotIn("are not kept", self.dialog_text())
        self.shoot("dialog-import-keeps-keys")
        self.finish_import("0 added, 1 replaced, 0 merged, 0 skipped.")
        tested = self.call("test_connection", {"args": {"profileId": stored["id"], "bucket": None}})
        self.assertEqual(tested["summary"], "Connection works.", tested)

    def test_bucket_and_folder_dialogs(self):
        self.s3().create_bucket(Bucket=BUCKET)
        profile = self.moto_profile("Buckets", self.open_endpoint)
        self.reload()
        self.click("Buckets", "nav button[title]", exact=False)
        self.wait_text(BUCKET)

        # Open a bucket by name, blanks around it, with a prefix lacking its slash.
        self.click("Open by name…", exact=False)
        self.wait_text("Open a bucket by name.")
        self.type("Bucket", f" {BUCKET} ")
        self.type("Prefix (optional)", "inbox")
        self.shoot("dialog-open-bucket")
        self.click("Open")
        self.wait_closed()

        # A new folder where the view stands.
        self.shortcut("N", shift=True)
        self.wait_text(f"Creates an empty folder marker in {BUCKET}/inbox/.")
        self.type("Name", "a/b")
        self.wait_text('Names cannot contain "/".')
        self.assertFalse(self.enabled("Create"))
        self.type("Name", "reports")
        self.shoot("dialog-new-folder")
        self.click("Create")
        self.wait_closed(60)
        listing = self.call("list_objects", {"profileId": profile["id"], "bucket": BUCKET, "prefix": "inbox/", "token": None, "maxKeys": None})
        self.assertEqual(listing["folders"], ["inbox/reports/"])
        self.s3().delete_object(Bucket=BUCKET, Key="inbox/reports/")

        self.click("Buckets", "nav button[title]", exact=False)
        self.wait_text(BUCKET)
        # Create a bucket: the name turns lower case as typed.
        self.click("Create bucket")
        self.wait_text("Bucket names are globally unique on AWS.")
        self.type("Bucket name", "Dialog-Made")
        self.assertEqual(self.session.execute("return document.querySelector('[data-e2e=target]').value;"), "dialog-made")
        self.shoot("dialog-create-bucket")
        self.click("Create")
        self.wait_closed()
        self.wait_toast("Created bucket dialog-made")
        self.assertIn("dialog-made", [b["name"] for b in self.call("list_buckets", {"profileId": profile["id"]})["buckets"]])

        # The new bucket's properties, then delete it.
        self.context_menu("[data-bucket]", "dialog-made", "Properties…")
        self.wait_text("Incomplete multipart uploads")
        self.wait_text("None.")
        self.wait_text("Default encryption", 60)
        self.shoot("dialog-bucket-info")
        self.click("Close")
        self.wait_closed()

        self.context_menu("[data-bucket]", "dialog-made", "Delete bucket…")
        self.wait_text("Delete bucket “dialog-made”?")
        self.type("Type dialog-made to confirm", "Dialog-made")
        self.assertFalse(self.enabled("Delete bucket"))
        self.type("Type dialog-made to confirm", "dialog-made")
        self.shoot("dialog-delete-bucket")
        self.click("Delete bucket")
        self.wait_closed(60)
        self.wait_toast("Deleted bucket dialog-made")
        self.assertNotIn("dialog-made", [b["name"] for b in self.call("list_buckets", {"profileId": profile["id"]})["buckets"]])

    def wait_keys(self, profile_id: str, prefix: str, expected: list[str], timeout: float = 60) -> None:
        deadline = time.monotonic() + timeout
        keys = None
        while time.monotonic() < deadline:
            listing = self.call("list_objects", {"profileId": profile_id, "bucket": BUCKET, "prefix": prefix, "token": None, "maxKeys": None})
            keys = sorted([o["key"] for o in listing["objects"]] + listing["folders"])
            if keys == expected:
                return
            time.sleep(0.2)
        self.assertEqual(keys, expected)

    def open_by_name(self, prefix: str, connection: str = "Objects") -> None:
        """From the connection's bucket list, opens the bucket at `prefix` through the dialog."""
        self.click(connection, "nav button[title]", exact=False)
        self.session.wait_for("return !!document.querySelector('[data-view=buckets]');")
        self.click("Open by name…", exact=False)
        self.wait_text("Open a bucket by name.")
        self.type("Bucket", BUCKET)
        if prefix:
            self.type("Prefix (optional)", prefix)
        self.click("Open")
        self.wait_closed()

    def test_download_without_a_downloads_folder_asks_where_to_save(self):
        # Servers and fresh accounts often have no Downloads folder: then there
        # is no default, and plain Download asks for a folder as Download to… does.
        self.assertFalse((self.sandbox.home / "Downloads").exists())
        s3 = self.s3()
        try:
            s3.create_bucket(Bucket=BUCKET)
        except s3.exceptions.BucketAlreadyOwnedByYou:
            pass
        s3.put_object(Bucket=BUCKET, Key="fetch/report.txt", Body=b"the quarterly report")
        # The bucket is the class's: other tests count what it holds.
        self.addCleanup(s3.delete_object, Bucket=BUCKET, Key="fetch/report.txt")
        self.moto_profile("Objects", self.open_endpoint)
        self.reload()
        self.assertIsNone(self.call("app_info")["defaultDownloadDir"])
        # A missing Downloads folder is usual, not worth a warning at every start.
        self.assertEqual(self.output_count("download folder unavailable"), 0)
        self.open_by_name("fetch")
        self.wait_text("report.txt")
        self.context_menu("[role=row]", "report.txt", "Download")
        saved = self.sandbox.root / "saved"
        saved.mkdir()
        Dialogs.answer_folders("Choose a download folder", saved)
        self.wait_toast("Downloading 1 item")
        deadline = time.monotonic() + 60
        while not (saved / "report.txt").exists() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual((saved / "report.txt").read_bytes(), b"the quarterly report")
        self.assertFalse((self.sandbox.home / "Downloads").exists())

    def test_download_on_a_fresh_start_saves_into_downloads(self):
        # The default folder comes from app info, which nothing but the
        # Settings dialog had loaded: Download asked for a folder every time
        # until Settings had been opened once.
        s3 = self.s3()
        try:
            s3.create_bucket(Bucket=BUCKET)
        except s3.exceptions.BucketAlreadyOwnedByYou:
            pass
        s3.put_object(Bucket=BUCKET, Key="fresh/notes.txt", Body=b"saved without a question")
        self.addCleanup(s3.delete_object, Bucket=BUCKET, Key="fresh/notes.txt")
        self.moto_profile("Objects", self.open_endpoint)
        self.reload()
        self.open_by_name("fresh")
        self.wait_text("notes.txt")
        self.context_menu("[role=row]", "notes.txt", "Download")
        self.wait_toast("Downloading 1 item")
        saved = self.sandbox.home / "Downloads" / "notes.txt"
        deadline = time.monotonic() + 60
        while not saved.exists() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(saved.read_bytes(), b"saved without a question")
        self.assertFalse(Dialogs.visible("Choose a download folder"))

    def test_object_dialogs_share_rename_copy_and_delete(self):
        s3 = self.s3()
        s3.create_bucket(Bucket=BUCKET)
        s3.put_object(Bucket=BUCKET, Key="docs/a.txt", Body=b"shared through a presigned link")
        s3.put_object(Bucket=BUCKET, Key="docs/b.txt", Body=b"b")
        profile = self.moto_profile("Objects", self.open_endpoint)
        self.reload()
        self.click("Objects", "nav button[title]", exact=False)
        self.wait_text(BUCKET)
        self.open_by_name("docs")
        self.wait_text("a.txt")

        # A presigned GET link that anyone can fetch.
        self.context_menu("[role=row]", "a.txt", "Share link…")
        self.wait_text("Share “a.txt”")
        self.click("Create link", exact=False)
        self.session.wait_for("return !!document.querySelector('[aria-label=Link]');", timeout=60)
        url = self.session.execute("return document.querySelector('[aria-label=Link]').value;")
        self.assertIn("X-Amz-Signature=", url)
        self.shoot("dialog-share")
        with urllib.request.urlopen(url, timeout=30) as response:
            self.assertEqual(response.read(), b"shared through a presigned link")
        self.click("Close")
        self.wait_closed()

        # Rename: the file name without its extension is selected.
        self.context_menu("[role=row]", "a.txt", "Rename…")
        self.wait_text("Rename file")
        self.assertEqual(self.session.execute("const i = document.activeElement; return [i.selectionStart, i.selectionEnd];"), [0, 1])
        self.type("New name", "c.txt")
        self.shoot("dialog-rename")
        self.click("Rename")
        self.wait_closed()
        self.wait_keys(profile["id"], "docs/", ["docs/b.txt", "docs/c.txt"])

        # Copy into a new folder typed as the destination.
        self.context_menu("[role=row]", "b.txt", "Copy to…")
        self.wait_text("Copy “b.txt”")
        self.assertIn("Choose a different folder: items are already there.", self.dialog_text())
        self.type("Destination prefix", "copies")
        self.wait_text("No subfolders.")
        self.shoot("dialog-copy-move")
        self.click("Copy")
        self.wait_closed()
        self.wait_keys(profile["id"], "copies/", ["copies/b.txt"])

        # Deleting a folder needs the typed word.
        self.open_by_name("")
        self.wait_text("copies")
        self.context_menu("[role=row]", "copies", "Delete (including folder contents)…")
        self.wait_text("Delete “copies”?")
        self.wait_text("1 object (1 B)", 60)
        self.assertFalse(self.enabled("Delete"))
        self.type("Type delete to confirm", " Delete ")
        self.shoot("dialog-delete")
        self.click("Delete")
        self.wait_closed()
        self.wait_keys(profile["id"], "", ["docs/"])

    def press(self, *chord: str) -> None:
        """Real key input: presses the keys in order and lets them go in reverse."""
        steps = [{"type": "keyDown", "value": k} for k in chord] + [{"type": "keyUp", "value": k} for k in reversed(chord)]
        self.session.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": steps}]})
        self.session.command("DELETE", "/actions")

    def test_a_dialog_acts_where_it_was_opened_whatever_the_keys_behind_it(self):
        # Two buckets holding the same key. With "work" open after "second",
        # Back twice behind the delete confirmation would lead to "second".
        s3 = self.s3()
        for bucket in ("road-second", "road-work"):
            s3.create_bucket(Bucket=bucket)
            s3.put_object(Bucket=bucket, Key="report.txt", Body=bucket.encode())
        self.moto_profile("Road", self.open_endpoint)
        self.reload()
        self.click("Road", "nav button[title]", exact=False)
        self.wait_text("road-second")
        self.context_menu("[data-bucket]", "road-second", "Open")
        self.session.wait_for("return !!document.querySelector('[data-view=objects] [data-entry-key=\"report.txt\"]');", timeout=60)
        self.press(CONTROL, SHIFT, "b")
        self.wait_text("road-work")
        self.context_menu("[data-bucket]", "road-work", "Open")
        self.session.wait_for("return !!document.querySelector('[data-view=objects] [data-entry-key=\"report.txt\"]');", timeout=60)
        self.session.wait_for("return document.body.innerText.includes('road-work') && !document.querySelector('[data-view=buckets]');")

        self.click("report.txt", "[data-view=objects] [role=row]", exact=False)
        self.session.wait_for("return document.querySelector('[data-entry-key=\"report.txt\"]').getAttribute('aria-selected') === 'true';")
        self.press(DELETE)
        self.wait_text("Delete “report.txt”?")
        for _ in range(2):
            self.press(CONTROL, "[")
        # Each key has been handled by the time the page answers this script.
        self.session.execute("return true;")
        self.assertIn("road-work", self.dialog_text())
        self.shoot("dialog-delete-behind-keys")
        self.click("Delete")
        self.wait_closed(60)
        # The window stayed in the bucket the dialog was opened for, and only its key went.
        self.assertFalse(self.session.execute("return !!document.querySelector('[data-view=buckets]');"))
        deadline = time.monotonic() + 60
        while "Contents" in s3.list_objects_v2(Bucket="road-work") and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertNotIn("Contents", s3.list_objects_v2(Bucket="road-work"))
        self.assertEqual([o["Key"] for o in s3.list_objects_v2(Bucket="road-second")["Contents"]], ["report.txt"])

        # The bucket list is walked with the keys: End, then Up, lands on "road-second".
        self.press(CONTROL, SHIFT, "b")
        self.wait_text("road-second")
        self.session.execute("document.querySelector('[role=grid][aria-label=Buckets]').focus();")
        self.press(END)
        self.press(UP)
        focused = "return document.querySelector('[data-bucket][aria-selected=true]')?.getAttribute('data-bucket');"
        self.assertEqual(self.session.execute(focused), "road-second")
        self.shoot("bucket-list-keyboard")
        self.press(ENTER)
        self.session.wait_for("return !!document.querySelector('[data-view=objects] [data-entry-key=\"report.txt\"]');", timeout=60)

        # Rename from the toolbar's menu selects the name without its extension.
        self.click("report.txt", "[data-view=objects] [role=row]", exact=False)
        self.click("More actions")
        self.click("Rename…", "[role=menuitem]", exact=False)
        self.wait_text("Rename file")
        selection = "const i = document.activeElement; return i.tagName === 'INPUT' ? [i.selectionStart, i.selectionEnd] : null;"
        self.session.wait_for(f"{selection.replace('return', 'const s =', 1)}; return JSON.stringify(s) === '[0,6]';",
                              what="the name without its extension selected")
        self.shoot("dialog-rename-from-menu")

    def test_quitting_during_a_transfer_asks_above_an_open_dialog_and_gives_it_back(self):
        # A proxy holds a copy, so a transfer is running when the user quits.
        s3 = self.s3()
        s3.create_bucket(Bucket="road-quit")
        s3.put_object(Bucket="road-quit", Key="held.bin", Body=b"held")
        proxy = FaultProxy(self.open_endpoint, ["when:PUT /road-quit/copies/held.bin:hold"])
        self.addCleanup(proxy.close)
        self.moto_profile("Held", proxy.endpoint)
        self.reload()
        self.click("Held", "nav button[title]", exact=False)
        self.wait_text("road-quit")
        self.context_menu("[data-bucket]", "road-quit", "Open")
        self.wait_text("held.bin")
        self.context_menu("[role=row]", "held.bin", "Copy to…")
        self.wait_text("Copy “held.bin”")
        self.type("Destination prefix", "copies")
        self.click("Copy")
        self.wait_closed()
        self.session.wait_for("return document.querySelector('section[aria-label=Transfers]')?.innerText.includes('Active\\n1');",
                              timeout=60, what="the copy to run")

        # The connection editor is open with a name typed when Ctrl+Q comes.
        self.press(CONTROL, "n")
        self.type("Name", "Typed before quitting")
        self.press(CONTROL, "q")
        self.wait_text("Quit while transfers are running?")
        self.assertIn("Typed before quitting", self.session.execute("return [...document.querySelectorAll('[role=dialog] input')].map((i) => i.value).join();"))
        self.shoot("dialog-quit-over-a-dialog")
        self.click("Keep transferring")
        self.session.wait_for("return !document.querySelector('[role=alertdialog]');")
        # The editor is given back as it was, and still takes the pointer and the keys.
        self.assertEqual(self.session.execute("return document.querySelector('[role=dialog] input:focus, [role=dialog] input')?.value ?? null;"),
                         "Typed before quitting")
        self.type("Name", " still here", clear=False)
        self.assertEqual(self.session.execute("return document.querySelector('[data-e2e=target]').value;"), "Typed before quitting still here")

    def test_a_key_with_a_direction_control_reads_as_spelled(self):
        # "bidi-<U+202E>gnp.exe" drawn raw reads "bidi-exe.png".
        key = "bidi/bidi-\u202egnp.exe"
        shown = "bidi-<U+202E>gnp.exe"
        s3 = self.s3()
        try:
            s3.create_bucket(Bucket=BUCKET)
        except s3.exceptions.BucketAlreadyOwnedByYou:
            pass
        s3.put_object(Bucket=BUCKET, Key=key, Body=b"x" * 123456)
        self.addCleanup(s3.delete_object, Bucket=BUCKET, Key=key)
        self.moto_profile("Objects", self.open_endpoint)
        self.reload()
        self.open_by_name("bidi")
        self.wait_text(shown)
        self.press_row(key)
        self.shortcut("i")
        panel = "document.querySelector('aside[aria-label=Properties]')"
        row = ("const [label] = arguments;"
               "const dt = [...document.querySelectorAll('aside[aria-label=Properties] dt')].find((d) => d.textContent.trim() === label);"
               "return dt ? dt.nextElementSibling : null;")
        deadline = time.monotonic() + 60
        while not self.session.execute(row, "Key") and time.monotonic() < deadline:
            time.sleep(0.1)
        key_text = self.session.execute(f"return (function() {{ {row} }}).apply(null, arguments)?.innerText;", "Key")
        self.assertEqual(key_text, "bidi/" + shown)
        self.assertNotIn("\u202e", self.session.execute(f"return {panel}.innerText;"))
        # Values wrap between words: "bytes" is never split over two lines.
        self.assertEqual(self.session.execute(SPLIT_WORDS, self.session.execute(row, "Size")), [])
        self.shoot("properties-bidi-name")

        # The row's native tooltip would cover the first items of its menu: the
        # title goes while a menu is open and comes back after.
        row_title = f"return document.querySelector('[role=row][data-entry-key={json.dumps(key)}]').getAttribute('title');"
        self.assertEqual(self.session.execute(row_title), "bidi/" + shown)
        self.session.execute(
            f"""const e = document.querySelector('[role=row][data-entry-key={json.dumps(key)}]'); const r = e.getBoundingClientRect();
               e.dispatchEvent(new MouseEvent('contextmenu', {{bubbles: true, clientX: r.x + 5, clientY: r.y + 5, button: 2}}));""")
        self.session.wait_for("return !!document.querySelector('[role=menu][data-state=open]');")
        self.session.wait_for(f"return {row_title[len('return '):-1]} === null;", what="the row's title to go")
        self.session.execute("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
        self.session.wait_for("return !document.querySelector('[role=menu]');")
        self.session.wait_for(f"return {row_title[len('return '):-1]} !== null;", what="the row's title to come back")

        # Rename keeps the true name in its field and spells it out beside it.
        self.context_menu("[role=row]", shown, "Rename…")
        self.wait_text("Spelled out")
        self.assertEqual(self.session.execute("return document.activeElement.value;"), "bidi-\u202egnp.exe")
        self.shoot("dialog-rename-bidi-name")
        self.click("Cancel")
        self.wait_closed()
        # The list has the keyboard again.
        self.session.wait_for("return document.activeElement?.getAttribute('role') === 'grid';", what="the list to take focus")

    def test_keys_that_differ_by_characters_that_draw_nothing_read_apart(self):
        keys = ["look/report.txt", "look/report\u200b.txt", "look/rep\u00adort.txt", "look/\u2060report.txt"]
        s3 = self.s3()
        try:
            s3.create_bucket(Bucket=BUCKET)
        except s3.exceptions.BucketAlreadyOwnedByYou:
            pass
        for key in keys:
            s3.put_object(Bucket=BUCKET, Key=key, Body=b"x")
            self.addCleanup(s3.delete_object, Bucket=BUCKET, Key=key)
        self.moto_profile("Objects", self.open_endpoint)
        self.reload()
        self.open_by_name("look")
        self.wait_text("report<U+200B>.txt")
        rows = self.session.execute("return [...document.querySelectorAll('[data-view=objects] [role=row][data-entry-key]')].map((r) => r.querySelector('[role=gridcell]').innerText.trim());")
        self.assertEqual(sorted(rows), sorted(["report.txt", "report<U+200B>.txt", "rep<U+00AD>ort.txt", "<U+2060>report.txt"]))
        self.shoot("objects-invisible-marks")

    def test_a_credential_store_failure_shows_its_fix(self):
        # Keys stored while the keyring answers; then the program starts where no
        # Secret Service can be reached, as on a desktop without one.
        self.moto_profile("Keyed", self.open_endpoint)
        self.session.close()
        deadline = time.monotonic() + 20
        while sandbox_processes(self.sandbox) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.sandbox.env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={self.sandbox.root / 'no-bus'}"
        self.session = Session(self.sandbox, self.binary)
        self.addCleanup(self.session.close)
        self.session.wait_for("return document.readyState === 'complete' && !!document.querySelector('[data-slot=app-layout]');", timeout=60)
        self.session.set_window_size(1280, 800)
        self.click("Keyed", "nav button[title]", exact=False)
        self.session.wait_for("return !!document.querySelector('[data-slot=empty-state][data-tone=error] [data-slot=error-detail]');",
                              timeout=60, what="the error panel with its detail")
        panel = self.session.execute("return document.querySelector('[data-slot=empty-state][data-tone=error]').innerText;")
        self.assertIn("credential store", panel)
        detail = self.session.execute("return document.querySelector('[data-slot=error-detail]').innerText;")
        self.assertIn("gnome-keyring", detail)
        self.shoot("error-panel-credential-store")

    def press_row(self, key: str, ctrl: bool = False) -> None:
        """Presses the row of `key` with the left button, Ctrl held when `ctrl`, as a click does."""
        self.session.wait_for(f"return !!document.querySelector('[role=row][data-entry-key={json.dumps(key)}]');")
        self.session.execute(
            """const [key, ctrl] = arguments;
               const row = document.querySelector(`[role=row][data-entry-key=${JSON.stringify(key)}]`);
               row.dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0, ctrlKey: ctrl}));""", key, ctrl)
        self.session.wait_for(f"return document.querySelector('[role=row][data-entry-key={json.dumps(key)}]')?.getAttribute('aria-selected') === 'true';")

    def bucket_contents(self, bucket: str) -> dict[str, bytes]:
        s3 = self.s3()
        contents = {}
        for listed in s3.list_objects_v2(Bucket=bucket).get("Contents", []):
            try:
                contents[listed["Key"]] = s3.get_object(Bucket=bucket, Key=listed["Key"])["Body"].read()
            except s3.exceptions.NoSuchKey:
                pass  # moved on since the listing: the next look sees where it went
        return contents

    def wait_contents(self, bucket: str, expected: dict[str, bytes], timeout: float = 60) -> None:
        """Waits until the bucket holds exactly `expected`, byte for byte."""
        deadline = time.monotonic() + timeout
        contents = self.bucket_contents(bucket)
        while contents != expected and time.monotonic() < deadline:
            time.sleep(0.2)
            contents = self.bucket_contents(bucket)
        self.assertEqual(sorted(contents), sorted(expected))
        self.assertEqual(contents, expected)

    def test_move_objects_and_folders_within_and_across_buckets(self):
        source, other = "dialogs-moves", "dialogs-moves-other"
        s3 = self.s3()
        s3.create_bucket(Bucket=source)
        s3.create_bucket(Bucket=other)
        start = {
            "work/a.txt": b"a file that moves",
            "work/folder/x.txt": b"x" * 3,
            "work/folder/sub/y.bin": os.urandom(300 * 1024),
            "work/stays.txt": b"not selected",
            "archive/readme.txt": b"already there",
        }
        for key, body in start.items():
            s3.put_object(Bucket=source, Key=key, Body=body)
        self.moto_profile("Moves", self.open_endpoint)
        self.reload()
        self.click("Moves", "nav button[title]", exact=False)
        self.session.wait_for("return !!document.querySelector('[data-view=buckets]');")
        self.click("Open by name…", exact=False)
        self.wait_text("Open a bucket by name.")
        self.type("Bucket", source)
        self.type("Prefix (optional)", "work")
        self.click("Open")
        self.wait_closed()

        # A file and a folder at once, into a sibling folder chosen in the picker.
        self.press_row("work/a.txt")
        self.press_row("work/folder/", ctrl=True)
        self.context_menu("[role=row][aria-selected=true]", "a.txt", "Move to…")
        self.wait_text("Move 2 items")
        self.assertIn("Choose a different folder: items are already there.", self.dialog_text())
        self.assertFalse(self.enabled("Move"))
        self.click("Up one level")
        self.click("archive", "[data-slot=folder-picker] button")
        self.wait_text(f"{source}/archive/")
        self.assertNotIn("I understand", self.dialog_text())
        self.shoot("dialog-move")
        self.click("Move")
        self.wait_closed()
        moved = {
            "archive/a.txt": start["work/a.txt"],
            "archive/folder/x.txt": start["work/folder/x.txt"],
            "archive/folder/sub/y.bin": start["work/folder/sub/y.bin"],
            "archive/readme.txt": start["archive/readme.txt"],
            "work/stays.txt": start["work/stays.txt"],
        }
        self.wait_contents(source, moved)

        # Across buckets the move waits for the confirmation, and lands at the other bucket's root.
        self.press_row("work/stays.txt")
        self.context_menu("[role=row]", "stays.txt", "Move to…")
        self.wait_text("Move “stays.txt”")
        self.click(other, "button[aria-pressed]")
        self.wait_text(f"I understand these objects will be moved from {source} to {other} and deleted from {source} after each copy is verified.")
        self.assertIn(f"Destination: {other}/", self.dialog_text())
        self.assertFalse(self.enabled("Move"))
        self.session.click("[role=dialog] [role=checkbox]", what="the confirmation checkbox")
        self.session.wait_for("return document.querySelector('[role=dialog] [role=checkbox]')?.getAttribute('aria-checked') === 'true';")
        self.assertTrue(self.enabled("Move"))
        self.shoot("dialog-move-across-buckets")
        self.click("Move")
        self.wait_closed()
        self.wait_contents(other, {"stays.txt": start["work/stays.txt"]})
        del moved["work/stays.txt"]
        self.wait_contents(source, moved)

    def s3(self):
        return s3_client(self.open_endpoint, "AKIAOPENOPENOPENOPEN", "open-secret")
