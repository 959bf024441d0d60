"""Stored keys in a keyring that the desktop session loaded locked, through the
real program: gnome-keyring is restarted without its password (as after an
automatic login), so it loads the login keyring locked from disk. The first
key the program needs shows the keyring's unlock prompt on the display;
dismissed, the connection says the keyring is locked and how to unlock it
(never that no keys are stored); answered with the password (typed with
xdotool, like a user), the keys are read and the connection works.

The run's keyring daemon is shared by every test: this one leaves it running
and unlocked, as run.sh started it."""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import threading
import time
import unittest

from harness import AppTestCase, Session, begin_invoke, finish_invoke
from servers import BUCKET, ClassMoto
from test_profiles import REVEAL_TITLE, answer_warning

KEYRING_PASSWORD = "e2e"  # the password run.sh gives the login keyring
SECRETS = "org.freedesktop.secrets"
LOCKED = "Could not read the credential: access to the credential store was denied."


def bus(method: str, *args: str) -> str:
    done = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                           "/org/freedesktop/DBus", f"org.freedesktop.DBus.{method}", *args],
                          capture_output=True, text=True)
    return done.stdout


def show_prompts_on_this_display() -> None:
    """The bus starts the keyring's prompter on demand, with the bus's own
    environment, which run.sh set up before Xvfb: give it the display."""
    pairs = ",".join(f"{name},{os.environ[name]}" for name in ("DISPLAY", "XAUTHORITY") if os.environ.get(name))
    bus("UpdateActivationEnvironment", f"dict:string:string:{pairs}")


def restart_keyring(unlocked: bool) -> None:
    """Ends the run's keyring daemon and starts it again in the run's home
    folder, with its password (unlocked) or without (the keyring stays locked)."""
    found = re.search(r"uint32 (\d+)", bus("GetConnectionUnixProcessID", f"string:{SECRETS}"))
    if found:
        os.kill(int(found.group(1)), signal.SIGTERM)
        deadline = time.monotonic() + 20
        while "boolean true" in bus("NameHasOwner", f"string:{SECRETS}"):
            if time.monotonic() > deadline:
                raise AssertionError("the keyring daemon did not stop")
            time.sleep(0.05)
    # The daemon forks into the background: its output must not hold a pipe open.
    command = ["gnome-keyring-daemon", "--unlock" if unlocked else "--start", "--components=secrets"]
    subprocess.run(command, input=KEYRING_PASSWORD.encode() if unlocked else None, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)


def unlock_prompts() -> list[str]:
    """The keyring's unlock prompts on the display (their windows)."""
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "gcr-prompter"],
                          capture_output=True, text=True).stdout.split()


def wait_for_unlock_prompt() -> str:
    deadline = time.monotonic() + 60
    windows: list[str] = []
    while not windows:
        if time.monotonic() > deadline:
            raise AssertionError("no unlock prompt appeared")
        windows = unlock_prompts()
        if not windows:
            time.sleep(0.1)
    return windows[0]


def unbind_keys(account: str) -> None:
    """Leaves the keys of `account` as versions before data folders were
    bound stored them: service and account only, no folder."""
    def gdbus(path: str, method: str, *args: str) -> str:
        return subprocess.run(["gdbus", "call", "--session", "--dest", SECRETS, "--object-path", path,
                               "--method", method, *args], capture_output=True, text=True, check=True).stdout
    attributes = f"{{'service': 'com.holvern.orvane', 'account': '{account}'}}"
    found = gdbus("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems", attributes)
    items = re.findall(r"'(/org/freedesktop/secrets/collection/[^']+)'", found)
    if not items:
        raise AssertionError(f"no keys stored for {account}: {found}")
    for item in items:
        gdbus(item, "org.freedesktop.DBus.Properties.Set", "org.freedesktop.Secret.Item", "Attributes", f"<{attributes}>")


def answer_unlock_prompt(password: str | None) -> None:
    """Waits for the keyring's unlock prompt and types `password` into it, or
    dismisses it (Escape) when None."""
    subprocess.run(["xdotool", "windowfocus", "--sync", wait_for_unlock_prompt()], check=True)
    if password is None:
        subprocess.run(["xdotool", "key", "Escape"], check=True)
    else:
        subprocess.run(["xdotool", "type", "--delay", "20", password], check=True)
        subprocess.run(["xdotool", "key", "Return"], check=True)


@unittest.skipUnless(shutil.which("moto_server"), "moto_server is missing")
@unittest.skipUnless(shutil.which("xdotool") and shutil.which("gnome-keyring-daemon") and shutil.which("dbus-send"),
                     "xdotool, gnome-keyring-daemon or dbus-send is missing")
class LockedKeyringTest(ClassMoto, AppTestCase):
    def list_buckets_answering(self, password: str | None) -> dict:
        begin_invoke(self.session, "list_buckets", {"profileId": self.profile_id})
        answer_unlock_prompt(password)
        return finish_invoke(self.session)

    def test_keys_in_a_keyring_loaded_locked(self):
        self.profile_id = self.create_profile("Locked", self.endpoint, self.access_key, self.secret_key)["id"]
        # The session starts with the keyring locked; the program starts after it.
        self.session.close()
        self.addCleanup(restart_keyring, True)
        show_prompts_on_this_display()
        restart_keyring(unlocked=False)
        self.session = Session(self.sandbox, self.binary)
        self.addCleanup(self.session.close)
        self.session.wait_for("return document.readyState === 'complete' && !!window.__ORVANE__")

        dismissed = self.list_buckets_answering(None)
        self.assertFalse(dismissed["ok"], dismissed)
        error = json.loads(dismissed["error"])
        self.assertEqual(error["code"], "credential_store")
        self.assertEqual(error["message"], LOCKED)
        self.assertIn("Unlock the keyring", error.get("detail") or "")

        # The connection test in the editor says the same once, and its step says how to unlock.
        begin_invoke(self.session, "test_connection", {"args": {"profileId": self.profile_id}})
        answer_unlock_prompt(None)
        tested = finish_invoke(self.session)
        self.assertTrue(tested["ok"], tested)
        result = json.loads(tested["value"])
        self.assertEqual(result["summary"], LOCKED)
        self.assertEqual([(s["id"], s["status"]) for s in result["steps"]], [("credentials", "failed")])
        self.assertNotIn(LOCKED, result["steps"][0]["message"])
        self.assertIn("Unlock the keyring", result["steps"][0]["message"])

        # "Reveal…" in the connection editor shows the same, as a toast.
        self.session.wait_for("return [...document.querySelectorAll('nav button[title]')].some((b) => b.textContent.includes('Locked'));")
        self.session.execute(
            """const b = [...document.querySelectorAll('nav button[title]')].find((e) => e.textContent.includes('Locked'));
               const r = b.getBoundingClientRect();
               b.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: r.x + 5, clientY: r.y + 5, button: 2}));""")
        self.session.click_found(
            "return [...document.querySelectorAll('[role=menu][data-state=open] [role=menuitem]')].find((e) => e.textContent.trim().startsWith('Edit')) ?? null;",
            what="Edit… in the connection's menu")
        self.session.click_found(
            "return [...document.querySelectorAll('[data-dialog=connection-editor] button')].find((e) => e.textContent.trim() === 'Reveal…') ?? null;",
            what="Reveal…")
        answer_warning(REVEAL_TITLE, "alt+r")
        answer_unlock_prompt(None)
        self.session.wait_for(
            f"return [...document.querySelectorAll('[data-sonner-toast] [data-title]')].some((t) => t.textContent === {json.dumps(LOCKED)});",
            what="the locked-keyring toast")
        self.shoot("locked-keyring-reveal")
        # "Test connection" in the same editor shows the failure once, and how to unlock.
        self.session.click_found(
            "return [...document.querySelectorAll('[data-dialog=connection-editor] button')].find((e) => e.textContent.trim() === 'Test connection') ?? null;",
            what="Test connection")
        answer_unlock_prompt(None)
        shown = self.session.wait_for(
            "return document.querySelector('[data-slot=connection-test]')?.textContent ?? null;", timeout=60,
            what="the connection test's result")
        self.assertEqual(shown.count(LOCKED), 1, shown)
        self.assertIn("Unlock the keyring", shown)
        self.shoot("locked-keyring-test")

        listed = self.list_buckets_answering(KEYRING_PASSWORD)
        self.assertTrue(listed["ok"], listed)
        self.assertIn(BUCKET, [b["name"] for b in json.loads(listed["value"])["buckets"]])

    def test_an_earlier_versions_keys_are_adopted_behind_a_page_that_loads_first(self):
        """The keys of a data folder from an earlier version are adopted at
        start-up, which in a locked keyring waits for its unlock prompt: the
        page loads meanwhile, and a connection used before the prompt is
        answered waits for the adopted keys instead of finding none."""
        self.profile_id = self.create_profile("Earlier", self.endpoint, self.access_key, self.secret_key)["id"]
        self.session.close()
        unbind_keys(f"profile:{self.profile_id}")
        (database,) = (self.sandbox.home / ".local/share").glob("*/orvane.db")
        connection = sqlite3.connect(database)
        with connection:
            connection.execute("DELETE FROM settings WHERE key = 'unboundKeysAdopted'")
        connection.close()
        self.addCleanup(restart_keyring, True)
        show_prompts_on_this_display()
        restart_keyring(unlocked=False)

        started: dict = {}

        def start() -> None:
            try:
                started["session"] = Session(self.sandbox, self.binary)
            except Exception as error:  # noqa: BLE001 - reported by the test below
                started["error"] = error

        starting = threading.Thread(target=start, daemon=True)
        starting.start()
        prompt = wait_for_unlock_prompt()
        starting.join(timeout=120)
        if starting.is_alive() or "session" not in started:
            # Let the start finish, so that the program ends with the test.
            answer_unlock_prompt(KEYRING_PASSWORD)
            starting.join(timeout=120)
            if "session" in started:
                self.session = started["session"]
                self.addCleanup(self.session.close)
            self.fail(f"the page waited for the unlock prompt: {started.get('error')}")
        self.session = started["session"]
        self.addCleanup(self.session.close)
        self.session.wait_for("return document.readyState === 'complete' && !!window.__ORVANE__", timeout=60)
        self.assertIn(prompt, unlock_prompts(), "the unlock prompt went before it was answered")
        self.shoot("earlier-folder-page-before-unlock")

        begin_invoke(self.session, "list_buckets", {"profileId": self.profile_id})
        answer_unlock_prompt(KEYRING_PASSWORD)
        listed = finish_invoke(self.session)
        self.assertTrue(listed["ok"], listed)
        self.assertIn(BUCKET, [b["name"] for b in json.loads(listed["value"])["buckets"]])


if __name__ == "__main__":
    unittest.main()
