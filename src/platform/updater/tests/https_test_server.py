#!/usr/bin/env python3
"""A loopback HTTPS server for the updater tests.

Usage: https_test_server.py ROOT CERT_DIR

Creates a test certificate authority and a server certificate for
127.0.0.1 in CERT_DIR (ca.crt is the bundle the tests trust), binds three
free ports on 127.0.0.1 and prints "PORT <https> <http> <wrong-name>": the
HTTPS server, the same routes over plain HTTP, and the same routes over
HTTPS with a certificate of the test authority for another host name
("wrong.example"). Then it serves until terminated:

  /releases/update.json   ROOT/releases/update.json
  /files/NAME             ROOT/files/NAME with a Content-Length
  /chunked/NAME           the same file, chunked, without a Content-Length
  /slow/NAME              the same file with a Content-Length, in 8 pieces
                          0.3 s apart
  /stall/NAME             half of the file, then nothing for 30 s
  /status/CODE            an empty answer with that status
  /to-http/PATH           a redirect to PATH on the plain-HTTP port
  /to-https/PATH          a redirect to PATH on the HTTPS port
Files are read at each request, so a test may rewrite them between calls.
"""
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time


def make_certificates(cert_dir):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=cert_dir,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Orvane Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(cert_dir, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "server.ext")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "wrong.key", "-out", "wrong.csr", "-subj", "/CN=wrong.example")
    with open(os.path.join(cert_dir, "wrong.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:wrong.example\n")
    run("x509", "-req", "-in", "wrong.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "wrong.crt", "-days", "2", "-extfile", "wrong.ext")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    ports = {}

    def log_message(self, *args):
        pass

    def read(self, rel):
        path = os.path.realpath(os.path.join(self.root, rel))
        if not path.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def send_plain(self, code, body=b""):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = self.path.split("?")[0].lstrip("/").split("/", 1)
        kind = parts[0]
        rest = parts[1] if len(parts) > 1 else ""
        if kind == "status":
            self.send_plain(int(rest))
            return
        if kind in ("to-http", "to-https"):
            scheme = "http" if kind == "to-http" else "https"
            self.send_response(302)
            self.send_header("Location", "%s://127.0.0.1:%d/%s" % (scheme, self.ports[scheme], rest))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if kind == "releases":
            data = self.read(os.path.join("releases", rest))
        else:
            data = self.read(os.path.join("files", rest))
        if data is None or kind not in ("releases", "files", "chunked", "slow", "stall"):
            self.send_plain(404, b"not found")
            return
        try:
            if kind == "chunked":
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                step = max(1, len(data) // 3 + 1)
                for i in range(0, len(data), step):
                    piece = data[i:i + step]
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    self.wfile.flush()
                    time.sleep(0.05)
                self.wfile.write(b"0\r\n\r\n")
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if kind == "slow":
                step = max(1, len(data) // 8 + 1)
                for i in range(0, len(data), step):
                    self.wfile.write(data[i:i + step])
                    self.wfile.flush()
                    time.sleep(0.3)
            elif kind == "stall":
                self.wfile.write(data[:len(data) // 2])
                self.wfile.flush()
                time.sleep(30)
            else:
                self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


def make_server(cert_dir, cert_name):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if cert_name:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(cert_dir, cert_name + ".crt"),
                                os.path.join(cert_dir, cert_name + ".key"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


def main():
    root, cert_dir = sys.argv[1], sys.argv[2]
    make_certificates(cert_dir)
    Handler.root = root
    server = make_server(cert_dir, "server")
    plain = make_server(cert_dir, None)
    wrong = make_server(cert_dir, "wrong")
    Handler.ports = {"https": server.server_address[1], "http": plain.server_address[1]}
    for extra in (plain, wrong):
        threading.Thread(target=extra.serve_forever, daemon=True).start()
    print("PORT %d %d %d" % (server.server_address[1], plain.server_address[1], wrong.server_address[1]),
          flush=True)
    # End when the test process closes our standard input (it died or is done).
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
