"""End-to-end: the application frame in the real window against the fake
store. After sign-in the main screen shows the welcome line and the points;
PAUSE and RESUME follow a running download; signing out and in again works;
the connectivity warning shows as the banner while signed in and as the
"Connection Lost" layer while signed out when the store's site stops
answering; the window buttons grey out without the window focus.

usage: frame_test.py <path of velmora-manager-test> <build folder>
Screenshots go to <build folder>/e2e-screenshots/frame-*.png."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import App, sign_in  # noqa: E402
from webdriver import PATIENCE  # noqa: E402
from window_case import APP, BUILD, WindowCase, run_steps  # noqa: E402

SHOTS = os.path.join(BUILD, "e2e-screenshots")

# The store's site root does not answer while this rule is installed (any
# answer, even an error status, counts as reachable; the host's check gives
# up after 5 seconds).
SITE_DOWN = {"path": "/", "mode": "stall", "times": -1}
# Three failed checks: a tick every 5 seconds, each check taking 5 seconds
# (the tick that finds it still waiting is skipped), plus slack.
WARNING_TIMEOUT = 50


def configured(name, default):
    """A web address the front end was built with (a CMake setting)."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip() or default
    except OSError:
        pass
    return default


SUPPORT_URL = configured("VKCM_SUPPORT_URL", "https://support.velmora.com/")
STORE_SITE_URL = configured("VKCM_STORE_SITE_URL", "https://www.velmora.com/")


class FrameTest(WindowCase):
    @classmethod
    def open_app(cls):
        cls.lib = next(lib for lib in cls.store.catalogue["libraries"] if lib["prod_num"] == 201)
        # The library's download trickles, so it is still running while the
        # test pauses and resumes it.
        cls.store.control("POST", "faults", {"path": "/files/" + cls.lib["files"][0]["path"], "mode": "trickle",
                                             "chunk": 8192, "delay_ms": 100, "times": -1})
        return App(cls.store, APP)

    def shot(self, name):
        # Lets the page paint what it shows now (and the ink bar finish moving).
        time.sleep(0.4)
        self.d.execute_async("const done = arguments[0];"
                             " requestAnimationFrame(() => requestAnimationFrame(() => done(true)))")
        self.d.screenshot(os.path.join(SHOTS, "frame-%s.png" % name))

    def wait_until(self, check, timeout, what):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if check():
                return
            time.sleep(0.2)
        self.fail("timed out: " + what)

    def sign_in(self):
        sign_in(self.d, self.account, agree=False)
        self.d.find_text("Welcome " + self.account["firstname"])

    def hover(self, el):
        self.d.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "actions": [
            {"type": "pointerMove", "duration": 0, "origin": el, "x": 0, "y": 0}]}]})

    def site_up(self):
        self.store.control("POST", "faults/clear")
        self.store.control("POST", "release")

    # ---- the steps, in order ---------------------------------------------

    def test_1_frame_after_sign_in(self):
        d = self.d
        self.assertEqual(d.title(), "Velmora Manager")
        self.assertTrue(d.execute("return document.body.classList.contains('focus') &&"
                                  " document.querySelectorAll('#app').length === 1"))
        d.click(d.find_label("I Agree"))
        self.sign_in()
        # The points line: "{points} ", " Loyalty ", "Points", " | ", "Logout".
        d.find_text("%d Loyalty Points | Logout" % self.account["points"])
        d.find_text("VELMORA MANAGER")
        for name in ("MY COLLECTION", "Downloads", "Preferences", "Minimize", "Close"):
            d.find_label(name)
        d.find_text("Contact Support")
        # Nothing runs yet: neither PAUSE nor RESUME.
        self.assertEqual(d.execute("return document.querySelectorAll('[aria-label=Pause],[aria-label=Resume]')"
                                   ".length"), 0)

        # The look: page, panel, bars, tabs.
        self.assertEqual(d.execute("return [innerWidth, innerHeight]"), [755, 755])
        self.assertEqual(d.css(d.execute("return document.body"), "background-color"), "rgb(62, 88, 128)")
        self.assertEqual(d.css(d.execute("return document.body"), "font-family").split(",")[0].strip("'\""),
                         "PT Sans")
        panel = d.execute("const r = document.querySelector('.main-shell').getBoundingClientRect();"
                          "return [r.left, r.top, r.width, r.height,"
                          " getComputedStyle(document.querySelector('.main-shell')).backgroundColor]")
        self.assertEqual(panel, [6, 6, 743, 743, "rgb(241, 242, 245)"])
        tab = d.find_label("Downloads")
        self.assertEqual(d.execute("const r = arguments[0].getBoundingClientRect(); return [r.width, r.height]",
                                   tab), [75, 60])
        self.assertTrue(d.execute("return document.fonts.check('14px \"PT Sans\"')"))
        # The icons are pictures, not words of an icon font: a control's text
        # is its name.
        self.assertEqual(d.execute("return [...document.fonts].filter(f => !/PT Sans/.test(f.family)).length"), 0)
        self.assertEqual([d.text(d.find_label(name)) for name in ("MY COLLECTION", "Downloads", "Preferences")],
                         ["MY COLLECTION", "Downloads", ""])
        self.shot("1-signed-in")

        # The ink bar moves under the selected tab.
        def ink_under(name):
            return d.execute(
                "const ink = document.querySelector('.ink-bar').getBoundingClientRect();"
                "const tab = document.querySelector('[aria-label=\"' + arguments[0] + '\"]').getBoundingClientRect();"
                "return Math.abs(ink.left - tab.left) < 1 && Math.abs(ink.width - tab.width) < 1", name)
        self.wait_until(lambda: ink_under("MY COLLECTION"), PATIENCE, "ink bar under MY COLLECTION")
        d.click(tab)
        self.wait_until(lambda: ink_under("Downloads"), PATIENCE, "ink bar under Downloads")
        self.assertEqual(d.attribute(tab, "aria-selected"), "true")
        self.shot("2-downloads-tab")
        d.click(d.find_label("MY COLLECTION"))

        # The loyalty line and the support bar open the configured pages.
        d.click(d.find_label("Points"))
        d.click(d.find_text("Contact Support"))
        self.wait_until(lambda: len(self.app.opened_urls()) >= 2, PATIENCE, "two pages opened")
        self.assertEqual(self.app.opened_urls()[-2:], [STORE_SITE_URL.rstrip("/") + "/loyalty.php", SUPPORT_URL])

        # The keyboard focus is outlined in orange.
        d.execute("arguments[0].blur()", d.find_label("MY COLLECTION"))
        d.keys("\ue004")  # Tab
        focused = d.focused()
        self.assertEqual(d.css(focused, "outline-color"), "rgb(255, 90, 0)")
        self.assertEqual(d.css(focused, "outline-width"), "2px")

    def test_2_window_buttons_grey_without_focus(self):
        d = self.d
        close, minimize = d.find_label("Close"), d.find_label("Minimize")
        self.assertEqual(d.execute("const r = arguments[0].getBoundingClientRect(); return [r.width, r.height]",
                                   close), [12, 12])
        self.assertEqual(d.css(close, "background-color"), "rgb(255, 97, 89)")
        self.assertEqual(d.css(minimize, "background-color"), "rgb(255, 189, 46)")
        # The host's focus event, as GTK sends it when another window is active.
        d.execute("window.__velmoraDeliver('event', 'window://focus', true, 'false')")
        self.wait_until(lambda: d.css(close, "background-color") == "rgb(221, 221, 221)", PATIENCE, "grey close button")
        self.assertEqual(d.css(minimize, "background-color"), "rgb(221, 221, 221)")
        mark = d.execute("return arguments[0].querySelector('svg')", close)
        self.assertEqual(d.css(mark, "visibility"), "hidden")
        self.shot("3-unfocused")
        # Hovering them colours them again and shows their marks.
        self.hover(close)
        self.wait_until(lambda: d.css(close, "background-color") == "rgb(255, 97, 89)", PATIENCE, "hovered close button")
        self.assertEqual(d.css(minimize, "background-color"), "rgb(255, 189, 46)")
        self.assertEqual(d.css(mark, "visibility"), "visible")
        self.shot("3b-unfocused-hovered")
        self.hover(d.find_text("VELMORA MANAGER"))
        self.wait_until(lambda: d.css(close, "background-color") == "rgb(221, 221, 221)", PATIENCE, "grey again")
        d.execute("window.__velmoraDeliver('event', 'window://focus', true, 'true')")
        self.wait_until(lambda: d.css(close, "background-color") == "rgb(255, 97, 89)", PATIENCE, "coloured close button")

    def test_3_pause_and_resume_a_running_download(self):
        d = self.d
        reply = self.call("api_login", {"username": self.account["username"], "password": self.account["password"]})
        info = reply["result"]["userinfo"]
        auth = {"secret": info["secret"], "userId": info["user_id"]}
        files = self.call("api_get_download_files", {"auth": auth, "downloadCode": self.lib["download_code"],
                                                     "preferredServer": ""})["file_locations"]
        self.call("db_upsert_files", {"userId": auth["userId"], "files": files, "libStatus": "DOWNLOADING"})
        # Queued without waiting: download_library answers when the queue is empty.
        d.execute("window.velmora.invoke('download_library', {prodNum: arguments[0]}).catch(() => {})",
                  self.lib["prod_num"])

        pause = d.find_label("Pause")
        d.find_text("PAUSE")
        self.shot("4-downloading")
        d.click(pause)
        resume = d.find_label("Resume")
        d.find_text("RESUME")
        self.assertTrue(self.call("downloads_paused"))
        self.shot("5-paused")

        d.click(resume)
        d.find_label("Pause")
        self.assertFalse(self.call("downloads_paused"))
        # RESUME queued the unfinished library again: it is worked on.
        self.wait_until(lambda: self.call("downloads_in_progress"), PATIENCE, "the library queued again")

        # Paused again for the rest of the test, so the connectivity checks run.
        d.click(d.find_label("Pause"))
        d.find_label("Resume")

    def test_4_offline_banner_while_signed_in(self):
        d = self.d
        self.store.control("POST", "faults", SITE_DOWN)
        try:
            banner = d.find_text("We can't reach our services right now; we'll keep trying.", timeout=WARNING_TIMEOUT)
            self.assertEqual(d.execute("return arguments[0].closest('[role=alert]') !== null", banner), True)
            self.assertEqual(d.execute("return document.activeElement.getAttribute('role')"), "alert")
            self.shot("6-offline-banner")
            opened = len(self.app.opened_urls())
            d.click(d.find_text("Velmora Support"))
            self.wait_until(lambda: self.app.opened_urls()[opened:] == [SUPPORT_URL], PATIENCE, "the support site opened")
        finally:
            self.site_up()
        d.wait_gone("We can't reach our services right now; we'll keep trying.")

    def test_5_sign_out_and_in_again(self):
        d = self.d
        d.click(d.find_label("Logout"))
        name = d.find_label("USERNAME")
        self.assertEqual(d.attribute(name, "value"), self.account["username"])
        self.assertEqual(d.attribute(d.find_label("PASSWORD"), "value"), "")
        self.shot("7-signed-out")
        self.sign_in()
        d.find_text("%d Loyalty Points | Logout" % self.account["points"])
        # The paused download is still paused after signing in again.
        d.find_label("Resume")

    def test_6_connection_lost_while_signed_out(self):
        d = self.d
        d.click(d.find_label("Logout"))
        d.find_label("USERNAME")
        self.store.control("POST", "faults", SITE_DOWN)
        try:
            d.find_text("Connection Lost", timeout=WARNING_TIMEOUT)
            for line in ("We are unable to connect to our services.", "Please check your connection",
                         "Contact Velmora Support if your connection is ok and this message still appears."):
                d.find_text(line)
            layer = d.execute("const l = document.querySelector('.connection-lost');"
                              "const r = l.getBoundingClientRect();"
                              "return [r.left, r.top, r.width, r.height, getComputedStyle(l).backgroundColor]")
            self.assertEqual(layer, [0, 0, 755, 755, "rgba(0, 0, 0, 0.9)"])
            self.shot("8-connection-lost")
        finally:
            self.site_up()
        d.wait_gone("Connection Lost")


if __name__ == "__main__":
    run_steps()
