"""Measures the transfers panel of the real program under a heavy queue; see bench/ui.

5,000 transfer records (1,000 running, the rest completed) reach the page as
the back end's events do, then one event every 250 ms for 10 s. Two loads: every
record reported changed in each event (the worst case, dominated by reading the
event's JSON), and the 1,000 running ones only (the queue reports only what
changed). The panel is open on the tab given; the longest gap between two
animation frames while the events arrive is the longest frame."""

import json
import os
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests/e2e"))
from harness import Sandbox, Session, orvane_binary  # noqa: E402

RECORDS = 5000
RUNNING = 1000
TICK_MS = 250
TICKS = 40

# Builds the events in the page before measuring, then feeds them through the
# bridge's event entry (JSON text in, as from the native side) while a frame
# loop records the time between frames.
FEED = """
const [records, running, changedPerTick, tickMs, ticks, tab, done] = arguments;
const summary = (t) => ({ queued: 0, running, completed: records - running, failed: 0, cancelled: 0, skipped: 0,
  queuedBytes: 0, activeBytesTotal: running * 1e6, activeBytesDone: (t % 100) * running * 1e4, speedBps: 5e6, planning: 0 });
const record = (i, t) => {
  const live = i < running;
  return { id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`, batchId: null, kind: i % 3 ? 'upload' : 'download',
    status: live ? 'running' : 'completed', profileId: 'p', bucket: 'bench', name: `file-${i}.bin`, key: `dir/file-${i}.bin`,
    destination: `dir/file-${i}.bin`, bytesTotal: 1e6, bytesDone: live ? ((t * 7 + i) % 100) * 1e4 : 1e6,
    itemsTotal: 1, itemsDone: live ? 0 : 1, speedBps: live ? 1e5 + t : 0, etaSecs: live ? 30 - (t % 30) : null, attempt: 1,
    multipart: i % 5 === 0, error: null, message: null, createdAt: '2026-01-01T00:00:00Z',
    startedAt: '2026-01-01T00:00:01Z', finishedAt: live ? null : `2026-01-01T00:${String(Math.floor(i / 100) % 60).padStart(2, '0')}:00Z` };
};
const delta = (t, count) => JSON.stringify({ changed: Array.from({ length: count }, (_, i) => record(i, t)),
  removed: [], summary: summary(t), notices: [] });
const texts = [1, 2].map((t) => delta(t, changedPerTick));
window.__ORVANE_IPC__.event('orvane://transfers', delta(0, records));
const button = document.querySelector(`[role=tab][id=transfer-tab-${tab}]`);
if (button) button.click();
// Measuring starts once the first load and the tab are drawn.
const settled = (then) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(then, 500)));
settled(() => {
  const gaps = [];
  let last = performance.now();
  let running = true;
  const frame = (now) => {
    gaps.push(now - last);
    last = now;
    if (running) requestAnimationFrame(frame);
  };
  requestAnimationFrame((now) => { last = now; requestAnimationFrame(frame); });
  let tick = 0;
  const timer = setInterval(() => {
    window.__ORVANE_IPC__.event('orvane://transfers', texts[++tick % 2]);
    if (tick >= ticks) {
      clearInterval(timer);
      setTimeout(() => {
        running = false;
        const rows = document.querySelectorAll('[role=tabpanel] [role=listitem]').length;
        done({ gaps, rows });
      }, tickMs);
    }
  }, tickMs);
});
"""


def one_run(binary: Path, tab: str, changed: int) -> dict:
    sandbox = Sandbox()
    session = Session(sandbox, binary)
    try:
        session.set_window_size(1280, 800)
        session.wait_for("return !!document.querySelector('section[aria-label=Transfers] [role=tablist]');", timeout=30)
        result = session.execute_async(FEED, RECORDS, RUNNING, changed, TICK_MS, TICKS, tab, timeout=120)
        gaps = sorted(result["gaps"])
        return {"longest": gaps[-1], "median": statistics.median(gaps), "p95": gaps[int(len(gaps) * 0.95)],
                "over": sum(1 for g in gaps if g > 50), "frames": len(gaps), "rows": result["rows"]}
    finally:
        session.close()
        sandbox.cleanup()


def main() -> None:
    binary = orvane_binary()
    runs = int(os.environ.get("ORVANE_BENCH_TRANSFER_RUNS", "2"))
    print(f"transfers panel: {RECORDS:,} records, an event each {TICK_MS} ms for {TICKS * TICK_MS / 1000:.0f} s")
    print(f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    print(f"{'run':>4} {'changed/event':>14} {'tab':>10} {'longest frame':>14} {'95th pct':>9} {'median':>9} {'frames':>7} {'> 50 ms':>8} {'rows drawn':>11}")
    longest: dict[int, list[float]] = {RECORDS: [], RUNNING: []}
    for i in range(1, runs + 1):
        for changed in longest:
            for tab in ("active", "completed"):
                r = one_run(binary, tab, changed)
                longest[changed].append(r["longest"])
                print(f"{i:>4} {changed:>14,} {tab:>10} {r['longest']:>11.0f} ms {r['p95']:>6.0f} ms {r['median']:>6.1f} ms "
                      f"{r['frames']:>7} {r['over']:>8} {r['rows']:>11}", flush=True)
    for changed, values in longest.items():
        print(f"{changed:,} changed per event: longest frame {max(values):.0f} ms, median of the runs' longest "
              f"{statistics.median(values):.0f} ms (goal: none over 50 ms)")
    print(f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    print(json.dumps({f"longest_frame_ms_{changed}_changed": round(max(v), 1) for changed, v in longest.items()}))


if __name__ == "__main__":
    main()
