#!/usr/bin/env python3
"""A loopback S3 stand-in whose object listing never ends: every
ListObjectsV2 answer is truncated and names the same continuation token.

Usage: token_loop.py
Prints the listening port on its first line, then serves until killed. The
number of listing requests served so far is the body of GET /__count.
"""
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COUNT = {"n": 0}
LOCK = threading.Lock()

PAGE = b"""<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
<Name>loop</Name><Prefix></Prefix><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys>
<IsTruncated>true</IsTruncated><NextContinuationToken>again</NextContinuationToken>
<Contents><Key>photos/loop.jpg</Key><LastModified>2024-05-01T12:00:00.000Z</LastModified>
<ETag>"0"</ETag><Size>7</Size><StorageClass>STANDARD</StorageClass></Contents>
</ListBucketResult>"""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/__count":
            with LOCK:
                body = str(COUNT["n"]).encode()
        else:
            with LOCK:
                COUNT["n"] += 1
            body = PAGE
        self.send_response(200)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
