"""End-to-end: what `make demo` promises a new user, through the real window
with the demo catalogue: accept the agreement, sign in with the printed
account, install a library and see it INSTALLED, update the library that
offers an update, and close the window, after which the app is gone.

usage: demo_flow_test.py <path of velmora-manager-test> <build folder>"""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_catalogue  # noqa: E402
from fixture import App, Store, _descendants  # noqa: E402
from process_tree import wait_gone  # noqa: E402
from webdriver import PATIENCE, Keys, WebDriverError  # noqa: E402

APP = sys.argv[1] if len(sys.argv) > 1 else ""
SHOTS = os.path.join(sys.argv[2] if len(sys.argv) > 2 else ".", "e2e-screenshots", "demo-flow")


class DemoFlowTest(unittest.TestCase):
    def setUp(self):
        self.store = Store(release=False)
        self.app = App(self.store, APP)
        self.d = self.app.driver

    def tearDown(self):
        self.app.close()
        self.store.stop()

    def row_of(self, account, prod_num):
        ok, rows = self.d.invoke("db_get_libraries", {"userId": account["user_id"]})
        self.assertTrue(ok, rows)
        return next(r for r in rows if r["prod_num"] == prod_num)

    def wait_row(self, account, prod_num, version, timeout=90):
        deadline = time.time() + timeout
        while True:
            row = self.row_of(account, prod_num)
            if row["download_state"] == "INSTALLED" and row["version_installed"] == version:
                return row
            if row["download_state"] == "FAILED" or time.time() > deadline:
                self.fail("%d did not install: %s" % (prod_num, row))
            time.sleep(0.3)

    def test_new_user_installs_and_updates_then_closes(self):
        d, account = self.d, demo_catalogue.plain_account()
        plain = next(lib for lib in demo_catalogue.LIBRARIES if lib["role"] == "plain")
        update = demo_catalogue.by_role("update")

        d.click(d.find_text("I Agree"))
        d.type(d.find_label("USERNAME"), account["username"])
        d.type(d.find_label("PASSWORD"), account["password"] + Keys.ENTER)
        d.find_text(plain["prod_name"], 30)
        d.screenshot(os.path.join(SHOTS, "1-collection.png"))

        d.click(d.find_label("Add %s to downloads" % plain["prod_name"]))
        d.click(d.find_text("Download Complete Library"))
        row = self.wait_row(account, plain["prod_num"], plain["prod_version"])
        # The row reads INSTALLED as the worker records the install, a moment
        # before it writes version.lib and announces the new state.
        version_lib = os.path.join(row["install_location"], "version.lib")
        deadline = time.time() + PATIENCE
        while not os.path.exists(version_lib) and time.time() < deadline:
            time.sleep(0.1)
        with open(version_lib, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["version"], plain["prod_version"])
        self.assertTrue(os.path.isfile(os.path.join(row["install_location"], plain["prod_name"] + ".nicnt")))

        d.click(d.find_text("MY COLLECTION"))
        d.click(d.find_text("Update to version %s" % update["display_version"]))
        d.click(d.find_text("Update"))
        row = self.wait_row(account, update["prod_num"], update["prod_version"])
        self.assertEqual(row["install_location"], os.path.join(self.app.download_dir, update["prod_name"]))
        d.click(d.find_text("MY COLLECTION"))
        d.wait_gone("Update to version %s" % update["display_version"])
        d.screenshot(os.path.join(SHOTS, "2-installed-and-updated.png"))

        app_processes = _descendants(d.proc.pid)
        self.assertTrue(app_processes)
        try:
            d.click(d.find_label("Close"))
        except WebDriverError:
            pass  # the window went away under the click
        self.assertEqual(wait_gone(app_processes, 60), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
