"""End-to-end harness: the real `orvane` binary driven through WebKitWebDriver.

Each test gets a sandbox (its own HOME and XDG folders), a WebKitWebDriver on a
free loopback port and one WebDriver session whose browser is `orvane
--automation`. The display and the private D-Bus session come from run.sh
(xvfb-run and dbus-run-session around the whole run).

Only the standard library is used: the WebDriver client is plain HTTP/JSON.
"""

from __future__ import annotations

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

APP_ORIGIN = "orvane://localhost"
IDENTIFIER = "com.holvern.orvane"


# What the user sees: the text of the open dialogs, else of the page.
VISIBLE_TEXT = """
const shown = (e) => e.getClientRects().length > 0;
const open = [...document.querySelectorAll('[role=dialog],[role=alertdialog]')].filter(shown);
return open.length ? {where: 'open dialog', text: open.map((d) => d.innerText).join('\\n----\\n')}
                   : {where: 'page', text: document.body ? document.body.innerText : ''};
"""

# A short name of an element, for failures.
DESCRIBE = """
const describe = (e) => {
  if (!e || !e.tagName) return 'nothing';
  const role = e.getAttribute('role');
  const text = (e.getAttribute('aria-label') || e.textContent || '').trim().slice(0, 40);
  const slot = e.getAttribute('data-slot');
  const classes = typeof e.className === 'string' ? e.className.trim().split(/\s+/).slice(0, 3).join('.') : '';
  return e.tagName.toLowerCase() + (role ? `[role=${role}]` : '') + (slot ? `[data-slot=${slot}]` : '')
    + (classes ? `.${classes}` : '') + (text ? ` "${text}"` : '');
};
"""

# The state a click on a switch, checkbox or radio changes.
TOGGLE_STATE = """
const [e] = arguments;
return e.getAttribute('aria-checked') ?? e.getAttribute('data-state') ?? String(!!e.checked);
"""

# Whether a click at the element's in-view centre would reach it now: shown,
# enabled, in view, nothing of its dialog (or menu) or of its ancestors
# animating (spinners, which turn for ever, aside) and the centre not covered.
# Answers {rect} when it would, else {why}.
#
# An element out of view is scrolled to first, as a user scrolls to it; that
# moves nothing that an animation does. An animation counts until its clock
# has stood still for two seconds: WebKit can hold a page's animations at
# their first frame while it draws no new frames, and their "running" state
# then lasts until something draws one, while the element stands still.
CLICKABLE = DESCRIBE + """
const [e] = arguments;
if (!e.isConnected) return {why: 'it left the page'};
const rects = e.getClientRects();
if (!rects.length) return {why: 'it is not shown'};
if (e.disabled || e.getAttribute('aria-disabled') === 'true' || e.closest('fieldset:disabled')) return {why: 'it is disabled'};
const r = rects[0];
const left = Math.max(0, r.left), right = Math.min(innerWidth, r.right);
const top = Math.max(0, r.top), bottom = Math.min(innerHeight, r.bottom);
if (right <= left || bottom <= top) {
  e.scrollIntoView({block: 'nearest', inline: 'nearest'});
  return {why: 'it is out of view'};
}
const scope = e.closest('[role=dialog],[role=alertdialog],[role=menu],[role=listbox],[data-radix-popper-content-wrapper]');
const animations = scope ? scope.getAnimations({subtree: true}) : [];
for (let a = e; a; a = a.parentElement) animations.push(...a.getAnimations());
const seen = window.__e2eAnimationTimes || (window.__e2eAnimationTimes = new WeakMap());
const now = performance.now();
const advancing = (a) => {
  const was = seen.get(a);
  if (!was || was.time !== a.currentTime) {
    seen.set(a, {time: a.currentTime, since: now});
    return true;
  }
  // A loaded machine draws a frame every few hundred milliseconds, and can
  // take seconds to draw the one that starts a new animation: until then it
  // is pending, its clock held at its start. A started animation whose clock
  // stood still for two seconds, or one still pending after ten, belongs to a
  // page that draws nothing.
  return now - was.since < (a.pending ? 10000 : 2000);
};
const moving = animations.filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().iterations !== Infinity)
  .filter(advancing)[0];
if (moving) {
  const name = moving.animationName || moving.transitionProperty || 'an animation';
  return {why: `${name} still runs on ${describe(moving.effect?.target)}`};
}
const hit = document.elementFromPoint((left + right) / 2, (top + bottom) / 2);
const reaches = hit && (hit === e || e.contains(hit) || hit.closest('label')?.control === e);
if (!reaches) {
  // Clipped by a scrolling part of the page (a long dialog's body) rather
  // than covered: bring it into view, as a user scrolls to it.
  e.scrollIntoView({block: 'nearest', inline: 'nearest'});
  return {why: `its centre is covered by ${describe(hit)}`};
}
return {rect: [r.left, r.top, r.width, r.height].map((v) => Math.round(v * 10) / 10)};
"""

# Notes whether the next press reaches the element (window.__e2eClick.landed)
# and answers the element's role and toggle state before it.
ARM_CLICK = DESCRIBE + """
const [e] = arguments;
if (window.__e2eClickOff) window.__e2eClickOff();
const record = {landed: false, elsewhere: null};
const note = (event) => {
  if (event.composedPath().includes(e)) record.landed = true;
  else if (!record.landed) record.elsewhere = describe(event.target);
};
const types = ['pointerdown', 'mousedown', 'click'];
for (const type of types) window.addEventListener(type, note, true);
window.__e2eClickOff = () => { for (const type of types) window.removeEventListener(type, note, true); };
window.__e2eClick = record;
const role = e.getAttribute('role') || (e.type === 'checkbox' || e.type === 'radio' ? e.type : null);
const toggle = ['switch', 'checkbox', 'radio'].includes(role) ? (function() { """ + TOGGLE_STATE + """ })(e) : null;
return {role, toggle};
"""


def orvane_binary() -> Path:
    value = os.environ.get("ORVANE_BIN")
    if not value:
        raise unittest.SkipTest("ORVANE_BIN is not set (run tests/e2e/run.sh)")
    path = Path(value).resolve()
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"ORVANE_BIN is not an executable: {path}")
    return path


def webdriver_binary() -> str:
    found = os.environ.get("WEBKIT_WEBDRIVER") or shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"
    if not os.access(found, os.X_OK):
        raise RuntimeError("WebKitWebDriver is missing (Debian package webkit2gtk-driver)")
    return found


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def served_by(pid: int, port: int) -> bool:
    """Whether the socket listening on 127.0.0.1:`port` belongs to `pid` or a
    process it started. A port chosen free can be taken by another process
    before our server binds it; it then answers for a server that is not ours."""
    wanted = f"0100007F:{port:04X}"
    inode = None
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[1] == wanted and fields[3] == "0A":
                inode = fields[9]
                break
    if inode is None:
        return False
    target = f"socket:[{inode}]"

    def parent(p: int) -> int:
        try:
            with open(f"/proc/{p}/stat") as stat:
                return int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            return 0

    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fds = os.listdir(f"/proc/{entry}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{entry}/fd/{fd}") != target:
                    continue
            except OSError:
                continue
            owner = int(entry)
            while owner > 1:
                if owner == pid:
                    return True
                owner = parent(owner)
            return False
    return False


class Sandbox:
    """A temporary HOME with its own XDG folders; never the real user's.

    The driver's logs (which hold the program's own output) live in the sandbox.
    Until a test proves otherwise a sandbox counts as failed, so a start that
    broke down and a test that failed both get the logs printed before the
    sandbox is deleted."""

    def __init__(self) -> None:
        self.root = Path(tempfile.mkdtemp(prefix="orvane-e2e-"))
        self.failed = True
        self.label = "sandbox"
        self.shots = 0
        self.home = self.root / "home"
        self.env = dict(os.environ)
        folders = {
            "HOME": self.home,
            "XDG_DATA_HOME": self.home / ".local/share",
            "XDG_CONFIG_HOME": self.home / ".config",
            "XDG_CACHE_HOME": self.home / ".cache",
            "XDG_STATE_HOME": self.home / ".local/state",
            "XDG_RUNTIME_DIR": self.root / "run",
        }
        for name, path in folders.items():
            path.mkdir(parents=True, exist_ok=True)
            self.env[name] = str(path)
        os.chmod(folders["XDG_RUNTIME_DIR"], 0o700)
        self.env["NO_COLOR"] = "1"
        # No credentials of the machine leak into the program.
        for name in list(self.env):
            if name.startswith("AWS_"):
                del self.env[name]

    @property
    def data_dir(self) -> Path:
        return Path(self.env["XDG_DATA_HOME"]) / IDENTIFIER

    @property
    def kept(self) -> Path:
        """Where a failed test's driver logs and screenshots stay after the
        sandbox is gone: $ORVANE_E2E_FAILURES (else orvane-e2e-failures in
        the temporary folder), one folder a sandbox."""
        base = Path(os.environ.get("ORVANE_E2E_FAILURES") or Path(tempfile.gettempdir()) / "orvane-e2e-failures")
        return base / f"{self.label}-{self.root.name.removeprefix('orvane-e2e-')}"

    def shot_path(self, kind: str) -> Path:
        """A new screenshot file in `kept`."""
        self.kept.mkdir(parents=True, exist_ok=True)
        self.shots += 1
        return self.kept / f"{kind}-{self.shots}.png"

    def cleanup(self) -> None:
        if self.failed:
            self.print_logs()
            logs = list(self.root.glob("webdriver*.log"))
            if logs or self.kept.exists():  # a sandbox that never started the program keeps nothing
                self.kept.mkdir(parents=True, exist_ok=True)
                for log in logs:
                    shutil.copy2(log, self.kept / log.name)
                sys.stderr.write(f"driver logs and screenshots kept in {self.kept}\n")
        elif self.kept.exists():
            shutil.rmtree(self.kept, ignore_errors=True)  # screenshots of waits the test got over
        shutil.rmtree(self.root, ignore_errors=True)

    def print_logs(self) -> None:
        for log in sorted(self.root.glob("webdriver*.log")):
            text = log.read_text(errors="replace")
            sys.stderr.write(f"\n---- {log.name} of the failed test (driver and program output) ----\n")
            sys.stderr.write(text if text.endswith("\n") or not text else text + "\n")
            sys.stderr.write(f"---- end of {log.name} ----\n")
        sys.stderr.flush()


def test_failed(test: unittest.TestCase) -> bool:
    """Whether `test` has failed so far; for use in its cleanups."""
    result = getattr(getattr(test, "_outcome", None), "result", None)
    if result is None:
        return True
    for case, _ in [*result.errors, *result.failures]:
        if case is test or getattr(case, "test_case", None) is test:  # a failed subTest names its test
            return True
    return False


def watch_sandbox(test: unittest.TestCase, sandbox: Sandbox) -> None:
    """Marks `sandbox` failed when `test` fails (call in setUp), so its logs are printed."""

    def note() -> None:
        if test_failed(test):
            sandbox.failed = True

    test.addCleanup(note)


class WebDriverError(RuntimeError):
    pass


class Session:
    """A WebKitWebDriver process with one session on `orvane --automation`: a
    program it starts, or with `target` ("127.0.0.1:PORT", the inspector
    address of a program started by an earlier session) the running one. WebKit
    ends a session when the web process of its page ends; a new session on the
    same program drives the page the program loads again."""

    def __init__(self, sandbox: Sandbox, binary: Path, target: str | None = None) -> None:
        self.sandbox = sandbox
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        # One log per session: a sandbox that starts the program twice keeps both.
        name = "webdriver.log"
        count = 1
        while (sandbox.root / name).exists():
            count += 1
            name = f"webdriver-{count}.log"
        self.log_path = sandbox.root / name
        self.log = open(self.log_path, "wb")
        self.driver = subprocess.Popen(
            [webdriver_binary(), f"--port={self.port}", "--host=local", *([f"--target={target}"] if target else [])],
            env=sandbox.env,
            stdout=self.log,
            stderr=subprocess.STDOUT,
        )
        self._wait_ready()
        capabilities = {
            "capabilities": {
                "alwaysMatch": {
                    "webkitgtk:browserOptions": {} if target else {"binary": str(binary), "args": ["--automation"]},
                }
            }
        }
        value = self._request("POST", "/session", capabilities, timeout=60)
        self.id = value["sessionId"]

    def _wait_ready(self) -> None:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.driver.poll() is not None:
                raise WebDriverError(f"WebKitWebDriver exited with {self.driver.returncode}")
            try:
                value = self._request("GET", "/status", timeout=2)
                if value.get("ready", True):
                    return
            except (OSError, WebDriverError):
                pass
            time.sleep(0.1)
        raise WebDriverError("WebKitWebDriver did not become ready")

    def _request(self, method: str, path: str, body: dict | None = None, timeout: float = 30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        request.add_header("Content-Type", "application/json; charset=utf-8")
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                payload = json.loads(response.read() or b"{}")
        except urllib.error.HTTPError as error:
            payload = json.loads(error.read() or b"{}")
            raise WebDriverError(f"{method} {path}: {payload.get('value', payload)}") from None
        return payload.get("value")

    def command(self, method: str, path: str, body: dict | None = None, timeout: float = 30):
        return self._request(method, f"/session/{self.id}{path}", body, timeout)

    def output(self) -> str:
        """Everything the driver and the program it started have written so far."""
        self.log.flush()
        return self.log_path.read_text(errors="replace")

    def url(self) -> str:
        return self.command("GET", "/url")

    def reload(self, timeout: float = 60) -> None:
        """Loads the page again and returns once the new page has started. A
        script's location.reload() returns before the old page goes: a wait
        right after it can still be answered by the old page, and an element
        found there is gone a moment later."""
        self.command("POST", "/refresh", {}, timeout=timeout)
        self.wait_for("return document.readyState === 'complete' && !!document.querySelector('[data-slot=app-layout]');",
                      timeout=timeout)

    def execute(self, script: str, *args):
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script: str, *args, timeout: float = 30):
        """Runs `script` with its callback as the last argument; returns what it passes."""
        return self.command("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout)

    def wait_for(self, script: str, timeout: float = 20, what: str | None = None, explain: bool = True):
        """Polls `script` (a sync script) until it returns a truthy value. On a
        time-out the failure names `what` (else the script), shows what the
        open dialog (or the page) reads and keeps a screenshot (see `explain`);
        a caller that expects time-outs and tries again passes explain=False,
        since a screenshot takes long on a loaded machine."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.execute(script)
                if last:
                    return last
            except WebDriverError as error:
                last = error
            time.sleep(0.1)
        failure = f"timed out after {timeout:g} s waiting for {what or repr(script)}; last value: {last!r}"
        raise AssertionError(self.explain(failure) if explain else failure)

    def explain(self, failure: str) -> str:
        """`failure` with what the user would see now: the text of the open
        dialog (else of the page) and a screenshot kept with the driver log
        once the test has failed (Sandbox.kept)."""
        lines = [failure]
        try:
            shown = self.execute(VISIBLE_TEXT)
            text = shown["text"].strip()
            if len(text) > 3000:
                text = text[:3000] + " …"
            lines.append(f"the {shown['where']} reads:\n" + "\n".join("    " + line for line in text.splitlines()))
        except (OSError, WebDriverError, KeyError, TypeError) as error:
            lines.append(f"(the page could not be read: {error})")
        try:
            shot = self.sandbox.shot_path("timeout")
            self.screenshot(shot)
            lines.append(f"screenshot: {shot}")
        except (OSError, WebDriverError, ValueError) as error:
            lines.append(f"(no screenshot: {error})")
        return "\n".join(lines)

    def find(self, css: str) -> str:
        value = self.command("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(value.values()))

    def click(self, css: str, expect: str | None = None, what: str | None = None, timeout: float = 30) -> None:
        """Clicks the element `css` finds as a user does; see `click_found`."""
        self.click_found("return document.querySelector(arguments[0]);", css, expect=expect,
                         what=what or css, timeout=timeout)

    def click_found(self, locate: str, *args, expect: str | None = None, what: str | None = None,
                    timeout: float = 30) -> None:
        """Clicks the element the sync script `locate` returns (null while there
        is none), and makes sure the click did what a user's would.

        A loaded machine runs the opening animation of a dialog for seconds,
        and the scale of it moves a small control from under the pointer: a
        WebDriver click then lands beside it and reports success. So this
        waits until nothing animates around the element, it is enabled, its
        box has stopped moving and its centre hits the element itself; then
        it clicks and checks that the press reached the element. A switch, a
        checkbox or a radio must then read its new state; `expect`, a sync
        script, names what else a click must bring about (a busy button, a
        result). A click that reached nothing, or left a switch as it was, is
        made again, up to three times in all."""
        name = what or locate
        deadline = time.monotonic() + timeout
        missed = []
        for attempt in range(3):
            element = self._wait_clickable(locate, args, name, deadline)
            before = self.execute(ARM_CLICK, element)
            try:
                self.command("POST", f"/element/{next(iter(element.values()))}/click", {})
            except WebDriverError as error:
                missed.append(str(error))
                continue
            landed = self._click_outcome(before, name)
            if landed is False:
                missed.append("the press reached " + str(self.execute("return window.__e2eClick?.elsewhere || 'nothing';")))
                continue
            if before and before.get("toggle") is not None:
                changed = f"return (function() {{ {TOGGLE_STATE} }})(arguments[0]) !== {json.dumps(before['toggle'])};"
                if not self._settles(changed, element, min(10.0, max(2.0, deadline - time.monotonic()))):
                    if before.get("role") == "radio" and before["toggle"] == "true":
                        break  # a radio already chosen stays chosen
                    missed.append(f"{name} still reads {before['toggle']!r} after the click")
                    continue
            break
        else:
            raise AssertionError(self.explain(f"three clicks on {name} did nothing: " + "; ".join(missed)))
        if expect:
            self.wait_for(expect, timeout=max(5.0, deadline - time.monotonic()), what=f"the click on {name} to show: {expect}")

    def _wait_clickable(self, locate: str, args: tuple, name: str, deadline: float) -> dict:
        """The element `locate` returns, once a click at its centre would reach it."""
        last_rect = None
        why = "not looked at yet"
        while True:
            try:
                element = self.execute(locate, *args)
                state = self.execute(CLICKABLE, element) if element else {"why": "no such element yet"}
                if state.get("rect") is not None and state["rect"] == last_rect:
                    return element
                last_rect = state.get("rect")
                why = state.get("why") or "its box is still moving"
            except WebDriverError as error:  # a stale element: the page drew it anew
                last_rect = None
                why = str(error)
            if time.monotonic() >= deadline:
                raise AssertionError(self.explain(f"{name} did not become clickable: {why}"))
            time.sleep(0.1)

    def _click_outcome(self, before: dict | None, name: str) -> bool | None:
        """Whether the press of the last click reached its element: True, False,
        or None when the page went away with the click (nothing to tell)."""
        deadline = time.monotonic() + 5
        while True:
            try:
                outcome = self.execute("return window.__e2eClick ? window.__e2eClick.landed : null;")
            except WebDriverError:
                return None
            if outcome is None or outcome is True:
                return outcome
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.05)

    def _settles(self, script: str, element: dict, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        while True:
            try:
                if self.execute(script, element):
                    return True
            except WebDriverError:
                return True  # the element left with its dialog: the click was taken
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.05)

    def screenshot(self, path: Path) -> None:
        """Writes a PNG of the page as the window shows it."""
        import base64

        path.write_bytes(base64.b64decode(self.command("GET", "/screenshot")))

    def set_window_size(self, width: int, height: int) -> None:
        self.command("POST", "/window/rect", {"width": width, "height": height})

    def close(self) -> None:
        try:
            self._request("DELETE", f"/session/{self.id}", timeout=20)
        except (OSError, WebDriverError):
            pass
        finally:
            self.driver.terminate()
            try:
                self.driver.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
            self.log.close()
            for pid in sandbox_processes(self.sandbox):
                try:
                    os.kill(pid, 15)
                except ProcessLookupError:
                    pass


def sandbox_processes(sandbox: Sandbox, executable: Path | None = None) -> list[int]:
    """The processes still running with this sandbox's HOME (the program the driver
    started and its helpers), or only those running `executable`."""
    marker = f"HOME={sandbox.home}".encode() + b"\0"
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            if executable is not None and Path(os.readlink(entry / "exe")) != executable:
                continue
            if marker in (entry / "environ").read_bytes():
                found.append(int(entry.name))
        except OSError:
            continue
    return found


# The page serializes a command's answer itself: WebDriver's own transfer of
# objects does not keep the order of their keys. Raw bytes come back as
# {"bytes": [...]}, no value as null.
INVOKE_JSON = """
const [command, args, done] = arguments;
window.__ORVANE__.invoke(command, args).then(
  (value) => done({ok: true, value: JSON.stringify(
    value === undefined ? null : value instanceof Uint8Array ? {bytes: Array.from(value)} : value)}),
  (error) => done({ok: false, error: JSON.stringify(error)}));
"""


def invoke_json(session: Session, command: str, args: dict | None = None, timeout: float = 60) -> dict:
    """Calls window.__ORVANE__.invoke; answers {"ok": bool, "value"|"error": JSON text}."""
    return session.execute_async(INVOKE_JSON, command, args or {}, timeout=timeout)


def begin_invoke(session: Session, command: str, args: dict | None = None) -> None:
    """Starts a command that waits on the user (a native dialog); `finish_invoke` collects its answer."""
    session.execute(
        """
        const [command, args] = arguments;
        window.__e2eResult = undefined;
        window.__ORVANE__.invoke(command, args).then(
          (value) => { window.__e2eResult = {ok: true, value: JSON.stringify(value)}; },
          (error) => { window.__e2eResult = {ok: false, error: JSON.stringify(error)}; });
        return true;
        """, command, args or {})


def finish_invoke(session: Session, timeout: float = 60) -> dict:
    """The answer of the command `begin_invoke` started, as `invoke_json` gives it; on a
    time-out, the end of the program's log goes with the failure."""
    try:
        return session.wait_for("return window.__e2eResult", timeout=timeout)
    except AssertionError as error:
        log = session.sandbox.root / "webdriver.log"
        tail = log.read_text(errors="replace")[-4000:] if log.exists() else ""
        raise AssertionError(f"{error}\nprogram log:\n{tail}") from None


class AppTestCase(unittest.TestCase):
    """Starts the program under WebDriver for each test; the page is loaded."""

    def setUp(self) -> None:
        self.binary = orvane_binary()
        self.sandbox = Sandbox()
        self.sandbox.label = ".".join(self.id().split(".")[-2:])
        self.addCleanup(self.sandbox.cleanup)
        watch_sandbox(self, self.sandbox)
        self.prepare_sandbox(self.sandbox)
        self.session = Session(self.sandbox, self.binary)
        self.addCleanup(self.session.close)
        self.session.wait_for("return document.readyState === 'complete' && !!window.__ORVANE__")
        self.sandbox.failed = False

    def prepare_sandbox(self, sandbox: Sandbox) -> None:
        """Hook: files to put in place before the program starts."""

    def output_count(self, text: str) -> int:
        """How often `text` occurs in the program's output so far."""
        return self.session.output().count(text)

    def wait_for_output(self, text: str, count: int = 1, timeout: float = 20) -> None:
        """Waits until the program has written `text` at least `count` times."""
        deadline = time.monotonic() + timeout
        while self.output_count(text) < count:
            if time.monotonic() >= deadline:
                self.fail(f"the program did not write {text!r} {count} time(s) within {timeout} s")
            time.sleep(0.1)

    def call(self, command: str, args: dict | None = None, timeout: float = 60, session: Session | None = None):
        """The command's answer, read from JSON; a refusal fails the test."""
        result = invoke_json(session or self.session, command, args, timeout)
        if result["ok"]:
            return json.loads(result["value"])
        raise AssertionError(f"{command} failed: {result['error']}")

    def create_profile(self, name: str, endpoint: str, access_key: str, secret_key: str,
                       session: Session | None = None, **fields) -> dict:
        """Stores a connection to `endpoint` (path-style, plain HTTP allowed) with
        the keys given; `fields` replace those of the form. Answers the profile."""
        form = {"name": name, "groupId": None, "color": None, "endpoint": endpoint, "region": "us-east-1",
                "auth": {"type": "static"}, "pathStyle": True, "defaultBucket": None, "defaultPrefix": None,
                "options": {"allowInsecureHttp": True}, **fields}
        keys = {"accessKeyId": access_key, "secretAccessKey": secret_key}
        return self.call("create_profile", {"input": form, "credentials": keys}, session=session)

    def shoot(self, name: str) -> None:
        """Screenshots of the page as it stands, light and dark, as `name`-light.png and
        `name`-dark.png in $ORVANE_E2E_ARTIFACTS (nothing without it). The page's theme
        tokens follow the class on the root element, so open dialogs stay open and
        the stored theme is left as the test set it."""
        folder = os.environ.get("ORVANE_E2E_ARTIFACTS")
        if not folder:
            return
        Path(folder).mkdir(parents=True, exist_ok=True)
        is_dark = "return document.documentElement.classList.contains('dark');"
        was_dark = self.session.execute(is_dark)
        for look in ("light", "dark"):
            self.session.execute("document.documentElement.classList.toggle('dark', arguments[0]);", look == "dark")
            # Colours animate from the next style update: wait two frames, then for the
            # settled look (spinners turn for ever and are left out).
            self.session.execute_async(
                "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
            self.session.wait_for("return document.getAnimations().every(a => a.playState !== 'running'"
                                  " || a.effect?.getComputedTiming().iterations === Infinity);")
            self.session.screenshot(Path(folder) / f"{name}-{look}.png")
        self.session.execute("document.documentElement.classList.toggle('dark', arguments[0]);", was_dark)

    def refused(self, command: str, args: dict | None = None) -> dict:
        """The error of a command that must be refused."""
        result = invoke_json(self.session, command, args)
        self.assertFalse(result["ok"], f"{command} succeeded: {result}")
        return json.loads(result["error"])

    def invoke(self, command: str, args: dict | None = None):
        """Calls window.__ORVANE__.invoke; returns {"ok": bool, "value"|"error": ...}."""
        return self.session.execute_async(
            """
            const [command, args, done] = arguments;
            window.__ORVANE__.invoke(command, args).then(
              (value) => done({ok: true, value}),
              (error) => done({ok: false, error: error instanceof Error ? String(error) : error}));
            """,
            command,
            args if args is not None else {},
        )
