"""A journey through the window that lasts a minute: the program keeps
answering its page the whole time."""

import time

from harness import AppTestCase, sandbox_processes

JOURNEY_SECONDS = 60


class LongRunTest(AppTestCase):
    def test_program_keeps_answering_for_a_minute(self):
        (pid,) = sandbox_processes(self.sandbox, self.binary)
        calls = 0
        deadline = time.monotonic() + JOURNEY_SECONDS
        while time.monotonic() < deadline:
            # Each answer goes through the script-value machinery of the web
            # view; between the calls that machinery is left idle long enough
            # to be torn down and set up again.
            result = self.invoke("app_info", {})
            self.assertTrue(result["ok"], result)
            calls += 1
            self.session.execute("window.__garbage = Array.from({length: 20000}, (_, i) => ({i}));")
            time.sleep(12)
        self.assertGreaterEqual(calls, 4)
        self.assertEqual(sandbox_processes(self.sandbox, self.binary), [pid])
