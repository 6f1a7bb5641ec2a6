"""End-to-end: the keyboard focus by keys alone through the real window, in
the places where a control goes busy or away, with the page watched every
20 ms for a moment the focus is not on a visible control.

The store's site down from the start (the "Connection Lost" layer opens
beneath the agreement); a collection long enough to scroll under its
sticky header; a slow and a failing file list; folder pickers that take
their time to answer; a library that fails and the support-log strip; the
offline banner, also while the application update dialog is open.

usage: focus_test.py <path of velmora-manager-test> <build folder>
Screenshots go to <build folder>/e2e-screenshots/focus/."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_catalogue  # noqa: E402
from fixture import App, with_extra_libraries  # noqa: E402
from focus_ring import RingCheck  # noqa: E402
from keyboard_walk import KeyboardWalk  # noqa: E402
from webdriver import PATIENCE, Keys  # noqa: E402
from window_case import APP, BUILD, WindowCase, run_steps  # noqa: E402

# The store's site root does not answer while this rule is installed (the
# host's check gives up after 5 seconds); three failed checks in a row
# raise the warning.
SITE_DOWN = {"path": "/", "mode": "stall", "times": -1}
WARNING_TIMEOUT = 60
FILE_LIST = "/shipvault/api/1.0/service.php"
# Libraries the account owns beside the demo's, bought before them, so the
# collection scrolls.
EXTRA = 24
FIRST_EXTRA = 300_001

BANNER_TEXT = "We can't reach our services right now; we'll keep trying."
LIST_FAILED = "Couldn't get the file list of %s. Please try again or contact Velmora Support."

PLAIN = demo_catalogue.by_role("plain")
UPDATE = demo_catalogue.by_role("update")
# A library whose download the store refuses (its files as the catalogue
# has them: FocusTest.open_app).
FAILS_PROD = 202

# Where the focused control lies against the collection's scroll area and
# its sticky header (null when the focus is not in the table).
PLACE_IN_TABLE = r"""
const a = document.activeElement, area = a && a.closest('.table-area');
if (!area) return null;
const head = area.querySelector('th').getBoundingClientRect(), box = area.getBoundingClientRect();
const r = a.getBoundingClientRect();
return {label: a.getAttribute('aria-label') || a.textContent.trim(), top: r.top, bottom: r.bottom,
        headerBottom: head.bottom, areaBottom: box.top + area.clientHeight};
"""


class FocusTest(RingCheck, KeyboardWalk, WindowCase):
    shots = os.path.join(BUILD, "e2e-screenshots", "focus")
    shot_settle = 0.3

    @classmethod
    def open_app(cls):
        data = with_extra_libraries(cls.store._store_data, cls.account["username"], EXTRA, FIRST_EXTRA,
                                    "Quiet Room", "QR", "QUIET")
        cls.store.control("POST", "store", data)
        cls.extra_names = ["Quiet Room %02d" % i for i in range(EXTRA)]
        cls.fails = next(lib for lib in cls.store.catalogue["libraries"] if lib["prod_num"] == FAILS_PROD)
        # Down from the start: the warning opens beneath the agreement.
        cls.store.control("POST", "faults", SITE_DOWN)
        return App(cls.store, APP)

    # ---- helpers ---------------------------------------------------------

    def site_up(self):
        self.store.control("POST", "faults/clear")
        self.store.control("POST", "release")

    def wait_focus_inside(self, selector, timeout=PATIENCE):
        self.wait_until(lambda: self.focus_inside(selector), lambda inside: inside, timeout,
                        "the focus inside %s (it is on %r)" % (selector, self.focus()))

    def shown(self, selector):
        return self.d.execute("return !!document.querySelector(arguments[0])", selector)

    def add_label(self, name):
        return "Add %s to downloads" % name

    def slow_picker(self):
        """The folder picker as a named pipe: a pick waits until answer()
        writes to it."""
        path = self.app.folder_answer_file
        if os.path.exists(path):
            os.unlink(path)
        os.mkfifo(path)
        self.addCleanup(lambda: os.path.exists(path) and os.unlink(path))

    def wait_picker_open(self, timeout=PATIENCE):
        """Waits until the app opened the picker (it reads the pipe) and
        answers the pipe's writing end."""
        deadline = time.time() + timeout
        while True:
            try:
                return os.open(self.app.folder_answer_file, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                if time.time() > deadline:
                    self.fail("the folder picker never opened")
                time.sleep(0.05)

    def pick_slowly(self, button, shot=None):
        """Enter on the folder button `button`; while the picker is open and
        after it answers (cancelled), the focus stays on the button, marked
        busy meanwhile (`shot`: the name of a screenshot then)."""
        self.slow_picker()
        self.tab_to(button)
        self.send(Keys.ENTER)
        pipe = self.wait_picker_open()
        try:
            now = self.focus()
            self.assertEqual(now and now["label"], button)
            self.assertEqual(self.d.execute("return document.activeElement.getAttribute('aria-disabled')"), "true")
            if shot:
                self.shot(shot)
        finally:
            os.write(pipe, b"\n")
            os.close(pipe)
        self.wait_until(lambda: self.d.execute("return document.activeElement.getAttribute('aria-disabled')"),
                        lambda busy: busy is None, PATIENCE, "the folder button no longer busy")
        self.assertEqual(self.focus()["label"], button)
        os.unlink(self.app.folder_answer_file)

    # ---- the walk, in order ------------------------------------------------

    def test_1_agreement_over_connection_lost(self):
        d = self.d
        d.find_label("I Agree")
        self.wait_focus("Velmora End User License Agreement")
        self.watch_focus()
        # The warning opens beneath the agreement and leaves the focus there.
        self.wait_until(lambda: self.shown(".connection-lost"), bool, WARNING_TIMEOUT, "Connection Lost")
        self.assertEqual(self.focus()["label"], "Velmora End User License Agreement")
        self.tab_to("I Agree")
        self.send(Keys.ENTER)
        # The agreement gone, the warning holds the focus ...
        self.wait_focus_inside(".connection-lost")
        self.ring("Connection Lost")
        self.shot("1-connection-lost-after-agreement")
        self.send(Keys.TAB)
        self.assertTrue(self.focus_inside(".connection-lost"))
        self.ring("Connection Lost")
        # ... and gives it back to the login form when the store answers.
        self.site_up()
        d.wait_gone("Connection Lost")
        self.wait_focus("USERNAME")
        d.keys(self.account["username"])
        self.send(Keys.TAB)
        d.keys(self.account["password"] + Keys.ENTER)
        self.wait_focus("MY COLLECTION")
        d.find_label(self.add_label(PLAIN["prod_name"]))
        self.assert_focus_never_lost()

    def test_2_shift_tab_up_the_list_stays_clear_of_the_header(self):
        self.tab_to(self.add_label(self.extra_names[-1]), limit=200)
        covered, steps = [], 0
        for steps in range(200):
            self.send(Keys.SHIFT, Keys.TAB)
            place = self.d.execute(PLACE_IN_TABLE)
            if place is None:
                break
            if place["top"] < place["headerBottom"] - 0.5 or place["bottom"] > place["areaBottom"] + 0.5:
                covered.append(place)
            if place["label"] == self.add_label(self.extra_names[EXTRA // 2]):
                self.shot("2-shift-tab-up-the-list")
        self.assertGreater(steps, 2 * EXTRA)
        self.assertEqual(covered, [])
        self.assertEqual(self.focus()["label"], "Alphabetically")
        self.assert_focus_never_lost()

    def test_3_the_file_list_spinner_holds_the_focus(self):
        d = self.d
        add = self.add_label(PLAIN["prod_name"])
        self.store.control("POST", "faults", {"path": FILE_LIST, "mode": "stall", "times": 1})
        self.tab_to(add)
        self.send(Keys.ENTER)
        self.wait_focus_inside(".spinner-layer")
        self.shot("3-file-list-spinner")
        for keys in ((Keys.TAB,), (Keys.TAB,), (Keys.SHIFT, Keys.TAB)):
            self.send(*keys)
            self.assertTrue(self.focus_inside(".spinner-layer"), self.focus())
        # Escape stops waiting: the focus is back on ADD, which works again.
        self.send(Keys.ESCAPE)
        self.wait_focus(add)
        self.assertFalse(self.shown(".spinner-layer"))
        self.store.control("POST", "release")
        self.send(Keys.ENTER)
        d.find_text("Download Options")
        self.send(Keys.ESCAPE)
        d.wait_gone("Download Options")
        self.wait_focus(add)
        self.assert_focus_never_lost()

    def test_4_a_failed_file_list_is_told_and_add_still_works(self):
        d = self.d
        add = self.add_label(PLAIN["prod_name"])
        told = LIST_FAILED % PLAIN["prod_name"]
        # An HTTP 401: told in the window, the focus back on ADD; the
        # message's cross gives it back there too.
        self.store.control("POST", "faults", {"path": FILE_LIST, "mode": "status", "status": 401, "times": 1})
        self.send(Keys.ENTER)
        alert = d.find_text(told)
        self.assertTrue(d.execute("return !!arguments[0].closest('[role=alert]')", alert))
        self.wait_focus(add)
        self.shot("4-file-list-failed")
        self.tab_to("Close message", backwards=True)
        self.send(Keys.ENTER)
        d.wait_gone(told)
        self.wait_focus(add)
        # A reply that is not JSON: the same.
        self.store.control("POST", "faults", {"path": FILE_LIST, "mode": "reply", "status": 200, "body": "not json",
                                              "times": 1})
        self.send(Keys.ENTER)
        d.find_text(told)
        self.wait_focus(add)
        # ADD works: the next try lists the files, and the message goes.
        self.send(Keys.ENTER)
        d.find_text("Download Options")
        self.assertEqual(d.find_all_text(told), [])
        self.send(Keys.ESCAPE)
        self.wait_focus(add)
        self.assert_focus_never_lost()

    def test_5_folder_buttons_keep_the_focus_while_picking(self):
        d = self.d
        # The locate dialog of a library that is not installed.
        self.tab_to("Select Library location for %s" % PLAIN["prod_name"])
        opener = self.focus()["label"]
        self.send(Keys.ENTER)
        d.find_text("Locate %s" % PLAIN["prod_name"])
        self.pick_slowly("Choose library folder", shot="5-locate-while-picking")
        self.send(Keys.ESCAPE)
        self.wait_focus(opener)
        # The update dialog of the library with an update.
        update = "Update to version %s of %s" % (UPDATE["display_version"], UPDATE["prod_name"])
        self.tab_to(update)
        self.send(Keys.ENTER)
        d.find_text("%s Update" % UPDATE["prod_name"])
        self.pick_slowly("Choose update folder")
        self.send(Keys.ESCAPE)
        self.wait_focus(update)
        # A line of "Update Libraries".
        self.tab_to("Update All", backwards=True)
        self.send(Keys.ENTER)
        d.find_text("Update Libraries")
        self.pick_slowly("Choose update folder of %s" % UPDATE["prod_name"])
        self.send(Keys.ESCAPE)
        self.wait_focus("Update All")
        self.assert_focus_never_lost()

    def test_6_the_log_strip_hands_the_focus_on(self):
        d = self.d
        self.store.control("POST", "faults", {"path": "/files/" + self.fails["files"][0]["path"], "mode": "status",
                                              "status": 403, "times": -1})
        # Down from "Update All" into the list.
        self.tab_to(self.add_label(self.fails["prod_name"]))
        self.send(Keys.ENTER)
        d.find_text("Download Options")
        self.tab_to("Download Complete Library")
        self.send(Keys.ENTER)
        # The focus goes to the Downloads tab; the library fails at once and
        # the strip that offers the log takes the focus from there.
        self.wait_focus("Send log file", timeout=60)
        self.send(Keys.ENTER)
        d.find_text("Thank you for sharing the Log file.")
        self.wait_focus("Close log file message")
        self.shot("6-log-sent")
        self.send(Keys.ENTER)
        d.wait_gone("Thank you for sharing the Log file.")
        self.wait_focus("Downloads")
        self.store.control("POST", "faults/clear")
        self.assert_focus_never_lost()

    def test_7_the_offline_banner_gives_the_focus_back_and_stays_beneath_dialogs(self):
        d = self.d
        self.assertEqual(self.focus()["label"], "Downloads")
        self.store.control("POST", "faults", SITE_DOWN)
        try:
            d.find_text(BANNER_TEXT, timeout=WARNING_TIMEOUT)
            self.wait_focus_inside(".connection-banner")
            self.ring("the offline banner")
            self.shot("7-banner")
            # Its link, on the orange.
            self.tab_to("Velmora Support")
            self.ring("the offline banner")
        finally:
            self.site_up()
        d.wait_gone(BANNER_TEXT)
        self.wait_focus("Downloads")

        # With the application update dialog open the banner lies beneath it.
        self.tab_to("Preferences")
        self.send(Keys.ENTER)
        self.wait_focus("Preferred Download Server")
        self.tab_to("Check for updates")
        self.send(Keys.ENTER)
        self.wait_focus("Close")
        self.store.control("POST", "faults", SITE_DOWN)
        try:
            self.wait_until(lambda: self.shown(".connection-banner"), bool, WARNING_TIMEOUT, "the banner")
            self.assertEqual(self.focus()["label"], "Close")
            on_top = d.execute("const b = document.querySelector('.connection-banner').getBoundingClientRect();"
                               " const hit = document.elementFromPoint(b.left + b.width / 3, b.top + b.height / 2);"
                               " return !!hit && !hit.closest('.connection-banner')")
            self.assertTrue(on_top, "the banner lies above the dialog")
            self.assertTrue(d.execute("return !!document.querySelector('.connection-banner').closest('[inert]')"))
            self.shot("8-banner-beneath-the-update-dialog")
        finally:
            self.site_up()
        self.wait_until(lambda: self.shown(".connection-banner"), lambda s: not s, PATIENCE, "the banner gone")
        self.assertEqual(self.focus()["label"], "Close")
        self.send(Keys.ESCAPE)
        self.wait_focus("Check for updates")
        self.send(Keys.ESCAPE)
        self.wait_focus("Preferences")
        self.assert_focus_never_lost()


if __name__ == "__main__":
    run_steps()
