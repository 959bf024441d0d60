"""Transfer commands through the real program, against moto and the keyring
of the run: copies, moves and renames, a prefix deleted, a prefix downloaded
elsewhere, cancelling and retrying, and the "orvane://transfers" events that
reach the page.

moto runs without its signature checks here: they mis-handle the
percent-encoded prefixes of folder listings."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import time
import unittest
import uuid
from pathlib import Path
from urllib.parse import unquote

from harness import AppTestCase
from servers import ClassMoto, SilentServer, s3_client
from test_exchange import Dialogs

FINISHED = {"completed", "failed", "cancelled", "skipped"}


@unittest.skipUnless(shutil.which("moto_server"), "moto_server is missing")
class TransferCommandsTest(ClassMoto, AppTestCase):
    moto_name = "transfers-moto"
    open_keys = ("AKIAE2E", "e2e-secret")

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        cls.s3 = s3_client(cls.endpoint, cls.access_key, cls.secret_key)

    def prepare_sandbox(self, sandbox):
        # The system Downloads folder is granted at start-up.
        self.downloads = sandbox.home / "Downloads"
        self.downloads.mkdir(parents=True)
        # Requests held open on purpose stay open until the test cancels them,
        # however long a loaded machine takes to get there.
        sandbox.env["ORVANE_AUTOMATION_FIRST_BYTE_TIMEOUT_MS"] = str(30 * 60 * 1000)

    def setUp(self) -> None:
        super().setUp()
        self.bucket = f"transfers-{uuid.uuid4().hex[:12]}"
        self.s3.create_bucket(Bucket=self.bucket)
        self.profile = self.make_profile("Moto", self.endpoint)
        self.session.execute(
            """
            window.__transferEvents = [];
            window.__ORVANE__.listen("orvane://transfers", (delta) => window.__transferEvents.push(delta));
            """)

    # --- helpers -------------------------------------------------------------------

    def make_profile(self, name: str, endpoint: str) -> str:
        return self.create_profile(name, endpoint, self.access_key, self.secret_key,
                                   options={"allowInsecureHttp": True, "maxAttempts": 1})["id"]

    def put(self, key: str, body: bytes) -> None:
        self.s3.put_object(Bucket=self.bucket, Key=key, Body=body)

    def keys(self, bucket: str | None = None, prefix: str = "") -> list[str]:
        listed = self.s3.list_objects_v2(Bucket=bucket or self.bucket, Prefix=prefix)
        return sorted(o["Key"] for o in listed.get("Contents", []))

    def body(self, key: str, bucket: str | None = None) -> bytes:
        return self.s3.get_object(Bucket=bucket or self.bucket, Key=key)["Body"].read()

    def records(self, batch: str | None = None, job: str | None = None) -> list[dict]:
        listed = self.call("list_transfers", {"statuses": None, "offset": None, "limit": 5000})
        return [r for r in listed if (batch is None or r["batchId"] == batch) and (job is None or r["id"] == job)]

    def settle(self, timeout: float = 60) -> dict:
        """Waits until nothing is queued, running or planning; returns the summary."""
        deadline = time.monotonic() + timeout
        while True:
            summary = self.call("transfer_summary")
            if summary["queued"] + summary["running"] + summary["planning"] == 0:
                return summary
            if time.monotonic() > deadline:
                self.fail(f"the queue did not settle: {summary}")
            time.sleep(0.1)

    def events(self) -> list[dict]:
        return self.session.execute("return window.__transferEvents")

    def wait_for_event(self, predicate, what: str, timeout: float = 20) -> dict:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for event in self.events():
                if predicate(event):
                    return event
            time.sleep(0.1)
        self.fail(f"no transfers event {what} reached the page")

    def assert_completed(self, records: list[dict]) -> None:
        self.assertTrue(records)
        for r in records:
            self.assertEqual(r["status"], "completed", r)

    # --- tests ---------------------------------------------------------------------

    def test_copy_move_and_rename(self):
        self.put("docs/a.txt", b"alpha")
        self.put("docs/sub/b.txt", b"beta" * 1000)
        self.put("docs/", b"")
        self.put("one.txt", b"one")
        other = f"transfers-other-{uuid.uuid4().hex[:8]}"
        self.s3.create_bucket(Bucket=other)

        copy = {"profileId": self.profile, "srcBucket": self.bucket, "dstBucket": self.bucket, "dstPrefix": "copied",
                "items": [{"key": "one.txt", "size": 3}, {"key": "docs/", "size": 0}], "mode": "copy",
                "conflict": "overwrite", "confirmCrossBucket": False}
        batch = self.call("enqueue_copy", {"args": copy})
        self.settle()
        copied = self.records(batch)
        self.assertEqual(sorted((r["kind"], r["key"], r["destination"]) for r in copied), [
            ("copy", "docs/", f"{self.bucket}/copied/docs/"),
            ("copy", "docs/a.txt", f"{self.bucket}/copied/docs/a.txt"),
            ("copy", "docs/sub/b.txt", f"{self.bucket}/copied/docs/sub/b.txt"),
            ("copy", "one.txt", f"{self.bucket}/copied/one.txt"),
        ])
        # Every record of the batch reached the page in an event.
        ids = {r["id"] for r in copied}
        self.wait_for_event(
            lambda _: ids <= {r["id"] for e in self.events() for r in e["changed"] if r["status"] in FINISHED},
            "with every record of the batch finished")
        self.assert_completed(copied)
        self.assertEqual(self.keys(prefix="copied/"),
                         ["copied/docs/", "copied/docs/a.txt", "copied/docs/sub/b.txt", "copied/one.txt"])
        self.assertEqual(self.body("copied/docs/sub/b.txt"), b"beta" * 1000)
        self.assertEqual(self.body("copied/one.txt"), b"one")

        # A move to another bucket must be confirmed.
        move = dict(copy, dstBucket=other, dstPrefix="", mode="move", items=[{"key": "docs/", "size": 0}])
        error = self.refused("enqueue_copy", {"args": move})
        self.assertEqual(error["code"], "invalid_input")
        self.assertEqual(error["message"], "Moving objects to a different bucket must be confirmed.")
        error = self.refused("enqueue_rename", {"profileId": self.profile, "bucket": self.bucket, "key": "one.txt",
                                                "size": 3, "newName": "one.txt"})
        self.assertEqual((error["code"], error["message"]), ("already_exists", '"one.txt" already exists here.'))

        moved = self.call("enqueue_copy", {"args": dict(move, confirmCrossBucket=True)})
        renamed = self.call("enqueue_rename", {"profileId": self.profile, "bucket": self.bucket, "key": "one.txt",
                                               "size": 3, "newName": "  two.txt "})
        self.settle()
        self.assertEqual(sorted((r["kind"], r["key"], r["destination"]) for r in self.records(moved)), [
            ("move", "docs/", f"{other}/docs/"),
            ("move", "docs/a.txt", f"{other}/docs/a.txt"),
            ("move", "docs/sub/b.txt", f"{other}/docs/sub/b.txt"),
        ])
        [rename] = self.records(renamed)
        self.assertEqual((rename["kind"], rename["key"], rename["destination"]),
                         ("move", "one.txt", f"{self.bucket}/two.txt"))
        self.assert_completed(self.records(moved) + [rename])
        self.assertEqual(self.keys(other), ["docs/", "docs/a.txt", "docs/sub/b.txt"])
        self.assertEqual(self.body("docs/sub/b.txt", other), b"beta" * 1000)
        self.assertEqual(self.keys(prefix="docs/"), [])
        self.assertEqual(self.body("two.txt"), b"one")
        self.assertNotIn("one.txt", self.keys())

    @unittest.skipUnless(shutil.which("xdotool"), "xdotool is missing")
    def test_remote_conflicts_of_items_picked_for_an_upload(self):
        work = self.sandbox.root / "to-upload"
        (work / "photos").mkdir(parents=True)
        (work / "music").mkdir()
        for name in ("a.txt", "b.txt", "photos/1.jpg", "music/1.mp3"):
            (work / name).write_bytes(b"x")
        self.put("in/a.txt", b"old")
        self.put("in/photos/2019/old.jpg", b"old")
        self.put("in/music", b"an object named like the folder")

        # Before the folder is chosen in the picker nothing of it may be examined.
        error = self.refused("check_remote_conflicts", {"profileId": self.profile, "bucket": self.bucket,
                                                        "prefix": "in", "paths": [str(work / "a.txt")]})
        self.assertEqual(error["code"], "path_not_permitted")

        self.session.execute(
            """
            window.__picked = undefined;
            window.__ORVANE__.invoke("pick_upload_folders", {}).then(
              (value) => { window.__picked = {ok: true, value: JSON.stringify(value)}; },
              (error) => { window.__picked = {ok: false, error: JSON.stringify(error)}; });
            return true;
            """)
        Dialogs.answer_folders("Choose folders to upload", work)
        picked = self.session.wait_for("return window.__picked", timeout=60)
        self.assertEqual(json.loads(picked["value"]), [os.path.realpath(work)])

        paths = [str(work / name) for name in ("a.txt", "photos", "music", "b.txt")]
        for prefix in ("in", "in/"):
            self.assertEqual(self.call("check_remote_conflicts", {"profileId": self.profile, "bucket": self.bucket,
                                                                  "prefix": prefix, "paths": paths}),
                             paths[:2], prefix)
        self.assertEqual(self.call("check_remote_conflicts", {"profileId": self.profile, "bucket": self.bucket,
                                                              "prefix": "", "paths": [str(work)]}), [])

    def test_delete_a_prefix(self):
        for key in ("logs/1.txt", "logs/2/x.txt", "logs/", "logsbook.txt", "keep/1.txt"):
            self.put(key, b"x")
        error = self.refused("enqueue_delete", {"profileId": self.profile, "bucket": self.bucket, "keys": [],
                                                "prefixes": ["logs/"], "confirmedBucket": self.bucket.upper()})
        self.assertEqual(error["message"], "The delete confirmation does not match the target bucket.")
        error = self.refused("enqueue_delete", {"profileId": self.profile, "bucket": self.bucket, "keys": [],
                                                "prefixes": ["logs"], "confirmedBucket": self.bucket})
        self.assertEqual(error["message"], 'Folder prefixes must end with "/".')
        self.assertEqual(self.records(), [])

        job = self.call("enqueue_delete", {"profileId": self.profile, "bucket": self.bucket, "keys": [],
                                           "prefixes": ["logs/"], "confirmedBucket": self.bucket})
        self.settle()
        [record] = self.records(job=job)
        self.assertEqual((record["kind"], record["name"], record["key"], record["batchId"]),
                         ("delete", "logs", "logs/", None))
        self.assert_completed([record])
        self.assertEqual(record["itemsDone"], 3)
        self.assertEqual(self.keys(), ["keep/1.txt", "logsbook.txt"])

    def test_download_a_prefix_elsewhere_and_reveal_it(self):
        photo = os.urandom(300_000)
        self.put("photos/2020/", b"")
        self.put("photos/2020/a.jpg", photo)
        self.put("photos/2020/x/b.jpg", b"b" * 70_000)
        self.put("top.txt", b"new top")
        dest = self.downloads / "elsewhere"
        dest.mkdir()
        (dest / "top.txt").write_bytes(b"old top")

        self.assertEqual(self.call("check_local_conflicts", {"destDir": str(dest),
                                                             "keys": ["top.txt", "photos/2020/", "docs/top.txt/"]}),
                         ["top.txt", "docs/top.txt/"])
        outside = self.sandbox.root / "not-granted"
        outside.mkdir()
        for command, args in (("check_local_conflicts", {"destDir": str(outside), "keys": []}),
                              ("enqueue_downloads", {"profileId": self.profile, "bucket": self.bucket, "items": [],
                                                     "destDir": str(outside), "conflict": "rename"})):
            self.assertEqual(self.refused(command, args)["code"], "path_not_permitted", command)

        batch = self.call("enqueue_downloads", {"profileId": self.profile, "bucket": self.bucket,
                                                "items": [{"key": "photos/2020/"}, ["top.txt", 7]],
                                                "destDir": str(dest), "conflict": "rename"})
        self.settle()
        records = self.records(batch)
        self.assertEqual(sorted((r["key"], r["destination"]) for r in records), [
            ("photos/2020/", str(dest / "2020")),
            ("photos/2020/a.jpg", str(dest / "2020/a.jpg")),
            ("photos/2020/x/b.jpg", str(dest / "2020/x/b.jpg")),
            ("top.txt", str(dest / "top.txt")),
        ])
        [top] = [r for r in records if r["key"] == "top.txt"]
        self.assert_completed(records)
        self.assertEqual((dest / "2020/a.jpg").read_bytes(), photo)
        self.assertEqual((dest / "2020/x/b.jpg").read_bytes(), b"b" * 70_000)
        self.assertEqual((dest / "top.txt").read_bytes(), b"old top")
        self.assertEqual(top["message"], 'Saved as "top (1).txt".')
        self.assertEqual((dest / "top (1).txt").read_bytes(), b"new top")

        # The reveal reaches a stand-in file manager on the run's private bus.
        record = self.sandbox.root / "shown.jsonl"
        manager = subprocess.Popen(["/usr/bin/python3", str(Path(__file__).with_name("fake_file_manager.py")),
                                    str(record)], stdout=subprocess.PIPE, text=True)
        self.addCleanup(manager.stdout.close)
        self.addCleanup(manager.wait, 10)
        self.addCleanup(manager.terminate)
        self.assertEqual(manager.stdout.readline().strip(), "ready")
        self.assertIsNone(self.call("reveal_transfer", {"id": top["id"]}))
        shown = [json.loads(line) for line in record.read_text().splitlines()]
        self.assertEqual([(s["method"], [unquote(u) for u in s["uris"]]) for s in shown],
                         [("ShowItems", [f"file://{dest / 'top (1).txt'}"])])

    def test_folder_download_leaves_out_colliding_names_and_says_which(self):
        # Keys whose local names collide with an earlier key's get no job; the
        # rest of the folder downloads, and the page names what was left out.
        for key in ("f/a:b", "f/a_b", "f/x.", "f/x_", "f/CON", "f/_CON", "f/ok.txt", "f/dir", "f/dir/f.txt"):
            self.put(key, key.encode())
        dest = self.downloads / "collide"
        dest.mkdir()
        batch = self.call("enqueue_downloads", {"profileId": self.profile, "bucket": self.bucket,
                                                "items": [{"key": "f/"}], "destDir": str(dest),
                                                "conflict": "rename"})
        self.settle()
        records = self.records(batch)
        self.assert_completed(records)
        on_disk = {str(p.relative_to(dest)): p.read_bytes() for p in dest.rglob("*") if p.is_file()}
        self.assertEqual(on_disk, {"f/a_b": b"f/a:b", "f/x_": b"f/x.", "f/_CON": b"f/CON",
                                   "f/ok.txt": b"f/ok.txt", "f/dir": b"f/dir"})
        left_out = ('4 objects were not downloaded because their local names collide with other objects of the '
                    'download: "f/_CON", "f/a_b", "f/dir/f.txt" and "f/x_".')
        toast = self.session.wait_for(
            """const t = [...document.querySelectorAll('[data-sonner-toast][data-type=error]')]
                 .find((e) => e.querySelector('[data-title]')?.textContent === 'Some objects were left out');
               return t ? t.querySelector('[data-description]')?.textContent ?? '' : null;""", timeout=30)
        self.assertEqual(toast, left_out)
        self.shoot("download-left-out")

    def test_cancel_retry_clear_and_the_events_that_reach_the_page(self):
        silent = SilentServer()
        self.addCleanup(silent.close)
        stuck = self.make_profile("Silent", f"http://127.0.0.1:{silent.port}")
        copy = {"profileId": stuck, "srcBucket": self.bucket, "dstBucket": self.bucket, "dstPrefix": "c",
                "items": [{"key": "obj", "size": 1}, {"key": "dir/", "size": 0}], "mode": "copy",
                "conflict": "skip"}
        batch = self.call("enqueue_copy", {"args": copy})
        # The folder listing waits on the silent server: the planning counts.
        self.wait_for_event(lambda e: e["summary"]["planning"] == 1, "counting the planning")
        self.assertIsNone(self.call("cancel_batch", {"batchId": batch}))
        self.assertIsNone(self.call("cancel_batch", {"batchId": str(uuid.uuid4())}))
        self.settle()
        [job] = self.records(batch)
        self.wait_for_event(lambda e: any(r["id"] == job["id"] and r["status"] == job["status"] for r in e["changed"]),
                            "with the job's final state")
        # A cancelled planning sends no notice.
        self.assertEqual([n for e in self.events() for n in e["notices"]], [])

        # The copy waited on the silent server until the batch was cancelled.
        self.assertEqual(job["status"], "cancelled")
        self.assertEqual(self.call("retry_failed_transfers"), 0)
        self.assertIsNone(self.call("retry_transfer", {"id": job["id"]}))
        self.wait_for_event(lambda e: any(r["id"] == job["id"] and r["status"] == "running" for r in e["changed"]),
                            "with the retried job running")
        self.assertIsNone(self.call("cancel_transfer", {"id": job["id"]}))
        self.settle()
        self.assertEqual(self.records(job=job["id"])[0]["status"], "cancelled")
        # A copy of a missing object fails; failed jobs are retried together.
        missing = self.call("enqueue_copy", {"args": dict(copy, profileId=self.profile,
                                                          items=[{"key": "missing.txt", "size": 1}])})
        self.settle()
        [lost] = self.records(missing)
        self.assertEqual((lost["status"], lost["error"]["code"]), ("failed", "no_such_key"))
        self.assertEqual(self.call("retry_failed_transfers"), 1)
        self.settle()
        [again] = self.records(missing)
        self.assertEqual(again["status"], "failed")
        self.assertNotEqual(again["startedAt"], lost["startedAt"])

        error = self.refused("retry_transfer", {"id": str(uuid.uuid4())})
        self.assertEqual((error["code"], error["message"]), ("not_found", "That transfer no longer exists."))
        self.assertIsNone(self.call("cancel_all_transfers"))

        self.assertIsNone(self.call("clear_transfers", {"includeFailed": True}))
        self.assertEqual(self.records(), [])
        self.wait_for_event(lambda e: job["id"] in e["removed"], "removing the cleared job")
        error = self.refused("cancel_transfer", {"id": job["id"]})
        self.assertEqual((error["code"], error["message"]), ("not_found", "That transfer no longer exists."))
        self.assertEqual(self.call("transfer_summary"), {
            "queued": 0, "running": 0, "completed": 0, "failed": 0, "cancelled": 0, "skipped": 0, "queuedBytes": 0,
            "activeBytesTotal": 0, "activeBytesDone": 0, "speedBps": 0, "planning": 0})
