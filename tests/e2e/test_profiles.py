"""Profile commands through the real program, against moto with its signature
checks on and the keyring of the run (gnome-keyring).

One profile with keys goes through its whole life: created, listed, tested
against moto, edited, duplicated, reordered, grouped, its keys revealed
through the native warning box (answered with xdotool, like a user), switched
to a kind without keys, and deleted. Its secret never appears in any file of
the data folders."""

from __future__ import annotations

import json
import re
import shutil
import subprocess
import time
import unittest

from harness import AppTestCase, begin_invoke, finish_invoke
from servers import BUCKET, ClassMoto, SilentServer

REVEAL_TITLE = "Reveal credentials?"


def window_ids(title: str) -> list[str]:
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$"],
                           capture_output=True, text=True)
    return found.stdout.split()


def answer_warning(title: str, keys: str) -> None:
    """Waits for the warning box, gives it the focus and presses `keys`."""
    deadline = time.monotonic() + 60
    while not window_ids(title):
        if time.monotonic() > deadline:
            raise AssertionError(f"no dialog titled {title!r} appeared")
        time.sleep(0.1)
    for _ in range(20):
        windows = window_ids(title)
        if not windows:
            return
        subprocess.run(["xdotool", "windowfocus", "--sync", windows[0]], capture_output=True, check=False)
        focused = subprocess.run(["xdotool", "getwindowfocus", "-f"], capture_output=True, text=True)
        if focused.stdout.strip() == windows[0]:
            subprocess.run(["xdotool", "key", "--clearmodifiers", keys], check=True)
            end = time.monotonic() + 5
            while window_ids(title) and time.monotonic() < end:
                time.sleep(0.1)
            if not window_ids(title):
                return
        time.sleep(0.2)
    raise AssertionError(f"the dialog {title!r} did not close")


@unittest.skipUnless(shutil.which("moto_server"), "moto_server is missing")
@unittest.skipUnless(shutil.which("xdotool"), "xdotool is missing")
class ProfileCommandsTest(ClassMoto, AppTestCase):
    def reveal(self, profile_id: str, keys: str) -> dict:
        begin_invoke(self.session, "reveal_credentials", {"id": profile_id})
        answer_warning(REVEAL_TITLE, keys)
        return finish_invoke(self.session)

    def names(self) -> list[str]:
        return [p["name"] for p in self.call("list_profiles")["profiles"]]

    def form(self, name: str, auth: dict, group_id: str | None = None) -> dict:
        return {"name": name, "groupId": group_id, "color": None, "endpoint": self.endpoint, "region": "us-east-1",
                "auth": auth, "pathStyle": True, "defaultBucket": None, "defaultPrefix": None,
                "options": {"allowInsecureHttp": True}}

    def data_files_holding(self, needle: bytes) -> list[str]:
        found = []
        for path in self.sandbox.home.rglob("*"):
            if path.is_file() and needle in path.read_bytes():
                found.append(str(path))
        return found

    def test_profile_life_with_keys_in_the_keyring(self):
        keys = {"accessKeyId": self.access_key, "secretAccessKey": self.secret_key}
        created = self.call("create_profile", {"input": self.form("Moto", {"type": "static"}), "credentials": keys})
        pid = created["id"]
        self.assertEqual(created["sortOrder"], 0)
        self.assertEqual(created["credentialHint"]["accessKeyIdHint"], f"{self.access_key[:4]}…{self.access_key[-4:]}")

        listed = self.call("list_profiles")
        self.assertEqual([p["id"] for p in listed["profiles"]], [pid])
        self.assertEqual(listed["activeIds"], [])

        tested = self.call("test_connection", {"args": {"profileId": pid, "bucket": BUCKET}})
        self.assertEqual([(s["id"], s["status"]) for s in tested["steps"]],
                         [("credentials", "ok"), ("identity", "skipped"), ("list-buckets", "ok"), ("bucket", "ok")],
                         tested)
        self.assertTrue(tested["ok"])
        self.assertEqual(tested["summary"], "Connection works.")
        # Typed keys stand in for the stored ones: a wrong secret fails.
        wrong = self.call("test_connection", {"args": {"profileId": pid, "bucket": BUCKET,
                                                       "credentials": {**keys, "secretAccessKey": "wrong"}}})
        self.assertFalse(wrong["ok"], wrong)

        renamed = self.call("update_profile", {"id": pid, "input": self.form("Moto edited", {"type": "static"}),
                                               "credentials": {"action": "keep"}})
        self.assertEqual(renamed["credentialHint"], created["credentialHint"])

        copy = self.call("duplicate_profile", {"id": pid})
        self.assertEqual(copy["name"], "Moto edited copy")
        self.assertEqual(copy["credentialHint"], created["credentialHint"])
        self.call("reorder_profiles", {"ids": [copy["id"], pid]})
        self.assertEqual(self.names(), ["Moto edited copy", "Moto edited"])

        group = self.call("save_group", {"group": {"id": None, "name": "  Team  ", "collapsed": False}})
        self.assertEqual(group["name"], "Team")
        self.call("update_profile", {"id": pid, "input": self.form("Moto edited", {"type": "static"}, group["id"])})
        self.call("set_default_profile", {"id": pid})
        listed = self.call("list_profiles")
        mine = next(p for p in listed["profiles"] if p["id"] == pid)
        self.assertEqual(mine["groupId"], group["id"])
        self.assertTrue(mine["isDefault"])
        self.call("delete_group", {"id": group["id"]})
        mine = next(p for p in self.call("list_profiles")["profiles"] if p["id"] == pid)
        self.assertIsNone(mine["groupId"])

        # The keys are in the keyring, shown only after the user agrees.
        declined = self.reveal(copy["id"], "Escape")
        self.assertFalse(declined["ok"])
        self.assertEqual(json.loads(declined["error"])["code"], "cancelled")
        shown = self.reveal(copy["id"], "alt+r")
        self.assertTrue(shown["ok"], shown)
        self.assertEqual(json.loads(shown["value"]), keys)

        # A kind without stored keys takes them out of the keyring.
        env = self.call("update_profile", {"id": copy["id"], "input": self.form("Env", {"type": "environment"})})
        self.assertIsNone(env["credentialHint"])
        gone = self.reveal(copy["id"], "alt+r")
        self.assertEqual(json.loads(gone["value"]), None)

        self.call("delete_profile", {"id": pid})
        listed = self.call("list_profiles")
        self.assertEqual([p["name"] for p in listed["profiles"]], ["Env"])
        self.assertFalse(any(p["isDefault"] for p in listed["profiles"]))

        self.assertEqual(self.data_files_holding(self.secret_key.encode()), [])

    def test_aws_cli_discovery_and_import(self):
        aws = self.sandbox.home / ".aws"
        aws.mkdir()
        (aws / "config").write_text("[profile dev]\nregion = eu-west-1\n[sso-session corp]\nsso_region = us-east-1\n")
        (aws / "credentials").write_text("[dev]\naws_access_key_id = AKIDFROMFILE\naws_secret_access_key = hidden\n")
        found = self.call("discover_aws_cli_profiles")
        self.assertTrue(found["configFound"])
        self.assertEqual(found["profiles"], [{
            "name": "dev", "kind": "static-keys", "region": "eu-west-1", "endpointUrl": None, "roleArn": None,
            "sourceProfile": None, "ssoSession": None, "inConfig": True, "inCredentials": True}])
        imported = self.call("import_aws_cli_profiles", {"items": [{"name": "dev"}]})
        self.assertEqual([(p["name"], p["auth"]) for p in imported],
                         [("AWS · dev", {"type": "aws-cli-profile", "profileName": "dev"})])
        self.assertIsNone(imported[0]["region"])
        missing = self.session.execute_async(
            """
            const done = arguments[0];
            window.__ORVANE__.invoke("import_aws_cli_profiles", {items: [{name: "nope"}]}).then(
              () => done(null), (error) => done(error));
            """)
        self.assertEqual(missing["message"], 'AWS CLI profile "nope" was not found.')


@unittest.skipUnless(shutil.which("moto_server"), "moto_server is missing")
class SilentServerTest(AppTestCase):
    """A server that accepts the connection and never answers."""

    LIMIT_MS = 1500

    def prepare_sandbox(self, sandbox):
        # The wait for a first byte, 60 s in use, shortened so the test sees it end.
        sandbox.env["ORVANE_AUTOMATION_FIRST_BYTE_TIMEOUT_MS"] = str(self.LIMIT_MS)

    def test_connection_test_ends_when_the_server_never_answers(self):
        silent = SilentServer()
        self.addCleanup(silent.close)
        form = {"name": "Silent", "groupId": None, "color": None, "endpoint": f"http://127.0.0.1:{silent.port}",
                "region": "us-east-1", "auth": {"type": "static"}, "pathStyle": True, "defaultBucket": None,
                "defaultPrefix": None, "options": {"allowInsecureHttp": True, "maxAttempts": 2}}
        keys = {"accessKeyId": "AKIASILENTSILENT0000", "secretAccessKey": "silent-secret"}
        pid = self.call("create_profile", {"input": form, "credentials": keys})["id"]

        tested = self.call("test_connection", {"args": {"profileId": pid, "bucket": BUCKET}}, timeout=120)
        self.assertFalse(tested["ok"], tested)
        # The first request that got no answer ends the test, tried once.
        self.assertEqual([(s["id"], s["status"], s["message"]) for s in tested["steps"][2:]],
                         [("list-buckets", "failed", "The request timed out.")], tested)
        self.assertEqual(tested["summary"], "List buckets timed out. The test stopped there.")
        self.assertEqual(len(silent.held), 1)
