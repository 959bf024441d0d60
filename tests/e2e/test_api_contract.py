"""The page's `api` against the real dispatcher: every command name and argument
key the page sends, compared with the back end's command table and with the
keys each command really reads.

The calls come from ui/src/lib/api-calls.contract.json, which the front-end
tests keep equal to what `api` sends. They are replayed in the real page
through the shell's bridge; the program (an automation build) writes its
command table and every argument key a command reads to ORVANE_ARG_TRACE.
"""

import json
from collections import defaultdict
from pathlib import Path

from harness import AppTestCase

CONTRACT = Path(__file__).resolve().parents[2] / "ui/src/lib/api-calls.contract.json"

# Commands the back end does not have yet. Remove a name when its command
# lands: the test fails while a listed command exists, so the list only shrinks.
EXPECTED_MISSING: set[str] = set()

# Calls that would end the session or open a window the test cannot answer.
# Without keys they are only looked up in the table; with keys, the last key
# gets a value no decoder takes, so the dispatcher names it and runs nothing.
NOT_RUN = {"restart_app", "pick_upload_files", "pick_upload_folders", "pick_import_file"}
PROBED = {"request_quit", "pick_download_folder", "export_profiles", "export_backup", "reveal_credentials"}
POISON = [[["not-a-value"]]]

REPLAY = """
const [calls, done] = arguments;
const bridge = window.__ORVANE__;
const channels = (value) => {
  if (Array.isArray(value)) return value.map(channels);
  if (value && typeof value === "object") {
    if ("__orvaneChannel" in value) return new bridge.Channel(() => {});
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, channels(v)]));
  }
  return value;
};
// A call still running after 5 s got past decoding (decode failures answer at once).
const settle = (call) => Promise.race([
  bridge.invoke(call.command, channels(call.args)).then(
    () => ({ outcome: "ok" }),
    (error) => typeof error === "string" ? { outcome: "text", text: error } : { outcome: "error", code: error && error.code }),
  new Promise((resolve) => setTimeout(() => resolve({ outcome: "pending" }), 5000)),
]);
Promise.all(calls.map(settle)).then(done, (e) => done(String(e)));
"""

DECODE_FAILURES = ("missing required key", "invalid args", "not found")


class ApiContractTest(AppTestCase):
    def prepare_sandbox(self, sandbox):
        self.trace = sandbox.root / "arg-trace.tsv"
        sandbox.env["ORVANE_ARG_TRACE"] = str(self.trace)

    def read_trace(self):
        table, keys = [], defaultdict(set)
        for line in self.trace.read_text().splitlines():
            kind, *fields = line.split("\t")
            if kind == "command":
                table.append(fields[0])
            elif kind == "arg":
                keys[fields[0]].add(fields[1])
        return table, keys

    def test_every_api_command_matches_the_back_end(self):
        calls = json.loads(CONTRACT.read_text())
        self.assertEqual(len(calls), 70)
        api_commands = {call["command"] for call in calls}
        self.assertLessEqual(EXPECTED_MISSING, api_commands, "a name on the missing list is not a command of the page")
        self.assertLessEqual(NOT_RUN | PROBED, api_commands)

        table, _ = self.read_trace()
        self.assertTrue(table, "the program wrote no command table (an automation build with ORVANE_ARG_TRACE?)")
        in_table = set(table)
        self.assertEqual(sorted(in_table - api_commands), [], "back-end commands the page does not call")
        self.assertEqual(sorted(in_table & EXPECTED_MISSING), [], "commands that landed: take them off the missing list")
        self.assertEqual(sorted(api_commands - in_table - EXPECTED_MISSING), [], "page commands the back end does not have")

        replayed = [c for c in calls if c["command"] in in_table and c["command"] not in NOT_RUN | PROBED]
        probes = []
        for call in calls:
            if call["command"] in PROBED and call["command"] in in_table:
                poisoned = dict(call["args"])
                poisoned[list(poisoned)[-1]] = POISON
                probes.append({**call, "args": poisoned})
        results = self.session.execute_async(REPLAY, replayed + probes, timeout=60)
        self.assertIsInstance(results, list, results)

        problems = []
        for call, result in zip(replayed, results[: len(replayed)]):
            text = result.get("text", "")
            if any(phrase in text for phrase in DECODE_FAILURES):
                problems.append(f"{call['method']}: {text}")
        for call, result in zip(probes, results[len(replayed):]):
            key = list(call["args"])[-1]
            expected = f"invalid args `{key}` for command `{call['command']}`"
            if not result.get("text", "").startswith(expected):
                problems.append(f"{call['method']}: expected {expected!r}, got {result}")
        self.assertEqual(problems, [])

        # Each replayed command read exactly the keys the page sent: a misspelt
        # optional key would otherwise pass unnoticed as "absent".
        _, read = self.read_trace()
        mismatched = {
            call["command"]: {"sent": sorted(call["args"]), "read": sorted(read[call["command"]])}
            for call in replayed
            if set(call["args"]) != read[call["command"]]
        }
        self.assertEqual(mismatched, {})
