"""End to end through the real window: installs that are whole or fail
without harm. One account of its own, signed in once, goes through five
libraries in order:

1. a RAR4 set whose volumes each hold whole members installs every member;
2. a set whose middle volume the store does not list fails, and the
   support log names that volume;
3. an update whose archive has a damaged member (and no checksum) fails
   and leaves the installed library exactly as it was;
4. a set with a volume damaged on the server (no checksums) fails; once the
   store's file is good again, the failed row's retry link installs it;
5. "AC/DC Drums" installs with its manual saved as "AC-DC Drums.pdf";
6. a set damaged on the store, whose digests vouch for the damaged bytes,
   fails; the store then fixes the file and its digest; after a forced
   restart nothing is fetched at the start, the failed row is back, and its
   retry link fetches only the fixed volume and installs the library.

Each library is added with ADD and "Download Complete Library" (the update
through its dialog); the checks read the disk, the app's database and its
support log.

usage: whole_install_test.py <path of velmora-manager-test> <build folder>
Screenshots go to <build folder>/e2e-screenshots/whole-install/."""
import hashlib
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402
from fixture import App  # noqa: E402
from webdriver import PATIENCE  # noqa: E402
from window_case import APP, BUILD, WindowCase, damage, file_tree, member_bytes  # noqa: E402


ACCOUNT = {"username": "whole@velmora.test", "password": "velmora-whole", "user_id": 5003, "firstname": "Wren",
           "two_factor": False, "authy_id": "", "phone": "", "points": 0, "libraries": [301, 302, 303, 304, 305, 306]}


def library(prod_num, name, archive, **extra):
    lib = {"prod_num": prod_num, "prod_name": name, "role": "whole-install", "date": 1735689600 + prod_num,
           "serial_no": "WHL-%d" % prod_num, "download_code": "WHOLE-%d" % prod_num, "prod_version": "1.0.0",
           "display_version": "1.0", "discontinued": 0, "change_log": "", "cover": (90, 90, 90), "archive": archive}
    lib.update(extra)
    return lib


WHOLE = library(301, "Granite Toms", {
    "base": "granite_toms", "format": "rar4", "volume_size": 600_000, "whole_members": True,
    "entries": [("Instruments/Granite Toms.nki", "instrument: Granite Toms\n"),
                ("Samples/Low.ncw", member_bytes("301/Low.ncw", 500_000)),
                ("Samples/Mid.ncw", member_bytes("301/Mid.ncw", 450_000)),
                ("Samples/High.ncw", member_bytes("301/High.ncw", 300_000))]})
MISSING = library(302, "Hollow Pads", {
    "base": "hollow_pads", "volume_size": 400_000,
    "entries": [("Samples/Air.ncw", member_bytes("302/Air.ncw", 500_000)),
                ("Samples/Glass.ncw", member_bytes("302/Glass.ncw", 500_000))]},
    unlisted=[2])
UPDATE = library(303, "Ivory Upright", {
    "base": "ivory_upright", "entries": [("Instruments/Ivory Upright.nki", "instrument: Ivory Upright 1.1\n")]},
    prod_version="1.1.0", display_version="1.1", checksums=False,
    installed={"version": "1.0.0", "display_version": "1.0",
               "entries": [("Instruments/Ivory Upright.nki", "instrument: Ivory Upright 1.0\n"),
                           ("Samples/Hammers.ncw", 300_000)]},
    update={"base": "ivory_upright_update_1_1",
            "entries": [("Instruments/Ivory Upright.nki", "instrument: Ivory Upright 1.1\n"),
                        ("Samples/Hammers.ncw", member_bytes("303/Hammers.ncw", 400_000))]})
DAMAGED = library(304, "Juniper Keys", {
    "base": "juniper_keys", "format": "rar4", "volume_size": 350_000,
    "entries": [("Samples/Felt.ncw", member_bytes("304/Felt.ncw", 400_000)),
                ("Samples/Bright.ncw", member_bytes("304/Bright.ncw", 400_000))]},
    checksums=False)
MANUAL = library(305, "AC/DC Drums", {
    "base": "acdc_drums",
    "entries": [("Instruments/ACDC Drums.nki", "instrument: AC/DC Drums\n"),
                ("Samples/Kit.ncw", member_bytes("305/Kit.ncw", 200_000))]},
    top="ACDC Drums", manual=b"%PDF-1.4\n% AC/DC Drums manual\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n")
FIXED = library(306, "Kestrel Strings", {
    "base": "kestrel_strings", "volume_size": 350_000,
    "entries": [("Samples/Long.ncw", member_bytes("306/Long.ncw", 400_000)),
                ("Samples/Short.ncw", member_bytes("306/Short.ncw", 400_000))]})
LIBRARIES = [WHOLE, MISSING, UPDATE, DAMAGED, MANUAL, FIXED]


def expected_tree(lib):
    """The files an archive of the catalogue puts into its library folder."""
    files = {lib["nicnt_name"]: ("%s library descriptor\n" % lib["prod_name"]).encode()}
    for name, data in lib["archive"]["entries"]:
        files[name] = data if isinstance(data, bytes) else data.encode()
    return {name: hashlib.sha256(data).hexdigest() for name, data in files.items()}


class WholeInstallTest(WindowCase):
    shots = os.path.join(BUILD, "e2e-screenshots", "whole-install")
    shot_settle = 0.5

    @classmethod
    def open_app(cls):
        cls.store.add([ACCOUNT], LIBRARIES)
        cls.account = ACCOUNT
        cls.libs = {lib["prod_num"]: lib for lib in cls.store.catalogue["libraries"]}
        home = cls.temporary_folder("vkcm-whole-")
        # Only this account's older copy of the library with an update.
        fixture.seed_installed({"accounts": [ACCOUNT], "libraries": [cls.libs[UPDATE["prod_num"]]]}, home)
        return App(cls.store, APP, home=home, seed=False)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.agree_and_sign_in()
        cls.d.find_text("MY VELMORA COLLECTION", timeout=40)

    # ---- helpers ----------------------------------------------------------

    def wait_installed(self, prod_num):
        return self.wait_download_row(prod_num, lambda r: r.get("status") == "installed", what="installed")

    def wait_failed(self, prod_num):
        return self.wait_download_row(prod_num, lambda r: "failed" in r, what="the failure")["failed"]

    def add(self, lib):
        """ADD, then "Download Complete Library"; the downloads tab takes over."""
        d = self.d
        self.show_collection()
        d.click(d.find_label("Add %s to downloads" % lib["prod_name"]))
        d.click(d.find_label("Download Complete Library", timeout=30))
        self.wait_downloads_tab()

    def library_row(self, prod_num):
        (row,) = self.db("SELECT download_state, install_location, version_installed, display_version_installed"
                         " FROM libraries WHERE prod_num = ?", prod_num)
        return row

    def download_errors(self):
        """The messages of the support log's "DOWNLOAD ERROR" lines."""
        try:
            with open(os.path.join(self.app.data_dir, "vm.log"), encoding="utf-8") as f:
                lines = [line.rstrip("\n").split("\t") for line in f]
        except FileNotFoundError:
            return []
        return [fields[3] for fields in lines if len(fields) == 4 and fields[2] == "DOWNLOAD ERROR"]

    def folder(self, lib):
        return os.path.join(self.app.download_dir, lib.get("top", lib["prod_name"]))

    def assert_installed(self, lib):
        folder = self.folder(lib)
        self.assertEqual(self.library_row(lib["prod_num"])[:3], ("INSTALLED", folder, lib["prod_version"]))
        # The row turns INSTALLED as the install is recorded, a moment before
        # version.lib is written.
        version = os.path.join(folder, "version.lib")
        deadline = time.time() + PATIENCE
        while not os.path.exists(version) and time.time() < deadline:
            time.sleep(0.1)
        with open(version, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["version"], lib["prod_version"])
        files = file_tree(folder)
        del files["version.lib"]
        self.assertEqual(files, expected_tree(lib))

    # ---- the flow (one window, in order) ------------------------------------

    def test_whole_installs(self):
        try:
            self.step_whole_member_volumes()
            self.step_missing_volume()
            self.step_failed_update_keeps_the_library()
            self.step_damaged_volume_then_retry()
            self.step_pdf_manual()
            self.step_store_fixes_a_vouched_volume_after_a_restart()
        except BaseException:
            self.shot("failure")
            raise

    def step_whole_member_volumes(self):
        lib = self.libs[WHOLE["prod_num"]]
        self.assertEqual(len(lib["files"]), 3)
        self.add(lib)
        self.wait_installed(lib["prod_num"])
        self.assert_installed(lib)
        self.shot("01-whole-members-installed")

    def step_missing_volume(self):
        lib = self.libs[MISSING["prod_num"]]
        absent = next(f for f in lib["files"] if f.get("unlisted"))
        self.assertEqual(absent["file_title"], "hollow_pads.part2.rar")
        self.add(lib)
        failed = self.wait_failed(lib["prod_num"])
        self.assertIn("AN ERROR OCCURRED WHILE DOWNLOADING Hollow Pads", failed)
        self.assertEqual(self.library_row(lib["prod_num"])[0], "FAILED")
        named = os.path.join(self.app.download_dir, absent["file_title"])
        self.assertTrue(any(m.startswith("could not download prod_num 302: ") and named in m
                            for m in self.download_errors()), self.download_errors())
        self.shot("02-missing-volume-failed")

    def step_failed_update_keeps_the_library(self):
        d = self.d
        lib = self.libs[UPDATE["prod_num"]]
        folder = self.folder(lib)
        before = (file_tree(folder), self.library_row(lib["prod_num"])[1:])
        self.assertEqual(before[1], (folder, "1.0.0", "1.0"))
        damage(self.store.file_path(lib["updates"][0]))

        self.show_collection()
        d.click(d.execute("return [...document.querySelectorAll('tr.library')]"
                          ".find(tr => tr.querySelector('.title').textContent === arguments[0])"
                          ".querySelector('button.update');", lib["prod_name"]))
        d.find_text("%s Update" % lib["prod_name"])
        d.click(d.find_label("Update"))
        self.wait_downloads_tab()
        self.wait_failed(lib["prod_num"])

        self.assertEqual((file_tree(folder), self.library_row(lib["prod_num"])[1:]), before)
        self.assertEqual(self.library_row(lib["prod_num"])[0], "FAILED")
        self.assertFalse(os.path.exists(os.path.join(self.app.download_dir, "updates", ".staging-303")))
        self.assertTrue(any(m.startswith("could not download prod_num 303: ") for m in self.download_errors()))
        self.shot("03-update-failed-library-kept")

    def step_damaged_volume_then_retry(self):
        d = self.d
        lib = self.libs[DAMAGED["prod_num"]]
        self.assertEqual(len(lib["files"]), 3)
        restore = damage(self.store.file_path(lib["files"][1]))
        self.add(lib)
        self.wait_failed(lib["prod_num"])
        self.assertEqual(self.library_row(lib["prod_num"])[0], "FAILED")
        # Nothing vouches for the volumes, and they were just fetched: each
        # is fetched again by the retry, not by the resume at a start.
        self.assertEqual(self.db("SELECT DISTINCT status FROM files WHERE prod_num = ?", lib["prod_num"]),
                         [("DAMAGED",)])
        self.shot("04-damaged-volume-failed")

        restore()
        d.click(d.execute("return [...document.querySelectorAll('.downloads-area tr[data-prod=\"304\"] a')]"
                          ".find(a => a.textContent === 'CLICK HERE');"))
        self.wait_installed(lib["prod_num"])
        self.assert_installed(lib)
        self.shot("05-damaged-volume-retried")

    def step_pdf_manual(self):
        lib = self.libs[MANUAL["prod_num"]]
        self.add(lib)
        self.wait_installed(lib["prod_num"])
        self.assert_installed(lib)
        with open(os.path.join(self.app.download_dir, "AC-DC Drums.pdf"), "rb") as f:
            self.assertEqual(f.read(), MANUAL["manual"])
        self.shot("06-manual-installed")

    def step_store_fixes_a_vouched_volume_after_a_restart(self):
        lib = self.libs[FIXED["prod_num"]]
        pn = lib["prod_num"]
        self.assertEqual(len(lib["files"]), 3)
        # The store lists the digests of what it serves: the damaged bytes.
        restore = damage(self.store.file_path(lib["files"][1]))
        self.add(lib)
        self.wait_failed(pn)
        self.assertIn(("DAMAGED",), self.db("SELECT DISTINCT status FROM files WHERE prod_num = ?", pn))
        self.shot("07-vouched-damage-failed")

        restore()  # the store fixes the file, and its digest with it
        paths = ["/files/" + f["path"] for f in lib["files"]]
        fetched = lambda: [len(self.store.requests_to(p)) for p in paths]  # noqa: E731
        before = fetched()
        self.app.kill_and_restart()
        d = self.d = self.app.driver
        fixture.sign_in(d, self.account, agree=False)
        d.click(d.find_label("Downloads", timeout=40))
        failed = self.wait_failed(pn)
        self.assertIn("AN ERROR OCCURRED WHILE DOWNLOADING Kestrel Strings", failed)
        self.assertEqual(fetched(), before, "the start fetched nothing")
        self.assertEqual(self.library_row(pn)[0], "FAILED")
        self.shot("08-failed-row-after-restart")

        d.click(d.execute("return [...document.querySelectorAll('.downloads-area tr[data-prod=\"306\"] a')]"
                          ".find(a => a.textContent === 'CLICK HERE');"))
        self.wait_installed(pn)
        self.assert_installed(lib)
        self.assertEqual([n - b for n, b in zip(fetched(), before)], [0, 1, 0])
        self.shot("09-fixed-volume-retried")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
