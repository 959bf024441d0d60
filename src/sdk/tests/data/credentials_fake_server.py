"""A loopback HTTP server for the credential tests.

Answers with canned responses from a routes file (re-read for every request,
so a test may change them between calls) and appends every request to a log
as one JSON line. Usage: credentials_fake_server.py PORT_FILE ROUTES_FILE LOG_FILE

Routes file: a JSON list of {"method", "path", "status", "headers"?, "body"?,
"delay_ms"?}; the first route whose method and path (without the query)
match answers; no match answers 404.
"""
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

port_file, routes_file, log_file = sys.argv[1:4]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        url = urlsplit(self.path)
        entry = {"method": self.command, "path": url.path, "query": url.query,
                 "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        with open(log_file, "a") as f:
            f.write(json.dumps(entry) + "\n")
        try:
            with open(routes_file) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = []
        route = next((r for r in routes if r.get("method", "GET") == self.command and r["path"] == url.path), None)
        if route is None:
            route = {"status": 404, "body": "no route"}
        if route.get("delay_ms"):
            time.sleep(route["delay_ms"] / 1000.0)
        payload = route.get("body", "")
        if not isinstance(payload, str):
            payload = json.dumps(payload)
        data = payload.encode()
        self.send_response(route.get("status", 200))
        for k, v in route.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
tmp = port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.replace(tmp, port_file)
server.serve_forever()
