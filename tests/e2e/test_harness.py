"""The harness's own promises, on small fixtures in the real program's page:
a click waits for a dialog that is still scaling in, for a control that is
covered and for a disabled one, and is made again when it changed nothing;
a wait that times out says what it waited for, what the dialog reads and
where its screenshot is."""

from __future__ import annotations

import contextlib
import io
import shutil
import unittest
from pathlib import Path

from harness import AppTestCase, Sandbox

# A dialog scaling in from the top left for `ms` milliseconds, as the page's
# dialogs open (slowly on a loaded machine): the scale moves its small switch
# by far more than the switch's own size. `ignore` first clicks of the switch
# do nothing; `covered_ms` an overlay lies over it for that long.
FIXTURE = """
const [ms, ignore, coveredMs, disabledMs] = arguments;
document.getElementById('e2e-fixture')?.remove();
document.body.insertAdjacentHTML('beforeend', `
  <div id="e2e-fixture" style="position:fixed;inset:0;z-index:2147483646;background:#fff">
    <div role="dialog" id="e2e-dialog" style="position:absolute;left:100px;top:100px;width:600px;height:400px;
         transform-origin:0 0;border:1px solid #888">
      <p>Fixture dialog text</p>
      <button role="switch" aria-checked="false" id="e2e-switch"
              style="position:absolute;left:400px;top:300px;width:32px;height:18px;padding:0"></button>
      <button id="e2e-plain" style="position:absolute;left:100px;top:300px">Plain</button>
    </div>
    <div id="e2e-cover" style="position:absolute;left:480px;top:380px;width:100px;height:60px;background:#ccc"></div>
  </div>`);
window.__switchClicks = 0;
let ignored = 0;
const sw = document.getElementById('e2e-switch');
sw.addEventListener('click', () => {
  window.__switchClicks++;
  const animations = document.getElementById('e2e-dialog').getAnimations();
  window.__runningAtClick = animations.map((a) => a.playState);
  window.__animationsAtClick = animations.map((a) => `${a.playState}${a.pending ? ' (pending)' : ''} at ${a.currentTime} ms`);
  if (ignored < ignore) { ignored++; return; }
  sw.setAttribute('aria-checked', sw.getAttribute('aria-checked') === 'true' ? 'false' : 'true');
});
const cover = document.getElementById('e2e-cover');
if (coveredMs > 0) setTimeout(() => cover.remove(), coveredMs); else cover.remove();
if (disabledMs > 0) { sw.disabled = true; setTimeout(() => { sw.disabled = false; }, disabledMs); }
if (ms > 0) {
  document.getElementById('e2e-dialog').animate(
    [{transform: 'scale(0.4)'}, {transform: 'scale(1)'}], {duration: ms, easing: 'linear', fill: 'none'});
}
return true;
"""

SWITCH_STATE = "return document.getElementById('e2e-switch').getAttribute('aria-checked');"


class HarnessTest(AppTestCase):
    def fixture(self, ms: int = 0, ignore: int = 0, covered_ms: int = 0, disabled_ms: int = 0) -> None:
        self.session.execute(FIXTURE, ms, ignore, covered_ms, disabled_ms)

    def test_a_click_waits_for_the_dialog_to_stop_scaling(self):
        self.fixture(ms=2500)
        self.session.click("#e2e-switch")
        self.assertEqual(self.session.execute(SWITCH_STATE), "true")
        # What the dialog's animation was doing when the click arrived.
        self.assertNotIn("running", self.session.execute("return window.__runningAtClick;"),
                         self.session.execute("return window.__animationsAtClick;"))
        self.assertEqual(self.session.execute("return window.__switchClicks;"), 1)

    def test_a_click_waits_for_its_control_to_be_uncovered_and_enabled(self):
        for case, args in {"covered": {"covered_ms": 1500}, "disabled": {"disabled_ms": 1500}}.items():
            with self.subTest(case):
                self.fixture(**args)
                self.session.click("#e2e-switch")
                self.assertEqual(self.session.execute(SWITCH_STATE), "true")
                self.assertEqual(self.session.execute("return window.__switchClicks;"), 1)

    def test_a_switch_click_that_changed_nothing_is_made_again(self):
        self.fixture(ignore=1)
        self.session.click("#e2e-switch")
        self.assertEqual(self.session.execute(SWITCH_STATE), "true")
        self.assertEqual(self.session.execute("return window.__switchClicks;"), 2)
        # A switch that never turns fails, and says so.
        self.fixture(ignore=5)
        with self.assertRaises(AssertionError) as failure:
            self.session.click("#e2e-switch", what="the fixture switch")
        self.assertIn("three clicks on the fixture switch did nothing", str(failure.exception))
        self.assertIn("still reads 'false'", str(failure.exception))

    def test_a_click_checks_what_it_must_bring_about(self):
        self.fixture()
        self.session.execute("document.getElementById('e2e-plain').onclick = (e) => { e.target.textContent = 'Done'; };")
        self.session.click("#e2e-plain", expect="return document.getElementById('e2e-plain').textContent === 'Done';")
        with self.assertRaises(AssertionError) as failure:
            self.session.click("#e2e-plain", expect="return false;", what="the plain button", timeout=3)
        self.assertIn("waiting for the click on the plain button to show", str(failure.exception))

    def test_a_timed_out_wait_names_its_goal_shows_the_dialog_and_keeps_a_screenshot(self):
        self.fixture()
        with self.assertRaises(AssertionError) as failure:
            self.session.wait_for("return false;", timeout=1, what="the fixture to give up")
        text = str(failure.exception)
        self.assertIn("timed out after 1 s waiting for the fixture to give up", text)
        self.assertIn("the open dialog reads:", text)
        self.assertIn("Fixture dialog text", text)
        shot = Path(text.split("screenshot: ", 1)[1].splitlines()[0])
        self.assertEqual(shot.parent, self.sandbox.kept)
        self.assertTrue(shot.read_bytes().startswith(b"\x89PNG"), shot)
        # Without a dialog the page's text stands in.
        self.session.execute("document.getElementById('e2e-fixture').remove();")
        with self.assertRaises(AssertionError) as failure:
            self.session.wait_for("return false;", timeout=0.5)
        self.assertIn("the page reads:", str(failure.exception))
        # A caller that tries again asks for the bare failure.
        with self.assertRaises(AssertionError) as failure:
            self.session.wait_for("return false;", timeout=0.5, what="a retried probe", explain=False)
        self.assertEqual(str(failure.exception), "timed out after 0.5 s waiting for a retried probe; last value: False")


class KeptTest(unittest.TestCase):
    """A failed test's driver logs and screenshots outlive its sandbox; a passed test's go with it."""

    def test_what_a_sandbox_keeps(self):
        for failed in (True, False):
            with self.subTest(failed=failed):
                sandbox = Sandbox()
                sandbox.label = "KeptTest"
                (sandbox.root / "webdriver.log").write_text("driver says\n")
                shot = sandbox.shot_path("timeout")
                shot.write_bytes(b"\x89PNG")
                sandbox.failed = failed
                with contextlib.redirect_stderr(io.StringIO()) as printed:
                    sandbox.cleanup()
                self.assertFalse(sandbox.root.exists())
                if failed:
                    self.addCleanup(shutil.rmtree, sandbox.kept, True)
                    self.assertEqual(sorted(p.name for p in sandbox.kept.iterdir()), ["timeout-1.png", "webdriver.log"])
                    self.assertIn(f"kept in {sandbox.kept}", printed.getvalue())
                else:
                    self.assertFalse(sandbox.kept.exists())
