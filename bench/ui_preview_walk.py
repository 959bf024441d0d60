"""Measures a walk through large photos in the real program; see bench/ui.

Twenty PNG photos of 2800 x 2800 pixels and about 22 MB each (under every
preview limit) lie in a bucket on moto. With the properties panel open, one is
selected every 1.5 s with the pointer, from the first to the last, as a user
looking through them would. Recorded: how long after its selection the last
photo is drawn (its canvas holds its pixels), how many of the twenty were drawn
before the walk moved on, whether any web process ended, and the memory of the
web process and of the program's own process (the shell): the most that
anonymous and shared resident memory grew over the walk (sampled every 100 ms
from outside) and the PSS before and after.

Run from the repository root with ORVANE_BIN set to a release build with
automation, under a display and a D-Bus session, e.g.
  dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/ui_preview_walk.py
(ORVANE_BENCH_WALK_RUNS sets the number of runs, 5 by default.)"""

import os
import statistics
import struct
import sys
import threading
import time
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests/e2e"))
os.environ.setdefault("ORVANE_AUTOMATION_COMPOSITING", "display")
from harness import Sandbox, Session, orvane_binary  # noqa: E402
from servers import s3_client, start_moto_server  # noqa: E402
from ui_folder import click  # noqa: E402
from ui_startup import kind_of, load, program_processes, pss_mib  # noqa: E402

BUCKET = "orvane-bench-walk"
PHOTOS = 20
SIDE = 2800
EVERY_S = 1.5
KEYS = [f"photo-{n:02}.png" for n in range(1, PHOTOS + 1)]

# Notes the page's time of each press on a row, and of the first frame in
# which each photo's canvas holds pixels.
RECORD = """
window.__walk = { pressed: {}, drawn: {}, stop: false };
document.addEventListener('pointerdown', (event) => {
  const row = event.target instanceof Element && event.target.closest('[data-entry-key]');
  if (row) window.__walk.pressed[row.getAttribute('data-entry-key')] = performance.now();
}, true);
const frame = (now) => {
  for (const canvas of document.querySelectorAll('aside canvas[role=img]')) {
    const key = canvas.getAttribute('aria-label');
    if (canvas.width > 0 && !(key in window.__walk.drawn)) window.__walk.drawn[key] = now;
  }
  if (!window.__walk.stop) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
return true;
"""


def photo(seed: int) -> bytes:
    """A 2800 x 2800 RGB PNG of noise, about 22 MB: each row is mostly random bytes."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    noise = os.urandom(SIDE * 3 * SIDE)
    plain = SIDE * 3 * 7 // 100
    rows = b"".join(b"\x00" + noise[y * SIDE * 3:(y + 1) * SIDE * 3 - plain] + bytes([seed]) * plain for y in range(SIDE))
    header = struct.pack(">IIBBBBB", SIDE, SIDE, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b"")


def resident_mib(pid: int) -> float | None:
    """Anonymous and shared resident memory and swap, as the bound on the web process counts it."""
    try:
        fields = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines() if ":" in line)
    except OSError:
        return None
    return sum(int(fields.get(name, "0 kB").split()[0]) for name in ("RssAnon", "RssShmem", "VmSwap")) / 1024


class Sampler:
    """Every 100 ms: the resident memory of the web processes (summed) and of the program's
    process, the most of each, and every web process seen."""

    def __init__(self, sandbox: Sandbox) -> None:
        self.sandbox = sandbox
        self.peak = {"web": 0.0, "program": 0.0}
        self.web_pids: set[int] = set()
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def sample(self) -> dict:
        now = {"web": 0.0, "program": 0.0}
        for pid, name in program_processes(self.sandbox).items():
            kind = kind_of(name)
            if kind not in now:
                continue
            if kind == "web":
                self.web_pids.add(pid)
            now[kind] += resident_mib(pid) or 0.0
        return now

    def run(self) -> None:
        while self.running:
            for kind, value in self.sample().items():
                self.peak[kind] = max(self.peak[kind], value)
            time.sleep(0.1)

    def stop(self) -> None:
        self.running = False
        self.thread.join()


def pss_of(sandbox: Sandbox) -> dict:
    found = {"web": 0.0, "program": 0.0}
    for pid, name in program_processes(sandbox).items():
        if kind_of(name) in found:
            try:
                found[kind_of(name)] += pss_mib(pid)
            except OSError:
                pass
    return found


def measure(binary: Path, endpoint: str) -> dict:
    sandbox = Sandbox()
    sandbox.env.update(AWS_ACCESS_KEY_ID="bench", AWS_SECRET_ACCESS_KEY="bench")
    session = Session(sandbox, binary)
    try:
        session.command("POST", "/window/rect", {"width": 1280, "height": 1000})
        session.wait_for("return document.readyState === 'complete' && !!window.__ORVANE__")
        form = {"name": "Bench", "groupId": None, "color": None, "endpoint": endpoint, "region": "us-east-1",
                "auth": {"type": "environment"}, "pathStyle": True, "defaultBucket": BUCKET, "defaultPrefix": None,
                "options": {"allowInsecureHttp": True}}
        session.execute_async("const [f, done] = arguments; window.__ORVANE__.invoke('create_profile', {input: f, credentials: null}).then(done, (e) => done(JSON.stringify(e)));", form)
        session.execute("location.reload();")
        session.wait_for("return document.readyState === 'complete' && !!document.querySelector('[data-slot=app-layout]');")
        click(session, "//*[@data-slot='app-layout']/div[1]//*[normalize-space()='Bench']")
        session.wait_for(f"return !!document.querySelector('[data-entry-key=\"{KEYS[-1]}\"]');", timeout=60)
        session.execute("document.querySelector('button[aria-label=Properties]').click();")
        session.wait_for("return !!document.querySelector('aside[aria-label=Properties]');")
        time.sleep(2)
        sampler = Sampler(sandbox)
        time.sleep(0.5)
        before = sampler.sample()
        before_pss = pss_of(sandbox)
        session.execute(RECORD)
        start = time.monotonic()
        for i, key in enumerate(KEYS):
            delay = start + i * EVERY_S - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            session.execute("document.querySelector(`[data-entry-key='${arguments[0]}']`)?.scrollIntoView({block: 'nearest'});", key)
            click(session, f"//*[@data-entry-key='{key}']")
        last = session.wait_for(f"return window.__walk.drawn[{KEYS[-1]!r}] ?? null;", timeout=120)
        walk = session.execute("window.__walk.stop = true; return window.__walk;")
        sampler.stop()
        after_pss = pss_of(sandbox)
        sandbox.failed = False
    finally:
        session.close()
        sandbox.cleanup()
    drawn = [k for k in KEYS if k in walk["drawn"]]
    return {"last_s": (last - walk["pressed"][KEYS[-1]]) / 1000, "drawn": len(drawn),
            "ended": len(sampler.web_pids) - 1,
            "web_growth": sampler.peak["web"] - before["web"], "program_growth": sampler.peak["program"] - before["program"],
            "web_pss": (before_pss["web"], after_pss["web"]), "program_pss": (before_pss["program"], after_pss["program"])}


def main() -> None:
    runs = int(os.environ.get("ORVANE_BENCH_WALK_RUNS", "5"))
    moto, endpoint = start_moto_server(None, checked=False)
    try:
        s3 = s3_client(endpoint, "bench", "bench")
        s3.create_bucket(Bucket=BUCKET)
        sizes = []
        for n, key in enumerate(KEYS):
            body = photo(n)
            sizes.append(len(body))
            s3.put_object(Bucket=BUCKET, Key=key, Body=body, ContentType="image/png")
        print(f"walk through {PHOTOS} PNG photos of {SIDE} x {SIDE} pixels, {min(sizes) / 1e6:.1f}-{max(sizes) / 1e6:.1f} MB, "
              f"one selected every {EVERY_S} s; {runs} runs; load average {load()}")
        print(f"{'run':>4} {'last drawn':>11} {'drawn':>6} {'ended':>6} {'web growth':>11} {'shell growth':>13} "
              f"{'web PSS':>16} {'shell PSS':>16}   load average")
        results = []
        for i in range(1, runs + 1):
            r = measure(orvane_binary(), endpoint)
            results.append(r)
            print(f"{i:>4} {r['last_s']:>9.2f} s {r['drawn']:>3}/{PHOTOS} {r['ended']:>6} {r['web_growth']:>7.0f} MiB "
                  f"{r['program_growth']:>9.0f} MiB {r['web_pss'][0]:>6.0f} -> {r['web_pss'][1]:>4.0f} MiB "
                  f"{r['program_pss'][0]:>6.0f} -> {r['program_pss'][1]:>4.0f} MiB   {load()}", flush=True)
    finally:
        moto.terminate()
        moto.wait(10)
    med = {k: statistics.median(r[k] for r in results) for k in ("last_s", "drawn", "web_growth", "program_growth")}
    print(f"load average {load()}")
    print(f"medians of the runs: the last photo drawn {med['last_s']:.2f} s after its selection (goal <= 5 s on a quiet "
          f"machine), {med['drawn']:.0f} of {PHOTOS} drawn, web processes ended in all runs: "
          f"{sum(r['ended'] for r in results)} (goal 0); growth over the walk: web process {med['web_growth']:.0f} MiB "
          f"(goal <= 250), shell {med['program_growth']:.0f} MiB (goal <= 100)")


if __name__ == "__main__":
    main()
