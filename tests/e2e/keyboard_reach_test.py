"""End-to-end: a keyboard user with 40 libraries, through the real window.
Tab from the top of the main screen reaches every library's controls in
order, and Shift+Tab from the bottom does too, whichever rows the table has
drawn; the notice's close cross gives the focus back to the row it told of
after that row scrolled away; every control the walk stops at, in every
view and dialog, shows a focus ring of at least 3:1 against what lies
around it (focus_ring.py); the support log's result is told in a status
region that was there before it; the update dialog's example path is
reachable without a pointer; the tabs follow the arrow keys.

usage: keyboard_reach_test.py <path of velmora-manager-test> <build folder>
Screenshots go to <build folder>/e2e-screenshots/keyboard-reach/."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_catalogue  # noqa: E402
from fixture import App, with_extra_libraries  # noqa: E402
from focus_ring import RingCheck  # noqa: E402
from keyboard_walk import KeyboardWalk  # noqa: E402
from webdriver import PATIENCE, Keys  # noqa: E402
from window_case import APP, BUILD, WindowCase, run_steps  # noqa: E402

# Libraries the account owns beside the demo's six, bought before them.
EXTRA = 34
FIRST_EXTRA = 400_001
FILE_LIST = "/shipvault/api/1.0/service.php"

PLAIN = demo_catalogue.by_role("plain")
UPDATE = demo_catalogue.by_role("update")
# The library whose download the store refuses here.
FAILS_PROD = 206


class KeyboardReachTest(RingCheck, KeyboardWalk, WindowCase):
    shots = os.path.join(BUILD, "e2e-screenshots", "keyboard-reach")
    shot_settle = 0.3

    @classmethod
    def open_app(cls):
        data = with_extra_libraries(cls.store._store_data, cls.account["username"], EXTRA, FIRST_EXTRA,
                                    "Harbour Choir", "HC", "HARBOUR")
        cls.store.control("POST", "store", data)
        cls.fails = next(lib for lib in cls.store.catalogue["libraries"] if lib["prod_num"] == FAILS_PROD)
        return App(cls.store, APP)

    # ---- helpers ---------------------------------------------------------

    def walk(self, until, backwards=False, limit=400):
        """Tab (or Shift+Tab) on until the control named `until`, measuring
        each control's ring; answers the labels in the order reached."""
        seen = []
        for _ in range(limit):
            self.send(Keys.SHIFT, Keys.TAB) if backwards else self.send(Keys.TAB)
            label = self.ring("the main screen")["label"]
            seen.append(label)
            if label == until:
                return seen
        self.fail("the walk never reached %r (seen %r)" % (until, seen))

    def names_in_order(self):
        rows = self.call("db_get_libraries", {"userId": self.account["user_id"]})
        return [r["prod_name"] for r in rows]

    def assert_rows_in_order(self, labels, names):
        """Every library's ADD, in order, each followed by its own folder
        button before the next library's ADD."""
        adds = ["Add %s to downloads" % name for name in names]
        self.assertEqual([label for label in labels if label.startswith("Add ")], adds)
        for name, start in zip(names, [labels.index(add) for add in adds]):
            rest = labels[start + 1:]
            upto = next((i for i, label in enumerate(rest) if label.startswith("Add ")), len(rest))
            self.assertTrue(any(label.endswith(name) and label.split(" ")[0] in ("Select", "Open")
                                for label in rest[:upto]), "the folder button of %s: %r" % (name, rest[:upto]))

    def to_row(self, label, name):
        """Tabs to the control `label` of the library `name`'s row, up or
        down the list from where the focus is."""
        here = self.d.execute(
            "const a = document.activeElement, tr = a && a.closest('tr[data-index]');"
            " if (tr) return Number(tr.getAttribute('data-index'));"
            " const table = document.querySelector('.table-area');"
            " return table.compareDocumentPosition(a) & Node.DOCUMENT_POSITION_FOLLOWING ? 1e9 : -1;")
        return self.tab_to(label, limit=300, backwards=self.names_in_order().index(name) < here)

    # ---- the walk, in order ------------------------------------------------

    def test_1_agreement_and_login(self):
        d = self.d
        d.find_label("I Agree", timeout=30)
        self.wait_focus("Velmora End User License Agreement")
        self.watch_focus()
        seen = self.rings_round("the agreement")
        self.assertIn("I Agree", seen)
        self.assertIn("Don't Agree", seen)
        self.tab_to("I Agree")
        self.shot("1-agreement-focus")
        self.send(Keys.ENTER)
        self.wait_focus("USERNAME")
        d.keys(self.account["username"])
        self.ring("the login form")
        seen = self.walk("LOGIN")
        self.assertIn("PASSWORD", seen)
        self.tab_to("PASSWORD", backwards=True)
        d.keys(self.account["password"] + Keys.ENTER)
        self.wait_focus("MY COLLECTION", timeout=30)
        d.find_label("Add %s to downloads" % PLAIN["prod_name"])
        self.assert_focus_never_lost()

    def test_2_tab_reaches_every_library_both_ways(self):
        names = self.names_in_order()
        self.assertEqual(len(names), EXTRA + 6)
        self.ring("the main screen")
        down = self.walk("Contact Support")
        self.assert_rows_in_order(down, names)
        self.shot("2-tabbed-to-the-bottom")
        up = self.walk("MY COLLECTION", backwards=True)
        self.assert_rows_in_order(list(reversed(up)), names)
        # The same stops, in reverse.
        self.assertEqual(list(reversed(up)), ["MY COLLECTION"] + down[:-1])
        self.assert_focus_never_lost()

    def test_3_the_notice_gives_the_focus_back_to_a_row_scrolled_away(self):
        d = self.d
        names = self.names_in_order()
        far = names[30]
        add = "Add %s to downloads" % far
        self.store.control("POST", "faults", {"path": FILE_LIST, "mode": "status", "status": 401, "times": 1})
        self.to_row(add, far)
        self.send(Keys.ENTER)
        told = "Couldn't get the file list of %s. Please try again or contact Velmora Support." % far
        d.find_text(told)
        self.wait_focus(add)
        # On down the list to the notice's cross; the list scrolls back up
        # meanwhile, and the row it told of is no longer drawn.
        self.walk("Close message")
        self.ring("the notice")
        d.execute("document.querySelector('.table-area').scrollTop = 0")
        self.wait_until(lambda: d.execute("return !!document.querySelector('.add-button[aria-label=\"%s\"]')" % add),
                        lambda drawn: not drawn, PATIENCE, "the row of %s no longer drawn" % far)
        self.send(Keys.ENTER)
        d.wait_gone(told)
        self.wait_focus(add)
        self.ring("the row given the focus back")
        self.shot("3-focus-back-on-the-row")
        self.assert_focus_never_lost()

    def test_4_collection_dialogs(self):
        d = self.d
        # The file list's spinner.
        self.store.control("POST", "faults", {"path": FILE_LIST, "mode": "stall", "times": 1})
        self.to_row("Add %s to downloads" % PLAIN["prod_name"], PLAIN["prod_name"])
        self.send(Keys.ENTER)
        self.wait_until(lambda: self.focus_inside(".spinner-layer"), bool, PATIENCE, "the spinner's focus")
        self.ring("the file list spinner")
        self.shot("4-spinner-focus")
        self.send(Keys.ESCAPE)
        self.store.control("POST", "release")
        self.wait_focus("Add %s to downloads" % PLAIN["prod_name"])
        # The file dialog, both panels; the panel itself has the focus first.
        self.send(Keys.ENTER)
        d.find_text("Download Options")
        self.wait_until(lambda: self.focus_inside(".panel"), bool, PATIENCE, "the dialog's focus")
        self.ring("the file dialog's panel")
        self.rings_round("the download options")
        self.tab_to("Select Files to Download")
        self.send(Keys.ENTER)
        d.find_text(" Select All ")
        self.rings_round("the file selection")
        self.send(Keys.ESCAPE)
        self.wait_focus("Add %s to downloads" % PLAIN["prod_name"])
        # The locate dialog.
        locate = "Select Library location for %s" % PLAIN["prod_name"]
        self.to_row(locate, PLAIN["prod_name"])
        self.send(Keys.ENTER)
        d.find_text("Locate %s" % PLAIN["prod_name"])
        self.rings_round("the locate dialog")
        self.send(Keys.ESCAPE)
        self.wait_focus(locate)
        # The update dialog: its information mark is a stop of its own, and
        # shows the example while it has the focus.
        update = "Update to version %s of %s" % (UPDATE["display_version"], UPDATE["prod_name"])
        self.to_row(update, UPDATE["prod_name"])
        self.send(Keys.ENTER)
        d.find_text("%s Update" % UPDATE["prod_name"])
        seen = self.rings_round("the update dialog")
        example = next((label for label in seen if label.startswith("For example, if the path to the product is ")),
                       None)
        self.assertIsNotNone(example, seen)
        self.tab_to(example)
        self.assertEqual(d.execute("const e = document.querySelector('.example'); return e && e.innerText"), example)
        self.shot("4-update-dialog-example")
        self.send(Keys.ESCAPE)
        self.wait_focus(update)
        # "Update All".
        self.tab_to("Update All", backwards=True)
        self.send(Keys.ENTER)
        d.find_text("Update Libraries")
        self.rings_round("the update-all dialog")
        self.send(Keys.ESCAPE)
        self.wait_focus("Update All")
        self.assert_focus_never_lost()

    def test_5_downloads_view_and_the_log_result(self):
        d = self.d
        self.store.control("POST", "faults", {"path": "/files/" + self.fails["files"][0]["path"], "mode": "status",
                                              "status": 403, "times": -1})
        add = "Add %s to downloads" % self.fails["prod_name"]
        self.to_row(add, self.fails["prod_name"])
        self.send(Keys.ENTER)
        d.find_text("Download Options")
        self.tab_to("Download Complete Library")
        self.send(Keys.ENTER)
        # The library fails at once; the strip that offers the log takes the
        # focus. Its status region is there before the result.
        self.wait_focus("Send log file", timeout=60)
        self.ring("the log strip")
        self.assertEqual(d.execute("window.__logRegion = document.querySelector('.log-strip [role=status]');"
                                   " return window.__logRegion && window.__logRegion.textContent.trim()"), "")
        # Round the view: the failed row's links and the strip.
        self.tab_to("Downloads", backwards=True)
        seen = self.walk("Contact Support")
        self.assertIn("Remove library from download: %s" % self.fails["prod_name"], seen)
        self.assertIn("Open direct download links for %s" % self.fails["prod_name"], seen)
        self.shot("5-downloads-focus")
        # The remove confirmation, from the failed row's link.
        self.tab_to("Remove library from download: %s" % self.fails["prod_name"], backwards=True)
        self.send(Keys.ENTER)
        d.find_text("Remove Library from Download")
        self.rings_round("the remove confirmation")
        self.send(Keys.ESCAPE)
        self.wait_focus("Remove library from download: %s" % self.fails["prod_name"])
        # The log is sent: told in the region that was there.
        self.tab_to("Send log file")
        self.send(Keys.ENTER)
        d.find_text("Thank you for sharing the Log file.")
        self.assertEqual(d.execute("return window.__logRegion.isConnected && window.__logRegion.textContent.trim()"),
                         "Thank you for sharing the Log file.")
        self.wait_focus("Close log file message")
        self.ring("the log strip")
        self.store.control("POST", "faults/clear")
        self.assert_focus_never_lost()

    def test_6_tabs_by_arrows_and_the_preferences(self):
        d = self.d
        self.tab_to("Downloads", backwards=True)
        self.send(Keys.LEFT)
        self.wait_focus("MY COLLECTION")
        d.find_text("MY VELMORA COLLECTION")
        self.send(Keys.END)
        self.wait_focus("Downloads")
        d.find_text("DOWNLOADS")
        self.send(Keys.HOME)
        self.wait_focus("MY COLLECTION")
        self.tab_to("Preferences")
        self.send(Keys.ENTER)
        self.wait_focus("Preferred Download Server")
        seen = self.rings_round("the preferences")
        self.assertIn("OK", seen)
        self.tab_to("Check for updates")
        self.send(Keys.ENTER)
        self.wait_focus("Close")
        self.rings_round("the application update dialog")
        self.shot("6-update-dialog-focus")
        self.send(Keys.ESCAPE)
        self.wait_focus("Check for updates")
        self.send(Keys.ESCAPE)
        self.wait_focus("Preferences")
        self.assert_focus_never_lost()


if __name__ == "__main__":
    run_steps()
