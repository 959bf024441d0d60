"""Bucket and object commands through the real program, with the keys of each
profile in the keyring of the run (gnome-keyring).

The bucket commands run against moto with its signature checks on. Moto's
signature check mis-reads percent-encoded query values (every delimited
listing sends "delimiter=%2F"), so the object commands run against a second
moto without checks: a folder of more than 1,000 keys is listed page by page,
a folder is created, an object's details read, and previews taken of a text
and of an empty object, both as the command's answer and as the stream the
page fetches from the program's scheme."""

from __future__ import annotations

import json
import os
import shutil
import unittest
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from urllib.parse import quote

from harness import AppTestCase
from servers import BUCKET, s3_client, start_moto, start_open_moto

MANY = 1203

# The page's fetch of a streamed answer, as the preview makes it; then the
# same address fetched without the bridge (no token), and an address the
# page's policy does not let it reach.
FETCH_BYTES = """
const [command, args, done] = arguments;
window.__ORVANE__.fetchBytes(command, args).then(
  (bytes) => done({ok: true, bytes: Array.from(bytes)}),
  (error) => done({ok: false, error: typeof error === "string" ? error : error && error.code ? error : String(error)}));
"""
FETCH_PLAIN = """
const [address, done] = arguments;
fetch(address).then((r) => r.text().then((text) => done({status: r.status, text})), (error) => done({failed: String(error)}));
"""


@unittest.skipUnless(shutil.which("moto_server"), "moto_server is missing")
class BrowseCommandsTest(AppTestCase):
    @classmethod
    def setUpClass(cls) -> None:
        tmp = Path(os.environ.get("TMPDIR", "/tmp"))
        cls.logs = [tmp / f"orvane-e2e-browse-moto-{os.getpid()}.log", tmp / f"orvane-e2e-browse-open-{os.getpid()}.log"]
        cls.moto, cls.endpoint, cls.access_key, cls.secret_key = start_moto(cls.logs[0])
        cls.open_moto, cls.open_endpoint = start_open_moto(cls.logs[1])

    @classmethod
    def tearDownClass(cls) -> None:
        for process in (cls.moto, cls.open_moto):
            process.terminate()
            process.wait(10)
        for log in cls.logs:
            log.unlink(missing_ok=True)

    def profile(self, endpoint: str, access_key: str, secret_key: str) -> str:
        return self.create_profile("Browse", endpoint, access_key, secret_key)["id"]

    def bucket_names(self, pid: str) -> list[str]:
        listed = self.call("list_buckets", {"profileId": pid})
        self.assertFalse(listed["listDenied"])
        return [b["name"] for b in listed["buckets"]]

    def test_bucket_commands(self):
        pid = self.profile(self.endpoint, self.access_key, self.secret_key)
        self.assertIn(BUCKET, self.bucket_names(pid))

        name = f"e2e-made-{uuid.uuid4().hex[:12]}"
        self.assertIsNone(self.call("create_bucket", {"profileId": pid, "name": f"  {name}  ", "region": None}))
        self.assertIn(name, self.bucket_names(pid))
        bad = self.refused("create_bucket", {"profileId": pid, "name": "Bad_Name", "region": None})
        self.assertEqual(bad["code"], "invalid_input")

        info = self.call("bucket_info", {"profileId": pid, "bucket": name})
        self.assertEqual(list(info), ["name", "region", "versioning", "encryption", "objectLock"])
        self.assertEqual(info["versioning"], {"status": "value", "value": "Never enabled"})
        self.assertEqual(self.call("bucket_versioning", {"profileId": pid, "bucket": name}), "disabled")

        s3 = s3_client(self.endpoint, self.access_key, self.secret_key)
        upload = s3.create_multipart_upload(Bucket=name, Key="half/done.bin")["UploadId"]
        uploads = self.call("list_multipart_uploads", {"profileId": pid, "bucket": name})
        self.assertEqual([(u["key"], u["uploadId"]) for u in uploads], [("half/done.bin", upload)])
        self.assertIsNone(self.call("abort_multipart_upload", {"profileId": pid, "bucket": name,
                                                               "key": "half/done.bin", "uploadId": upload}))
        self.assertEqual(self.call("list_multipart_uploads", {"profileId": pid, "bucket": name}), [])
        gone = self.refused("abort_multipart_upload", {"profileId": pid, "bucket": name, "key": "half/done.bin",
                                                        "uploadId": upload})
        self.assertEqual(gone["code"], "not_found")

        mistyped = self.refused("delete_bucket", {"profileId": pid, "name": name, "confirmName": name.upper()})
        self.assertEqual(mistyped["message"], "Type the bucket name exactly to confirm.")
        s3.put_object(Bucket=name, Key="left.txt", Body=b"x")
        full = self.refused("delete_bucket", {"profileId": pid, "name": name, "confirmName": name})
        self.assertEqual(full["code"], "bucket_not_empty")
        s3.delete_object(Bucket=name, Key="left.txt")
        self.assertIsNone(self.call("delete_bucket", {"profileId": pid, "name": name, "confirmName": name}))
        self.assertNotIn(name, self.bucket_names(pid))

    def test_object_commands(self):
        bucket = f"e2e-objects-{uuid.uuid4().hex[:12]}"
        s3 = s3_client(self.open_endpoint, "AKIAOPENOPENOPENOPEN", "open-secret")
        s3.create_bucket(Bucket=bucket)
        many = [f"many/{i:05d}.txt" for i in range(MANY)]
        with ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda key: s3.put_object(Bucket=bucket, Key=key, Body=b"x"), many))
        s3.put_object(Bucket=bucket, Key="docs/", Body=b"")
        s3.put_object(Bucket=bucket, Key="docs/readme.txt", Body=b"hello preview", ContentType="text/plain",
                      Metadata={"owner": "e2e"})
        s3.put_object(Bucket=bucket, Key="docs/empty.txt", Body=b"")
        pid = self.profile(self.open_endpoint, "AKIAOPENOPENOPENOPEN", "open-secret")

        listed, token, pages = [], None, 0
        while True:
            page = self.call("list_objects", {"profileId": pid, "bucket": bucket, "prefix": "many/", "token": token,
                                              "maxKeys": None})
            pages += 1
            self.assertLessEqual(len(page["objects"]), 1000)
            listed += [o["key"] for o in page["objects"]]
            token = page["nextToken"]
            if token is None or pages > 5:
                break
        self.assertEqual(pages, 2)
        self.assertEqual(listed, many)

        top = self.call("list_objects", {"profileId": pid, "bucket": bucket, "prefix": "", "token": None,
                                         "maxKeys": None})
        self.assertEqual(top["folders"], ["docs/", "many/"])
        folder = self.call("create_folder", {"profileId": pid, "bucket": bucket, "parent": "docs/",
                                             "name": "  Reports  "})
        self.assertEqual(folder, "docs/Reports/")
        docs = self.call("list_objects", {"profileId": pid, "bucket": bucket, "prefix": "docs/", "token": None,
                                          "maxKeys": 10})
        self.assertEqual(docs["folders"], ["docs/Reports/"])
        self.assertEqual([o["key"] for o in docs["objects"]], ["docs/empty.txt", "docs/readme.txt"])
        self.assertTrue(docs["hasFolderMarker"])
        again = self.refused("create_folder", {"profileId": pid, "bucket": bucket, "parent": "docs/", "name": "Reports"})
        self.assertEqual(again["message"], 'A folder named "Reports" already exists.')

        details = self.call("head_object", {"profileId": pid, "bucket": bucket, "key": "docs/readme.txt"})
        self.assertEqual((details["size"], details["contentType"], details["metadata"]),
                         (13, "text/plain", {"owner": "e2e"}))
        missing = self.refused("head_object", {"profileId": pid, "bucket": bucket, "key": "docs/nope"})
        self.assertEqual(missing["code"], "no_such_key")

        preview = self.call("preview_object", {"profileId": pid, "bucket": bucket, "key": "docs/readme.txt",
                                               "maxBytes": 5})
        self.assertEqual(bytes(preview["bytes"]), b"hello")
        empty = self.call("preview_object", {"profileId": pid, "bucket": bucket, "key": "docs/empty.txt",
                                             "maxBytes": 1000})
        self.assertEqual(empty["bytes"], [])

        # The same reads streamed through the program's scheme: raw bytes, the
        # command's own errors and argument checks, any key spelled in the address.
        odd = "docs/a b&c?d#e%25+f=.txt"
        s3.put_object(Bucket=bucket, Key=odd, Body=b"odd key")

        def fetched(args: dict) -> dict:
            return self.session.execute_async(FETCH_BYTES, "preview_object", {"profileId": pid, "bucket": bucket, **args})

        cases = [
            ({"key": "docs/readme.txt", "maxBytes": 5}, {"ok": True, "bytes": list(b"hello")}),
            ({"key": "docs/empty.txt", "maxBytes": 1000}, {"ok": True, "bytes": []}),
            ({"key": odd, "maxBytes": 1000}, {"ok": True, "bytes": list(b"odd key")}),
            ({"key": "docs/nope", "maxBytes": 10}, "no_such_key"),
            ({"key": "", "maxBytes": 10}, "invalid_input"),
            ({"key": "docs/readme.txt", "maxBytes": "5"},
             "invalid args `maxBytes` for command `preview_object`: invalid type: string, expected u64"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                got = fetched(args)
                if isinstance(expected, dict):
                    self.assertEqual(got, expected)
                elif expected.startswith("invalid args"):
                    self.assertEqual(got, {"ok": False, "error": expected})
                else:
                    self.assertEqual(got["error"]["code"], expected)
        unknown = self.session.execute_async(FETCH_BYTES, "head_object", {"profileId": pid, "bucket": bucket,
                                                                          "key": "docs/readme.txt"})
        self.assertEqual(unknown, {"ok": False, "error": "Command head_object not found"})

        address = "orvane://localhost/stream/preview_object?args=" + quote(json.dumps(
            {"profileId": pid, "bucket": bucket, "key": "docs/readme.txt", "maxBytes": 5}), safe="")
        plain = self.session.execute_async(FETCH_PLAIN, address)
        self.assertEqual(plain["status"], 403)
        self.assertNotIn("hello", plain["text"])
        outside = self.session.execute_async(FETCH_PLAIN, self.open_endpoint + "/" + bucket + "/docs/readme.txt")
        self.assertIn("failed", outside)


if __name__ == "__main__":
    unittest.main()
