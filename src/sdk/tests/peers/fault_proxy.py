#!/usr/bin/env python3
"""Loopback HTTP proxy in front of an S3 server that injects faults.

Usage: fault_proxy.py UPSTREAM_PORT PLAN
Prints the listening port on its first line, then serves until killed.
PLAN is a comma-separated list consumed one entry per request; when it runs
out, requests pass through. Entries:
  pass      forward unchanged
  503       answer 503 with a SlowDown error document
  500       answer 500 with an InternalError error document
  400       answer 400 with an InvalidArgument error document (not retryable)
  timeout400  answer 400 with a RequestTimeout error document (retryable by its code)
  503ra     answer 503 SlowDown with "Retry-After: 1"
  skew      answer 403 RequestTimeTooSkewed with a Date two hours ahead
  big500    answer 500 InternalError whose document is followed by 1 MiB of spaces
  error200  answer 200 with an InternalError error document (as S3 may for
            CompleteMultipartUpload and copies)
  cut       read the request, then close the connection without an answer
  lost      forward (the server acts on it), then close without an answer
  slowN     forward, then wait N seconds before answering
  lateN     wait N seconds, then forward, as a server that does the work of
            a copy or a completion before it answers, silent meanwhile
  padN      answer 200 at once (chunked), send a space every 0.2 seconds
            for N seconds and until the server's answer is in, then its
            body, as S3 keeps the connection of a copy or a completion alive
            while it works (the server's status and headers are not passed
            on)
  truncate  forward, then send the headers and only half of the body
  truncate-noetag  as truncate, without the response's ETag header
  corrupt   forward with one body byte changed (headers untouched)
  err=STATUS[:CODE[:HEADER=VALUE]]
            answer STATUS with an error document of CODE (an empty body when
            no CODE is given), and the extra header when one is given
  wrongregion=REGION
            answer 400 AuthorizationHeaderMalformed whose document names
            REGION as the one expected, without an x-amz-bucket-region header
            (a signature scoped to the wrong region)
  garbage   forward, then answer 200 with a body that is not XML
  html=STATUS
            answer STATUS with an HTML page, as a proxy or load balancer in
            front of the server does (no S3 error document, no request id)
  noupload  answer 200 with an InitiateMultipartUploadResult without UploadId
  stall     read the request, then answer nothing for 30 seconds
  waitfile=PATH
            read the request, wait until PATH exists (at most 60 seconds),
            then forward it
  noifmatch[=PATH]
            forward without the request's If-Match header (a service that
            ignores it), after waiting for PATH as waitfile does when given
  badtotal  forward, and answer with the total of the Content-Range one
            larger (a range of some other object)
  hold      read the request, then answer nothing until the client closes
            the connection (a request that runs until it is cancelled)
  headsize=N
            forward, and answer a HEAD with Content-Length N
  fakedelete
            answer a DeleteObjects request with success for no key, without
            forwarding it (the objects stay)
  keyerrors=CODE
            answer a DeleteObjects request with an error of CODE for every
            key it names, without forwarding it (the objects stay)
An entry when:TEXT:FAULT is not consumed in order: it applies FAULT, once, to
the first request whose "METHOD PATH" contains TEXT (say, one object's PUT
among concurrent uploads); other requests follow the rest of the plan.
An entry always:TEXT:FAULT applies FAULT to every request whose "METHOD PATH"
contains TEXT (say, every listing page after the first) and is never used up.
The log of served requests (method, path, fault, header names, x-amz-date,
the Range value, client port) goes to stderr.

Every multipart upload created through the proxy (its answer delivered or
lost) is listed by ListMultipartUploads with the time the proxy received its
creation as "Initiated", as S3 reports it (moto names one fixed time for
every upload); uploads created elsewhere keep moto's time.
"""
import email.utils
import http.client
import os
import re
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

UPSTREAM = int(sys.argv[1])
ENTRIES = [p for p in sys.argv[2].split(",") if p]
PLAN = [p for p in ENTRIES if not p.startswith(("when:", "always:"))]
RULES = [p.split(":", 2)[1:] for p in ENTRIES if p.startswith("when:")]
STANDING = [p.split(":", 2)[1:] for p in ENTRIES if p.startswith("always:")]
LOCK = threading.Lock()
COUNT = {"n": 0}
# Upload id -> "Initiated" text of the uploads created through the proxy.
STARTED = {}


def note_started(data: bytes, received: float):
    """Remembers when an upload whose creation answer is `data` was started."""
    if b"<InitiateMultipartUploadResult" not in data:
        return
    found = re.search(rb"<UploadId>(.*?)</UploadId>", data)
    if found:
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(received)) + ".%03dZ" % int(received % 1 * 1000)
        with LOCK:
            STARTED[found.group(1)] = stamp.encode()


def with_start_times(data: bytes) -> bytes:
    """A ListMultipartUploads answer naming the true start of known uploads."""
    if b"<ListMultipartUploadsResult" not in data:
        return data

    def one(upload):
        block = upload.group(0)
        found = re.search(rb"<UploadId>(.*?)</UploadId>", block)
        with LOCK:
            stamp = STARTED.get(found.group(1)) if found else None
        if stamp is None:
            return block
        return re.sub(rb"<Initiated>.*?</Initiated>", b"<Initiated>" + stamp + b"</Initiated>", block)

    return re.sub(rb"<Upload>.*?</Upload>", one, data, flags=re.S)


def next_fault(request: str):
    with LOCK:
        COUNT["n"] += 1
        for text, fault in STANDING:
            if text in request:
                return fault
        for index, (text, fault) in enumerate(RULES):
            if text in request:
                del RULES[index]
                return fault
        return PLAN.pop(0) if PLAN else "pass"


ERRORS = {
    "503": (503, "SlowDown", "Please reduce your request rate."),
    "500": (500, "InternalError", "We encountered an internal error. Please try again."),
    "400": (400, "InvalidArgument", "Injected invalid argument."),
    "timeout400": (400, "RequestTimeout", "Your socket connection to the server was not read from or written to."),
    "503ra": (503, "SlowDown", "Please reduce your request rate."),
    "skew": (403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large."),
    "big500": (500, "InternalError", "We encountered an internal error. Please try again."),
    "error200": (200, "InternalError", "We encountered an internal error. Please try again."),
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_xml(self, doc):
        """Answers 200 with the XML document `doc` in place of the upstream server."""
        self.send_response(200)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(doc)))
        self.end_headers()
        self.wfile.write(doc)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        fault = next_fault(f"{self.command} {self.path}")
        names = ",".join(sorted(k.lower() for k in self.headers.keys()))
        amz_date = self.headers.get("x-amz-date", "")
        range_value = self.headers.get("Range", "")
        sys.stderr.write(f"{self.command} {self.path} -> {fault} [{names}] date={amz_date} "
                         f"range={range_value} port={self.client_address[1]}\n")
        sys.stderr.flush()
        if fault == "cut":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if fault == "hold":
            try:
                while self.connection.recv(4096):
                    pass
            except OSError:
                pass
            self.close_connection = True
            return
        if fault == "stall":
            time.sleep(30)
            self.close_connection = True
            return
        if fault.startswith("late"):
            time.sleep(int(fault[4:]))
        if fault.startswith("waitfile=") or fault.startswith("noifmatch="):
            gate = fault.partition("=")[2]
            deadline = time.time() + 60
            while not os.path.exists(gate) and time.time() < deadline:
                time.sleep(0.01)
        if fault == "fakedelete":
            doc = b'<?xml version="1.0" encoding="UTF-8"?>' \
                  b'<DeleteResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"></DeleteResult>'
            self.send_xml(doc)
            return
        if fault.startswith("keyerrors="):
            code = fault[len("keyerrors="):]
            keys = re.findall(rb"<Key>(.*?)</Key>", body)
            entries = b"".join(b"<Error><Key>" + k + b"</Key><Code>" + code.encode() + b"</Code><Message>Injected "
                               + code.encode() + b".</Message></Error>" for k in keys)
            doc = b'<?xml version="1.0" encoding="UTF-8"?>' \
                  b'<DeleteResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">' + entries + b"</DeleteResult>"
            self.send_xml(doc)
            return
        if fault == "noupload":
            doc = b'<?xml version="1.0" encoding="UTF-8"?><InitiateMultipartUploadResult>' \
                  b"<Bucket>b</Bucket><Key>k</Key></InitiateMultipartUploadResult>"
            self.send_xml(doc)
            return
        if fault.startswith("err="):
            parts = fault[4:].split(":", 2)
            status = int(parts[0])
            code = parts[1] if len(parts) > 1 and parts[1] else None
            doc = b""
            if code:
                doc = (f'<?xml version="1.0" encoding="UTF-8"?><Error><Code>{code}</Code>'
                       f"<Message>Injected {code}.</Message><RequestId>FAULT{COUNT['n']}</RequestId>"
                       "</Error>").encode()
            self.send_response(status)
            if len(parts) > 2:
                name, _, value = parts[2].partition("=")
                self.send_header(name, value)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", str(len(doc)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(doc)
            return
        if fault.startswith("wrongregion="):
            region = fault[len("wrongregion="):]
            doc = ('<?xml version="1.0" encoding="UTF-8"?><Error><Code>AuthorizationHeaderMalformed</Code>'
                   "<Message>The authorization header is malformed; the region 'us-east-1' is wrong; expecting '"
                   f"{region}'</Message><Region>{region}</Region><RequestId>FAULT{COUNT['n']}</RequestId>"
                   "</Error>").encode()
            self.send_response(400)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", str(len(doc)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(doc)
            return
        if fault.startswith("html="):
            status = int(fault[len("html="):])
            doc = (f"<html><head><title>{status} Error</title></head><body><center><h1>{status} Error</h1>"
                   "</center><hr><center>nginx</center></body></html>\r\n").encode()
            self.send_response_only(status)
            self.send_header("Server", "nginx")
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(doc)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(doc)
            return
        if fault in ERRORS:
            status, code, msg = ERRORS[fault]
            doc = (f'<?xml version="1.0" encoding="UTF-8"?><Error><Code>{code}</Code>'
                   f"<Message>{msg}</Message><RequestId>FAULT{COUNT['n']}</RequestId></Error>").encode()
            if fault == "big500":
                doc += b" " * (1 << 20)
            self.send_response_only(status)
            self.send_header("Server", "fault-proxy")
            ahead = 7200 if fault == "skew" else 0
            self.send_header("Date", email.utils.formatdate(time.time() + ahead, usegmt=True))
            if fault == "503ra":
                self.send_header("Retry-After", "1")
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", str(len(doc)))
            self.send_header("x-amz-request-id", f"FAULT{COUNT['n']}")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(doc)
            return
        if fault.startswith("pad"):
            self.pad_while_forwarding(body, float(fault[3:]))
            return
        received = time.time()
        conn = http.client.HTTPConnection("127.0.0.1", UPSTREAM, timeout=60)
        headers = {k: v for k, v in self.headers.items()}
        if fault.startswith("noifmatch"):
            headers = {k: v for k, v in headers.items() if k.lower() != "if-match"}
        conn.request(self.command, self.path, body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        note_started(data, received)
        data = with_start_times(data)
        if fault == "lost":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
            return
        if fault.startswith("slow"):
            time.sleep(int(fault[4:]))
        if fault == "corrupt" and data:
            data = bytes([data[0] ^ 0xFF]) + data[1:]
        if fault == "garbage":
            data = b"this is not XML"
        self.send_response(resp.status)
        cut_body = fault in ("truncate", "truncate-noetag")
        for k, v in resp.getheaders():
            if k.lower() in ("transfer-encoding", "connection", "content-length"):
                continue
            if fault == "truncate-noetag" and k.lower() == "etag":
                continue
            if fault == "badtotal" and k.lower() == "content-range":
                span, _, total = v.rpartition("/")
                if total.isdigit():
                    v = f"{span}/{int(total) + 1}"
            self.send_header(k, v)
        if self.command == "HEAD" and fault.startswith("headsize="):
            self.send_header("Content-Length", fault[len("headsize="):])
        elif self.command == "HEAD":
            self.send_header("Content-Length", resp.getheader("Content-Length") or "0")
        else:
            self.send_header("Content-Length", str(len(data)))
        if cut_body:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            if cut_body:
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            else:
                self.wfile.write(data)
        conn.close()

    def pad_while_forwarding(self, body, seconds):
        """The padN fault: 200 with white space until the answer is in."""
        answer = {}

        def forward():
            conn = http.client.HTTPConnection("127.0.0.1", UPSTREAM, timeout=60)
            conn.request(self.command, self.path, body=body, headers=dict(self.headers.items()))
            answer["data"] = conn.getresponse().read()
            conn.close()

        worker = threading.Thread(target=forward)
        worker.start()
        self.send_response_only(200)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        deadline = time.time() + seconds
        while time.time() < deadline or worker.is_alive():
            self.wfile.write(b"1\r\n \r\n")
            self.wfile.flush()
            time.sleep(0.2)
        worker.join()
        data = answer.get("data", b"")
        if data:
            self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
