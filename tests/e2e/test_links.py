"""The page's external links are opened by the system's handler under the link
rule; other navigations stay refused. The sandbox's default handler for web
and mail links is a script that records the URL it was given."""

import os
import time
from pathlib import Path

from harness import APP_ORIGIN, AppTestCase

LINKS = """
document.body.insertAdjacentHTML('beforeend', `
  <div style="position:fixed;top:0;left:0;z-index:2147483647;background:#fff">
    <a id="blank" href="https://example.com/blank" target="_blank" style="display:block;padding:8px">blank</a>
    <a id="mail" href="mailto:someone@example.com" target="_blank" style="display:block;padding:8px">mail</a>
    <a id="file" href="file:///etc/hostname" target="_blank" style="display:block;padding:8px">file</a>
    <a id="same" href="https://example.com/same" style="display:block;padding:8px">same</a>
    <a id="cancelled" href="https://example.com/cancelled" target="_blank" style="display:block;padding:8px"
       >cancelled</a>
  </div>`);
document.getElementById('cancelled').addEventListener('click', (e) => e.preventDefault());
"""


class LinkTest(AppTestCase):
    def prepare_sandbox(self, sandbox):
        self.opened = sandbox.root / "opened.txt"
        recorder = sandbox.root / "record-url"
        recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened}"\n')
        recorder.chmod(0o755)
        applications = Path(sandbox.env["XDG_DATA_HOME"]) / "applications"
        applications.mkdir(parents=True, exist_ok=True)
        (applications / "orvane-test-browser.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
            f"Exec={recorder} %u\n"
            "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;text/plain;\n"
        )
        (Path(sandbox.env["XDG_CONFIG_HOME"]) / "mimeapps.list").write_text(
            "[Default Applications]\n"
            + "".join(
                f"{kind}=orvane-test-browser.desktop\n"
                for kind in ("x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto", "text/plain")
            )
        )

    def opened_urls(self, expected_count: int, timeout: float = 10) -> list[str]:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.opened.exists():
                lines = self.opened.read_text().splitlines()
                if len(lines) >= expected_count:
                    return lines
            time.sleep(0.1)
        return self.opened.read_text().splitlines() if self.opened.exists() else []

    def test_new_window_links_open_in_the_system_handler(self):
        self.session.execute(LINKS)
        self.session.click("#blank")
        self.assertEqual(self.opened_urls(1), ["https://example.com/blank"])
        self.session.click("#mail")
        self.assertEqual(self.opened_urls(2), ["https://example.com/blank", "mailto:someone@example.com"])
        self.assertTrue(self.session.url().startswith(APP_ORIGIN + "/"))

    def test_other_links_are_neither_opened_nor_followed(self):
        self.session.execute(LINKS)
        for link in ("#file", "#same", "#cancelled"):
            self.session.click(link)
        # Clicks are decided in order: once a later link that does open has
        # reached the handler, the earlier ones have been decided too.
        self.session.click("#blank")
        self.assertEqual(self.opened_urls(1), ["https://example.com/blank"])
        self.assertTrue(self.session.url().startswith(APP_ORIGIN + "/"))
