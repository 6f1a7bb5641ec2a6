"""End-to-end: nothing is cut off where the page is smaller than the
layout: on a small screen (the window is no taller than the screen's work
area, and the page scrolls what does not fit) and with the desktop's text
at 200% (GDK_DPI_SCALE=2: the page has about half the CSS pixels). The
agreement is accepted, the user signs in, every library is added and the
preferences and the support bar are reached, each control scrolled into
view by the page itself and then clicked.

CMake runs it twice: on an 800x600 screen (VKCM_SCREEN) and with
GDK_DPI_SCALE=2 on the usual one.

usage: small_screen_test.py <path of velmora-manager-test> <build folder>
Screenshots go to <build folder>/e2e-screenshots/small-screen-<case>/."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import Keys  # noqa: E402
from window_case import BUILD, WindowCase, run_steps  # noqa: E402

CASE = "text-x%s" % os.environ["GDK_DPI_SCALE"] if os.environ.get("GDK_DPI_SCALE") else \
    os.environ.get("VKCM_SCREEN", "1024x900x24").rsplit("x", 1)[0]

# Scrolls the element into view the way the page can (its own scrolling
# areas only) and answers whether it is then whole inside the window and
# the topmost thing at its centre (one larger than the window: from its
# start on): a control cut off by a clipping box, or placed off the page's
# left or top edge, is not.
REACHABLE = r"""
const el = arguments[0];
el.scrollIntoView({block: 'nearest', inline: 'nearest'});
const r = el.getBoundingClientRect();
// Whole in view; one wider (or higher) than the window from its start on.
const fits = (start, end, size) => start >= -0.5 && (end <= size + 0.5 || end - start > size);
const inside = fits(r.left, r.right, innerWidth) && fits(r.top, r.bottom, innerHeight);
const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
return {inside, onTop: !!hit && (hit === el || el.contains(hit)), hit: hit && (hit.className || hit.tagName),
        rect: [Math.round(r.left), Math.round(r.top), Math.round(r.right), Math.round(r.bottom)],
        view: [innerWidth, innerHeight]};
"""


class SmallScreenTest(WindowCase):
    shots = os.path.join(BUILD, "e2e-screenshots", "small-screen-" + CASE)
    shot_settle = 0.3

    def reach(self, el, what, click=True):
        """Asserts the control can be brought whole into view, then clicks
        it. With the page zoomed (large text) WebKitWebDriver's clicks land
        at unzoomed coordinates, so the control is pressed by the keyboard
        there instead (focused, then Enter)."""
        seen = self.d.execute(REACHABLE, el)
        self.assertTrue(seen["inside"] and seen["onTop"], "%s cannot be reached: %r" % (what, seen))
        if not click:
            return
        if self.d.execute("return outerWidth / innerWidth") < 1.05:
            self.d.click(el)
            return
        self.d.execute("arguments[0].focus()", el)
        self.d.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": Keys.ENTER}, {"type": "keyUp", "value": Keys.ENTER}]}]})
        self.d.cmd("DELETE", "/actions")

    def test_1_window_within_the_screen(self):
        size = self.d.execute("return {inner: [innerWidth, innerHeight], outer: [outerWidth, outerHeight],"
                              " screen: [screen.availWidth, screen.availHeight]}")
        print("window and screen:", size)
        self.assertLessEqual(size["outer"][1], size["screen"][1])
        self.assertLessEqual(size["outer"][0], size["screen"][0])

    def test_2_agreement_and_sign_in(self):
        d = self.d
        agree = d.find_label("I Agree", timeout=30)
        self.shot("1-agreement")
        # ("Don't Agree" would close the window.)
        self.reach(d.find_label("Don't Agree"), "Don't Agree", click=False)
        self.reach(agree, "I Agree")
        name = d.find_label("USERNAME", timeout=30)
        self.reach(name, "the user name")
        d.type(name, self.account["username"])
        password = d.find_label("PASSWORD")
        self.reach(password, "the password")
        d.type(password, self.account["password"])
        self.shot("2-login")
        self.reach(d.find_label("LOGIN"), "LOGIN")
        d.find_text("Welcome " + self.account["firstname"], timeout=40)

    def test_3_every_library_added(self):
        d = self.d
        names = [r["prod_name"] for r in self.call("db_get_libraries", {"userId": self.account["user_id"]})]
        self.assertEqual(len(names), len(self.account["libraries"]))
        d.find_label("Add %s to downloads" % names[0], timeout=40)
        self.shot("3-collection")
        for name in names:
            self.reach(d.find_label("MY COLLECTION"), "MY COLLECTION")
            self.reach(d.find_label("Add %s to downloads" % name), "the ADD of %s" % name)
            self.reach(d.find_label("Download Complete Library", timeout=30), "Download Complete Library")
            self.wait_downloads_tab()
            prod = next(lib["prod_num"] for lib in self.store.catalogue["libraries"] if lib["prod_name"] == name)
            self.wait_download_row(prod, lambda row: True, "the downloads row")
        self.shot("4-downloads")
        self.reach(d.find_label("MY COLLECTION"), "MY COLLECTION")
        last = d.find_label("Add %s to downloads" % names[-1])
        d.execute("arguments[0].scrollIntoView({block: 'nearest', inline: 'nearest'})", last)
        self.shot("5-collection-scrolled")

    def test_4_support_bar_and_preferences(self):
        d = self.d
        before = len(self.app.opened_urls())
        self.reach(d.find_label("Contact Support"), "Contact Support")
        self.wait_until(lambda: len(self.app.opened_urls()), lambda n: n > before, 30, "the support site opened")
        self.reach(d.find_label("Preferences"), "Preferences")
        server = d.find_label("Preferred Download Server")
        self.reach(server, "the server list")
        self.reach(d.find_label("Select Folder"), "the download folder's button", click=False)
        self.shot("6-preferences")
        self.reach(d.find_label("OK"), "OK")
        d.wait_gone("Preferred Download Server")


if __name__ == "__main__":
    run_steps()
