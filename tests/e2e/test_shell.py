"""The shell as the page and the system see it: the app's secure origin, the
command bridge's refusal of unknown commands, single instance, window state."""

import json
import subprocess
import time
import unittest
from pathlib import Path

from harness import APP_ORIGIN, AppTestCase, Sandbox, orvane_binary, sandbox_processes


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
        self.session.execute("location.href = 'https://example.invalid/';")
        time.sleep(1.0)
        self.assertTrue(self.session.url().startswith(APP_ORIGIN + "/"))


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
        # ...and stays up as the one instance instead of handing over to itself.
        time.sleep(3)
        self.assertEqual(sandbox_processes(self.sandbox, self.binary), [pid])
        self.assertTrue((self.sandbox.data_dir / ".window-state.json").exists())
