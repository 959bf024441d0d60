"""The steady CPU cost of the transfers panel in the web process; see bench/ui.

Three uploads run through the real queue (the automation build's paced
executor moves their bytes at a fixed rate, so they outlive the measurement)
and the progress ticker reports them every 250 ms. The CPU-seconds of WebKit's
web process (user + system, from /proc) are read over MEASURE_S seconds in
each state: the panel open with nothing transferring, the panel closed while
the three run, and the panel open on the "active" tab while they run. Each run
is a fresh program; the medians of the runs are printed beside the load
average. A busy machine stretches frame times, but a process's CPU-seconds
per second of wall time hold fairly well.

ORVANE_BENCH_CPU_STYLE, when set, is a style sheet added to the page before
measuring: a way to find where the time goes by switching pieces off (say
".animate-spin { animation: none !important; }")."""

import json
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests/e2e"))
os.environ.setdefault("ORVANE_AUTOMATION_COMPOSITING", "display")
from harness import Sandbox, Session, orvane_binary  # noqa: E402
from servers import start_moto_server  # noqa: E402
from ui_startup import CLOCK_TICKS, kind_of, load, program_processes, stat_fields  # noqa: E402
from ui_transfers import call, enqueue, make_files, wait_statuses  # noqa: E402

RUNNING = 3
RATE = 4096  # bytes per second of a paced job
LONG_JOB = RATE * 3600  # a running job outlives the run
MEASURE_S = 10


def web_process(sandbox: Sandbox) -> int:
    for pid, name in program_processes(sandbox).items():
        if kind_of(name) == "web":
            return pid
    raise RuntimeError("no web process")


def cpu_seconds(pid: int) -> float:
    """User + system time of the process itself (stat fields 14 and 15)."""
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def cores(pid: int) -> float:
    """The web process's CPU over MEASURE_S seconds, in cores."""
    before, start = cpu_seconds(pid), time.monotonic()
    time.sleep(MEASURE_S)
    return (cpu_seconds(pid) - before) / (time.monotonic() - start)


def set_panel(session: Session, open_: bool) -> None:
    session.execute("""const [open] = arguments;
        const toggle = document.querySelector('section[aria-label=Transfers] button[aria-expanded]');
        if ((toggle.getAttribute('aria-expanded') === 'true') !== open) toggle.click();
        return true;""", open_)
    if open_:
        session.wait_for("return !!document.querySelector('[role=tab][id=transfer-tab-active]');", timeout=30)
        session.execute("document.querySelector('[role=tab][id=transfer-tab-active]').click(); return true;")
    time.sleep(2)  # the toggle's own work is not what is measured


def one_run(endpoint: str) -> dict:
    sandbox = Sandbox()
    sandbox.env.update(AWS_ACCESS_KEY_ID="bench", AWS_SECRET_ACCESS_KEY="bench",
                       ORVANE_AUTOMATION_PACED_TRANSFERS=str(RATE))
    session = Session(sandbox, orvane_binary())
    try:
        session.set_window_size(1280, 800)
        session.wait_for("return !!document.querySelector('section[aria-label=Transfers] button[aria-expanded]');", timeout=60)
        style = os.environ.get("ORVANE_BENCH_CPU_STYLE")
        if style:
            session.execute("const s = document.createElement('style'); s.textContent = arguments[0]; document.head.append(s); return true;", style)
        form = {"name": "Bench", "groupId": None, "color": None, "endpoint": endpoint, "region": "us-east-1",
                "auth": {"type": "environment"}, "pathStyle": True, "defaultBucket": None, "defaultPrefix": None,
                "options": {"allowInsecureHttp": True}}
        profile = call(session, "create_profile", {"input": form, "credentials": None})["id"]
        settings = call(session, "get_settings")
        settings["transfers"]["concurrency"] = RUNNING
        call(session, "update_settings", {"settings": settings})
        pid = web_process(sandbox)
        result = {}
        set_panel(session, True)
        result["open, idle"] = cores(pid)
        make_files(sandbox.root / "live", RUNNING, LONG_JOB, "large")
        enqueue(session, sandbox, profile, sandbox.root / "live")
        wait_statuses(session, lambda s: s.get("running", 0) == RUNNING)
        session.wait_for(f"return document.querySelectorAll('[role=tabpanel] [role=listitem]').length === {RUNNING};", timeout=60)
        time.sleep(2)
        result["open, 3 running"] = cores(pid)
        set_panel(session, False)
        result["closed, 3 running"] = cores(pid)
        sandbox.failed = False
        return result
    finally:
        session.close()
        sandbox.cleanup()


def main() -> None:
    runs = int(os.environ.get("ORVANE_BENCH_CPU_RUNS", os.environ.get("ORVANE_BENCH_TRANSFER_RUNS", "5")))
    moto, endpoint = start_moto_server(None, checked=False)
    kept: dict[str, list[float]] = {}
    try:
        print(f"transfers panel, steady cost: CPU of the web process over {MEASURE_S} s, {RUNNING} uploads running; {runs} runs")
        for i in range(1, runs + 1):
            for state, value in one_run(endpoint).items():
                kept.setdefault(state, []).append(value)
                print(f"{i:>4} {state:>18} {value:5.2f} cores   load average {load()}", flush=True)
    finally:
        moto.terminate()
        moto.wait(10)
    print(f"medians of {runs} runs (load average {load()}):")
    print("  " + json.dumps({state: round(statistics.median(v), 3) for state, v in kept.items()}))


if __name__ == "__main__":
    main()
