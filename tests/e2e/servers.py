"""The servers the real program talks to in the end-to-end tests and the UI
benchmarks: moto's server, with or without its signature checks, a boto3
client for seeding it, and a server that never answers."""

from __future__ import annotations

import os
import socket
import subprocess
import threading
import time
from pathlib import Path

from harness import free_port, served_by

ROOT = Path(__file__).resolve().parents[2]
PEER = ROOT / "src/sdk/tests/peers/s3_peer.py"
# The bucket start_moto makes for the tests that share the checked server.
BUCKET = "orvane-e2e-profiles"


def wait_for_port(port: int, timeout: float = 30) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)


def start_moto_server(log: Path | None, checked: bool) -> tuple[subprocess.Popen, str]:
    """moto's server on a free port; answers (process, endpoint) once it listens.

    A checked server lets the first four requests (the IAM set-up) through and
    verifies every signature after; an unchecked one accepts any key. Its
    errors go to `log`, or nowhere when it is None."""
    env = dict(os.environ, AWS_EC2_METADATA_DISABLED="true")
    if checked:
        env["INITIAL_NO_AUTH_ACTION_COUNT"] = "4"
    else:
        env.pop("INITIAL_NO_AUTH_ACTION_COUNT", None)
    for _ in range(3):
        port = free_port()
        errors = open(log, "wb") if log is not None else subprocess.DEVNULL
        try:
            process = subprocess.Popen(["moto_server", "-H", "127.0.0.1", "-p", str(port)], env=env,
                                       stdout=subprocess.DEVNULL, stderr=errors)
        finally:
            if log is not None:
                errors.close()
        wait_for_port(port)
        # Another process may have taken the port before our server bound it.
        if served_by(process.pid, port):
            return process, f"http://127.0.0.1:{port}"
        process.terminate()
        process.wait(10)
    raise RuntimeError("moto_server did not start on a port of its own")


def start_moto(log: Path) -> tuple[subprocess.Popen, str, str, str]:
    """A checked moto with an IAM user's keys and BUCKET made with them;
    answers (process, endpoint, access key, secret key)."""
    process, endpoint = start_moto_server(log, checked=True)
    keys = subprocess.run(["python3", str(PEER), "iam-setup", endpoint], capture_output=True, text=True, check=True)
    access_key, secret_key = keys.stdout.split()
    s3_client(endpoint, access_key, secret_key).create_bucket(Bucket=BUCKET)
    return process, endpoint, access_key, secret_key


def stop_moto(process: subprocess.Popen, log: Path) -> None:
    """Ends a server start_moto or start_open_moto started and removes its log."""
    process.terminate()
    process.wait(10)
    log.unlink(missing_ok=True)


class ClassMoto:
    """A test case mix-in: one moto for the whole class, as moto, endpoint,
    access_key and secret_key. A checked one (start_moto) unless open_keys
    names the keys to use: then one without checks (start_open_moto). Its
    log is named after moto_name."""

    moto_name = "moto"
    open_keys: tuple[str, str] | None = None

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        cls.moto_log = Path(os.environ.get("TMPDIR", "/tmp")) / f"orvane-e2e-{cls.moto_name}-{os.getpid()}.log"
        if cls.open_keys is None:
            cls.moto, cls.endpoint, cls.access_key, cls.secret_key = start_moto(cls.moto_log)
        else:
            cls.moto, cls.endpoint = start_open_moto(cls.moto_log)
            cls.access_key, cls.secret_key = cls.open_keys

    @classmethod
    def tearDownClass(cls) -> None:
        stop_moto(cls.moto, cls.moto_log)
        super().tearDownClass()


def start_open_moto(log: Path) -> tuple[subprocess.Popen, str]:
    """moto's server without its checks: any key is accepted."""
    return start_moto_server(log, checked=False)


def s3_client(endpoint: str, access_key: str, secret_key: str):
    import boto3
    from botocore.config import Config
    return boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id=access_key,
                        aws_secret_access_key=secret_key, config=Config(s3={"addressing_style": "path"}))


class SilentServer:
    """Accepts connections and never answers: requests to it wait until cancelled."""

    def __init__(self) -> None:
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.held: list[socket.socket] = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self) -> None:
        self.sock.close()
        for conn in self.held:
            conn.close()


class FaultProxy:
    """The S3 tests' fault proxy (src/sdk/tests/peers/fault_proxy.py) in front
    of `upstream`, with its plan entries; requests reach it at `endpoint`. With
    a `log`, the proxy writes a line there for every request it serves."""

    def __init__(self, upstream: str, plan: list[str], log: Path | None = None) -> None:
        port = upstream.rsplit(":", 1)[1]
        errors = open(log, "wb") if log is not None else subprocess.DEVNULL
        try:
            self.process = subprocess.Popen(["python3", str(ROOT / "src/sdk/tests/peers/fault_proxy.py"), port, ",".join(plan)],
                                            stdout=subprocess.PIPE, stderr=errors, text=True)
        finally:
            if log is not None:
                errors.close()
        # The proxy prints its port once it listens; a line without one means
        # it ended first (readline answers "" at the end of its output).
        line = self.process.stdout.readline().strip()
        if not line.isdigit():
            if self.process.poll() is None:
                self.process.kill()
            code = self.process.wait(10)
            self.process.stdout.close()
            where = f"; its errors are in {log}" if log is not None else ""
            raise RuntimeError(f"the fault proxy ended before listening (exit status {code}, output {line!r}){where}")
        self.endpoint = f"http://127.0.0.1:{int(line)}"

    def close(self) -> None:
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()


if __name__ == "__main__":
    # For the shell benchmarks: starts moto's server without its checks, leaves
    # it running, and prints "PID ENDPOINT". Its errors go to the file named
    # by the first argument, if any.
    import sys
    server, address = start_moto_server(Path(sys.argv[1]) if len(sys.argv) > 1 else None, checked=False)
    print(server.pid, address, flush=True)
