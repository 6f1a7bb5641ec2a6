"""End to end through the real window: library updates that finish in the
library's own folder, however they are interrupted or laid out. One account
of its own, with four libraries installed at 1.0, each updated to 1.1 with
its row's update button and the update dialog:

1. "Harbor Keys": its download is paused with PAUSE and goes on with RESUME;
2. "Lantern Bells": the app is killed while the update downloads, and the
   next start finishes it;
3. "Meadow Choir": the store lists the update's PDF manual before its
   archive, and the first try fails at the archive (damaged, without
   checksum); the failed row's retry installs it;
4. "Nimbus Strings": the user renamed its folder to "Nimbus Strings
   (mine)"; its update is refused until it is adopted again with the
   locate dialog.

Each ends INSTALLED at 1.1 in its own folder, whole, with the user's own
file kept; the checks read the disk and the app's database.

usage: update_test.py <path of velmora-manager-test> <build folder>
Screenshots go to <build folder>/e2e-screenshots/update/."""
import hashlib
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402
from fixture import App, sign_in  # noqa: E402
from webdriver import PATIENCE  # noqa: E402
from window_case import APP, BUILD, WindowCase, damage, file_tree, member_bytes  # noqa: E402



ACCOUNT = {"username": "updates@velmora.test", "password": "velmora-updates", "user_id": 5004, "firstname": "Uma",
           "two_factor": False, "authy_id": "", "phone": "", "points": 0, "libraries": [311, 312, 313, 314]}
USER_FILE = ("My Notes.txt", "the user's own notes\n")


def library(prod_num, name, **extra):
    """A library installed at 1.0 whose 1.1 update replaces its instrument
    and its sample and adds a second sample."""
    lib = {"prod_num": prod_num, "prod_name": name, "role": "update", "date": 1735689600 + prod_num,
           "serial_no": "UPD-%d" % prod_num, "download_code": "UPDATE-%d" % prod_num, "prod_version": "1.1.0",
           "display_version": "1.1", "discontinued": 0, "change_log": "", "cover": (60, 90, 120),
           "archive": {"base": "lib%d" % prod_num, "entries": [("Instruments/%s.nki" % name, "%s 1.1\n" % name)]},
           "installed": {"version": "1.0.0", "display_version": "1.0",
                         "entries": [("Instruments/%s.nki" % name, "%s 1.0\n" % name),
                                     ("Samples/Main.ncw", 300_000), USER_FILE]},
           "update": {"base": "lib%d_update_1_1" % prod_num,
                      "entries": [("Instruments/%s.nki" % name, "%s 1.1\n" % name),
                                  ("Samples/Main.ncw", member_bytes("%d/Main.ncw" % prod_num, 600_000)),
                                  ("Samples/Extra.ncw", member_bytes("%d/Extra.ncw" % prod_num, 200_000))]}}
    lib.update(extra)
    return lib


PAUSED = library(311, "Harbor Keys")
KILLED = library(312, "Lantern Bells")
MANUAL = library(313, "Meadow Choir", update_manual=b"%PDF-1.4\n% Meadow Choir 1.1 manual\n%%EOF\n",
                 checksums=False)
RENAMED = library(314, "Nimbus Strings")
LIBRARIES = [PAUSED, KILLED, MANUAL, RENAMED]

def digest(data):
    return hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()


def updated_tree(lib):
    """The library folder after the update: the update's files over the
    older ones, the descriptor and the user's file kept."""
    files = {lib["nicnt_name"]: "%s library descriptor\n" % lib["prod_name"], USER_FILE[0]: USER_FILE[1]}
    files.update(dict(lib["update"]["entries"]))
    return {name: digest(data) for name, data in files.items()}


class UpdateTest(WindowCase):
    shots = os.path.join(BUILD, "e2e-screenshots", "update")
    shot_settle = 0.5

    @classmethod
    def open_app(cls):
        cls.store.add([ACCOUNT], LIBRARIES)
        cls.account = ACCOUNT
        cls.libs = {lib["prod_num"]: lib for lib in cls.store.catalogue["libraries"]}
        cls.home = cls.temporary_folder("vkcm-update-")
        fixture.seed_installed({"accounts": [ACCOUNT], "libraries": [cls.libs[p] for p in ACCOUNT["libraries"]]},
                               cls.home)
        # The user renamed one library's folder; the app still has the old name.
        downloads = fixture.home_layout(cls.home)["download_dir"]
        os.rename(os.path.join(downloads, RENAMED["prod_name"]),
                  os.path.join(downloads, RENAMED["prod_name"] + " (mine)"))
        return App(cls.store, APP, home=cls.home, seed=False)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.agree_and_sign_in()
        cls.d.find_text("MY VELMORA COLLECTION")

    # ---- helpers ----------------------------------------------------------

    def collection_row(self, name):
        """A page-side expression: the collection's row of a library."""
        return ("[...document.querySelectorAll('tr.library')]"
                ".find(tr => tr.querySelector('.title').textContent === %s)" % json.dumps(name))

    def start_update(self, lib):
        """The row's update button, then "Update" in its dialog; the
        downloads tab takes over."""
        d = self.d
        self.show_collection()
        # Offered once the store's list of libraries has come in.
        row = self.collection_row(lib["prod_name"])
        d.wait_for("const tr = %s; return !!tr && !!tr.querySelector('button.update');" % row)
        d.click(d.execute("return %s.querySelector('button.update');" % row))
        d.find_text("%s Update" % lib["prod_name"])
        d.click(d.find_label("Update"))
        d.wait_gone("%s Update" % lib["prod_name"])
        d.wait_for("return document.querySelector('[role=tab][aria-label=\"Downloads\"]')"
                   ".getAttribute('aria-selected') === 'true'")

    def library_row(self, prod_num):
        (row,) = self.db("SELECT download_state, install_location, version_installed FROM libraries"
                         " WHERE prod_num = ?", prod_num)
        return row

    def update_folder(self):
        return os.path.join(self.app.download_dir, "updates")

    def partial_of(self, lib):
        return os.path.join(self.update_folder(), lib["updates"][-1]["file_title"] + ".vklib")

    def stall_update(self, lib, after):
        """The update's archive stops coming after `after` bytes, until
        released."""
        self.store.control("POST", "faults", {"path": "/files/" + lib["updates"][-1]["path"],
                                              "mode": "stall_after", "after": after})

    def wait_partial(self, lib):
        self.wait_until(lambda: os.path.getsize(self.partial_of(lib)) if os.path.exists(self.partial_of(lib)) else 0,
                        lambda size: size > 0, 60, "the partial file of %s" % lib["prod_name"])

    def assert_updated(self, lib, folder):
        self.assertEqual(self.library_row(lib["prod_num"]), ("INSTALLED", folder, lib["prod_version"]))
        self.wait_until(lambda: os.path.exists(os.path.join(folder, "version.lib")), bool, PATIENCE, "version.lib")
        with open(os.path.join(folder, "version.lib"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["version"], lib["prod_version"])
        files = file_tree(folder)
        del files["version.lib"]
        self.assertEqual(files, updated_tree(lib))
        self.assertEqual(self.db("SELECT DISTINCT status FROM files WHERE prod_num = ? AND type = 'update'",
                                 lib["prod_num"]), [("UNPACKED",)])
        self.assertFalse(os.path.exists(os.path.join(self.update_folder(), ".staging-%d" % lib["prod_num"])))

    def own_folder(self, lib):
        return os.path.join(self.app.download_dir, lib["prod_name"])

    # ---- the flow (one window, in order) ------------------------------------

    def test_updates(self):
        try:
            self.step_paused_and_resumed()
            self.step_killed_and_started_again()
            self.step_manual_listed_first()
            self.step_renamed_and_adopted()
        except BaseException:
            self.shot("failure")
            raise

    def step_paused_and_resumed(self):
        d = self.d
        lib = self.libs[PAUSED["prod_num"]]
        self.stall_update(lib, 300_000)
        self.start_update(lib)
        self.wait_partial(lib)
        # The progress counts only the update's own file, not the library's
        # first download: 300 KB of it have come.
        (total,) = self.db("SELECT SUM(file_size) FROM files WHERE prod_num = ? AND type = 'update'", lib["prod_num"])[0]
        def percent(row):
            return float(row["progress"].split("%")[0]) if "%" in row.get("progress", "") else -1

        row = self.wait_download_row(lib["prod_num"], lambda r: percent(r) >= 100 * 300_000 / total - 1,
                                     "the progress of the stalled update")
        self.assertAlmostEqual(percent(row), 100 * 300_000 / total, delta=1, msg=row["progress"])
        d.click(d.find_label("Pause"))
        d.find_label("Resume")
        self.wait_download_row(lib["prod_num"], lambda r: r.get("status") == "PAUSED", "PAUSED")
        self.store.control("POST", "release")
        self.assertEqual(self.library_row(lib["prod_num"])[1:], (self.own_folder(lib), "1.0.0"))
        self.shot("01-update-paused")
        d.click(d.find_label("Resume"))
        self.wait_download_row(lib["prod_num"], lambda r: r.get("status") == "installed", "installed")
        self.assert_updated(lib, self.own_folder(lib))
        self.shot("02-update-resumed-installed")

    def step_killed_and_started_again(self):
        lib = self.libs[KILLED["prod_num"]]
        self.stall_update(lib, 300_000)
        self.start_update(lib)
        self.wait_partial(lib)
        self.shot("03-update-downloading-before-kill")
        self.app.kill_and_restart()
        self.store.control("POST", "release")
        d = self.d = self.app.driver
        sign_in(d, self.account, agree=False)
        # The downloads list takes the unfinished update up again at once.
        d.click(d.find_label("Downloads"))
        self.wait_download_row(lib["prod_num"], lambda r: r.get("status") == "installed", "installed after the restart")
        self.assert_updated(lib, self.own_folder(lib))
        self.shot("04-update-installed-after-restart")
        self.show_collection()
        d.wait_for("const tr = %s; return !!tr && !tr.querySelector('button.update')"
                   " && !tr.querySelector('td.add .spinning');" % self.collection_row(lib["prod_name"]))

    def step_manual_listed_first(self):
        d = self.d
        lib = self.libs[MANUAL["prod_num"]]
        self.assertEqual([f["type"] for f in lib["updates"]], ["pdf", "update"])
        restore = damage(self.store.file_path(lib["updates"][-1]))
        self.start_update(lib)
        self.wait_download_row(lib["prod_num"], lambda r: "failed" in r, "the failure")
        # The manual came first; the library stays where it is installed.
        self.assertEqual(self.library_row(lib["prod_num"]), ("FAILED", self.own_folder(lib), "1.0.0"))
        self.shot("05-update-with-manual-failed")
        restore()
        d.click(d.execute("return [...document.querySelectorAll('.downloads-area tr[data-prod=\"%d\"] a')]"
                          ".find(a => a.textContent === 'CLICK HERE');" % lib["prod_num"]))
        self.wait_download_row(lib["prod_num"], lambda r: r.get("status") == "installed", "installed")
        self.assert_updated(lib, self.own_folder(lib))
        with open(os.path.join(self.update_folder(), lib["prod_name"] + ".pdf"), "rb") as f:
            self.assertEqual(f.read(), MANUAL["update_manual"])
        self.shot("06-update-with-manual-installed")

    def step_renamed_and_adopted(self):
        d = self.d
        lib = self.libs[RENAMED["prod_num"]]
        mine = self.own_folder(lib) + " (mine)"
        # Not adopted yet: the update is refused before anything is moved,
        # saying which folder is missing, and nothing is recorded.
        self.start_update(lib)
        row = self.wait_download_row(lib["prod_num"], lambda r: "failed" in r, "the refusal")
        self.assertIn("the library folder %s is missing: locate the library first, then update it"
                      % self.own_folder(lib), row["failed"])
        self.assertEqual(self.library_row(lib["prod_num"]), ("FAILED", self.own_folder(lib), "1.0.0"))
        self.assertFalse(os.path.exists(self.own_folder(lib)))
        self.shot("07-renamed-library-update-refused")
        self.show_collection()
        button = d.execute("return %s.querySelector('.folder-button');" % self.collection_row(lib["prod_name"]))
        self.assertEqual(d.attribute(button, "aria-label"), "Select Library location for %s" % lib["prod_name"])
        d.click(button)
        d.find_text("Locate %s" % lib["prod_name"])
        self.app.answer_folder(mine)
        d.click(d.find_label("Choose library folder"))
        d.wait_for("return !document.querySelector('[role=dialog] .cd-primary').disabled")
        d.click(d.find_label("Update"))
        d.wait_gone("Locate %s" % lib["prod_name"])
        self.wait_until(lambda: self.library_row(lib["prod_num"]), lambda row: row[1] == mine, PATIENCE, "the adoption")

        self.start_update(lib)
        self.wait_download_row(lib["prod_num"], lambda r: r.get("status") == "installed", "installed")
        self.assert_updated(lib, mine)
        self.assertFalse(os.path.exists(self.own_folder(lib)))
        self.show_collection()
        self.shot("08-renamed-library-updated")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
