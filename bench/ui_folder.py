"""Measures a big folder in the real window; see bench/ui.

A folder of 10,000 objects on moto is opened, every page loaded, and the list
scrolled from top to bottom. Reports the time from the first listing's arrival
to its first row on screen, and the longest frame while scrolling.

With ORVANE_BENCH_PAGING_KEYS set (say "10000,100000,300000"), measures paging
instead: for each size a bucket holding one folder of that many keys is opened
and paged to its end (the footer's "Load next 1,000" once automatic paging
stops), and for every page the time from its listing's arrival in the page to
the next frame after its rows are counted in the footer: the page's own work
for that page, apart from the server's (moto lists a whole bucket for every
page, so its answers slow down with the bucket's size). Reported per size: the
median of pages 2-11 and of the last 10 pages, and the web process's
CPU-seconds per page over the last 10, beside the load average. The page's
work for a further page should not grow with the rows already loaded."""

import os
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests/e2e"))
# The window composites as a user's would on this display (an automated
# session otherwise keeps WebKit's default, for the driver's screenshots).
os.environ.setdefault("ORVANE_AUTOMATION_COMPOSITING", "display")
from harness import Sandbox, Session, orvane_binary  # noqa: E402
from servers import s3_client, start_moto_server  # noqa: E402

BUCKET = "orvane-bench-folder"
COUNT = 10_000

# Notes when the folder's first row is painted; the page marks each listing
# page's arrival as "orvane:listing".
PROBE = """
window.__bench = { shown: null };
new MutationObserver((_, observer) => {
  if (document.querySelector('[data-entry-key^="big/object-"]')) {
    observer.disconnect();
    requestAnimationFrame(() => { window.__bench.shown = performance.now(); });
  }
}).observe(document.body, { childList: true, subtree: true });
return true;
"""

ARRIVED = """
const mark = performance.getEntriesByName('orvane:listing')
  .find((m) => m.detail && m.detail.prefix === 'big/' && m.detail.token === null);
return mark ? mark.startTime : null;
"""

def scroll_to_end(selector: str, step_px: int) -> str:
    """A script that scrolls the element to its end, step_px a frame, and answers the frame intervals."""
    return f"""
const done = arguments[0];
const box = document.querySelector({selector!r});
box.scrollTop = 0;
const frames = [];
let last = null;
const step = (now) => {{
  if (last !== null) frames.push(now - last);
  last = now;
  if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) {{ done(frames); return; }}
  box.scrollTop += {step_px};
  requestAnimationFrame(step);
}};
requestAnimationFrame(step);
"""


# Scrolls the list to its end, 400 px a frame.
SCROLL = scroll_to_end("[data-view=objects] [role=grid]", 400)

STATUS = "return document.querySelector('[data-view=objects] [role=status]')?.textContent ?? '';"


def seed(endpoint: str) -> None:
    s3 = s3_client(endpoint, "bench", "bench")
    s3.create_bucket(Bucket=BUCKET)
    with ThreadPoolExecutor(16) as pool:
        list(pool.map(lambda i: s3.put_object(Bucket=BUCKET, Key=f"big/object-{i:05d}.bin", Body=b"x"), range(COUNT)))


def click(session: Session, xpath: str, clicks: int = 1, timeout: float = 30) -> None:
    deadline = time.monotonic() + timeout
    while True:
        found = session.execute(
            """const e = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;
               if (!e) return null; const r = e.getBoundingClientRect();
               return [Math.round(r.left + Math.min(r.width / 2, 40)), Math.round(r.top + r.height / 2)];""", xpath)
        if found:
            break
        if time.monotonic() > deadline:
            raise RuntimeError(f"nothing at {xpath}")
        time.sleep(0.05)
    steps = [{"type": "pointerMove", "origin": "viewport", "x": found[0], "y": found[1]}]
    steps += [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}] * clicks
    session.command("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "actions": steps}]})
    session.command("DELETE", "/actions")


def measure(binary: Path, endpoint: str) -> dict:
    """One fresh program: opens the folder, loads every page, scrolls it."""
    sandbox = Sandbox()
    # The connection reads its keys from the environment; this moto checks none.
    sandbox.env.update(AWS_ACCESS_KEY_ID="bench", AWS_SECRET_ACCESS_KEY="bench")
    session = Session(sandbox, binary)
    try:
        session.command("POST", "/window/rect", {"width": 1280, "height": 800})
        session.wait_for("return document.readyState === 'complete' && !!window.__ORVANE__")
        form = {"name": "Bench", "groupId": None, "color": None, "endpoint": endpoint, "region": "us-east-1",
                "auth": {"type": "environment"}, "pathStyle": True, "defaultBucket": None, "defaultPrefix": None,
                "options": {"allowInsecureHttp": True}}
        session.execute_async("const [f, done] = arguments; window.__ORVANE__.invoke('create_profile', {input: f, credentials: null}).then(done, (e) => done(JSON.stringify(e)));", form)
        session.execute("location.reload();")
        session.wait_for("return document.readyState === 'complete' && !!document.querySelector('[data-slot=app-layout]');")
        click(session, "//*[@data-slot='app-layout']/div[1]//*[normalize-space()='Bench']")
        click(session, f"//*[@data-bucket='{BUCKET}']", clicks=2)
        session.wait_for("return !!document.querySelector('[data-entry-key=\"big/\"]');", timeout=30)
        session.execute(PROBE)
        started = time.monotonic()
        click(session, "//*[@data-entry-key='big/']", clicks=2)
        shown = session.wait_for("return window.__bench.shown;", timeout=60)
        arrived = session.wait_for(ARRIVED)
        # Every page: scroll to the end until the footer counts them all.
        total = f"{COUNT:,}".replace(",", "")
        while total not in session.execute(STATUS).replace(",", "").replace("\u202f", "").replace(".", ""):
            session.execute("const l = document.querySelector('[data-view=objects] [role=grid]'); l.scrollTop = l.scrollHeight;")
            if time.monotonic() - started > 120:
                raise RuntimeError(f"the pages did not load: {session.execute(STATUS)}")
            time.sleep(0.05)
        loaded = time.monotonic() - started
        session.command("POST", "/timeouts", {"script": 300_000})
        frames = sorted(session.execute_async(SCROLL, timeout=310))
        sandbox.failed = False
    finally:
        session.close()
        sandbox.cleanup()
    return {"first": shown - arrived, "loaded": loaded, "frames": len(frames), "longest": frames[-1],
            "median": frames[len(frames) // 2], "p95": frames[int(len(frames) * 0.95)],
            "over": sum(1 for f in frames if f > 50)}


# Notes, for every further page of the folder, the time from its listing's
# arrival to the frame after the footer counts its rows, with the footer's text.
PAGING_PROBE = """
const prefix = arguments[0];
window.__paging = [];
let arrived = null;
new PerformanceObserver((list) => {
  for (const m of list.getEntries()) {
    if (m.name === 'orvane:listing' && m.detail && m.detail.prefix === prefix && m.detail.token !== null) arrived = m.startTime;
  }
}).observe({ type: 'mark' });
const status = document.querySelector('[data-view=objects] [role=status]');
new MutationObserver(() => {
  if (arrived === null) return;
  const start = arrived;
  arrived = null;
  const text = status.textContent;
  requestAnimationFrame((now) => window.__paging.push({ ms: now - start, text }));
}).observe(status, { childList: true, subtree: true, characterData: true });
return true;
"""

# One step of paging: the list scrolled to its end (automatic paging), and the
# footer's button pressed when paging waits for it. Answers the footer's text.
PAGE_ON = """
const grid = document.querySelector('[data-view=objects] [role=grid]');
grid.scrollTop = grid.scrollHeight;
const more = [...document.querySelectorAll('[data-view=objects] footer button')].find((b) => b.textContent.startsWith('Load next'));
if (more) more.click();
return document.querySelector('[data-view=objects] [role=status]')?.textContent ?? '';
"""


def seed_folder(endpoint: str, bucket: str, count: int) -> None:
    s3 = s3_client(endpoint, "bench", "bench")
    s3.create_bucket(Bucket=bucket)
    with ThreadPoolExecutor(32) as pool:
        list(pool.map(lambda i: s3.put_object(Bucket=bucket, Key=f"deep/object-{i:06d}.bin", Body=b""), range(count)))


def measure_paging(binary: Path, endpoint: str, bucket: str, count: int) -> dict:
    """One fresh program: opens the folder and pages it to its end."""
    from ui_transfers_cpu import cpu_seconds, web_process

    sandbox = Sandbox()
    sandbox.env.update(AWS_ACCESS_KEY_ID="bench", AWS_SECRET_ACCESS_KEY="bench")
    session = Session(sandbox, binary)
    try:
        session.command("POST", "/window/rect", {"width": 1280, "height": 800})
        session.wait_for("return document.readyState === 'complete' && !!window.__ORVANE__")
        form = {"name": "Bench", "groupId": None, "color": None, "endpoint": endpoint, "region": "us-east-1",
                "auth": {"type": "environment"}, "pathStyle": True, "defaultBucket": None, "defaultPrefix": None,
                "options": {"allowInsecureHttp": True}}
        session.execute_async("const [f, done] = arguments; window.__ORVANE__.invoke('create_profile', {input: f, credentials: null}).then(done, (e) => done(JSON.stringify(e)));", form)
        session.execute("location.reload();")
        session.wait_for("return document.readyState === 'complete' && !!document.querySelector('[data-slot=app-layout]');")
        click(session, "//*[@data-slot='app-layout']/div[1]//*[normalize-space()='Bench']")
        click(session, f"//*[@data-bucket='{bucket}']", clicks=2)
        session.wait_for("return !!document.querySelector('[data-entry-key=\"deep/\"]');", timeout=60)
        click(session, "//*[@data-entry-key='deep/']", clicks=2)
        session.wait_for("return !!document.querySelector('[data-entry-key^=\"deep/object-\"]');", timeout=120)
        session.execute(PAGING_PROBE, "deep/")
        web = web_process(sandbox)
        pages = -(-count // 1000)
        cpu_marks = {}
        deadline = time.monotonic() + 60 + pages * 10
        while True:
            status = session.execute(PAGE_ON)
            done = len(session.execute("return window.__paging;"))
            if done == pages - 11 and "tail" not in cpu_marks:
                cpu_marks["tail"] = (cpu_seconds(web), done)
            if "more available" not in status and done >= pages - 1:
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"paging did not end: {status}")
            time.sleep(0.05)
        records = session.execute("return window.__paging;")
        tail_cpu = None
        if "tail" in cpu_marks:
            before, at = cpu_marks["tail"]
            tail_cpu = (cpu_seconds(web) - before) / max(1, len(records) - at)
        sandbox.failed = False
    finally:
        session.close()
        sandbox.cleanup()
    times = [r["ms"] for r in records]
    return {"pages": len(times) + 1, "early": statistics.median(times[:10]), "late": statistics.median(times[-10:]),
            "late_cpu": tail_cpu, "status": records[-1]["text"]}


def paging_main(sizes: list[int]) -> None:
    runs = int(os.environ.get("ORVANE_BENCH_FOLDER_RUNS", "5"))
    moto, endpoint = start_moto_server(None, checked=False)
    try:
        print(f"paging folders of {', '.join(f'{n:,}' for n in sizes)} keys, {runs} runs each")
        print(f"{'keys':>8} {'run':>4} {'pages':>6} {'pages 2-11':>11} {'last 10':>9} {'web cpu s/page (last 10)':>25}   load average")
        summary = []
        for count in sizes:
            bucket = f"orvane-bench-paging-{count}"
            seed_folder(endpoint, bucket, count)
            results = []
            for i in range(1, runs + 1):
                r = measure_paging(orvane_binary(), endpoint, bucket, count)
                results.append(r)
                cpu = f"{r['late_cpu']:.3f}" if r["late_cpu"] is not None else "-"
                print(f"{count:>8} {i:>4} {r['pages']:>6} {r['early']:>8.0f} ms {r['late']:>6.0f} ms {cpu:>25}   "
                      f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}", flush=True)
            cpus = [r["late_cpu"] for r in results if r["late_cpu"] is not None]
            summary.append((count, statistics.median(r["early"] for r in results), statistics.median(r["late"] for r in results),
                            statistics.median(cpus) if cpus else None))
    finally:
        # A moto holding hundreds of thousands of keys may take longer to stop.
        moto.terminate()
        try:
            moto.wait(60)
        except subprocess.TimeoutExpired:
            moto.kill()
            moto.wait(10)
    print(f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    for count, early, late, cpu in summary:
        cpu_text = f", web process {cpu:.3f} CPU-s a page" if cpu is not None else ""
        print(f"{count:,} keys, medians of the runs: a page's own work {early:.0f} ms for pages 2-11, "
              f"{late:.0f} ms for the last 10{cpu_text}")


def main() -> None:
    paging = os.environ.get("ORVANE_BENCH_PAGING_KEYS")
    if paging:
        paging_main([int(n) for n in paging.split(",")])
        return
    runs = int(os.environ.get("ORVANE_BENCH_FOLDER_RUNS", "5"))
    moto, endpoint = start_moto_server(None, checked=False)
    try:
        seed(endpoint)
        print(f"folder of {COUNT:,} objects, {runs} runs; load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
        print(f"{'run':>4} {'first page':>11} {'all pages':>10} {'frames':>7} {'longest':>8} {'95th pct':>9} {'median':>7} {'> 50 ms':>8}   load average")
        results = []
        for i in range(1, runs + 1):
            r = measure(orvane_binary(), endpoint)
            results.append(r)
            print(f"{i:>4} {r['first']:>8.0f} ms {r['loaded']:>8.1f} s {r['frames']:>7} {r['longest']:>5.0f} ms "
                  f"{r['p95']:>6.0f} ms {r['median']:>4.0f} ms {r['over']:>8}   "
                  f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}", flush=True)
    finally:
        moto.terminate()
        moto.wait(10)
    med = {k: statistics.median(r[k] for r in results) for k in ("first", "longest", "median", "p95")}
    print(f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    print(f"medians of the runs: first page shown {med['first']:.0f} ms after the listing arrived (goal < 300 ms); "
          f"while scrolling, longest frame {med['longest']:.0f} ms (goal <= 100 ms), median {med['median']:.0f} ms, "
          f"95th percentile {med['p95']:.0f} ms (goal <= 33 ms)")


if __name__ == "__main__":
    main()
