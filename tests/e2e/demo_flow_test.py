"""End-to-end: what `make demo` promises a new user, through the real window
with the demo catalogue: accept the agreement, sign in with the printed
account, install a library and see it INSTALLED, update the library that
offers an update, update the app itself to the demo's release (the test
build at the next version) and restart into it, after which a new check
finds it up to date, and close the window, after which the app is gone.

usage: demo_flow_test.py <path of velmora-manager-test> <build folder>"""
import ctypes
import hashlib
import json
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_catalogue  # noqa: E402
from fixture import App, Store, _descendants, app_version, next_release_folder, sign_in  # noqa: E402
from process_tree import alive, comm, wait_gone  # noqa: E402
from webdriver import PATIENCE, Keys, WebDriverError  # noqa: E402

APP = sys.argv[1] if len(sys.argv) > 1 else ""
SHOTS = os.path.join(sys.argv[2] if len(sys.argv) > 2 else ".", "e2e-screenshots", "demo-flow")
UP_TO_DATE = "You are running the latest version of the Velmora Manager."
INSTALLED = "The update is installed. Restart the Velmora Manager to finish."
PR_SET_CHILD_SUBREAPER = 36


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def reported_version(driver):
    """The version the driven app reports, as three numbers (the driver
    leaves out trailing zero parts: "2" for 2.0.0)."""
    parts = [int(p) for p in str(driver.capabilities.get("browserVersion", "")).split(".") if p.isdigit()]
    return tuple(parts + [0] * (3 - len(parts)))


def numbers(version):
    return tuple(int(p) for p in version.split("-")[0].split("+")[0].split("."))


def reap(pids):
    """Collects those of `pids` that ended as this process's children."""
    for pid in pids:
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass


class DemoFlowTest(unittest.TestCase):
    def setUp(self):
        # The program that "Restart" starts outlives the app that started
        # it: it comes to this process, which ends it.
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        self.store = Store(release=False)
        # As in the demo: the store offers the test build at the next
        # version, and the app runs from a copy marked as installed from a
        # release, which the self-update replaces.
        release_dir = os.path.join(self.store.folder, "next-app")
        self.store.make_release(next_release_folder(release_dir), release_dir)
        self.release_binary = os.path.join(release_dir, "velmora-manager-test")
        self.app = App(self.store, APP, from_copy=True)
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

        d = self.update_the_app_and_restart(account)

        app_processes = _descendants(d.proc.pid)
        self.assertTrue(app_processes)
        try:
            d.click(d.find_label("Close"))
        except WebDriverError:
            pass  # the window went away under the click
        self.assertEqual(wait_gone(app_processes, 60), [])

    def update_dialog_button(self, text):
        return self.d.execute(
            "const box = [...document.querySelectorAll('[role=dialog]')].find(b => [...b.querySelectorAll('h2')]"
            ".some(h => h.textContent.trim() === 'Updates'));"
            "return box ? [...box.querySelectorAll('button')].find(b => b.textContent.trim() === arguments[0]"
            " && b.getClientRects().length) ?? null : null", text)

    def check_for_updates(self, expected, timeout=30):
        d = self.d
        d.click(d.find_label("Preferences", timeout=40))
        d.click(d.find_label("Check for updates"))
        d.find_text(expected, timeout=timeout)

    def update_the_app_and_restart(self, account):
        """Preferences, Check for updates, Download and install, Restart: the
        program that comes up is the release's build. The test ends it and
        starts the installed program again under the driver, which reports
        the release's version and finds nothing newer. Answers the driver."""
        d, version = self.d, self.store.release_version
        self.assertEqual(reported_version(d), numbers(app_version()))
        self.assertNotEqual(version, app_version())
        self.check_for_updates("Version %s is available." % version)
        d.click(self.update_dialog_button("Download and install"))
        d.find_text(INSTALLED, timeout=120)
        d.screenshot(os.path.join(SHOTS, "3-app-update-installed.png"))
        self.assertEqual(file_digest(self.app.binary), file_digest(self.release_binary))

        name = os.path.basename(self.app.binary)[:15]  # /proc's command name
        (old,) = [p for p in _descendants(d.proc.pid) if comm(p) == name]
        restart = self.update_dialog_button("Restart")
        try:
            d.click(restart)
        except WebDriverError:
            # The program may end before the driver has answered the click:
            # whether it restarted is told by the processes below.
            pass
        # Up again once the old program is gone and the new one's page has
        # its web process.
        deadline = time.time() + 90
        while True:
            started = [p for p in _descendants(os.getpid()) if p != old and comm(p) == name and alive(p)]
            if (len(started) == 1 and not alive(old)
                    and any(comm(p).startswith("WebKitWebProc") for p in _descendants(started[0]))):
                break
            self.assertLess(time.time(), deadline, "the app did not start again: %s" % started)
            time.sleep(0.2)
        (new,) = started
        # The restarted program is the installed release, not driven.
        self.assertEqual(file_digest("/proc/%d/exe" % new), file_digest(self.release_binary))
        with open("/proc/%d/cmdline" % new, "rb") as f:
            self.assertNotIn(b"--automation", f.read().split(b"\0"))
        ours = [new] + _descendants(new)
        os.kill(new, signal.SIGTERM)
        self.assertEqual(wait_gone(ours, 60), [])
        reap(ours + [old])

        self.app.restart()
        d = self.d = self.app.driver
        self.assertEqual(reported_version(d), numbers(version))
        sign_in(d, account, agree=False)
        self.check_for_updates(UP_TO_DATE)
        self.assertIsNone(d.execute("return document.querySelector('.update-error')"))
        d.screenshot(os.path.join(SHOTS, "4-restarted-up-to-date.png"))
        d.click(self.update_dialog_button("Close"))
        d.wait_gone("Updates")
        d.keys(Keys.ESCAPE)
        d.wait_gone("Preferred Download Server")
        return d


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
