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
import os
import shutil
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
