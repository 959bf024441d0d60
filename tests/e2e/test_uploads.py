"""Uploads through the real program: a folder tree chosen in the native folder
picker (GTK's own chooser on the test's X display, answered like a user) is
planned by enqueue_uploads, uploaded to moto with signature checks on and the
keys from the keyring, and compared object by object with the files."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import time
import unittest
import uuid
from pathlib import Path

from harness import AppTestCase, invoke_json
from test_exchange import Dialogs
from servers import ClassMoto, s3_client


@unittest.skipUnless(shutil.which("xdotool"), "xdotool is missing")
@unittest.skipUnless(shutil.which("moto_server"), "moto_server is missing")
class UploadsTest(ClassMoto, AppTestCase):
    moto_name = "uploads-moto"

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        cls.s3 = s3_client(cls.endpoint, cls.access_key, cls.secret_key)

    def setUp(self) -> None:
        super().setUp()
        self.bucket = f"uploads-{uuid.uuid4().hex[:12]}"
        self.s3.create_bucket(Bucket=self.bucket)
        self.profile = self.create_profile("Moto", self.endpoint, self.access_key, self.secret_key)["id"]

    def outcome(self, command: str, args: dict | None = None, timeout: float = 60) -> dict:
        return invoke_json(self.session, command, args, timeout)

    def pick(self, command: str, title: str, path: Path, folders: bool = False):
        self.session.execute(
            """
            const [command] = arguments;
            window.__picked = undefined;
            window.__ORVANE__.invoke(command, {}).then(
              (value) => { window.__picked = {ok: true, value: JSON.stringify(value)}; },
              (error) => { window.__picked = {ok: false, error: JSON.stringify(error)}; });
            return true;
            """, command)
        if folders:
            Dialogs.answer_folders(title, path)
        else:
            Dialogs.answer(title, path)
        picked = self.session.wait_for("return window.__picked", timeout=60)
        self.assertTrue(picked["ok"], picked)
        return json.loads(picked["value"])

    def objects(self) -> dict[str, bytes]:
        listed = self.s3.list_objects_v2(Bucket=self.bucket).get("Contents", [])
        return {o["Key"]: self.s3.get_object(Bucket=self.bucket, Key=o["Key"])["Body"].read() for o in listed}

    def test_folder_chosen_in_the_picker_is_uploaded_byte_for_byte(self):
        tree = self.sandbox.root / "files" / "photos"
        files = {
            "a.txt": b"first file\n",
            "sub/b.bin": os.urandom(300_000),
            "sub/deeper/c.txt": b"deep",
            ".hidden": b"hidden files go too",
        }
        for relative, data in files.items():
            (tree / relative).parent.mkdir(parents=True, exist_ok=True)
            (tree / relative).write_bytes(data)
        (tree / "empty").mkdir()
        (tree / "Thumbs.db").write_bytes(b"left out")

        # Not chosen yet: the path is refused.
        refused = self.outcome("enqueue_uploads", {"profileId": self.profile, "bucket": self.bucket, "prefix": "",
                                                   "paths": [str(tree)], "conflict": "overwrite"})
        self.assertFalse(refused["ok"])
        self.assertEqual(json.loads(refused["error"])["code"], "path_not_permitted")

        picked = self.pick("pick_upload_folders", "Choose folders to upload", tree, folders=True)
        self.assertEqual(picked, [os.path.realpath(tree)])

        planned = self.call("enqueue_uploads", {"profileId": self.profile, "bucket": self.bucket,
                                                "prefix": "backup", "paths": picked, "conflict": {"overwrite": None}})
        uuid.UUID(planned["batchId"])
        self.assertEqual(planned["stats"], {"files": 4, "folders": 4, "bytes": sum(map(len, files.values())),
                                            "skippedLinks": 0, "skippedSystemFiles": 1})

        expected = {f"backup/photos/{k}": v for k, v in files.items()}
        expected["backup/photos/empty/"] = b""
        deadline = time.monotonic() + 60
        while set(self.objects()) != set(expected):
            self.assertLess(time.monotonic(), deadline, f"uploaded so far: {sorted(self.objects())}")
            time.sleep(0.2)
        self.assertEqual(self.objects(), expected)

        nothing = self.outcome("enqueue_uploads", {"profileId": self.profile, "bucket": self.bucket, "prefix": "",
                                                   "paths": [], "conflict": "skip"})
        self.assertFalse(nothing["ok"])
        self.assertEqual(json.loads(nothing["error"])["message"], "Nothing to upload.")

    def test_picked_files_are_granted_and_a_cancelled_download_folder_changes_nothing(self):
        work = self.sandbox.root / "files"
        work.mkdir()
        (work / "one.txt").write_bytes(b"one")
        picked = self.pick("pick_upload_files", "Choose files to upload", work / "one.txt")
        self.assertEqual(picked, [os.path.realpath(work / "one.txt")])
        planned = self.call("enqueue_uploads", {"profileId": self.profile, "bucket": self.bucket, "prefix": "",
                                                "paths": picked, "conflict": "skip"})
        self.assertEqual(planned["stats"]["files"], 1)

        self.session.execute(
            """
            window.__picked = undefined;
            window.__ORVANE__.invoke("pick_download_folder", {makeDefault: true}).then(
              (value) => { window.__picked = {ok: true, value: JSON.stringify(value)}; });
            return true;
            """)
        self.assertTrue(Dialogs.wait("Choose a download folder", True, 60))
        window = Dialogs.visible("Choose a download folder")[0]
        self.assertTrue(Dialogs.focus(window))
        subprocess.run(["xdotool", "key", "--clearmodifiers", "Escape"], check=True)
        picked = self.session.wait_for("return window.__picked", timeout=60)
        self.assertEqual(json.loads(picked["value"]), None)

        folder = self.pick_download(work)
        self.assertEqual(folder, os.path.realpath(work))
        self.assertEqual(self.call("get_settings")["downloadDir"], folder)

    def pick_download(self, folder: Path):
        self.session.execute(
            """
            window.__picked = undefined;
            window.__ORVANE__.invoke("pick_download_folder", {makeDefault: true}).then(
              (value) => { window.__picked = {ok: true, value: JSON.stringify(value)}; },
              (error) => { window.__picked = {ok: false, error: JSON.stringify(error)}; });
            return true;
            """)
        Dialogs.answer("Choose a download folder", folder)
        picked = self.session.wait_for("return window.__picked", timeout=60)
        self.assertTrue(picked["ok"], picked)
        return json.loads(picked["value"])


if __name__ == "__main__":
    unittest.main()
