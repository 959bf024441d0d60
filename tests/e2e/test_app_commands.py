"""The application commands as the page calls them: app information, settings
kept across a restart, the clipboard of the X display, quitting and the
clearing of recent activity.

Starting the program is the slow part, so each class starts it once (the
restart class twice, on the same sandbox) and its tests share that run. The
clipboard is read and set from outside the program with xclip on the same
display."""

from __future__ import annotations

import json
import os
import platform
import re
import shlex
import shutil
import sqlite3
import subprocess
import time
import unittest
import uuid
from pathlib import Path

from harness import IDENTIFIER, Sandbox, Session, WebDriverError, orvane_binary, sandbox_processes, watch_sandbox

APP_INFO_KEYS = [
    "name", "version", "shellVersion", "os", "arch", "dataDir",
    "credentialStore", "credentialStoreAvailable", "website", "defaultDownloadDir",
]

DEFAULT_SETTINGS = {
    "theme": "system", "language": "en", "startup": "restore-last-location", "recentLimit": 20,
    "downloadDir": None, "defaultProfileId": None,
    "transfers": {"concurrency": 3, "multipartThresholdMib": 32, "partSizeMib": 16, "partConcurrency": 4,
                  "maxRetries": 3, "localConflict": "ask", "remoteConflict": "ask", "ignoreSystemFiles": True},
    "security": {"clipboardClearSecs": 60, "presignDefaultSecs": 3600},
    "updates": {"autoCheck": True, "channel": "stable"},
    "ui": {"viewMode": "list", "transferPanelOpen": True, "showStorageClass": True, "showCheckboxes": False,
           "sidebarWidth": 248},
    "lastLocation": None,
}


def ordered(value) -> str:
    """The JSON text of a value with its keys in their order, for comparisons that include the order."""
    return json.dumps(value, ensure_ascii=False)


def compact(value) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


class Program:
    """One start of the real program under WebDriver whose exit status is recorded.

    WebKitWebDriver starts a small wrapper instead of the binary itself; the
    wrapper runs the binary and writes its exit status to a file."""

    starts = 0

    def __init__(self, sandbox: Sandbox, binary: Path) -> None:
        Program.starts += 1
        self.status_file = sandbox.root / f"exit-status-{Program.starts}"
        wrapper = sandbox.root / f"orvane-{Program.starts}"
        wrapper.write_text(f'#!/bin/sh\n{shlex.quote(str(binary))} "$@"\necho $? > {shlex.quote(str(self.status_file))}\n')
        wrapper.chmod(0o755)
        self.session = Session(sandbox, wrapper)
        try:
            self.session.wait_for("return document.readyState === 'complete' && !!window.__ORVANE__")
        except BaseException:
            self.session.close()
            raise

    def invoke(self, command: str, args: dict | None = None):
        """Like AppTestCase.invoke, but the page sends the settled value as JSON text:
        WebDriver's own transfer of objects does not keep the order of their keys."""
        reply = self.session.execute_async(
            """
            const [command, args, done] = arguments;
            window.__ORVANE__.invoke(command, args).then(
              (value) => done({ok: true, text: JSON.stringify(value === undefined ? null : value)}),
              (error) => done({ok: false, text: JSON.stringify(error instanceof Error ? String(error) : error)}));
            """,
            command,
            args if args is not None else {},
        )
        return {"ok": reply["ok"], "value" if reply["ok"] else "error": json.loads(reply["text"])}

    def exit_status(self, timeout: float = 30) -> int | None:
        """The program's exit status once it has ended; None while it still runs."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.status_file.exists() and self.status_file.read_text().strip():
                return int(self.status_file.read_text())
            time.sleep(0.1)
        return None

    def close(self) -> None:
        self.session.close()


PREFERS_DARK = "return matchMedia('(prefers-color-scheme: dark)').matches;"


def settle(session: Session, script: str, expected, timeout: float = 10):
    """Polls `script` until it returns `expected`; returns the last value."""
    deadline = time.monotonic() + timeout
    value = session.execute(script)
    while value != expected and time.monotonic() < deadline:
        time.sleep(0.1)
        value = session.execute(script)
    return value


def read_clipboard() -> str | None:
    """The clipboard's text as another X client sees it; None when no text is offered."""
    run = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=10)
    return run.stdout.decode() if run.returncode == 0 else None


def wait_for_clipboard(expected: str, timeout: float) -> str | None:
    deadline = time.monotonic() + timeout
    current = read_clipboard()
    while current != expected and time.monotonic() < deadline:
        time.sleep(0.1)
        current = read_clipboard()
    return current


def require_xclip() -> None:
    if shutil.which("xclip") is None:
        raise RuntimeError("xclip is missing (scripts/install-deps.sh installs it)")


class RunningProgramTest(unittest.TestCase):
    """Commands that leave the program running: one start for the whole class."""

    @classmethod
    def setUpClass(cls) -> None:
        require_xclip()
        cls.sandbox = Sandbox()
        cls.addClassCleanup(cls.sandbox.cleanup)
        # The system's Downloads folder comes from the user-dirs file.
        cls.downloads = cls.sandbox.home / "Fetched files"
        cls.downloads.mkdir(parents=True)  # only an existing folder is offered
        (Path(cls.sandbox.env["XDG_CONFIG_HOME"]) / "user-dirs.dirs").write_text(
            'XDG_DOWNLOAD_DIR="$HOME/Fetched files"\n'
        )
        # The system prefers dark windows.
        gtk = Path(cls.sandbox.env["XDG_CONFIG_HOME"]) / "gtk-3.0"
        gtk.mkdir(parents=True)
        (gtk / "settings.ini").write_text("[Settings]\ngtk-application-prefer-dark-theme=1\n")
        # The system's handler for web links records the addresses it is given.
        cls.opened_urls = cls.sandbox.root / "opened-urls.txt"
        recorder = cls.sandbox.root / "record-url"
        recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{cls.opened_urls}"\n')
        recorder.chmod(0o755)
        applications = Path(cls.sandbox.env["XDG_DATA_HOME"]) / "applications"
        applications.mkdir(parents=True)
        (applications / "orvane-test-browser.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
            f"Exec={recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
        )
        (Path(cls.sandbox.env["XDG_CONFIG_HOME"]) / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/http=orvane-test-browser.desktop\n"
            "x-scheme-handler/https=orvane-test-browser.desktop\n"
        )
        cls.program = Program(cls.sandbox, orvane_binary())
        cls.addClassCleanup(cls.program.close)
        cls.sandbox.failed = False

    def setUp(self) -> None:
        watch_sandbox(self, self.sandbox)

    def invoke(self, command: str, args: dict | None = None):
        return self.program.invoke(command, args)

    def set_clipboard(self, text: str) -> None:
        """Another program takes the clipboard with `text` and keeps serving it until the test ends."""
        owner = subprocess.Popen(
            ["xclip", "-quiet", "-selection", "clipboard", "-i"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )

        def stop() -> None:
            owner.terminate()
            owner.wait(timeout=10)

        self.addCleanup(stop)
        owner.stdin.write(text.encode())
        owner.stdin.close()
        self.assertEqual(wait_for_clipboard(text, timeout=10), text)

    def test_app_info_describes_the_running_program(self):
        result = self.invoke("app_info")
        self.assertTrue(result["ok"], result)
        info = result["value"]
        self.assertEqual(list(info), APP_INFO_KEYS)
        self.assertEqual(info["name"], "Orvane")
        self.assertRegex(info["version"], r"^\d+\.\d+\.\d+")
        self.assertEqual(info["os"], "linux")
        self.assertEqual(info["arch"], {"x86_64": "x86_64", "aarch64": "aarch64"}.get(platform.machine(), "unknown"))
        self.assertEqual(info["dataDir"], str(Path(self.sandbox.env["XDG_DATA_HOME"]) / IDENTIFIER))
        self.assertTrue(Path(info["dataDir"]).is_dir())
        self.assertEqual(info["credentialStore"], "Secret Service")
        # run.sh starts gnome-keyring on the run's private bus.
        self.assertIs(info["credentialStoreAvailable"], True)
        self.assertRegex(info["website"], r"^https://[a-z0-9.-]+/products/orvane\.html$")
        self.assertEqual(info["defaultDownloadDir"], str(self.downloads))

    def test_argument_errors_reject_with_the_decoder_text(self):
        marker = f"refused-{uuid.uuid4()}"
        cases = [
            ("request_quit", {},
             "invalid args `force` for command `request_quit`: command request_quit missing required key force"),
            ("request_quit", {"force": "yes"},
             'invalid args `force` for command `request_quit`: invalid type: string, expected a boolean'),
            ("copy_sensitive", {"clearAfterSecs": 5},
             "invalid args `text` for command `copy_sensitive`: command copy_sensitive missing required key text"),
            ("copy_sensitive", {"text": marker, "clearAfterSecs": -1},
             "invalid args `clearAfterSecs` for command `copy_sensitive`: invalid value: integer `-1`, expected u32"),
            ("copy_sensitive", {"text": marker, "clearAfterSecs": 4294967296},
             "invalid args `clearAfterSecs` for command `copy_sensitive`: "
             "invalid value: integer `4294967296`, expected u32"),
            ("open_external", {"target": 7},
             "invalid args `target` for command `open_external`: invalid type: integer `7`, expected a string"),
            ("update_settings", {},
             "invalid args `settings` for command `update_settings`: "
             "command update_settings missing required key settings"),
        ]
        for command, args, expected in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(self.invoke(command, args), {"ok": False, "error": expected})
        # A refused copy puts nothing on the clipboard.
        self.assertNotEqual(read_clipboard(), marker)

    def test_unreadable_settings_argument_is_refused_and_nothing_is_saved(self):
        before = self.invoke("get_settings")["value"]
        cases = [
            ({"theme": "blue", "recentLimit": 5}, "blue"),
            ({"recentLimit": 5, "theme": None}, "null"),
            # Refused although the stored value would have replaced it.
            ({"recentLimit": 5, "defaultProfileId": "not-a-uuid"}, "UUID"),
            ({"recentLimit": 5, "transfers": {"concurrency": -1}}, "-1"),
        ]
        for settings, named in cases:
            with self.subTest(settings=settings):
                result = self.invoke("update_settings", {"settings": settings})
                self.assertFalse(result["ok"], result)
                self.assertIsInstance(result["error"], str)
                self.assertTrue(
                    result["error"].startswith("invalid args `settings` for command `update_settings`: "),
                    result["error"])
                self.assertIn(named, result["error"])
        self.assertEqual(self.invoke("get_settings")["value"], before)

    def recorded_urls(self, count: int, timeout: float = 10) -> list[str]:
        """The addresses recorded so far, once there are at least `count` (or the time is up)."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.opened_urls.read_text().splitlines() if self.opened_urls.exists() else []
            if len(lines) >= count or time.monotonic() >= deadline:
                return lines
            time.sleep(0.1)

    def test_open_external_opens_each_page_with_the_system_handler(self):
        product = self.invoke("app_info")["value"]["website"]
        already = len(self.recorded_urls(0, timeout=0))
        expected = [
            ("website", product), ("security", product), ("docs", product), ("releases", product + "#download"),
            ("contact", re.compile(r"^https://[a-z0-9.-]+/#contact$")),
            ("account", re.compile(r"^https://[a-z0-9.-]+/dashboard$")),
            ("sso-docs", re.compile(r"^https://[a-z0-9.-]+/cli/latest/userguide/sso-configure-profile-token\.html$")),
        ]
        for index, (target, page) in enumerate(expected, start=already + 1):
            with self.subTest(target=target):
                self.assertEqual(self.invoke("open_external", {"target": target}), {"ok": True, "value": None})
                opened = self.recorded_urls(index)[index - 1:]
                if isinstance(page, str):
                    self.assertEqual(opened, [page])
                else:
                    self.assertEqual(len(opened), 1, opened)
                    self.assertRegex(opened[0], page)

    def test_open_external_refuses_an_unknown_link(self):
        already = self.recorded_urls(0, timeout=0)
        for target in ("Website", "", "file:///etc/passwd"):
            with self.subTest(target=target):
                result = self.invoke("open_external", {"target": target})
                self.assertFalse(result["ok"], result)
                self.assertEqual(result["error"]["code"], "invalid_input", result)
                self.assertEqual(result["error"]["message"], "Unknown link.", result)
        # Calls are answered in order: once a known link has reached the
        # handler, nothing of the refused ones can follow.
        website = self.invoke("app_info")["value"]["website"]
        self.assertEqual(self.invoke("open_external", {"target": "website"}), {"ok": True, "value": None})
        self.assertEqual(self.recorded_urls(len(already) + 1), [*already, website])

    def test_copy_sensitive_clears_the_clipboard_after_its_delay(self):
        secret = f"sécret-ключ-🔑 {uuid.uuid4()}"
        self.assertEqual(self.invoke("copy_sensitive", {"text": secret, "clearAfterSecs": 2}),
                         {"ok": True, "value": None})
        self.assertEqual(read_clipboard(), secret)
        self.assertEqual(wait_for_clipboard("", timeout=10), "")

    def test_theme_setting_switches_the_window_and_system_follows_the_system(self):
        steps = (("light", False), ("system", True), ("light", False), ("dark", True), ("system", True))
        seen = [("start", self.program.session.execute(PREFERS_DARK))]
        for theme, dark in steps:
            self.assertTrue(self.invoke("update_settings", {"settings": {"theme": theme}})["ok"])
            seen.append((theme, settle(self.program.session, PREFERS_DARK, dark)))
        self.assertEqual(seen, [("start", True), *steps])

    def test_copy_sensitive_refuses_text_the_clipboard_cannot_hold(self):
        before = read_clipboard()
        # Clipboard text ends at a NUL byte: copying only "ab" would report success for a cut secret.
        result = self.invoke("copy_sensitive", {"text": "ab\u0000cd", "clearAfterSecs": 1})
        self.assertEqual(result["ok"], False, result)
        self.assertEqual(result["error"]["code"], "internal", result)
        self.assertTrue(result["error"]["message"].startswith("Could not copy to the clipboard: "), result)
        self.assertEqual(read_clipboard(), before)

    def test_copy_sensitive_leaves_a_clipboard_changed_meanwhile(self):
        secret = f"sécret-ключ-🔑 {uuid.uuid4()}"
        other = f"copied elsewhere {uuid.uuid4()}"
        self.assertEqual(self.invoke("copy_sensitive", {"text": secret, "clearAfterSecs": 2}),
                         {"ok": True, "value": None})
        self.assertEqual(read_clipboard(), secret)
        self.set_clipboard(other)
        # Past the deadline (with margin): the other program's text is still there.
        time.sleep(3.5)
        self.assertEqual(read_clipboard(), other)


class RestartTest(unittest.TestCase):
    """One sandbox, two starts: the first saves settings and quits through the
    page; while the program is stopped the test puts a recent location, a last
    location and a leftover "opened" folder in place; the second start reads
    them back and clears the recent activity."""

    PROFILE_ID = str(uuid.uuid4())
    LOCATION = {"profileId": PROFILE_ID, "bucket": "photos", "prefix": "2024/summer/"}
    # Out-of-range values everywhere, and the three keys that only their own
    # commands change.
    REQUEST = {
        "theme": "dark", "language": "", "startup": "show-welcome", "recentLimit": 1000,
        "downloadDir": "/tmp/not-taken", "defaultProfileId": str(uuid.uuid4()),
        "transfers": {"concurrency": 40, "multipartThresholdMib": 1, "partSizeMib": 1000, "partConcurrency": 0,
                      "maxRetries": 99, "localConflict": "rename", "remoteConflict": "skip",
                      "ignoreSystemFiles": False},
        "security": {"clipboardClearSecs": 99999, "presignDefaultSecs": 0},
        "updates": {"autoCheck": False},
        "ui": {"viewMode": "grid", "sidebarWidth": 10},
        "lastLocation": {"profileId": str(uuid.uuid4()), "bucket": "not-taken"},
    }
    SAVED = {
        "theme": "dark", "language": "en", "startup": "show-welcome", "recentLimit": 100,
        "downloadDir": None, "defaultProfileId": None,
        "transfers": {"concurrency": 16, "multipartThresholdMib": 5, "partSizeMib": 512, "partConcurrency": 1,
                      "maxRetries": 10, "localConflict": "rename", "remoteConflict": "skip",
                      "ignoreSystemFiles": False},
        "security": {"clipboardClearSecs": 3600, "presignDefaultSecs": 60},
        "updates": {"autoCheck": False, "channel": "stable"},
        "ui": {"viewMode": "grid", "transferPanelOpen": True, "showStorageClass": True, "showCheckboxes": False,
               "sidebarWidth": 180},
        "lastLocation": None,
    }

    @classmethod
    def setUpClass(cls) -> None:
        binary = orvane_binary()
        cls.sandbox = Sandbox()
        cls.addClassCleanup(cls.sandbox.cleanup)
        cls.database = cls.sandbox.data_dir / "orvane.db"
        cls.opened = Path(cls.sandbox.env["XDG_CACHE_HOME"]) / IDENTIFIER / "opened"

        first = Program(cls.sandbox, binary)
        cls.addClassCleanup(first.close)
        cls.first_run = first.invoke("get_settings")
        # The settings document ("app") is not written by reading it; the table
        # may hold the data folder's own bookkeeping rows (its id, made at the
        # first start, which stored keys are bound to).
        cls.rows_before_save = cls.query("SELECT count(*) FROM settings WHERE key = 'app'")[0][0]
        cls.bookkeeping_rows = {key for (key,) in cls.query("SELECT key FROM settings WHERE key <> 'app'")}
        cls.dark_at_first_start = first.session.execute(PREFERS_DARK)
        cls.update_answer = first.invoke("update_settings", {"settings": cls.REQUEST})
        cls.dark_after_update = settle(first.session, PREFERS_DARK, True)
        # A clearing of the clipboard still waiting is no activity that holds the quit back.
        cls.copy_before_quit = first.invoke("copy_sensitive", {"text": "pending", "clearAfterSecs": 3600})
        # The call is made after the script has returned, since the program may
        # end before it could answer; its own answer may not reach the page either.
        try:
            first.session.execute(
                "setTimeout(() => window.__ORVANE__.invoke('request_quit', {force: false}), 50); return true;")
        except WebDriverError:
            pass
        cls.exit_status = first.exit_status()
        cls.left_running = sandbox_processes(cls.sandbox, binary)
        first.close()

        # The program is stopped: put the traces of earlier work in place.
        cls.stored_text = cls.query("SELECT value FROM settings WHERE key = 'app'")[0][0]
        with sqlite3.connect(cls.database) as db:
            db.execute("INSERT INTO profiles (id, data, updated_at) VALUES (?, ?, ?)",
                       (cls.PROFILE_ID, compact({"id": cls.PROFILE_ID, "name": "Archive"}), "2026-01-02T03:04:05Z"))
            db.execute("INSERT INTO recents (profile_id, bucket, prefix, visited_at) VALUES (?, ?, ?, ?)",
                       (cls.PROFILE_ID, "photos", "2024/summer/", "2026-01-02T03:05:00Z"))
            stored = json.loads(cls.stored_text)
            stored["lastLocation"] = cls.LOCATION
            db.execute("UPDATE settings SET value = ? WHERE key = 'app'", (compact(stored),))
        db.close()
        leftover = cls.opened / "earlier-run" / "report.pdf"
        leftover.parent.mkdir(parents=True)
        leftover.write_bytes(b"%PDF-1.4 left from an earlier run")

        cls.second = Program(cls.sandbox, binary)
        cls.addClassCleanup(cls.second.close)
        cls.after_restart = cls.second.invoke("get_settings")
        cls.dark_after_restart = settle(cls.second.session, PREFERS_DARK, True)
        cls.leftover_after_start = leftover.exists()
        cls.sandbox.failed = False

    def setUp(self) -> None:
        watch_sandbox(self, self.sandbox)

    @classmethod
    def query(cls, sql: str) -> list[tuple]:
        db = sqlite3.connect(f"file:{cls.database}?mode=ro", uri=True)
        try:
            return db.execute(sql).fetchall()
        finally:
            db.close()

    def test_first_run_answers_the_default_document_and_writes_nothing(self):
        self.assertTrue(self.first_run["ok"], self.first_run)
        self.assertEqual(ordered(self.first_run["value"]), ordered(DEFAULT_SETTINGS))
        self.assertEqual(self.rows_before_save, 0)
        self.assertLessEqual(self.bookkeeping_rows, {"dataFolderId", "unboundKeysAdopted"})

    def test_update_settings_clamps_and_keeps_what_only_other_commands_change(self):
        self.assertTrue(self.update_answer["ok"], self.update_answer)
        self.assertEqual(ordered(self.update_answer["value"]), ordered(self.SAVED))
        # Stored exactly as answered, compact.
        self.assertEqual(self.stored_text, compact(self.SAVED))

    def test_the_window_follows_the_saved_theme(self):
        self.assertEqual((self.dark_at_first_start, self.dark_after_update, self.dark_after_restart),
                         (False, True, True))

    def test_request_quit_with_nothing_active_exits_with_code_zero(self):
        self.assertEqual(self.copy_before_quit, {"ok": True, "value": None})
        self.assertEqual(self.exit_status, 0)
        self.assertEqual(self.left_running, [])

    def test_settings_persist_across_a_restart(self):
        self.assertTrue(self.after_restart["ok"], self.after_restart)
        self.assertEqual(ordered(self.after_restart["value"]), ordered({**self.SAVED, "lastLocation": self.LOCATION}))

    def test_start_removes_the_opened_folder_of_an_earlier_run(self):
        self.assertFalse(self.leftover_after_start)

    def test_clear_recent_activity_empties_recents_opened_files_and_last_location(self):
        opened_now = self.opened / "a1b2" / "notes.txt"
        opened_now.parent.mkdir(parents=True, exist_ok=True)
        opened_now.write_text("opened with its default application")
        # A link in the folder leads outside; what it leads to is not the program's to delete.
        keep = self.sandbox.root / "keep"
        keep.mkdir(exist_ok=True)
        (keep / "precious.txt").write_text("not a copy")
        (self.opened / "link-outside").symlink_to(keep, target_is_directory=True)
        self.assertEqual(self.query("SELECT profile_id, bucket, prefix FROM recents"),
                         [(self.PROFILE_ID, "photos", "2024/summer/")])

        self.assertEqual(self.second.invoke("clear_recent_activity"), {"ok": True, "value": None})

        self.assertEqual(self.query("SELECT count(*) FROM recents"), [(0,)])
        self.assertFalse(self.opened.exists())
        self.assertEqual((keep / "precious.txt").read_text(), "not a copy")
        settings = self.second.invoke("get_settings")["value"]
        self.assertIsNone(settings["lastLocation"])
        self.assertEqual(ordered(settings), ordered(self.SAVED))
        # Profiles are not recent activity.
        self.assertEqual(self.query("SELECT id FROM profiles"), [(self.PROFILE_ID,)])


class UnusualEnvironmentTest(unittest.TestCase):
    """One start without a session bus (so without a Secret Service) and with a
    data folder whose name is not UTF-8: the program starts all the same."""

    @classmethod
    def setUpClass(cls) -> None:
        cls.sandbox = Sandbox()
        cls.addClassCleanup(cls.sandbox.cleanup)
        cls.sandbox.env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={cls.sandbox.root / 'no-bus'}"
        # The byte 0xff, which no UTF-8 text holds.
        cls.data_home = cls.sandbox.root / os.fsdecode(b"data-\xff")
        cls.data_home.mkdir()
        cls.sandbox.env["XDG_DATA_HOME"] = str(cls.data_home)
        program = Program(cls.sandbox, orvane_binary())
        cls.addClassCleanup(program.close)
        cls.info = program.invoke("app_info")
        cls.sandbox.failed = False

    def setUp(self) -> None:
        watch_sandbox(self, self.sandbox)

    def test_app_info_reports_the_credential_store_unavailable(self):
        self.assertTrue(self.info["ok"], self.info)
        self.assertEqual(self.info["value"]["credentialStore"], "Secret Service")
        self.assertIs(self.info["value"]["credentialStoreAvailable"], False)
        # Setup went on after logging the failure (the program's output ends up in the driver's log).
        self.assertRegex((self.sandbox.root / "webdriver.log").read_text(errors="replace"),
                         r"ERROR orvane_lib: system credential store unavailable error=\S")

    def test_data_dir_that_is_not_utf8_shows_a_replacement_character(self):
        self.assertTrue(self.info["ok"], self.info)
        self.assertEqual(self.info["value"]["dataDir"], f"{self.sandbox.root}/data-\ufffd/{IDENTIFIER}")
        # The folder itself has its real name.
        self.assertTrue((self.data_home / IDENTIFIER / "orvane.db").is_file())


class SetupFolderTest(unittest.TestCase):
    def test_a_file_where_a_data_folder_belongs_stops_the_start(self):
        for variable in ("XDG_DATA_HOME", "XDG_CACHE_HOME"):
            with self.subTest(variable=variable):
                sandbox = Sandbox()
                self.addCleanup(sandbox.cleanup)
                (Path(sandbox.env[variable]) / IDENTIFIER).write_text("a file, not a folder")
                run = subprocess.run([str(orvane_binary())], env=sandbox.env, capture_output=True, timeout=60)
                self.assertEqual(run.returncode, 101, run.stderr)
                self.assertRegex(run.stderr.decode(),
                                 r"^Failed to setup app: error encountered during setup hook: "
                                 r".*Not a directory \(os error 20\)")


class CloseWindowTest(unittest.TestCase):
    def test_closing_the_last_window_with_nothing_active_exits_with_code_zero(self):
        sandbox = Sandbox()
        self.addCleanup(sandbox.cleanup)
        watch_sandbox(self, sandbox)
        program = Program(sandbox, orvane_binary())
        self.addCleanup(program.close)
        sandbox.failed = False
        try:
            program.session.command("DELETE", "/window")
        except WebDriverError:
            pass  # the program may be gone before the driver answers
        self.assertEqual(program.exit_status(), 0)


class DesktopThemeTest(unittest.TestCase):
    """A desktop whose GTK theme is a dark one, with a settings portal: "light"
    must force light, and "system" follows the portal's changes while the
    program runs."""

    @classmethod
    def setUpClass(cls) -> None:
        cls.sandbox = Sandbox()
        cls.addClassCleanup(cls.sandbox.cleanup)
        gtk = Path(cls.sandbox.env["XDG_CONFIG_HOME"]) / "gtk-3.0"
        gtk.mkdir(parents=True)
        (gtk / "settings.ini").write_text("[Settings]\ngtk-theme-name=Adwaita-dark\n")
        cls.portal = subprocess.Popen(
            ["/usr/bin/python3", str(Path(__file__).with_name("fake_portal.py")), "0"],
            env=cls.sandbox.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def stop_portal() -> None:
            cls.portal.terminate()
            cls.portal.wait(timeout=10)

        cls.addClassCleanup(stop_portal)
        if cls.portal.stdout.readline().strip() != "ready":
            raise RuntimeError("the stand-in settings portal did not start")
        cls.program = Program(cls.sandbox, orvane_binary())
        cls.addClassCleanup(cls.program.close)
        cls.sandbox.failed = False

    def setUp(self) -> None:
        watch_sandbox(self, self.sandbox)

    def set_desktop_scheme(self, scheme: int) -> None:
        self.portal.stdin.write(f"{scheme}\n")
        self.portal.stdin.flush()
        self.assertEqual(self.portal.stdout.readline().strip(), f"changed {scheme}")

    def test_light_forces_light_and_system_follows_the_desktop_live(self):
        session = self.program.session
        seen = [("start", settle(session, PREFERS_DARK, True))]
        for theme, dark in (("light", False), ("system", True)):
            self.assertTrue(self.program.invoke("update_settings", {"settings": {"theme": theme}})["ok"])
            seen.append((theme, settle(session, PREFERS_DARK, dark)))
        # The desktop changes while the program runs: "system" follows it.
        for scheme, dark in ((2, False), (1, True), (0, True)):
            self.set_desktop_scheme(scheme)
            seen.append((f"desktop {scheme}", settle(session, PREFERS_DARK, dark)))
        # A chosen theme wins over the desktop's dark theme again.
        self.assertTrue(self.program.invoke("update_settings", {"settings": {"theme": "light"}})["ok"])
        seen.append(("light", settle(session, PREFERS_DARK, False)))
        self.assertEqual(seen, [("start", True), ("light", False), ("system", True), ("desktop 2", False),
                                ("desktop 1", True), ("desktop 0", True), ("light", False)])
