"""Favorites, recent locations, key search, prefix summaries, opening objects,
presigned URLs and the metadata rewrite through the real program, with the
profile's keys in the keyring of the run (gnome-keyring).

The object commands run against moto without signature checks (moto's check
cannot serve presigned requests and mis-reads percent-encoded query values).
Opening an object goes to a recording stand-in registered in the sandbox as
the default application for PDF documents; no real application starts."""

from __future__ import annotations

import shutil
import time
import unittest
import urllib.request
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from harness import AppTestCase
from servers import ClassMoto, s3_client

ACCESS_KEY = "AKIAOPENOPENOPENOPEN"
SECRET_KEY = "open-secret-never-in-urls"


@unittest.skipUnless(shutil.which("moto_server"), "moto_server is missing")
class ObjectToolsTest(ClassMoto, AppTestCase):
    moto_name = "tools-moto"
    open_keys = (ACCESS_KEY, SECRET_KEY)

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        cls.s3 = s3_client(cls.endpoint, ACCESS_KEY, SECRET_KEY)

    def prepare_sandbox(self, sandbox):
        # The default application for PDF files records what it was asked to
        # open and copies the file while it exists.
        self.opened_log = sandbox.root / "opened.log"
        recorder = sandbox.root / "record-open"
        recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{self.opened_log}"\n'
                            f'cat "$1" > "{sandbox.root / "opened.copy"}"\n')
        recorder.chmod(0o755)
        apps = Path(sandbox.env["XDG_DATA_HOME"]) / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / "orvane-test-recorder.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Recorder\n"
            f"Exec={recorder} %f\nMimeType=application/pdf;\nNoDisplay=true\n")
        config = Path(sandbox.env["XDG_CONFIG_HOME"])
        (config / "mimeapps.list").write_text(
            "[Default Applications]\napplication/pdf=orvane-test-recorder.desktop\n")

    def profile(self) -> str:
        return self.create_profile("Tools", self.endpoint, ACCESS_KEY, SECRET_KEY)["id"]

    def bucket(self, stem: str) -> str:
        name = f"e2e-{stem}-{uuid.uuid4().hex[:10]}"
        self.s3.create_bucket(Bucket=name)
        return name

    def test_favorites_and_recent_locations(self):
        pid = self.profile()
        self.assertIsNone(self.call("record_visit", {"location": {"profileId": pid, "bucket": "a", "prefix": "x/"}}))
        self.assertIsNone(self.call("record_visit", {"location": {"profileId": pid, "bucket": "a", "prefix": "y/"}}))
        self.assertIsNone(self.call("record_visit", {"location": {"profileId": pid, "bucket": "b", "prefix": ""}}))
        first = self.call("add_favorite", {"location": {"profileId": pid, "bucket": "a", "prefix": "x/"},
                                           "label": "  Reports  "})
        self.assertEqual(list(first), ["id", "profileId", "bucket", "prefix", "label", "createdAt"])
        self.assertEqual(first["label"], "Reports")
        again = self.call("add_favorite", {"location": {"profileId": pid, "bucket": "a", "prefix": "x/"},
                                           "label": None})
        self.assertEqual((again["id"], again["label"]), (first["id"], None))

        listed = self.call("list_locations", {})
        self.assertEqual(listed["favorites"], [again])
        self.assertEqual([(r["bucket"], r["prefix"]) for r in listed["recents"]], [("b", ""), ("a", "")])
        settings = self.call("get_settings", {})
        self.assertEqual(settings["lastLocation"], {"profileId": pid, "bucket": "b", "prefix": ""})

        self.assertIsNone(self.call("remove_favorite", {"id": again["id"]}))
        self.assertEqual(self.call("list_locations", {})["favorites"], [])
        gone = self.refused("add_favorite", {"location": {"profileId": str(uuid.uuid4()), "bucket": "a",
                                                          "prefix": ""}, "label": None})
        self.assertEqual(gone["code"], "not_found")

    def test_search_streams_batches_and_summaries_count(self):
        bucket = self.bucket("search")
        keys = [f"logs/{i:05d}.txt" for i in range(1203)] + ["logs/old-logs/a.txt", "photos/b.jpg"]
        with ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda key: self.s3.put_object(Bucket=bucket, Key=key, Body=b"abc"), keys))
        pid = self.profile()

        run = self.session.execute_async(
            """
            const [args, done] = arguments;
            const batches = [];
            let result;
            // The command resolves after posting its final batch; both are awaited.
            const finish = () => { if (result && batches.some((b) => b.done)) done({...result, batches}); };
            const channel = new window.__ORVANE__.Channel((batch) => { batches.push(batch); finish(); });
            window.__ORVANE__.invoke("search_objects", {...args, onBatch: channel}).then(
              (value) => { result = {ok: true, value}; finish(); },
              (error) => done({ok: false, error}));
            """, {"profileId": pid, "bucket": bucket, "prefix": "logs/", "query": " LOGS ", "searchId": "e2e"},
            timeout=60)
        self.assertTrue(run["ok"], run)
        self.assertIsNone(run["value"])
        batches = run["batches"]
        self.assertEqual([(b["scanned"], b["done"]) for b in batches], [(1000, False), (1204, False), (1204, True)])
        self.assertEqual([m["key"] for b in batches for m in b["matches"]], ["logs/old-logs/a.txt"])
        self.assertEqual(batches[-1], {"searchId": "e2e", "matches": [], "scanned": 1204, "done": True,
                                       "limitReached": False, "error": None})
        self.assertIsNone(self.call("cancel_search", {"searchId": "not-running"}))
        blank = self.refused("search_objects", {"profileId": pid, "bucket": bucket, "prefix": "", "query": "  ",
                                                "searchId": "x", "onBatch": {"__orvaneChannel": 999}})
        self.assertEqual(blank["message"], "Enter something to search for.")

        summary = self.call("summarize_prefixes", {"profileId": pid, "bucket": bucket,
                                                   "prefixes": ["logs", "photos/", ""], "scanId": "scan"})
        self.assertEqual(summary, [
            {"prefix": "logs/", "objects": 1204, "bytes": 3612, "truncated": False},
            {"prefix": "photos/", "objects": 1, "bytes": 3, "truncated": False},
            {"prefix": "", "objects": 1205, "bytes": 3615, "truncated": False},
        ])
        self.assertIsNone(self.call("cancel_scan", {"scanId": "not-running"}))

    def test_presigned_urls_are_fetched_without_keys(self):
        bucket = self.bucket("presign")
        self.s3.put_object(Bucket=bucket, Key="share/report.txt", Body=b"shared words")
        pid = self.profile()
        got = self.call("presign_url", {"profileId": pid, "bucket": bucket, "key": "share/report.txt",
                                        "method": "get", "expiresSecs": 600, "contentType": None})
        self.assertEqual(list(got), ["url", "method", "expiresAt", "warning"])
        self.assertEqual((got["method"], got["warning"]), ("GET", None))
        self.assertNotIn(SECRET_KEY, got["url"])
        with urllib.request.urlopen(got["url"], timeout=30) as response:
            self.assertEqual(response.read(), b"shared words")

        put = self.call("presign_url", {"profileId": pid, "bucket": bucket, "key": "share/up.csv",
                                        "method": "put", "expiresSecs": 60, "contentType": "text/csv"})
        request = urllib.request.Request(put["url"], data=b"a,b", method="PUT", headers={"Content-Type": "text/csv"})
        with urllib.request.urlopen(request, timeout=30) as response:
            self.assertEqual(response.status, 200)
        self.assertEqual(self.s3.head_object(Bucket=bucket, Key="share/up.csv")["ContentType"], "text/csv")
        week = self.refused("presign_url", {"profileId": pid, "bucket": bucket, "key": "k", "method": "get",
                                            "expiresSecs": 604801})
        self.assertEqual(week["message"], "Presigned URLs can be valid for at most 7 days.")

    def test_open_object_hands_a_private_copy_to_the_default_application(self):
        bucket = self.bucket("open")
        self.s3.put_object(Bucket=bucket, Key="docs/Report.pdf", Body=b"%PDF-1.4 e2e")
        pid = self.profile()
        self.assertIsNone(self.call("open_object", {"profileId": pid, "bucket": bucket, "key": "docs/Report.pdf"}))
        deadline = time.monotonic() + 30
        while not (self.opened_log.exists() and self.opened_log.read_text().strip()):
            self.assertLess(time.monotonic(), deadline, "the default application was not started")
            time.sleep(0.1)
        opened = Path(self.opened_log.read_text().split("\n")[0])
        self.assertEqual(opened.name, "Report.pdf")
        self.assertEqual(opened.parent.parent, Path(self.sandbox.env["XDG_CACHE_HOME"]) / "com.holvern.orvane/opened")
        self.assertEqual(oct(opened.stat().st_mode & 0o777), oct(0o600))
        copy = self.sandbox.root / "opened.copy"
        deadline = time.monotonic() + 10
        while not (copy.exists() and copy.read_bytes()):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)
        self.assertEqual(copy.read_bytes(), b"%PDF-1.4 e2e")

        refused = self.refused("open_object", {"profileId": pid, "bucket": bucket, "key": "tools/setup.sh"})
        self.assertEqual(refused["code"], "unsupported")

    def test_update_object_metadata_returns_the_fresh_details(self):
        bucket = self.bucket("meta")
        self.s3.put_object(Bucket=bucket, Key="doc.txt", Body=b"words", ContentType="text/plain",
                           Metadata={"old": "1"})
        pid = self.profile()
        details = self.call("update_object_metadata", {
            "profileId": pid, "bucket": bucket, "key": "doc.txt",
            "update": {"contentType": "text/markdown", "cacheControl": "max-age=60", "metadata": {"owner": "e2e"}}})
        self.assertEqual((details["contentType"], details["cacheControl"], details["metadata"]),
                         ("text/markdown", "max-age=60", {"owner": "e2e"}))
        head = self.s3.head_object(Bucket=bucket, Key="doc.txt")
        self.assertEqual((head["ContentType"], head["Metadata"]), ("text/markdown", {"owner": "e2e"}))
        bad = self.invoke("update_object_metadata", {"profileId": pid, "bucket": bucket, "key": "doc.txt",
                                                     "update": {"metadata": None}})
        self.assertFalse(bad["ok"])
        self.assertIn("update", bad["error"])


if __name__ == "__main__":
    unittest.main()
