"""Measures the memory of a session of ordinary use in the real window; see bench/ui.

A fresh program opens a bucket on moto; its processes' PSS is read (from
/proc/PID/smaps_rollup) once the bucket's first rows are shown. Then, with the
properties panel open, it opens FOLDERS folders one after the other, each
through a double-click on its row and left again with Back, and previews a
text, an image or a PDF in each of the first PREVIEWS of them; it uploads a
folder of UPLOADS files picked in the real file chooser through the transfers
panel (downloads are left out: their folder has to be granted through a chooser
this script does not answer yet). PSS is read again a few
seconds after the last transfer ended, and once more when the window has been
idle for RETAINED_S seconds: what the session leaves behind. The goal: that
PSS at most 25% above the PSS at its start. The PSS of file-backed pages
(libraries) moves with every other process that maps them, WebKit processes of
other programs on the machine included; the web process's anonymous memory is
printed beside it as the figure that is the program's own."""

import json
import os
import statistics
import struct
import sys
import time
import zlib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests/e2e"))
os.environ.setdefault("ORVANE_AUTOMATION_COMPOSITING", "display")
from harness import Sandbox, Session, orvane_binary  # noqa: E402
from servers import s3_client, start_moto_server  # noqa: E402
from test_exchange import Dialogs  # noqa: E402
from test_panels import pdf_bytes  # noqa: E402
from ui_startup import kind_of, load, program_processes, pss_mib  # noqa: E402
from ui_transfers import call, pick_folder  # noqa: E402

BUCKET = "orvane-bench-session"
FOLDERS = int(os.environ.get("ORVANE_BENCH_SESSION_FOLDERS", "60"))
PREVIEWS = int(os.environ.get("ORVANE_BENCH_SESSION_PREVIEWS", "30"))
OBJECTS = 120  # small objects in each folder besides the three previewable ones, listed after them
UPLOADS = int(os.environ.get("ORVANE_BENCH_SESSION_UPLOADS", "300"))
SETTLE_S = 5
# What the session leaves behind once the window is idle: the web process
# checks its footprint every 10 s and gives memory back above its limits, so
# the retained figure is read after two of those checks.
RETAINED_S = 25


def png_bytes(width: int, height: int, seed: int) -> bytes:
    """An RGB image with noise, so it compresses little and decodes to width x height x 4 bytes."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    line = bytes((seed * 31 + i * 7) % 256 for i in range(width * 3))
    rows = b"".join(b"\x00" + line[y % 13:] + line[:y % 13] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b"")


def folder(i: int) -> str:
    return f"folder-{i:03d}"


def seed(endpoint: str) -> None:
    s3 = s3_client(endpoint, "bench", "bench")
    s3.create_bucket(Bucket=BUCKET)
    text = ("".join(f"line {n}: the quick brown fox jumps over the lazy dog\n" for n in range(2000))).encode()
    puts = []
    for i in range(FOLDERS):
        puts.append((f"{folder(i)}/notes.txt", text))
        puts.append((f"{folder(i)}/picture.png", png_bytes(1600, 1200, i)))
        puts.append((f"{folder(i)}/report.pdf", pdf_bytes(f"Report {i}")))
        puts += [(f"{folder(i)}/z-object-{j:04d}.bin", b"x") for j in range(OBJECTS)]
    with ThreadPoolExecutor(16) as pool:
        list(pool.map(lambda p: s3.put_object(Bucket=BUCKET, Key=p[0], Body=p[1]), puts))


ROW = ("const [name] = arguments; return [...document.querySelectorAll('[role=grid] [role=row][aria-rowindex]')]"
       ".find((row) => row.querySelector('[role=gridcell]')?.textContent.trim() === name) || null;")


def double_click(session: Session, name: str) -> None:
    """Double-clicks the row `name` where it is on screen, scrolled into view first."""
    found = session.wait_for(
        f"""const row = (function() {{ {ROW} }}).apply(null, [{json.dumps(name)}]);
            if (!row) {{
              // Rows are drawn only near the view: scroll on, from the top again at the end.
              const grid = document.querySelector('[data-view=objects] [role=grid]');
              if (grid) grid.scrollTop = grid.scrollTop + grid.clientHeight >= grid.scrollHeight - 1 ? 0 : grid.scrollTop + grid.clientHeight / 2;
              return null;
            }}
            row.scrollIntoView({{ block: 'center' }});
            const r = row.getBoundingClientRect();
            return [Math.round(r.left + Math.min(r.width / 2, 40)), Math.round(r.top + r.height / 2)];""", timeout=60)
    steps = [{"type": "pointerMove", "origin": "viewport", "x": found[0], "y": found[1]}]
    steps += [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}] * 2
    session.command("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "actions": steps}]})
    session.command("DELETE", "/actions")


def open_folder(session: Session, name: str) -> None:
    """Opens the folder `name` of the bucket's top level and waits for its rows.

    On a busy machine the two clicks can arrive further apart than the
    display's double-click time and only select the row: the double-click is
    tried again."""
    for attempt in range(5):
        double_click(session, name)
        last = attempt == 4
        try:
            session.wait_for(f"return (function() {{ {ROW} }}).apply(null, ['report.pdf']);",
                             timeout=60 if last else 15, explain=last)
            return
        except AssertionError:
            if last:
                raise


def pss(sandbox: Sandbox) -> dict[str, float]:
    out = {"program": 0.0, "web": 0.0, "network": 0.0, "helpers": 0.0}
    for pid, name in program_processes(sandbox).items():
        try:
            out[kind_of(name)] += pss_mib(pid)
        except OSError:
            pass
    return out


def web_anonymous(sandbox: Sandbox) -> float:
    """The web process's anonymous memory (script heap, allocators, decoded
    images), MiB: its own, where the PSS of its file-backed pages also moves
    with the other WebKit processes running on the machine."""
    total = 0
    for pid, name in program_processes(sandbox).items():
        if kind_of(name) != "web":
            continue
        try:
            for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Anonymous:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def counts(session: Session) -> str:
    found = session.execute("""return {
        nodes: document.getElementsByTagName('*').length,
        canvases: document.getElementsByTagName('canvas').length,
        images: document.images.length,
        heap: window.performance.memory ? Math.round(performance.memory.usedJSHeapSize / 1048576) : null };""")
    heap = f", JS heap {found['heap']} MiB" if found["heap"] is not None else ""
    return f"{found['nodes']} elements, {found['canvases']} canvases, {found['images']} images{heap}"


def one_run(endpoint: str, files: Path) -> dict:
    sandbox = Sandbox()
    sandbox.env.update(AWS_ACCESS_KEY_ID="bench", AWS_SECRET_ACCESS_KEY="bench")
    session = Session(sandbox, orvane_binary())
    try:
        session.set_window_size(1280, 800)
        session.wait_for("return document.readyState === 'complete' && !!window.__ORVANE__")
        form = {"name": "Bench", "groupId": None, "color": None, "endpoint": endpoint, "region": "us-east-1",
                "auth": {"type": "environment"}, "pathStyle": True, "defaultBucket": BUCKET, "defaultPrefix": None,
                "options": {"allowInsecureHttp": True}}
        profile = call(session, "create_profile", {"input": form, "credentials": None})["id"]
        session.reload()
        session.click_found("return [...document.querySelectorAll('nav[aria-label=Connections] button .truncate')]"
                            ".find((e) => e.textContent.trim() === 'Bench') || null;", what="the connection", timeout=60)
        session.wait_for(f"return (function() {{ {ROW} }}).apply(null, ['{folder(0)}']);", timeout=60)
        time.sleep(SETTLE_S)
        anon_before = web_anonymous(sandbox)
        before, load_before, counts_before = pss(sandbox), load(), f"{counts(session)}, web anonymous {anon_before:.0f} MiB"
        started = time.monotonic()

        session.click("button[aria-label=Properties]")
        kinds = ("notes.txt", "picture.png", "report.pdf")
        for i in range(FOLDERS):
            open_folder(session, folder(i))
            if i < PREVIEWS:
                name = kinds[i % 3]
                session.click_found(ROW, name, what=name, timeout=60)
                session.wait_for(
                    f"""const aside = document.querySelector('aside[aria-label=Properties]');
                        if (!aside || aside.querySelector('.animate-spin')) return false;
                        return !!aside.querySelector('pre, img[src^="blob:"], canvas[role=img]:not([width="0"]), [role=document] canvas')
                          && [...aside.querySelectorAll('dt')].some((e) => e.nextElementSibling?.textContent === '{folder(i)}/{name}');""",
                    timeout=60)
            session.click("button[aria-label=Back]")
            session.wait_for("return [...document.querySelectorAll('[role=grid] [role=row][aria-rowindex]')]"
                             ".some((row) => row.querySelector('[role=gridcell]')?.textContent.trim().startsWith('folder-'));",
                             timeout=60)

        # Uploads picked in the file chooser.
        paths = pick_folder(session, files)
        call(session, "enqueue_uploads", {"profileId": profile, "bucket": BUCKET, "prefix": "uploads/",
                                          "paths": paths, "conflict": {"overwrite": None}}, timeout=300)
        deadline = time.monotonic() + 600
        while True:
            s = call(session, "transfer_summary")
            if s["queued"] == 0 and s["running"] == 0 and s["planning"] == 0 and s["completed"] >= UPLOADS:
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"the transfers did not end: {s}")
            time.sleep(1)
        session.execute("document.querySelector('[role=tab][id=transfer-tab-completed]')?.click(); return true;")
        elapsed = time.monotonic() - started
        time.sleep(SETTLE_S)
        after, load_after, counts_after = pss(sandbox), load(), f"{counts(session)}, web anonymous {web_anonymous(sandbox):.0f} MiB"
        time.sleep(RETAINED_S - SETTLE_S)
        retained, load_retained = pss(sandbox), load()
        anon_retained = web_anonymous(sandbox)
        counts_retained = f"web anonymous {anon_retained:.0f} MiB"
        sandbox.failed = False
        return {"before": before, "after": after, "retained": retained, "load_before": load_before,
                "load_after": load_after, "load_retained": load_retained, "counts_before": counts_before,
                "counts_after": counts_after, "counts_retained": counts_retained, "elapsed": elapsed,
                "anon_growth": anon_retained - anon_before}
    finally:
        session.close()
        sandbox.cleanup()


def show(m: dict[str, float]) -> str:
    return f"{sum(m.values()):>4.0f} MiB ({m['program']:.0f}/{m['web']:.0f}/{m['network']:.0f}/{m['helpers']:.0f})"


def main() -> None:
    runs = int(os.environ.get("ORVANE_BENCH_SESSION_RUNS", os.environ.get("ORVANE_BENCH_RUNS", "5")))
    moto, endpoint = start_moto_server(None, checked=False)
    files = Path(os.environ.get("TMPDIR", "/tmp")) / f"orvane-bench-session-{os.getpid()}" / "upload"
    files.mkdir(parents=True, exist_ok=True)
    for j in range(UPLOADS):
        (files / f"file-{j:04d}.txt").write_bytes(b"y" * 2048)
    try:
        seed(endpoint)
        print(f"session: {FOLDERS} folders opened, {PREVIEWS} previews, {UPLOADS} uploads; "
              f"{runs} runs; PSS of all processes (program/web/network/other)")
        results = []
        for i in range(1, runs + 1):
            r = one_run(endpoint, files)
            results.append(r)
            print(f"{i:>3} start {show(r['before'])}  load {r['load_before']}  [{r['counts_before']}]", flush=True)
            print(f"    after {show(r['after'])}  load {r['load_after']}  [{r['counts_after']}]  "
                  f"session {r['elapsed']:.0f} s, growth {sum(r['after'].values()) / sum(r['before'].values()) * 100 - 100:+.0f}%",
                  flush=True)
            print(f"    idle  {show(r['retained'])}  load {r['load_retained']}  [{r['counts_retained']}]  "
                  f"{RETAINED_S} s after, growth {sum(r['retained'].values()) / sum(r['before'].values()) * 100 - 100:+.0f}%",
                  flush=True)
    finally:
        moto.terminate()
        moto.wait(10)
    start = statistics.median(sum(r["before"].values()) for r in results)
    end = statistics.median(sum(r["after"].values()) for r in results)
    idle = statistics.median(sum(r["retained"].values()) for r in results)
    print(f"medians: PSS {start:.0f} MiB at the start, {end:.0f} MiB {SETTLE_S} s after the session "
          f"({end / start * 100 - 100:+.0f}%), {idle:.0f} MiB {RETAINED_S} s after it "
          f"({idle / start * 100 - 100:+.0f}%, goal <= +25%); load average {load()}")
    growth = statistics.median(r["anon_growth"] for r in results)
    print(f"median growth of the web process's anonymous memory, {RETAINED_S} s after the session: {growth:+.0f} MiB")


if __name__ == "__main__":
    main()
