"""Measures start-up of the real program; see bench/ui."""

import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests/e2e"))
from harness import Sandbox, Session, orvane_binary, sandbox_processes  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
BOOT_TIME = next(int(line.split()[1]) for line in Path("/proc/stat").read_text().splitlines() if line.startswith("btime"))

# The first paint of the page's content, in the page's clock; the frame renders
# in one go (there is no loading screen), so that is the first frame.
FIRST_FRAME = """
const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
return document.querySelector('[data-slot=app-layout]') && paint
  ? [performance.timeOrigin, paint.startTime] : null;
"""


def started_at(pid: int) -> float:
    """Process start, seconds since the epoch (clock-tick resolution)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return BOOT_TIME + int(fields[19]) / CLOCK_TICKS


def rss_mib(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def name_of(pid: int) -> str:
    return Path(f"/proc/{pid}/comm").read_text().strip()


def one_run(binary: Path) -> dict:
    sandbox = Sandbox()
    session = Session(sandbox, binary)
    try:
        origin, paint = session.wait_for(FIRST_FRAME, timeout=30)
        program = [p for p in sandbox_processes(sandbox, binary)]
        if not program:
            raise RuntimeError("the program is not running")
        pid = program[0]
        time.sleep(1)  # let the page settle before reading memory
        processes = {p: name_of(p) for p in sandbox_processes(sandbox)}
        web = [p for p, n in processes.items() if n.startswith("WebKitWebProces")]
        network = [p for p, n in processes.items() if n.startswith("WebKitNetworkPr")]
        return {
            "first_frame_ms": origin + paint - started_at(pid) * 1000,
            "page_ms": paint,
            "program_mib": rss_mib(pid),
            "web_mib": sum(rss_mib(p) for p in web),
            "network_mib": sum(rss_mib(p) for p in network),
        }
    finally:
        session.close()
        sandbox.cleanup()


def main() -> None:
    binary = orvane_binary()
    runs = [one_run(binary) for _ in range(int(os.environ.get("ORVANE_BENCH_RUNS", "6")))]
    print(f"{'run':>4} {'first frame':>12} {'of it, page':>12} {'program':>9} {'web':>9} {'network':>9}")
    for i, r in enumerate(runs, 1):
        print(f"{i:>4} {r['first_frame_ms']:>9.0f} ms {r['page_ms']:>9.0f} ms {r['program_mib']:>5.0f} MiB {r['web_mib']:>5.0f} MiB {r['network_mib']:>5.0f} MiB")
    warm = runs[1:] or runs
    frame = statistics.median(r["first_frame_ms"] for r in warm)
    memory = statistics.median(r["program_mib"] + r["web_mib"] for r in warm)
    print(f"warm median: first frame {frame:.0f} ms (goal < 400), program + web process {memory:.0f} MiB (goal < 200)")


if __name__ == "__main__":
    main()
