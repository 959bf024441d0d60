"""Measures the bound on the web process in the real window (a release build
with automation, under Xvfb): the memory the bound counts (RssAnon + RssShmem
+ VmSwap of the web and network processes together) in a fresh window, with a
bucket open, and with a still of 49 megapixels previewed; then, for objects
that turn against the window, the most those processes held before they were
ended (sampled from outside every 20 ms), why they were ended, and the time
from the end to the new page's notice.

The objects: text files whose previews the script turns against the window
through WebDriver, as a hostile file's decoder would: one takes memory as fast
as the page can write it, one 16 MiB every 100 ms, one stops answering.

Run from the repository root with ORVANE_BIN set to a release build with
automation, under a display and a D-Bus session, e.g.
  dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/ui_bound.py"""
import os
import struct
import sys
import threading
import time
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests/e2e"))
os.environ.setdefault("ORVANE_AUTOMATION_COMPOSITING", "display")
from harness import Sandbox, Session, WebDriverError, orvane_binary, sandbox_processes  # noqa: E402
from servers import s3_client, start_moto_server  # noqa: E402
from ui_startup import load  # noqa: E402

BUCKET = "orvane-bench-bound"
ROW = """
const [name] = arguments;
return [...document.querySelectorAll('[role=grid] [role=row][aria-rowindex]')]
  .find((row) => row.querySelector('[role=gridcell]')?.textContent.trim() === name) || null;
"""
FIND = """
const [selector, text] = arguments;
return [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text) || null;
"""


def png_noise(width: int, height: int) -> bytes:
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    line = bytes((i * 7) % 256 for i in range(width * 3))
    rows = b"".join(b"\x00" + line[y % 13:] + line[:y % 13] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b"")


def counted_mib(pid: int) -> float | None:
    try:
        fields = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines() if ":" in line)
    except OSError:
        return None
    if "RssAnon" not in fields:
        return None
    kib = sum(int(fields.get(name, "0 kB").split()[0]) for name in ("RssAnon", "RssShmem", "VmSwap"))
    return kib / 1024


def page_pids(sandbox: Sandbox) -> list[int]:
    """The web and network processes, whose memory the bound counts together."""
    found = []
    for pid in sandbox_processes(sandbox):
        try:
            if Path(f"/proc/{pid}/comm").read_text().startswith(("WebKitWebProces", "WebKitNetworkPr")):
                found.append(pid)
        except OSError:
            pass
    return found


class Sampler:
    """The most the web and network processes of the sandbox held together, read every 20 ms."""

    def __init__(self, sandbox: Sandbox) -> None:
        self.sandbox, self.peak, self.running = sandbox, 0.0, True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self) -> None:
        pids, looked = [], 0.0
        while self.running:
            if time.monotonic() - looked > 0.5:
                pids, looked = page_pids(self.sandbox), time.monotonic()
            self.peak = max(self.peak, sum(counted_mib(pid) or 0.0 for pid in pids))
            time.sleep(0.02)

    def stop(self) -> float:
        self.running = False
        self.thread.join()
        return self.peak


def settle_counted(sandbox: Sandbox, seconds: float = 3) -> float:
    time.sleep(seconds)
    return sum((counted_mib(pid) or 0.0) for pid in page_pids(sandbox))


def reattach(sandbox: Sandbox, session: Session, binary: Path) -> Session:
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        try:
            session.execute("return 1;")
        except WebDriverError as error:
            if "invalid session id" in str(error):
                break
        time.sleep(0.05)
    program = sandbox_processes(sandbox, binary)[0]
    environ = Path(f"/proc/{program}/environ").read_bytes().split(b"\0")
    target = next(v.split(b"=", 1)[1].decode() for v in environ if v.startswith(b"WEBKIT_INSPECTOR_SERVER="))
    return Session(sandbox, binary, target=target)


def main() -> None:
    binary = orvane_binary()
    moto, endpoint = start_moto_server(None, checked=False)
    s3 = s3_client(endpoint, "AKIABENCH", "bench-secret")
    s3.create_bucket(Bucket=BUCKET)
    objects = {"still-49mp.png": png_noise(7000, 7000), "notes.txt": b"notes\n",
               **{name: b"text\n" for name in ("fast.txt", "slow.txt", "frozen.txt")}}
    for key, body in objects.items():
        s3.put_object(Bucket=BUCKET, Key=key, Body=body)
    sandbox = Sandbox()
    session = Session(sandbox, binary)
    sessions = [session]
    try:
        session.wait_for("return document.readyState === 'complete' && !!window.__ORVANE__", timeout=60)
        fresh = settle_counted(sandbox, 5)
        session.execute_async(
            "const [form, keys, done] = arguments; window.__ORVANE__.invoke('create_profile', {input: form, credentials: keys})"
            ".then(done, done);",
            {"name": "Moto", "groupId": None, "color": None, "endpoint": endpoint, "region": "us-east-1",
             "auth": {"type": "static"}, "pathStyle": True, "defaultBucket": BUCKET, "defaultPrefix": None,
             "options": {"allowInsecureHttp": True}},
            {"accessKeyId": "AKIABENCH", "secretAccessKey": "bench-secret"})
        session.set_window_size(1280, 800)
        session.reload()
        session.click_found(FIND, "nav[aria-label=Connections] button .truncate", "Moto", timeout=60)
        session.wait_for("return document.querySelectorAll('[role=grid] [role=row][aria-rowindex]').length >= 4;", timeout=60)
        session.click("button[aria-label=Properties]")
        opened = settle_counted(sandbox)
        session.click_found(ROW, "still-49mp.png", timeout=60)
        session.wait_for("const c = document.querySelector('aside canvas[role=img]'); return !!(c && c.width);", timeout=120)
        still = settle_counted(sandbox)
        session.click_found(ROW, "notes.txt", timeout=60)
        after_still = settle_counted(sandbox, 12)
        print(f"load {load()}; counted memory of the web and network processes (MiB): fresh window {fresh:.0f}, bucket open "
              f"{opened:.0f}, 49 MP still previewed {still:.0f}, after moving on {after_still:.0f}", flush=True)

        scenarios = [
            ("fast.txt", "grows 64 MiB a step, as fast as the page can write",
             "window.__g = []; const s = () => { for (let i = 0; i < 4; i++) window.__g.push(new Uint8Array(16 << 20).fill(1));"
             " setTimeout(s, 0); }; s(); return 1;"),
            ("slow.txt", "grows 16 MiB every 100 ms",
             "window.__g = []; const s = () => { window.__g.push(new Uint8Array(16 << 20).fill(1)); setTimeout(s, 100); };"
             " s(); return 1;"),
            ("frozen.txt", "stops answering", "setTimeout(() => { for (;;) {} }, 500); return 1;"),
        ]
        for name, what, script in scenarios:
            session.click_found(ROW, name, timeout=60)
            session.wait_for("return document.querySelector('aside pre')?.textContent ?? null;", timeout=60)
            sampler = Sampler(sandbox)
            started = time.monotonic()
            session.execute(script)
            session = reattach(sandbox, session, binary)
            sessions.append(session)
            ended = time.monotonic()
            # The scripts run after the preview was drawn: the notice names no object.
            session.wait_for("return [...document.querySelectorAll('[data-sonner-toast]')].some((t) => "
                             "t.textContent.includes('The window was reloaded'));", timeout=120)
            back = time.monotonic()
            peak = sampler.stop()
            log = sessions[0].output()
            reason = log[log.rindex("ending the web process"):].split("\n", 1)[0] if "ending the web process" in log else "?"
            print(f"{name} ({what}): most held {peak:.0f} MiB ({peak - fresh:+.0f} over the fresh window); ended "
                  f"{ended - started:.1f} s after it began, its notice shown {back - ended:.1f} s later; {reason}", flush=True)
    finally:
        for s in reversed(sessions):
            s.close()
        sandbox.failed = False
        sandbox.cleanup()
        moto.terminate()
        moto.wait(10)


if __name__ == "__main__":
    main()
