"""The application frame in the real window: it renders, shows the welcome view
while no connection is open, and follows the desktop's light or dark
preference live. Screenshots of both looks at 1280x800 go to
ORVANE_E2E_ARTIFACTS when it names a folder."""

import os
from pathlib import Path

from harness import AppTestCase
from test_app_commands import settle

IS_DARK = "return document.documentElement.classList.contains('dark');"
FRAME_READY = "return !!document.querySelector('[data-slot=app-layout] [data-view=welcome]');"


class FrameTest(AppTestCase):
    def prepare_sandbox(self, sandbox):
        # The desktop prefers dark windows.
        gtk = Path(sandbox.env["XDG_CONFIG_HOME"]) / "gtk-3.0"
        gtk.mkdir(parents=True, exist_ok=True)
        (gtk / "settings.ini").write_text("[Settings]\ngtk-application-prefer-dark-theme=1\n")

    def shoot(self, name: str) -> None:
        folder = os.environ.get("ORVANE_E2E_ARTIFACTS")
        if folder:
            Path(folder).mkdir(parents=True, exist_ok=True)
            # A theme switch animates colours; shoot the settled look, not a blend of both.
            self.session.wait_for(
                "return document.getAnimations().every(a => a.playState !== 'running');"
            )
            self.session.screenshot(Path(folder) / name)

    def test_frame_shows_the_welcome_view_and_follows_the_desktop_theme(self):
        self.session.set_window_size(1280, 800)
        self.session.wait_for(FRAME_READY)
        layout = self.session.execute(
            """const text = (s) => document.querySelector(s)?.textContent.trim();
               const box = (s) => document.querySelector(s)?.getBoundingClientRect();
               return {
                 title: text('[data-view=welcome] h1'),
                 buttons: [...document.querySelectorAll('[data-view=welcome] button')].map((b) => b.textContent.trim()),
                 regions: ['nav[aria-label=Connections]', 'main[aria-label=Browser]', 'section[aria-label=Transfers]']
                   .map((s) => !!document.querySelector(s)),
                 sidebar: Math.round(box('nav[aria-label=Connections]').width),
                 rootFont: getComputedStyle(document.documentElement).fontSize,
                 overflow: document.documentElement.scrollWidth > innerWidth || document.documentElement.scrollHeight > innerHeight,
               };"""
        )
        self.assertEqual(layout["title"], "Welcome to Orvane")
        self.assertEqual(layout["buttons"], ["Add connection", "Import from AWS CLI", "Import file"])
        self.assertEqual(layout["regions"], [True, True, True])
        self.assertEqual(layout["sidebar"], 248)
        self.assertEqual(layout["rootFont"], "13px")
        self.assertFalse(layout["overflow"])

        # The stored theme is "system": the page follows the desktop's dark preference.
        self.assertTrue(settle(self.session, IS_DARK, True))
        self.shoot("frame-dark.png")

        # Forcing light flips the window's scheme; the page follows without a reload.
        self.session.execute("window.__frameMarker = 1;")
        self.assertTrue(self.invoke("update_settings", {"settings": {"theme": "light"}})["ok"])
        self.assertFalse(settle(self.session, IS_DARK, False))
        self.shoot("frame-light.png")
        self.assertTrue(self.invoke("update_settings", {"settings": {"theme": "system"}})["ok"])
        self.assertTrue(settle(self.session, IS_DARK, True))
        self.assertEqual(self.session.execute("return window.__frameMarker;"), 1)

    def test_text_outside_inputs_cannot_be_selected(self):
        self.session.wait_for(FRAME_READY)
        styles = self.session.execute(
            """return [getComputedStyle(document.querySelector('[data-view=welcome] p')).webkitUserSelect,
                       getComputedStyle(document.body).cursor];"""
        )
        self.assertEqual(styles, ["none", "default"])
