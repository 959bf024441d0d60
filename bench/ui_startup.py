"""Measures start-up of the real program; see bench/ui.

For each run: the time from the program's start to the page's first frame, the
CPU-seconds (user + system) spent until then by every process of the program
(the program, WebKit's web and network processes and the sandbox helpers that
start them), and each process's proportional set size (PSS, from
/proc/PID/smaps_rollup) a second after that frame. PSS shares every page among
the processes that map it, so the sum is what the program really costs; a sum
of RSS counts the shared libraries once per process."""

import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests/e2e"))
# The window composites as a user's would on this display (an automated
# session otherwise keeps WebKit's default, for the driver's screenshots).
os.environ.setdefault("ORVANE_AUTOMATION_COMPOSITING", "display")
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


def stat_fields(pid: int) -> list[str]:
    return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()


def started_at(pid: int) -> float:
    """Process start, seconds since the epoch (clock-tick resolution)."""
    return BOOT_TIME + int(stat_fields(pid)[19]) / CLOCK_TICKS


def cpu_seconds(pid: int) -> float:
    """User + system time of the process and of its children it has waited for."""
    f = stat_fields(pid)
    return sum(int(v) for v in f[11:15]) / CLOCK_TICKS


def pss_mib(pid: int) -> float:
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1]) / 1024
    return 0.0


def name_of(pid: int) -> str:
    return Path(f"/proc/{pid}/comm").read_text().strip()


def kind_of(name: str) -> str:
    if name.startswith("WebKitWebProces"):
        return "web"
    if name.startswith("WebKitNetworkPr"):
        return "network"
    if name == "orvane":
        return "program"
    return "helpers"


def program_processes(sandbox: Sandbox) -> dict[int, str]:
    """Every process of the program: all the sandbox's processes but the driver."""
    found = {}
    for pid in sandbox_processes(sandbox):
        try:
            name = name_of(pid)
        except OSError:
            continue
        if not name.startswith("WebKitWebDriver"):
            found[pid] = name
    return found


def load() -> str:
    return " ".join(f"{v:.1f}" for v in os.getloadavg())


def one_run(binary: Path) -> dict:
    sandbox = Sandbox()
    session = Session(sandbox, binary)
    try:
        origin, paint = session.wait_for(FIRST_FRAME, timeout=30)
        processes = program_processes(sandbox)
        cpu = {}
        for pid, name in processes.items():
            try:
                cpu[pid] = cpu_seconds(pid)
            except OSError:
                pass
        program = [p for p in sandbox_processes(sandbox, binary)]
        if not program:
            raise RuntimeError("the program is not running")
        time.sleep(1)  # let the page settle before reading memory
        pss: dict[str, float] = {"program": 0.0, "web": 0.0, "network": 0.0, "helpers": 0.0}
        for pid, name in program_processes(sandbox).items():
            try:
                pss[kind_of(name)] += pss_mib(pid)
            except OSError:
                pass
        sandbox.failed = False
        return {
            "first_frame_ms": origin + paint - started_at(program[0]) * 1000,
            "page_ms": paint,
            "cpu_s": sum(cpu.values()),
            "cpu_by": {kind: sum(c for p, c in cpu.items() if kind_of(processes[p]) == kind) for kind in pss},
            "pss": pss,
            "load": load(),
        }
    finally:
        session.close()
        sandbox.cleanup()


def main() -> None:
    binary = orvane_binary()
    count = int(os.environ.get("ORVANE_BENCH_RUNS", "6"))
    print(f"start-up, {count} runs (the first one cold); CPU-seconds to the first frame and PSS a second after it, "
          "over all the program's processes")
    print(f"{'run':>4} {'first frame':>12} {'of it, page':>12} {'CPU':>7} {'(prog/web/net/other)':>22} "
          f"{'PSS':>8} {'(prog/web/net/other)':>20}   load average")
    runs = []
    for i in range(1, count + 1):
        r = one_run(binary)
        runs.append(r)
        c, m = r["cpu_by"], r["pss"]
        print(f"{i:>4} {r['first_frame_ms']:>9.0f} ms {r['page_ms']:>9.0f} ms {r['cpu_s']:>5.2f} s "
              f"{c['program']:>5.2f}/{c['web']:.2f}/{c['network']:.2f}/{c['helpers']:.2f} "
              f"{sum(m.values()):>4.0f} MiB {m['program']:>5.0f}/{m['web']:.0f}/{m['network']:.0f}/{m['helpers']:.0f}"
              f"   {r['load']}", flush=True)
    warm = runs[1:] or runs
    frame = statistics.median(r["first_frame_ms"] for r in warm)
    cpu = statistics.median(r["cpu_s"] for r in warm)
    memory = statistics.median(sum(r["pss"].values()) for r in warm)
    print(f"warm medians: first frame {frame:.0f} ms (goal <= 1000 on an idle machine), CPU to the first frame "
          f"{cpu:.2f} s (goal <= 2.0), PSS of all processes {memory:.0f} MiB (goal <= 160); load average {load()}")


if __name__ == "__main__":
    main()
