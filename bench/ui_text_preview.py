"""Measures the text preview of the real program; see bench/ui.

A text object of 256 KiB (the most a text preview reads: numbered lines, every
fiftieth long enough to wrap) is selected with the properties panel open. The
frames are recorded from the click on: the longest once the text has arrived
(its first row on the page), over the next seconds while nothing else
happens, and while the preview's box is scrolled from top to bottom. Also
prints the web process's PSS before and after."""

import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests/e2e"))
# The window composites as a user's would on this display (an automated
# session otherwise keeps WebKit's default, for the driver's screenshots).
os.environ.setdefault("ORVANE_AUTOMATION_COMPOSITING", "display")
from harness import Sandbox, Session, orvane_binary  # noqa: E402
from servers import s3_client, start_moto_server  # noqa: E402
from ui_folder import click, scroll_to_end  # noqa: E402
from ui_startup import kind_of, load, program_processes, pss_mib  # noqa: E402

BUCKET = "orvane-bench-text"
KEY = "long.log"
TEXT = "".join(f"line {n:05}: " + ("wrapped " * 40 if n % 50 == 0 else "short") + "\n" for n in range(20000))[:262144]
SETTLE_S = 5

# Records frame gaps with their times until stopped; notes when the text's first row is on the page.
RECORD = """
window.__bench = { gaps: [], arrived: null, stop: false };
let last = null;
const frame = (now) => {
  if (last !== null) window.__bench.gaps.push([now, now - last]);
  last = now;
  if (window.__bench.arrived === null && document.querySelector('aside pre [data-row]')) window.__bench.arrived = now;
  if (!window.__bench.stop) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
return true;
"""

# Scrolls the preview's box to its end, 300 px a frame.
SCROLL = scroll_to_end("aside pre", 300)


def web_pss(sandbox: Sandbox) -> float:
    return sum(pss_mib(pid) for pid, name in program_processes(sandbox).items() if kind_of(name) == "web")


def measure(binary: Path, endpoint: str) -> dict:
    sandbox = Sandbox()
    sandbox.env.update(AWS_ACCESS_KEY_ID="bench", AWS_SECRET_ACCESS_KEY="bench")
    session = Session(sandbox, binary)
    try:
        session.command("POST", "/window/rect", {"width": 1280, "height": 800})
        session.wait_for("return document.readyState === 'complete' && !!window.__ORVANE__")
        form = {"name": "Bench", "groupId": None, "color": None, "endpoint": endpoint, "region": "us-east-1",
                "auth": {"type": "environment"}, "pathStyle": True, "defaultBucket": BUCKET, "defaultPrefix": None,
                "options": {"allowInsecureHttp": True}}
        session.execute_async("const [f, done] = arguments; window.__ORVANE__.invoke('create_profile', {input: f, credentials: null}).then(done, (e) => done(JSON.stringify(e)));", form)
        session.execute("location.reload();")
        session.wait_for("return document.readyState === 'complete' && !!document.querySelector('[data-slot=app-layout]');")
        click(session, "//*[@data-slot='app-layout']/div[1]//*[normalize-space()='Bench']")
        session.wait_for(f"return !!document.querySelector('[data-entry-key=\"{KEY}\"]');", timeout=30)
        session.execute("document.querySelector('button[aria-label=Properties]').click();")
        session.wait_for("return !!document.querySelector('aside[aria-label=Properties]');")
        time.sleep(1)
        before = web_pss(sandbox)
        session.execute(RECORD)
        click(session, f"//*[@data-entry-key='{KEY}']")
        arrived = session.wait_for("return window.__bench.arrived;", timeout=60)
        time.sleep(SETTLE_S)
        session.execute("window.__bench.stop = true;")
        gaps = [gap for at, gap in session.execute("return window.__bench.gaps;") if at - gap >= arrived]
        session.command("POST", "/timeouts", {"script": 120_000})
        scroll = sorted(session.execute_async(SCROLL, timeout=130))
        after = web_pss(sandbox)
        sandbox.failed = False
    finally:
        session.close()
        sandbox.cleanup()
    gaps.sort()
    return {"longest": gaps[-1], "median": gaps[len(gaps) // 2], "over": sum(1 for g in gaps if g > 100),
            "scroll_longest": scroll[-1], "scroll_p95": scroll[int(len(scroll) * 0.95)], "scroll_frames": len(scroll),
            "before": before, "after": after}


def main() -> None:
    runs = int(os.environ.get("ORVANE_BENCH_TEXT_RUNS", "5"))
    moto, endpoint = start_moto_server(None, checked=False)
    try:
        s3 = s3_client(endpoint, "bench", "bench")
        s3.create_bucket(Bucket=BUCKET)
        s3.put_object(Bucket=BUCKET, Key=KEY, Body=TEXT.encode(), ContentType="text/plain")
        print(f"text preview of {len(TEXT.encode()):,} bytes, {runs} runs; load average {load()}")
        print(f"{'run':>4} {'longest':>8} {'median':>7} {'> 100 ms':>9} {'scroll longest':>15} {'scroll 95th':>12} {'web PSS':>16}   load average")
        results = []
        for i in range(1, runs + 1):
            r = measure(orvane_binary(), endpoint)
            results.append(r)
            print(f"{i:>4} {r['longest']:>5.0f} ms {r['median']:>4.0f} ms {r['over']:>9} {r['scroll_longest']:>12.0f} ms "
                  f"{r['scroll_p95']:>9.0f} ms {r['before']:>6.0f} -> {r['after']:>4.0f} MiB   {load()}", flush=True)
    finally:
        moto.terminate()
        moto.wait(10)
    med = {k: statistics.median(r[k] for r in results) for k in ("longest", "median", "scroll_longest", "scroll_p95")}
    print(f"load average {load()}")
    print(f"medians of the runs: once the text has arrived, longest frame {med['longest']:.0f} ms (goal <= 100 ms), "
          f"median {med['median']:.0f} ms; scrolling the text, longest frame {med['scroll_longest']:.0f} ms, "
          f"95th percentile {med['scroll_p95']:.0f} ms")


if __name__ == "__main__":
    main()
