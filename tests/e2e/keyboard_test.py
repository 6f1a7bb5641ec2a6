"""End-to-end: the whole flow by keys alone through the real window, with a
watch in the page that records every moment the keyboard focus is not on a
visible control (fallen to the page body, or on something hidden).

Agreement, sign-in, the preferences pane (Tab stays inside it), adding a
library (the focus goes to the Downloads tab), PAUSE and RESUME by Space
(the focus stays on the control that replaces the pressed one), and
selecting and copying a 36-character serial number.

usage: keyboard_test.py <path of velmora-manager-test> <build folder>
Screenshots go to <build folder>/e2e-screenshots/keyboard/."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_catalogue  # noqa: E402
from fixture import App  # noqa: E402
from focus_ring import RingCheck  # noqa: E402
from keyboard_walk import KeyboardWalk  # noqa: E402
from webdriver import Keys  # noqa: E402
from window_case import APP, BUILD, WindowCase, run_steps  # noqa: E402

CONTROL = "\ue009"

class KeyboardTest(RingCheck, KeyboardWalk, WindowCase):
    shots = os.path.join(BUILD, "e2e-screenshots", "keyboard")
    shot_settle = 0.3

    @classmethod
    def open_app(cls):
        cls.added = next(lib for lib in cls.store.catalogue["libraries"] if lib["prod_name"] == "Aurora Strings")
        cls.long_serial = max(demo_catalogue.LIBRARIES, key=lambda lib: len(lib["serial_no"]))
        # The added library's download trickles: it still runs while the
        # test pauses and resumes it.
        cls.store.control("POST", "faults", {"path": "/files/" + cls.added["files"][0]["path"], "mode": "trickle",
                                             "chunk": 8192, "delay_ms": 100, "times": -1})
        return App(cls.store, APP)

    # ---- the flow, in order ---------------------------------------------------

    def test_1_agreement_and_sign_in(self):
        d = self.d
        d.find_label("I Agree", timeout=30)
        self.wait_focus("Velmora End User License Agreement")
        self.watch_focus()
        self.tab_to("I Agree")
        self.send(Keys.ENTER)
        # Back on the user name field the login screen had focused.
        self.wait_focus("USERNAME")
        d.keys(self.account["username"])
        self.send(Keys.TAB)
        self.wait_focus("PASSWORD")
        d.keys(self.account["password"] + Keys.ENTER)
        # The main screen's first control takes the focus.
        self.wait_focus("MY COLLECTION", timeout=30)
        d.find_label("Add Fjord Bells to downloads")
        self.assert_focus_never_lost()

    def test_2_preferences_keep_tab_inside(self):
        d = self.d
        self.tab_to("Preferences")
        self.send(Keys.ENTER)
        self.wait_focus("Preferred Download Server")
        visited = []
        for _ in range(20):
            self.send(Keys.TAB)
            now = self.focus()
            self.assertTrue(now and now["inPane"] and now["shown"], "Tab left the pane: %r" % (now,))
            visited.append(now["label"])
        # The whole pane went round, Logout never.
        self.assertIn("OK", visited)
        self.assertIn("Select Folder", visited)
        self.assertNotIn("Logout", visited)
        # Shift+Tab wraps too.
        self.tab_to("Preferred Download Server")
        self.send(Keys.SHIFT, Keys.TAB)
        self.assertEqual(self.focus()["label"], "OK")
        self.shot("preferences-focus-on-last-control")
        # Escape closes the pane and gives the focus back to the gear.
        self.send(Keys.ESCAPE)
        d.wait_gone("Preferred Download Server")
        self.wait_focus("Preferences")
        self.assert_focus_never_lost()

    def test_3_download_then_pause_and_resume_by_space(self):
        d = self.d
        self.tab_to("Add %s to downloads" % self.added["prod_name"])
        self.send(Keys.ENTER)
        d.find_text("Download Options")
        self.tab_to("Download Complete Library")
        self.send(Keys.SPACE)
        # The collection hid with the dialog's action: the Downloads tab.
        self.wait_focus("Downloads")
        d.find_label("Pause", timeout=30)
        self.tab_to("Pause")
        self.ring("PAUSE")
        self.send(Keys.SPACE)
        self.wait_focus("Resume")
        self.ring("RESUME")
        self.assertTrue(self.call("downloads_paused"))
        self.send(Keys.SPACE)
        self.wait_focus("Pause")
        self.assertFalse(self.call("downloads_paused"))
        # Paused for the rest of the test.
        self.send(Keys.SPACE)
        self.wait_focus("Resume")
        # The row's cross, named by its library.
        self.tab_to("Remove library from download: %s" % self.added["prod_name"])
        self.ring("the downloads row's cross")
        self.assert_focus_never_lost()

    def test_4_copy_a_long_serial(self):
        d = self.d
        lib = self.long_serial
        self.assertEqual(len(lib["serial_no"]), 36)
        # The tabs are one stop: the arrow keys move between them.
        self.tab_to("Downloads", backwards=True)
        self.send(Keys.LEFT)
        self.wait_focus("MY COLLECTION")
        self.tab_to("Serial number of %s" % lib["prod_name"])
        # The whole serial is shown (wrapped inside its column, no "…") and
        # selected, so Ctrl+C copies it.
        now = self.focus()
        self.assertEqual(now["text"], lib["serial_no"])
        self.assertEqual(d.execute("return window.getSelection().toString()"), lib["serial_no"])
        cell = d.execute("const e = document.activeElement, td = e.closest('td');"
                         " return [td.scrollWidth <= td.clientWidth + 1, getComputedStyle(e).userSelect"
                         " || getComputedStyle(e).webkitUserSelect]")
        self.assertEqual(cell, [True, "text"])
        d.execute("document.activeElement.scrollIntoView({block: 'center'})")
        self.shot("collection-long-serials")
        self.send(CONTROL, "c")
        self.assertEqual(self.clipboard(), lib["serial_no"])
        self.assert_focus_never_lost()

    def clipboard(self):
        """The desktop clipboard's text, read by a GTK client on the same
        display (the system's Python, which has python3-gi)."""
        script = ("import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk, Gdk;"
                  " print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '', end='')")
        done = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

if __name__ == "__main__":
    run_steps()
