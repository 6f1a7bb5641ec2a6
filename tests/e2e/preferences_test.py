"""End to end through the real window: the preferences pane (stored and read
back, refused while a download runs, Escape closing one layer at a time)
and the application update dialog against the fake store's signed test
release.

The app runs from a copy of the test build in a folder marked as installed
from a release, so the update installs over that copy and never over the
build folder.

usage: preferences_test.py <path of velmora-manager-test> <build folder>"""
import json
import os
import shutil
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_catalogue  # noqa: E402
from fixture import App  # noqa: E402
from webdriver import Keys, WebDriverError  # noqa: E402
from window_case import APP, BUILD, WindowCase, file_tree  # noqa: E402

REFUSAL = ("Preferences can't be changed while a Download/Extraction is in progress. "
           "OK will close this window without saving.")
HEADING = "Preferred Download Server"


class PreferencesTest(WindowCase):
    shots = os.path.join(BUILD, "e2e-screenshots", "preferences")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.agree_and_sign_in()
        cls.d.find_label("Preferences", timeout=40)

    @classmethod
    def open_app(cls):
        app_root = cls.temporary_folder("vkcm-installed-")
        install_dir = os.path.join(app_root, "Velmora Manager")
        os.makedirs(install_dir)
        cls.exe = os.path.join(install_dir, os.path.basename(APP))
        shutil.copy2(APP, cls.exe)
        with open(os.path.join(install_dir, ".velmora-release"), "w") as f:
            f.write("velmora-manager 2.0.0 test\n")
        cls.install_dir = install_dir
        return App(cls.store, cls.exe, extra_env={"VKCM_UNRAR_PATH": os.path.join(os.path.dirname(APP), "unrar")})

    # ---- helpers ----------------------------------------------------------

    def open_pane(self):
        self.d.click(self.d.find_label("Preferences"))
        self.d.find_text(HEADING)
        # The focus goes to the server list.
        self.d.wait_for("const e = document.activeElement; return !!e && e.tagName === 'SELECT'"
                        " && [...e.labels].some(l => l.textContent.trim() === %r)" % HEADING)

    def close_pane(self):
        self.d.click(self.d.find_label("OK"))
        self.d.wait_gone(HEADING)

    def field_values(self):
        """What the pane shows: server id and label, folder, the two ticks."""
        d = self.d
        select = d.find_label(HEADING)
        return {
            "server": d.execute("return [arguments[0].value, arguments[0].selectedOptions[0]?.textContent ?? null]",
                                select),
            "folder": d.execute("return arguments[0].value", d.find_label("Download Location")),
            "folderReadOnly": d.execute("return arguments[0].readOnly && !arguments[0].disabled",
                                        d.find_label("Download Location")),
            "deleteRar": d.execute("return arguments[0].checked", d.find_label("Delete RAR files after installation?")),
            "manualOnly": d.execute("return arguments[0].checked",
                                    d.find_label("Redirect download button to direct download page")),
        }

    def choose_server(self, label):
        select = self.d.find_label(HEADING)
        option = self.d.execute("return [...arguments[0].options].find(o => o.textContent === arguments[1]) ?? null",
                                select, label)
        self.assertIsNotNone(option, label)
        self.d.click(option)
        self.d.wait_for("return document.getElementById('preferences-server').selectedOptions[0]?.textContent"
                        " === %r" % label)

    def update_dialog_button(self, text):
        """A button of the update dialog (the window's own close button is
        also named "Close")."""
        button = self.d.execute(
            "const title = [...document.querySelectorAll('[role=dialog] h2')].find(h =>"
            " h.textContent.trim() === 'Updates');"
            "const box = title ? title.closest('[role=dialog]') : null;"
            "return box ? [...box.querySelectorAll('button')].find(b => b.textContent.trim() === arguments[0]"
            " && b.getClientRects().length) ?? null : null", text)
        if button is None:
            raise WebDriverError("no update dialog button %r" % text)
        return button

    def wait_downloads(self, running, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.call("downloads_in_progress") == running:
                return
            time.sleep(0.2)
        self.fail("downloads_in_progress never answered %s" % running)

    # ---- the tests ----------------------------------------------------------

    def test_1_preferences_are_stored_and_read_back(self):
        d = self.d
        # The collection's sort order is not on the pane; storing keeps it.
        self.call("db_set_meta", {"metaKey": "sorting_order", "metaValue": "letter"})
        self.open_pane()
        before = self.field_values()
        self.assertEqual(before["server"], ["reg-eu-ireland", "EU (Ireland)"])
        self.assertEqual(before["folder"], self.app.download_dir)
        self.assertTrue(before["folderReadOnly"])
        self.assertFalse(before["deleteRar"] or before["manualOnly"])
        for text in ("Download Location", "RAR Files", "Advanced Users",
                     "We strongly advise you use automatic mode since it will:",
                     "- verify all the separate parts of your download -",
                     "- extract everything for you in the correct way -",
                     "- it is a one click process so it\u2019ll save you a lot of hassle -"):
            d.find_text(text)
        self.assertEqual(d.css(d.find_label("Download Location"), "width"), "388px")
        pane = d.execute("return document.elementFromPoint(377, 700).closest('[role=dialog]')")
        self.assertIsNotNone(pane, "the pane fills the window")
        self.assertEqual(d.css(pane, "background-color"), "rgb(62, 88, 128)")
        self.assertEqual(d.css(d.find_text("RAR Files"), "color"), "rgb(255, 255, 255)")
        self.shot("1-pane-opened")

        self.choose_server("Asia Pacific (Tokyo)")
        folder = os.path.join(self.app.home, "Samples Elsewhere")
        self.app.answer_folder(folder)
        d.click(d.find_label("Select Folder"))
        d.wait_for("return document.getElementById('preferences-location').value === %r" % folder)
        d.click(d.find_text("Delete RAR files after installation?"))
        d.click(d.find_text("Redirect download button to direct download page"))
        self.shot("2-pane-edited")
        self.close_pane()

        self.assertEqual(self.call("get_preferences"), {
            "downloadServer": "reg-apac-tokyo", "downloadLocation": folder, "shouldDeleteRar": True,
            "downloadManualOnly": True, "sortingOrder": "letter"})
        self.assertTrue(os.path.isdir(folder))
        # The focus went back to the gear.
        self.assertEqual(d.execute("return document.activeElement.getAttribute('aria-label')"), "Preferences")

        # Read back on reopening; a cancelled folder picker keeps the folder.
        self.open_pane()
        self.assertEqual(self.field_values(), {
            "server": ["reg-apac-tokyo", "Asia Pacific (Tokyo)"], "folder": folder, "folderReadOnly": True,
            "deleteRar": True, "manualOnly": True})
        self.app.answer_folder(None)
        d.click(d.find_label("Select Folder"))
        time.sleep(1)
        self.assertEqual(self.field_values()["folder"], folder)
        self.shot("3-pane-read-back")
        # Escape closes without storing.
        d.click(d.find_text("Delete RAR files after installation?"))
        d.keys(Keys.ESCAPE)
        d.wait_gone(HEADING)
        self.assertTrue(self.call("get_preferences")["shouldDeleteRar"])

    def test_2_preferences_are_refused_while_a_download_runs(self):
        d = self.d
        stored = self.call("get_preferences")
        lib = demo_catalogue.by_role("plain")
        files = next(x for x in self.store.catalogue["libraries"] if x["prod_num"] == lib["prod_num"])["files"]
        self.store.control("POST", "faults", {"path": "/files/" + files[0]["path"], "mode": "trickle",
                                              "chunk": 16384, "delay_ms": 200, "times": -1})
        self.open_pane()
        d.wait_gone(REFUSAL, timeout=3)

        # A download starts while the pane shows: its status event brings the warning.
        reply = self.call("api_login", {"username": self.account["username"], "password": self.account["password"]})
        info = reply["result"]["userinfo"]
        auth = {"secret": info["secret"], "userId": info["user_id"]}
        listed = self.call("api_get_download_files", {"auth": auth, "downloadCode": lib["download_code"],
                                                      "preferredServer": stored["downloadServer"]})
        self.call("db_upsert_files", {"userId": auth["userId"], "files": listed["file_locations"],
                                      "libStatus": "DOWNLOADING"})
        d.execute("window.velmora.invoke('download_library', {prodNum: arguments[0]}).catch(() => {}); return true",
                  lib["prod_num"])
        warning = d.find_text(REFUSAL, timeout=30)
        self.assertEqual(d.execute("return arguments[0].textContent", warning), " " + REFUSAL + " ")
        self.assertTrue(self.call("downloads_in_progress"))
        # The fields stay editable; OK closes without storing.
        self.choose_server("US Standard")
        d.click(d.find_text("Delete RAR files after installation?"))
        self.shot("4-pane-refused")
        self.close_pane()
        self.assertEqual(self.call("get_preferences"), stored)

        # Opened while the download runs: the warning shows at once.
        self.open_pane()
        d.find_text(REFUSAL)
        self.assertEqual(self.field_values()["server"][0], stored["downloadServer"])
        d.keys(Keys.ESCAPE)
        d.wait_gone(HEADING)

        self.call("remove_from_downloads", {"prodNum": lib["prod_num"]})
        self.store.control("POST", "faults/clear")
        self.wait_downloads(False)

    def test_3_escape_closes_the_top_layer_only(self):
        d = self.d
        self.open_pane()
        d.click(d.find_label("Check for updates"))
        d.find_text("Updates")
        close = self.update_dialog_button("Close")
        # The focus goes to the dialog's "Close" (not the window's own).
        d.wait_for("const e = document.activeElement; return !!e && e.textContent.trim() === 'Close'"
                   " && !!e.closest('[role=dialog]') && !e.getAttribute('aria-label')")
        self.assertTrue(d.displayed(close))
        d.keys(Keys.ESCAPE)
        d.wait_gone("Updates")
        self.assertTrue(d.displayed(d.find_text(HEADING)), "Escape closed the pane with the update dialog")
        d.keys(Keys.ESCAPE)
        d.wait_gone(HEADING)

    def release_manifest(self):
        path = os.path.join(self.store.files_root, "downloads", "latest.json")
        with open(path, encoding="utf-8") as f:
            return path, json.load(f)

    def update_message(self):
        return self.d.execute("const m = document.querySelector('.update-message');"
                              " return m && m.getClientRects().length ? m.textContent : null")

    def test_4_the_application_update_is_offered_installed_and_restart_shown(self):
        d = self.d
        version = self.store.release_version
        # Release notes of several lines, with markup that must stay text.
        path, manifest = self.release_manifest()
        notes_text = "Velmora Manager %s:\nfaster downloads\n<b>not bold</b>" % version
        manifest["notes"] = notes_text
        with open(path, "w", encoding="utf-8") as f:
            json.dump(manifest, f)
        archive = urllib.parse.urlsplit(next(iter(manifest["platforms"].values()))["url"]).path
        self.open_pane()
        d.click(d.find_label("Check for updates"))
        d.find_text("Version %s is available." % version, timeout=30)
        notes = d.execute("return document.querySelector('.update-notes')")
        self.assertEqual(d.execute("return arguments[0].textContent", notes), notes_text)
        # Shown on three lines (the line tops of the rendered text).
        lines = d.execute("const r = document.createRange(); r.selectNodeContents(arguments[0]);"
                          " return new Set([...r.getClientRects()].map(c => Math.round(c.top))).size", notes)
        self.assertEqual(lines, 3)
        self.assertEqual(d.execute("return arguments[0].querySelectorAll('*').length", notes), 0)
        self.assertEqual(d.css(notes, "white-space"), "pre-line")
        self.assertEqual(d.css(d.find_text("Updates"), "color"), "rgb(255, 255, 255)")
        self.shot("5-update-available")

        # A file of the user's in the application folder: the update is
        # refused, naming it, and the folder stays as it was. Moved out, the
        # update goes on.
        mine = os.path.join(self.install_dir, "My Thesis.txt")
        with open(mine, "w") as f:
            f.write("the user's own\n")
        before = file_tree(self.install_dir)
        d.click(self.update_dialog_button("Download and install"))
        d.wait_for("const e = document.querySelector('.update-error');"
                   " return !!e && e.textContent.includes('its release did not ship: My Thesis.txt;')", timeout=60)
        self.shot("5b-update-refused-for-users-file")
        self.assertEqual(file_tree(self.install_dir), before)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.install_dir))), ["Velmora Manager"])
        os.rename(mine, os.path.join(os.path.dirname(self.install_dir), "My Thesis.txt"))
        d.click(self.update_dialog_button("Close"))
        d.wait_gone("Updates")
        d.click(d.find_label("Check for updates"))
        d.find_text("Version %s is available." % version, timeout=30)

        # A download held half-way until the test lets it go on: the progress
        # events replace the message, and opening the dialog again meanwhile
        # starts no new check. (Held, not slow: an install that finished while
        # "Close" was being clicked would add "Restart" and move "Close" away
        # from under the click.)
        size = os.path.getsize(os.path.join(self.store.files_root, archive.lstrip("/")))
        self.store.control("POST", "faults", {"path": archive, "mode": "hold_after", "after": size // 2, "times": 1})
        checks = len(self.store.requests_to("/downloads/latest.json"))
        d.click(self.update_dialog_button("Download and install"))
        d.wait_for("const m = document.querySelector('.update-message');"
                   " return !!m && m.textContent.startsWith('Downloading the update\u2026')", timeout=30)
        self.shot("6-update-downloading")
        self.assertIsNone(d.execute("return [...document.querySelectorAll('button')].find(b =>"
                                    " b.textContent.trim() === 'Download and install' && b.getClientRects().length"
                                    " && b.getAttribute('aria-disabled') !== 'true') ?? null"))
        d.click(self.update_dialog_button("Close"))
        d.wait_gone("Updates")
        d.click(d.find_label("Check for updates"))
        d.find_text("Updates")
        self.assertTrue(self.update_message().startswith("Downloading the update\u2026"), self.update_message())
        self.store.control("POST", "release")

        d.find_text("The update is installed. Restart the Velmora Manager to finish.", timeout=90)
        restart = self.update_dialog_button("Restart")
        self.assertTrue(d.displayed(restart))
        self.assertEqual(d.execute("return !!document.querySelector('.update-error')"), False)
        self.shot("7-update-installed")
        with open(os.path.join(self.install_dir, ".velmora-release")) as f:
            self.assertIn(version, f.read())

        # Closed and opened again: it shows where it stands.
        d.click(self.update_dialog_button("Close"))
        d.wait_gone("Updates")
        d.click(d.find_label("Check for updates"))
        d.find_text("The update is installed. Restart the Velmora Manager to finish.")
        time.sleep(1)
        # One check for the download itself, none for the openings.
        self.assertEqual(len(self.store.requests_to("/downloads/latest.json")), checks + 1)
        d.click(self.update_dialog_button("Close"))
        d.keys(Keys.ESCAPE)
        d.wait_gone(HEADING)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
