"""Measures the transfers panel of the real program under a busy queue; see bench/ui.

The records come through the real native path: files queued with
enqueue_uploads, jobs run by the queue, their records serialised and emitted
by the progress ticker every 250 ms. Only the attempts are stand-ins: the
automation build's paced executor (ORVANE_AUTOMATION_PACED_TRANSFERS) moves a
job's bytes at a fixed rate instead of sending them, so a benchmark decides how
long each job runs by the sizes of its files.

Two workloads, each in a fresh program with the transfer concurrency at 16:
- steady: 4,984 finished uploads and 16 running ones, updated by the ticker;
  the panel open on each tab in turn, frames recorded for 10 s per tab;
- cancel all: 5,000 uploads (16 running, the rest queued), then
  cancel_all_transfers; the frames of the 2 s after it, the longest of them
  being the frame that took the event changing all 5,000 records."""

import json
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests/e2e"))
# The window composites as a user's would on this display (an automated
# session otherwise keeps WebKit's default, for the driver's screenshots).
os.environ.setdefault("ORVANE_AUTOMATION_COMPOSITING", "display")
from harness import Sandbox, Session, invoke_json, orvane_binary  # noqa: E402
from servers import start_moto_server  # noqa: E402
from test_exchange import Dialogs  # noqa: E402
from ui_startup import load  # noqa: E402

RECORDS = 5000
RUNNING = 16
RATE = 4096  # bytes per second of a paced job
LONG_JOB = RATE * 600  # a running job outlives the measurement
MEASURE_S = 10

# Records the gaps between animation frames until stopped; the page's state
# is untouched, the records reach it only as the back end's events.
FRAMES = """
const [seconds, done] = arguments;
const gaps = [];
let last = null;
const stop = performance.now() + seconds * 1000;
const frame = (now) => {
  if (last !== null) gaps.push(now - last);
  last = now;
  if (now < stop) requestAnimationFrame(frame);
  else done({ gaps, rows: document.querySelectorAll('[role=tabpanel] [role=listitem]').length });
};
requestAnimationFrame(frame);
"""

# The same, with cancel_all_transfers sent on the first frame.
CANCEL_FRAMES = """
const [seconds, done] = arguments;
const gaps = [];
let last = null;
let stop = null;
const frame = (now) => {
  if (last !== null) gaps.push(now - last);
  last = now;
  if (stop === null) {
    stop = now + seconds * 1000;
    window.__ORVANE__.invoke('cancel_all_transfers', {});
  }
  if (now < stop) requestAnimationFrame(frame);
  else done({ gaps, rows: document.querySelectorAll('[role=tabpanel] [role=listitem]').length });
};
requestAnimationFrame(frame);
"""


def call(session: Session, command: str, args: dict | None = None, timeout: float = 120):
    result = invoke_json(session, command, args, timeout=timeout)
    if not result["ok"]:
        raise RuntimeError(f"{command}: {result['error']}")
    return json.loads(result["value"])


def make_files(folder: Path, count: int, size: int, prefix: str) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        with open(folder / f"{prefix}-{i:05d}.bin", "wb") as f:
            if size:
                f.truncate(size)  # sparse: the paced executor reads only the size


def pick_folder(session: Session, folder: Path) -> list[str]:
    session.execute("""window.__picked = undefined;
        window.__ORVANE__.invoke('pick_upload_folders', {}).then(
          (v) => { window.__picked = {ok: true, value: JSON.stringify(v)}; },
          (e) => { window.__picked = {ok: false, error: JSON.stringify(e)}; });
        return true;""")
    Dialogs.answer_folders("Choose folders to upload", folder)
    picked = session.wait_for("return window.__picked", timeout=60)
    if not picked["ok"]:
        raise RuntimeError(f"pick_upload_folders: {picked['error']}")
    return json.loads(picked["value"])


def start(endpoint: str) -> tuple[Sandbox, Session, str, str]:
    sandbox = Sandbox()
    sandbox.env.update(AWS_ACCESS_KEY_ID="bench", AWS_SECRET_ACCESS_KEY="bench",
                       ORVANE_AUTOMATION_PACED_TRANSFERS=str(RATE))
    session = Session(sandbox, orvane_binary())
    session.set_window_size(1280, 800)
    session.wait_for("return !!document.querySelector('section[aria-label=Transfers] [role=tablist]');", timeout=60)
    form = {"name": "Bench", "groupId": None, "color": None, "endpoint": endpoint, "region": "us-east-1",
            "auth": {"type": "environment"}, "pathStyle": True, "defaultBucket": None, "defaultPrefix": None,
            "options": {"allowInsecureHttp": True}}
    profile = call(session, "create_profile", {"input": form, "credentials": None})["id"]
    settings = call(session, "get_settings")
    settings["transfers"]["concurrency"] = RUNNING
    call(session, "update_settings", {"settings": settings})
    return sandbox, session, profile, "bench"


def enqueue(session: Session, sandbox: Sandbox, profile: str, folder: Path) -> None:
    paths = pick_folder(session, folder)
    call(session, "enqueue_uploads", {"profileId": profile, "bucket": "bench", "prefix": folder.name,
                                      "paths": paths, "conflict": {"overwrite": None}}, timeout=300)


def statuses(session: Session) -> dict:
    return call(session, "transfer_summary")


def wait_statuses(session: Session, predicate, timeout: float = 600) -> dict:
    deadline = time.monotonic() + timeout
    while True:
        found = statuses(session)
        if predicate(found):
            return found
        if time.monotonic() > deadline:
            raise RuntimeError(f"the queue did not reach the state wanted: {found}")
        time.sleep(1)


def open_tab(session: Session, tab: str) -> None:
    session.execute(f"document.querySelector('[role=tab][id=transfer-tab-{tab}]').click(); return true;")
    time.sleep(1)


def figures(gaps: list[float]) -> dict:
    gaps = sorted(gaps)
    return {"longest": gaps[-1], "p95": gaps[int(len(gaps) * 0.95)], "median": statistics.median(gaps),
            "frames": len(gaps), "over": sum(1 for g in gaps if g > 16.7)}


def steady(endpoint: str) -> dict[str, dict]:
    sandbox, session, profile, _ = start(endpoint)
    try:
        make_files(sandbox.root / "done", RECORDS - RUNNING, 1, "small")
        make_files(sandbox.root / "live", RUNNING, LONG_JOB, "large")
        enqueue(session, sandbox, profile, sandbox.root / "done")
        wait_statuses(session, lambda s: s.get("completed", 0) == RECORDS - RUNNING)
        enqueue(session, sandbox, profile, sandbox.root / "live")
        wait_statuses(session, lambda s: s.get("running", 0) == RUNNING)
        results = {}
        for tab in ("active", "completed"):
            open_tab(session, tab)
            result = session.execute_async(FRAMES, MEASURE_S, timeout=MEASURE_S + 60)
            results[tab] = {**figures(result["gaps"]), "rows": result["rows"]}
        sandbox.failed = False
        return results
    finally:
        session.close()
        sandbox.cleanup()


def cancel_all(endpoint: str) -> dict:
    sandbox, session, profile, _ = start(endpoint)
    try:
        make_files(sandbox.root / "many", RECORDS, LONG_JOB, "large")
        enqueue(session, sandbox, profile, sandbox.root / "many")
        wait_statuses(session, lambda s: s.get("running", 0) == RUNNING and s.get("queued", 0) == RECORDS - RUNNING)
        open_tab(session, "queued")
        result = session.execute_async(CANCEL_FRAMES, 2, timeout=120)
        wait_statuses(session, lambda s: s.get("cancelled", 0) == RECORDS, timeout=60)
        sandbox.failed = False
        return {**figures(result["gaps"]), "rows": result["rows"]}
    finally:
        session.close()
        sandbox.cleanup()


def main() -> None:
    runs = int(os.environ.get("ORVANE_BENCH_TRANSFER_RUNS", "5"))
    moto, endpoint = start_moto_server(None, checked=False)
    try:
        print(f"transfers panel: {RECORDS:,} records through the queue and its ticker, {RUNNING} running; {runs} runs")
        print(f"{'run':>4} {'workload':>22} {'longest':>8} {'95th pct':>9} {'median':>7} {'frames':>7} {'> 16.7 ms':>10} "
              f"{'rows':>5}   load average")
        kept: dict[str, list[dict]] = {}
        for i in range(1, runs + 1):
            rows = [(f"steady, {tab} tab", r) for tab, r in steady(endpoint).items()]
            rows.append(("cancel all", cancel_all(endpoint)))
            for name, r in rows:
                kept.setdefault(name, []).append(r)
                print(f"{i:>4} {name:>22} {r['longest']:>5.0f} ms {r['p95']:>6.1f} ms {r['median']:>4.1f} ms "
                      f"{r['frames']:>7} {r['over']:>10} {r['rows']:>5}   {load()}", flush=True)
    finally:
        moto.terminate()
        moto.wait(10)
    print(f"medians of {runs} runs (load average {load()}):")
    for name, results in kept.items():
        med = {k: statistics.median(r[k] for r in results) for k in ("longest", "p95", "median")}
        goal = "frame of the event <= 100 ms" if name == "cancel all" else "p95 <= 16 ms, longest <= 50 ms"
        print(f"  {name}: longest {med['longest']:.0f} ms, 95th percentile {med['p95']:.1f} ms, "
              f"median {med['median']:.1f} ms (goal: {goal})")


if __name__ == "__main__":
    main()
