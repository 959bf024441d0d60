"""The shell as the page and the system see it: the app's secure origin, the
command bridge's refusal of unknown commands, single instance, window state."""

import json
import os
import re
import subprocess
import time
import unittest
from pathlib import Path

from harness import APP_ORIGIN, IDENTIFIER, AppTestCase, Sandbox, orvane_binary, sandbox_processes


class PageTest(AppTestCase):
    def test_page_loads_from_the_secure_app_scheme(self):
        url = self.session.url()
        self.assertTrue(url.startswith(APP_ORIGIN + "/"), url)
        facts = self.session.execute(
            """return {
                 origin: location.origin,
                 secure: window.isSecureContext,
                 uuid: typeof crypto.randomUUID === 'function',
                 bridge: typeof window.__ORVANE__.invoke + ' ' + typeof window.__ORVANE__.listen
                         + ' ' + typeof window.__ORVANE__.Channel,
                 scripts: document.scripts.length,
               };"""
        )
        self.assertEqual(facts["secure"], True)
        self.assertEqual(facts["uuid"], True)
        self.assertEqual(facts["bridge"], "function function function")
        self.assertGreaterEqual(facts["scripts"], 1, "the embedded page's script bundle is loaded")

    def test_content_security_policy_blocks_inline_script(self):
        blocked = self.session.execute_async(
            """
            const done = arguments[0];
            document.addEventListener('securitypolicyviolation',
              (e) => done({blocked: true, directive: e.effectiveDirective}), {once: true});
            const s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true';
            document.head.appendChild(s);
            setTimeout(() => done({blocked: !window.__inlineRan, directive: null}), 2000);
            """
        )
        self.assertTrue(blocked["blocked"], blocked)

    def test_unknown_command_rejects_with_its_text(self):
        result = self.invoke("no_such_cmd", {})
        self.assertEqual(result, {"ok": False, "error": "Command no_such_cmd not found"})

    def test_bridge_cannot_be_replaced_by_the_page(self):
        same = self.session.execute(
            """const before = window.__ORVANE__;
               try { window.__ORVANE__ = {}; } catch (e) {}
               try { delete window.__ORVANE__; } catch (e) {}
               return window.__ORVANE__ === before && Object.isFrozen(before);"""
        )
        self.assertTrue(same)

    def test_call_without_the_bridge_token_is_refused(self):
        # What a frame without the injected script could send directly.
        result = self.session.execute_async(
            """
            const done = arguments[0];
            window.webkit.messageHandlers.orvane.postMessage({cmd: 'no_such_cmd', args: '{}'})
              .then((reply) => done(JSON.parse(reply)), (e) => done(String(e)));
            """
        )
        self.assertEqual(result["ok"], False)
        self.assertNotEqual(result["error"], "Command no_such_cmd not found")

    def test_listen_resolves_with_an_unsubscribe_function(self):
        kind = self.session.execute_async(
            """
            const done = arguments[0];
            window.__ORVANE__.listen('orvane://menu', () => {}).then((drop) => { drop(); done(typeof drop); });
            """
        )
        self.assertEqual(kind, "function")

    def test_navigation_away_from_the_app_is_refused(self):
        self.session.execute("window.__before = true; location.href = 'https://example.invalid/';")
        # The program reports its decision; only then is the outcome known.
        self.wait_for_output("refused a navigation away from the app")
        self.assertTrue(self.session.url().startswith(APP_ORIGIN + "/"))
        self.assertTrue(self.session.execute("return window.__before === true;"), "the page was not replaced")


class SecondStartTest(AppTestCase):
    def test_second_start_exits_zero_and_first_keeps_running(self):
        second = subprocess.run(
            [str(self.binary)], env=self.sandbox.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60
        )
        self.assertEqual(second.returncode, 0, second.stdout.decode(errors="replace"))
        # The first instance still answers its page.
        self.assertEqual(self.invoke("no_such_cmd")["error"], "Command no_such_cmd not found")
        self.assertTrue(self.session.url().startswith(APP_ORIGIN + "/"))


class WindowStateTest(AppTestCase):
    def test_closing_the_window_writes_the_window_state(self):
        state_file = self.sandbox.data_dir / ".window-state.json"
        self.assertFalse(state_file.exists())
        self.session.command("DELETE", "/window")
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not state_file.exists():
            time.sleep(0.1)
        self.assertTrue(state_file.exists(), "the window state is saved when the window closes")
        record = json.loads(state_file.read_text())["main"]
        self.assertEqual(
            sorted(record),
            sorted(["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"]),
        )
        self.assertGreaterEqual(record["width"], 920)
        self.assertGreaterEqual(record["height"], 560)
        self.assertTrue(record["decorated"])
        # The last window closed with no transfers: the program ends.
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and sandbox_processes(self.sandbox, self.binary):
            time.sleep(0.1)
        self.assertEqual(sandbox_processes(self.sandbox, self.binary), [])


class StartupFailureTest(unittest.TestCase):
    def test_no_display_stops_with_the_build_error(self):
        sandbox = Sandbox()
        self.addCleanup(sandbox.cleanup)
        env = {k: v for k, v in sandbox.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        run = subprocess.run([str(orvane_binary())], env=env, capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 101, run.stderr)
        self.assertTrue(run.stderr.decode().startswith("error while building Orvane: "), run.stderr)


class SetupFailureTest(unittest.TestCase):
    def test_unopenable_database_stops_with_the_setup_error(self):
        sandbox = Sandbox()
        self.addCleanup(sandbox.cleanup)
        # A folder where the database file belongs cannot be opened as one.
        (sandbox.data_dir / "orvane.db").mkdir(parents=True)
        run = subprocess.run([str(orvane_binary())], env=sandbox.env, capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 101, run.stderr)
        self.assertTrue(
            run.stderr.decode().startswith("Failed to setup app: error encountered during setup hook: "), run.stderr
        )


class WindowStateRestoreTest(AppTestCase):
    STORED = {"width": 1000, "height": 700, "x": 120, "y": 90, "prev_x": 120, "prev_y": 90,
              "maximized": False, "visible": True, "decorated": True, "fullscreen": False}

    def prepare_sandbox(self, sandbox):
        sandbox.data_dir.mkdir(parents=True, exist_ok=True)
        (sandbox.data_dir / ".window-state.json").write_text(json.dumps({"main": self.STORED}))

    def test_stored_size_and_position_are_restored(self):
        size = self.session.execute("return [window.innerWidth, window.innerHeight];")
        self.assertEqual(size, [1000, 700])


class CommandTest(AppTestCase):
    def test_a_command_resolves_through_the_bridge(self):
        result = self.invoke("app_info", {})
        self.assertTrue(result["ok"], result)
        info = result["value"]
        self.assertRegex(info["shellVersion"], r"^\d+\.\d+\.\d+$")
        self.assertEqual(info["name"], "Orvane")

    def test_request_quit_ends_the_program_with_code_zero(self):
        # With no transfers the program exits at once; the call may or may not
        # be answered before the page goes away.
        try:
            self.session.execute_async(
                "const done = arguments[0]; window.__ORVANE__.invoke('request_quit', {force: false});"
                " setTimeout(() => done(true), 200);",
                timeout=10,
            )
        except Exception:
            pass
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and sandbox_processes(self.sandbox, self.binary):
            time.sleep(0.1)
        self.assertEqual(sandbox_processes(self.sandbox, self.binary), [])


class RestartAppTest(AppTestCase):
    def test_restart_replaces_the_process_and_keeps_the_instance(self):
        (pid,) = sandbox_processes(self.sandbox, self.binary)
        self.assertIn(b"--automation", Path(f"/proc/{pid}/cmdline").read_bytes())
        try:
            self.session.execute_async(
                "const done = arguments[0]; window.__ORVANE__.invoke('restart_app', {}); setTimeout(() => done(1), 100);",
                timeout=10,
            )
        except Exception:
            pass  # the page may be gone before the driver hears back
        # The same process runs the program anew (without the driver's argument)...
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                if Path(f"/proc/{pid}/cmdline").read_bytes() == b"orvane\0":
                    break
            except OSError:
                self.fail("the program ended instead of restarting")
            time.sleep(0.1)
        else:
            self.fail("the program did not restart")
        # ...and is the one instance instead of handing over to itself: it owns
        # the application's name on the bus, and a further start hands over to
        # it and exits with code 0.
        deadline = time.monotonic() + 30
        while name_owner_pid(self.sandbox) != pid:
            self.assertLess(time.monotonic(), deadline, "the restarted program did not take the application's name")
            time.sleep(0.1)
        second = subprocess.run(
            [str(self.binary)], env=self.sandbox.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60
        )
        self.assertEqual(second.returncode, 0, second.stdout.decode(errors="replace"))
        self.assertEqual(sandbox_processes(self.sandbox, self.binary), [pid])
        self.assertTrue((self.sandbox.data_dir / ".window-state.json").exists())


def name_owner_pid(sandbox: Sandbox) -> int | None:
    """The process that owns the application's name on the session bus, if any."""
    run = subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
         "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", IDENTIFIER],
        env=sandbox.env, capture_output=True, text=True, timeout=10)
    match = re.fullmatch(r"\(uint32 (\d+),\)", run.stdout.strip())
    return int(match.group(1)) if match else None


def files_under(root: Path) -> set[Path]:
    return {path for path in root.rglob("*") if path.is_file()}


class ContainmentTest(AppTestCase):
    """The page cannot write files by itself, and its top document stays the app's."""

    def prepare_sandbox(self, sandbox):
        (sandbox.home / "Downloads").mkdir(parents=True, exist_ok=True)

    def test_page_script_cannot_save_a_file(self):
        before = files_under(self.sandbox.home)
        # A link with `download` clicked by script would save into Downloads.
        self.session.execute("""
            const a = document.createElement('a');
            a.href = URL.createObjectURL(new Blob(['planted by the page'], {type: 'text/plain'}));
            a.download = 'planted.txt';
            document.body.appendChild(a);
            a.click();""")
        self.wait_for_output("refused a download started by the page")
        # The refusal came after the page's attempt; a cancelled save leaves no
        # file, not even a partial one (GPU shader caches aside).
        added = {path for path in files_under(self.sandbox.home) - before if ".cache" not in path.parts}
        self.assertEqual(added, set())

    def test_top_document_stays_on_the_app_origin(self):
        refusals = "top document from outside the app"
        cases = [
            ("blob", "location.href = URL.createObjectURL(new Blob(['<p>elsewhere</p>'], {type: 'text/html'}));"),
            ("about:blank", "location.href = 'about:blank';"),
        ]
        for name, script in cases:
            with self.subTest(top=name):
                seen = self.output_count(refusals)
                self.session.execute(script)
                self.wait_for_output(refusals, seen + 1)
                self.session.wait_for("return document.readyState === 'complete' && !!window.__ORVANE__")
                self.assertTrue(self.session.url().startswith(APP_ORIGIN + "/"), self.session.url())
                self.assertEqual(self.invoke("no_such_cmd")["error"], "Command no_such_cmd not found")


def descendants(pid: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


class WebProcessSandboxTest(AppTestCase):
    def prepare_sandbox(self, sandbox):
        (sandbox.home / "private.txt").write_text("the user's own file")

    def test_the_web_process_runs_in_the_sandbox(self):
        (pid,) = sandbox_processes(self.sandbox, self.binary)
        web = []
        for child in descendants(pid):
            try:
                if Path(os.readlink(f"/proc/{child}/exe")).name == "WebKitWebProcess":
                    web.append(child)
            except OSError:
                continue
        self.assertTrue(web, "the page has a web process")
        own_mounts = os.readlink(f"/proc/{pid}/ns/mnt")
        for child in web:
            status = Path(f"/proc/{child}/status").read_text()
            self.assertIn("Seccomp:\t2", status, f"web process {child} has a seccomp filter")
            self.assertNotEqual(os.readlink(f"/proc/{child}/ns/mnt"), own_mounts,
                                f"web process {child} has its own mount namespace")
            # The sandbox shows it no file of the user's.
            self.assertFalse(Path(f"/proc/{child}/root{self.sandbox.home}/private.txt").exists())
