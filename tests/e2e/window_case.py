"""The frame of the end-to-end test classes that drive one window through
the whole class: the fake store and the app started once, with the plain
demo account at hand, and closed again after the last test (or when the
class's set-up fails half way).

    class SomeTest(WindowCase):
        shots = os.path.join(BUILD, "e2e-screenshots", "some")

        @classmethod
        def open_app(cls):           # only where the window starts otherwise
            return App(cls.store, APP, seed=False)

The test script's arguments: the test build's path, the build folder."""
import hashlib
import os
import random
import shutil
import sqlite3
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import demo_catalogue  # noqa: E402
from fixture import App, Store, sign_in  # noqa: E402
from webdriver import WebDriverError  # noqa: E402

APP = sys.argv[1] if len(sys.argv) > 1 else ""
BUILD = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(os.path.dirname(HERE)), "build")


# Page-side: what the downloads row of a product (arguments[0]) shows, in
# `row`: its failure text, or its status and progress.
DOWNLOAD_ROW = r"""
const tr = document.querySelector('.downloads-area tr[data-prod="' + arguments[0] + '"]');
const row = !tr ? null : tr.querySelector('.failed-cell')
  ? {failed: tr.querySelector('.failed-cell').innerText.replace(/\s+/g, ' ').trim()}
  : {status: tr.querySelector('.cell-status').innerText, progress: tr.querySelector('.cell-progress').innerText.trim()};
"""


def member_bytes(name, size):
    """An archive member's bytes, its own by name."""
    return random.Random(name).randbytes(size)


def file_tree(folder):
    """Every file under a folder: its path inside it and its SHA-256."""
    out = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return out


def damage(path):
    """Changes 64 bytes in the middle of a served file (its size stays) and
    answers what puts them back."""
    with open(path, "r+b") as f:
        middle = os.path.getsize(path) // 2
        f.seek(middle)
        original = f.read(64)
        f.seek(middle)
        f.write(bytes(b ^ 0x5A for b in original))

    def restore():
        with open(path, "r+b") as f:
            f.seek(middle)
            f.write(original)
    return restore


class WindowCase(unittest.TestCase):
    """cls.store, cls.app and its driver cls.d, and cls.account (the plain
    demo account, not yet signed in)."""

    shots = None       # the folder shot() saves its pictures in
    shot_settle = 0.0  # seconds the window's picture may lag the page

    @classmethod
    def setUpClass(cls):
        cls.store = Store(build_dir=BUILD)
        cls.addClassCleanup(cls.store.stop)
        cls.account = demo_catalogue.plain_account()
        cls.app = cls.open_app()
        cls.addClassCleanup(cls.app.close)
        cls.d = cls.app.driver

    @classmethod
    def open_app(cls):
        """Starts the window on cls.store (a class may prepare HOME first)."""
        return App(cls.store, APP)

    @classmethod
    def temporary_folder(cls, prefix):
        """A temporary folder, removed once the window has closed."""
        folder = tempfile.mkdtemp(prefix=prefix)
        cls.addClassCleanup(shutil.rmtree, folder, ignore_errors=True)
        return folder

    @classmethod
    def agree_and_sign_in(cls):
        """Accepts the licence agreement and signs in as cls.account."""
        sign_in(cls.d, cls.account)

    def shot(self, name):
        if self.shot_settle:
            time.sleep(self.shot_settle)
        path = self.d.screenshot(os.path.join(self.shots, name + ".png"))
        print("screenshot:", path)

    def wait_until(self, read, predicate, timeout, what):
        """Reads again and again until what read() answers satisfies
        predicate, and answers it; fails with `what` and the last answer
        when timeout seconds pass first."""
        deadline = time.time() + timeout
        seen = None
        while time.time() < deadline:
            seen = read()
            if predicate(seen):
                return seen
            time.sleep(0.1)
        self.fail("%s: last seen %r" % (what, seen))

    def download_row(self, prod_num):
        """What the downloads list shows of a product (DOWNLOAD_ROW), or None."""
        return self.d.execute(DOWNLOAD_ROW + "return row;", prod_num)

    def wait_download_row(self, prod_num, predicate, what, timeout=90):
        return self.wait_until(lambda: self.download_row(prod_num), lambda row: bool(row) and predicate(row),
                               timeout, "%s of %d" % (what, prod_num))

    def show_collection(self):
        self.d.click(self.d.find_label("MY COLLECTION"))
        self.d.find_text("MY VELMORA COLLECTION")

    def wait_downloads_tab(self):
        """Queued work opens the downloads tab."""
        self.d.wait_for("return document.querySelector('[role=tab][aria-label=\"Downloads\"]')"
                        ".getAttribute('aria-selected') === 'true'")

    def db(self, sql, *params):
        """The rows of a query on the app's database, read-only."""
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.app.data_dir, "vkcm.db"), uri=True)
        try:
            return db.execute(sql, params).fetchall()
        finally:
            db.close()

    def call(self, command, args=None):
        """A host command through the page's bridge; fails the test unless
        it succeeds, else answers its value."""
        ok, value = self.d.invoke(command, args or {})
        self.assertTrue(ok, "%s: %s" % (command, value))
        return value


def run_steps():
    """Runs the script's tests, which build on each other, and stops at the
    first failure; a driver that fails outside a test ends the run with its
    message."""
    try:
        unittest.main(argv=sys.argv[:1], verbosity=2, failfast=True)
    except WebDriverError as e:
        print(e, file=sys.stderr)
        sys.exit(1)
