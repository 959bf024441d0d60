"""The CPU an idle window costs; see bench/ui.

Each run starts a fresh program, waits until the page has drawn and settled,
then reads the CPU-seconds (user + system, from /proc) of the program itself,
which holds the shell and its watch over the web process, and of WebKit's web
and network processes, over MEASURE_S seconds in which nothing happens. A
figure is in cores: CPU-seconds per second of wall time.

With ORVANE_BENCH_IDLE_OTHER naming other builds of the program (other
versions, say) as LABEL=PATH, several separated by ":", each run measures all
of them in turn, in an order that rotates from run to run, so that all see
the same load. The load average is printed beside each
figure, and the medians of the runs at the end.

Run from the repository root with ORVANE_BIN set to a release build with
automation, under a display and a D-Bus session, e.g.
  dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/ui_idle_cpu.py"""
import json
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests/e2e"))
os.environ.setdefault("ORVANE_AUTOMATION_COMPOSITING", "display")
from harness import Sandbox, Session, orvane_binary  # noqa: E402
from ui_startup import CLOCK_TICKS, kind_of, load, program_processes, stat_fields  # noqa: E402

SETTLE_S = 10
MEASURE_S = 30


def own_cpu_seconds(pid: int) -> float:
    """User + system time of the process itself (stat fields 14 and 15)."""
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def one_run(binary: Path) -> dict[str, float]:
    sandbox = Sandbox()
    session = Session(sandbox, binary)
    try:
        session.set_window_size(1280, 800)
        session.wait_for("return !!document.querySelector('[data-slot=app-layout]');", timeout=60)
        time.sleep(SETTLE_S)
        processes = {pid: kind_of(name) for pid, name in program_processes(sandbox).items()}
        before = {pid: own_cpu_seconds(pid) for pid in processes}
        start = time.monotonic()
        time.sleep(MEASURE_S)
        wall = time.monotonic() - start
        result: dict[str, float] = {}
        for pid, kind in processes.items():
            if kind in ("program", "web", "network"):
                result[kind] = result.get(kind, 0.0) + (own_cpu_seconds(pid) - before[pid]) / wall
        sandbox.failed = False
        return result
    finally:
        session.close()
        sandbox.cleanup()


def main() -> None:
    runs = int(os.environ.get("ORVANE_BENCH_IDLE_RUNS", "5"))
    builds = {"this build": orvane_binary()}
    for entry in filter(None, os.environ.get("ORVANE_BENCH_IDLE_OTHER", "").split(":")):
        label, _, path = entry.partition("=")
        builds[label] = Path(path).resolve()
    kept: dict[str, dict[str, list[float]]] = {name: {} for name in builds}
    print(f"idle window: CPU over {MEASURE_S} s, {SETTLE_S} s after the page drew; {runs} runs, in cores")
    for i in range(1, runs + 1):
        order = list(builds.items())
        order = order[i % len(order):] + order[:i % len(order)]
        for name, binary in order:
            result = one_run(binary)
            for kind, value in result.items():
                kept[name].setdefault(kind, []).append(value)
            figures = "  ".join(f"{kind} {value:.4f}" for kind, value in sorted(result.items()))
            print(f"{i:>4} {name:>14}: {figures}   load average {load()}", flush=True)
    print(f"medians of {runs} runs (load average {load()}):")
    for name, kinds in kept.items():
        print(f"  {name}: " + json.dumps({kind: round(statistics.median(v), 4) for kind, v in sorted(kinds.items())}))


if __name__ == "__main__":
    main()
