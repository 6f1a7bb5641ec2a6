"""End to end through the real window: the collection view against the
project's fake store. A signed-in user sees the owned libraries with their
covers, sorts them, adds one to the downloads (the library downloads,
verifies, unpacks and shows installed), updates a library that was moved
to another folder (the update lands in the library's own folder), and
adopts a library that is already on disk with the locate dialog.

usage: collection_test.py <path of velmora-manager-test> <build folder>"""
import json
import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_catalogue  # noqa: E402
import fixture  # noqa: E402
from fixture import App  # noqa: E402
from webdriver import Keys, WebDriverError  # noqa: E402
from window_case import APP, BUILD, WindowCase  # noqa: E402

PLAIN = demo_catalogue.library(201)     # Aurora Strings: downloaded with ADD
OTHER = demo_catalogue.library(202)     # Brass Ember: the file dialog by keyboard
UPDATE = demo_catalogue.by_role("update")  # Cedar Piano: installed, moved, updated
LOCATE = demo_catalogue.library(206)    # Fjord Bells: adopted from disk

# Page-side helpers: a library's row by its shown name.
ROWS = r"""
const rowOf = name => [...document.querySelectorAll('tr.library')]
  .find(tr => (tr.querySelector('.title') || {}).textContent === name);
"""


class CollectionTest(WindowCase):
    shots = os.path.join(BUILD, "e2e-screenshots", "collection")
    shot_settle = 0.5  # the window's picture follows the page a moment later

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.agree_and_sign_in()
        cls.d.find_text("MY VELMORA COLLECTION", timeout=40)

    @classmethod
    def open_app(cls):
        cls.home = cls.temporary_folder("vkcm-collection-")
        # The older copy of the library with an update is installed, then
        # moved by the user to another folder.
        fixture.seed_installed(cls.store.catalogue, cls.home)
        layout = fixture.home_layout(cls.home)
        cls.moved = os.path.join(cls.home, "Moved Libraries")
        os.makedirs(cls.moved)
        shutil.move(os.path.join(layout["download_dir"], UPDATE["prod_name"]),
                    os.path.join(cls.moved, UPDATE["prod_name"]))
        # A library installed by hand somewhere else, and a folder without it.
        cls.elsewhere = os.path.join(cls.home, "Elsewhere")
        cls.located = os.path.join(cls.elsewhere, LOCATE["prod_name"])
        os.makedirs(os.path.join(cls.located, "Samples"))
        with open(os.path.join(cls.located, LOCATE["prod_name"] + ".nicnt"), "w") as f:
            f.write("descriptor\n")
        return App(cls.store, APP, home=cls.home)

    # ---- helpers ----------------------------------------------------------

    def row_state(self, name):
        """What the row of a library shows: its ADD cell's classes, folder
        button name, update button text and whether its cover loaded."""
        return self.d.execute(ROWS + r"""
const tr = rowOf(arguments[0]);
if (!tr) return null;
const img = tr.querySelector('.cover img');
const update = tr.querySelector('button.update');
return {
  add: [...tr.querySelector('td.add').classList],
  addColour: getComputedStyle(tr.querySelector('td.add')).backgroundColor,
  folder: tr.querySelector('.folder-button').getAttribute('aria-label'),
  update: update ? update.innerText : null,
  cover: !!(img && img.complete && img.naturalWidth > 0),
  coverHeight: img ? img.getBoundingClientRect().height : 0,
};""", name)

    def row_element(self, name, selector):
        return self.d.execute(ROWS + "return rowOf(arguments[0]).querySelector(arguments[1]);", name, selector)

    def wait_row(self, name, predicate, timeout=90, what="the row"):
        return self.wait_until(lambda: self.row_state(name), lambda state: bool(state) and predicate(state), timeout,
                               "%s of %s" % (what, name))

    def wait_downloads_tab(self):
        """Queued work opens the downloads tab."""
        self.d.wait_for("return document.querySelector('[role=tab][aria-label=\"Downloads\"]')"
                        ".getAttribute('aria-selected') === 'true'")

    def show_collection(self):
        self.d.click(self.d.find_label("MY COLLECTION"))
        self.d.find_text("MY VELMORA COLLECTION")

    def library_row(self, prod_num):
        rows = self.call("db_get_libraries", {"userId": self.account["user_id"]})
        return next(r for r in rows if r["prod_num"] == prod_num)

    # ---- the flow (one window, in order) -------------------------------------

    def test_collection(self):
        try:
            self.step_list_and_covers()
            self.step_sort()
            self.step_file_dialog_by_keyboard()
            self.step_add_installs()
            self.step_update_into_own_folder()
            self.step_locate()
        except BaseException:
            self.shot("failure")
            raise

    def step_list_and_covers(self):
        d = self.d
        for label in ("ADD", "LIBRARY", "SERIAL NUMBER"):
            d.find_text(label)
        owned = len(self.account["libraries"])
        d.wait_for("return document.querySelectorAll('tr.library').length === %d" % owned, timeout=30)
        names = d.execute("return [...document.querySelectorAll('tr.library .title')].map(e => e.textContent)")
        self.assertEqual(sorted(names), sorted(lib["prod_name"] for lib in demo_catalogue.LIBRARIES
                                               if lib["prod_num"] in self.account["libraries"]))
        # Newest purchase first.
        self.assertEqual(names[0], "Ember Percussion")
        # Covers were fetched on the first sight and show without a restart.
        state = self.wait_row(PLAIN["prod_name"], lambda s: s["cover"], timeout=30, what="the cover")
        self.assertEqual(round(state["coverHeight"]), 30)
        self.assertTrue(os.path.isfile(os.path.join(self.app.data_dir, "covers", "%d.png" % PLAIN["prod_num"])))
        d.find_text("Open Sampler Format")  # Dusk Choir has no serial number
        d.find_text("Update All")
        self.assertEqual(self.row_state(UPDATE["prod_name"])["update"].strip(),
                         "Update to version %s" % UPDATE["display_version"])
        # The moved library's folder is missing: the button locates it.
        self.assertEqual(self.row_state(UPDATE["prod_name"])["folder"], "Select Library location for %s" % UPDATE["prod_name"])
        widths = d.execute("return [...document.querySelectorAll('table.libraries th')]"
                           ".map(th => Math.round(th.getBoundingClientRect().width))")
        self.assertEqual(widths, [49, 284, 195, 26])
        cell = d.execute(ROWS + "const r = rowOf(arguments[0]).querySelector('td.add').getBoundingClientRect();"
                         "return [Math.round(r.width), Math.round(r.height)]", PLAIN["prod_name"])
        self.assertEqual(cell, [49, 49])
        area = d.execute("const a = document.querySelector('.table-area'); return a.getBoundingClientRect().height")
        self.assertEqual(round(area), 400)
        self.shot("01-list")

    def step_sort(self):
        d = self.d
        d.click(d.find_label("Alphabetically"))
        d.wait_for("return document.querySelector('tr.library .title').textContent === 'Aurora Strings'")
        self.assertEqual(self.call("db_get_meta", {"metaKey": "sorting_order"})["meta_value"], "letter")
        self.assertEqual(d.attribute(d.find_label("Alphabetically"), "aria-pressed"), "true")
        self.shot("02-alphabetically")
        d.click(d.find_label("Purchase Date"))
        d.wait_for("return document.querySelector('tr.library .title').textContent === 'Ember Percussion'")
        self.assertEqual(self.call("db_get_meta", {"metaKey": "sorting_order"})["meta_value"], "purchase")

    def step_file_dialog_by_keyboard(self):
        d = self.d
        add = d.find_label("Add %s to downloads" % OTHER["prod_name"])
        d.execute("arguments[0].focus()", add)
        d.keys(Keys.SPACE)
        d.find_text("Download Options", timeout=30)
        d.click(d.find_label("Select Files to Download"))
        d.find_text("We have 3 files to download")
        self.shot("03-file-selection")
        d.keys(Keys.ESCAPE)
        d.wait_gone("We have 3 files to download")
        self.assertEqual(self.library_row(OTHER["prod_num"])["download_state"], None)

    def step_add_installs(self):
        d = self.d
        name = PLAIN["prod_name"]
        # The archive stops arriving after its first bytes until the test
        # lets it go on, so the row is busy for as long as the test looks.
        first = next(lib for lib in self.store.catalogue["libraries"] if lib["prod_num"] == PLAIN["prod_num"])
        self.store.control("POST", "faults", {"path": "/files/" + first["files"][0]["path"], "mode": "hold_after",
                                              "after": 65536, "times": 1})
        add = d.find_label("Add %s to downloads" % name)
        d.execute("arguments[0].focus()", add)
        d.keys(Keys.ENTER)
        d.find_text("Download Options", timeout=30)
        self.shot("04-download-options")
        d.click(d.find_label("Download Complete Library"))
        # The downloads tab takes over; the collection row is busy at once.
        d.wait_gone("Download Options")
        self.wait_downloads_tab()
        self.show_collection()
        state = self.wait_row(name, lambda s: "DOWNLOADING" in s["add"], what="the busy look")
        self.assertTrue(self.d.execute(ROWS + "return !!rowOf(arguments[0]).querySelector('td.add .spinning')", name))
        self.shot("05-busy")
        # A second ADD while it downloads queues nothing.
        d.click(d.find_label("Add %s to downloads" % name))
        time.sleep(1)
        self.assertEqual(d.find_all_text("Download Options"), [])
        asked = [r for r in self.store.control("GET", "requests")
                 if r["path"].endswith("service.php") and "DEMO-AUR-201" in json.dumps(r)]
        self.assertEqual(len(asked), 1, asked)
        self.store.control("POST", "release")
        state = self.wait_row(name, lambda s: "INSTALLED" in s["add"] and "DOWNLOADING" not in s["add"],
                              what="the installed look")
        self.assertEqual(state["addColour"], "rgb(255, 90, 0)")
        state = self.wait_row(name, lambda s: s["folder"] == "Open the folder of %s" % name)
        self.shot("06-installed")
        folder = os.path.join(self.app.download_dir, name)
        self.assertEqual(os.path.getsize(os.path.join(folder, "Samples", "Sustain.ncw")), 1_400_000)
        with open(os.path.join(folder, "version.lib"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["version"], PLAIN["prod_version"])
        row = self.library_row(PLAIN["prod_num"])
        self.assertEqual((row["download_state"], row["install_location"]), ("INSTALLED", folder))

    def step_update_into_own_folder(self):
        d = self.d
        name = UPDATE["prod_name"]
        d.click(self.row_element(name, "button.update"))
        d.find_text("%s Update" % name)
        field = d.find_label("Update folder")
        self.assertEqual(d.execute("return arguments[0].value", field), self.app.download_dir)
        self.app.answer_folder(self.moved)
        d.click(d.find_label("Choose update folder"))
        d.wait_for("return document.querySelector('input[aria-label=\"Update folder\"]').value === %s"
                   % json.dumps(self.moved))
        self.shot("07-update-dialog")
        d.click(d.find_label("Update"))
        d.wait_gone("%s Update" % name)
        self.wait_downloads_tab()
        self.show_collection()
        self.wait_row(name, lambda s: s["update"] is None and "INSTALLED" in s["add"]
                      and "DOWNLOADING" not in s["add"], what="the updated row")
        own = os.path.join(self.moved, name)
        self.wait_row(name, lambda s: s["folder"] == "Open the folder of %s" % name)
        with open(os.path.join(own, "Instruments", "%s.nki" % name), encoding="utf-8") as f:
            self.assertEqual(f.read(), "instrument: Cedar Piano 1.1\n")
        self.assertTrue(os.path.isfile(os.path.join(own, "Samples", "Pedal Up.ncw")))
        # Nothing unpacked one level too high.
        self.assertFalse(os.path.exists(os.path.join(self.home, name)))
        self.assertFalse(os.path.exists(os.path.join(self.moved, "Instruments")))
        row = self.library_row(UPDATE["prod_num"])
        self.assertEqual((row["install_location"], row["version_installed"]), (own, UPDATE["prod_version"]))
        self.shot("08-updated")

    def step_locate(self):
        d = self.d
        name = LOCATE["prod_name"]
        button = self.row_element(name, ".folder-button")
        self.assertEqual(d.attribute(button, "aria-label"), "Select Library location for %s" % name)
        self.assertEqual(d.attribute(button, "title"), "Select Library location")
        d.click(button)
        d.find_text("Locate %s" % name)
        self.app.answer_folder(self.elsewhere)
        d.click(d.find_label("Choose library folder"))
        d.find_text("Could not find the library.")
        update = d.find_label("Update")
        self.assertTrue(d.execute("return arguments[0].disabled", update))
        self.shot("09-locate-not-found")
        self.app.answer_folder(self.located)
        d.click(d.find_label("Choose library folder"))
        d.wait_gone("Could not find the library.")
        d.wait_for("return !document.querySelector('[role=dialog] .cd-primary').disabled")
        d.click(d.find_label("Update"))
        d.wait_gone("Locate %s" % name)
        state = self.wait_row(name, lambda s: "INSTALLED" in s["add"])
        self.assertEqual(state["folder"], "Open the folder of %s" % name)
        with open(os.path.join(self.located, "version.lib"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["version"], LOCATE["prod_version"])
        row = self.library_row(LOCATE["prod_num"])
        self.assertEqual((row["install_location"], row["is_installed"]), (self.located, "INSTALLED"))
        self.shot("10-located")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
