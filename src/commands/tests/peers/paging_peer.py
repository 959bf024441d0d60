#!/usr/bin/env python3
"""A scripted S3 stand-in for the browsing commands: paged bucket and upload
listings (including the faulty ones a real server will not produce on
demand) and object bodies that ignore Range or break off.

Usage: paging_peer.py PORT_FILE LOG_FILE CONFIG_JSON
Writes its port to PORT_FILE, then serves until killed. Every request is
appended to LOG_FILE as one JSON line {"method", "path", "query", "range"}.

CONFIG_JSON members (all optional):
  buckets, bucketPage     ListBuckets: that many buckets in pages of that size;
                          bucket i is "bkt-<N-i>" (listed in reverse name
                          order), without BucketRegion when i is even and
                          without CreationDate when i % 3 == 0
  bucketMode              "pages" (default); "repeat": every answer is the
                          first page with the token "again"; "empty-token":
                          the token is present but empty; "deny-first",
                          "deny-second": that page answers 403 AccessDenied
  uploads, uploadPage     ListMultipartUploads of any bucket, keyed by
                          KeyMarker; upload i is key "k<i>", id "u<i>"
  uploadMode              "pages" (default); "repeat": the next markers are
                          always those of the first page; "no-marker":
                          IsTruncated true without NextKeyMarker
  missingUploadId         the index of one upload listed without UploadId
  objectSize              GET of any other path: 200 with that many bytes
                          ("x" repeated), whatever Range asks
  truncate                with objectSize: send only half of the body, then
                          close the connection
  stall                   with objectSize: send only half of the body, then
                          hold the connection open, sending nothing, until
                          the client closes it (at most 120 s)
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

port_file, log_file, config_text = sys.argv[1:4]
CONFIG = json.loads(config_text)


def bucket_page(token):
    total = CONFIG.get("buckets", 0)
    size = CONFIG.get("bucketPage", 1000)
    mode = CONFIG.get("bucketMode", "pages")
    start = 0 if mode == "repeat" or not token else int(token)
    page_no = start // size
    if (mode == "deny-first" and page_no == 0) or (mode == "deny-second" and page_no == 1):
        return 403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
    items = []
    for i in range(start, min(start + size, total)):
        parts = [f"<Name>bkt-{total - i:05d}</Name>"]
        if i % 3:
            parts.append("<CreationDate>2024-05-01T10:20:30.000Z</CreationDate>")
        if i % 2:
            parts.append("<BucketRegion>eu-west-1</BucketRegion>")
        items.append("<Bucket>" + "".join(parts) + "</Bucket>")
    nxt = ""
    if mode == "repeat":
        nxt = "<ContinuationToken>again</ContinuationToken>"
    elif mode == "empty-token":
        nxt = "<ContinuationToken></ContinuationToken>"
    elif start + size < total:
        nxt = f"<ContinuationToken>{start + size}</ContinuationToken>"
    return 200, ("<ListAllMyBucketsResult><Owner><ID>o</ID></Owner><Buckets>" + "".join(items) +
                 "</Buckets>" + nxt + "</ListAllMyBucketsResult>")


def upload_page(marker):
    total = CONFIG.get("uploads", 0)
    size = CONFIG.get("uploadPage", 1000)
    mode = CONFIG.get("uploadMode", "pages")
    start = int(marker[1:]) + 1 if marker else 0
    end = min(start + size, total)
    items = []
    for i in range(start, end):
        uid = "" if i == CONFIG.get("missingUploadId") else f"<UploadId>u{i}</UploadId>"
        items.append(f"<Upload><Key>k{i:06d}</Key>{uid}<Initiated>2024-05-01T10:20:30.250Z</Initiated>"
                     "<StorageClass>STANDARD</StorageClass></Upload>")
    truncated = end < total or mode in ("repeat", "no-marker")
    nxt = ""
    if mode == "repeat":
        nxt = f"<NextKeyMarker>k{size - 1:06d}</NextKeyMarker><NextUploadIdMarker>u{size - 1}</NextUploadIdMarker>"
    elif truncated and mode != "no-marker":
        nxt = f"<NextKeyMarker>k{end - 1:06d}</NextKeyMarker><NextUploadIdMarker>u{end - 1}</NextUploadIdMarker>"
    return 200, ("<ListMultipartUploadsResult><Bucket>b</Bucket>" + nxt +
                 f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>" + "".join(items) +
                 "</ListMultipartUploadsResult>")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query, keep_blank_values=True)
        with open(log_file, "a") as f:
            f.write(json.dumps({"method": "GET", "path": url.path, "query": url.query,
                                "range": self.headers.get("Range", "")}) + "\n")
        if url.path == "/":
            status, doc = bucket_page(query.get("continuation-token", [""])[0])
        elif "uploads" in query:
            key_marker = query.get("key-marker", [""])[0]
            marker = "k" + str(int(key_marker[1:])) if key_marker else ""
            status, doc = upload_page(marker)
        else:
            size = CONFIG.get("objectSize", 0)
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            sent = size // 2 if CONFIG.get("truncate") or CONFIG.get("stall") else size
            chunk = b"x" * 65536
            try:
                while sent > 0:
                    n = min(sent, len(chunk))
                    self.wfile.write(chunk[:n])
                    sent -= n
                self.wfile.flush()
                if CONFIG.get("stall"):
                    # Waits for the client to hang up: a read then sees the end.
                    self.connection.settimeout(120)
                    while self.connection.recv(65536):
                        pass
            except OSError:
                pass  # the client stopped reading, as a preview does
            self.close_connection = True
            return
        data = ('<?xml version="1.0" encoding="UTF-8"?>' + doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
tmp = port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
import os
os.replace(tmp, port_file)
server.serve_forever()
