"""Start-up of the real program as a child process (on a virtual display and under
dbus-run-session): a first start creates the private data folder and the
database with nothing on stderr; an uncreatable data folder is a fatal stop;
without a display the program says so in one line.

usage: startup_test.py <path of velmora-manager-test>"""
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from process_tree import comm, descendants, wait_gone  # noqa: E402

APP = sys.argv[1] if len(sys.argv) > 1 else ""


def run_app(home, data_home, seconds):
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=data_home)
    env.pop("WEBKIT_INSPECTOR_SERVER", None)
    proc = subprocess.Popen([APP], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.terminate()
        out, err = proc.communicate(timeout=30)
    return proc.returncode, err


class StartupTest(unittest.TestCase):
    def test_first_start_creates_folder_and_database(self):
        with tempfile.TemporaryDirectory() as home:
            data_home = os.path.join(home, "missing", "parents")
            folder = os.path.join(data_home, "com.velmora.manager")
            db = os.path.join(folder, "vkcm.db")
            proc_env = dict(os.environ, HOME=home, XDG_DATA_HOME=data_home)
            proc_env.pop("WEBKIT_INSPECTOR_SERVER", None)
            proc = subprocess.Popen([APP], env=proc_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            # The app is stopped once its database is there and WebKit's
            # sandbox has started the web process: stopped earlier, the
            # sandbox would complain about the half-made start.
            def web_process_runs():
                return any(comm(p).startswith("WebKitWebProc") for p in descendants(proc.pid))
            deadline = time.time() + 60
            while not (os.path.exists(db) and web_process_runs()) and time.time() < deadline and proc.poll() is None:
                time.sleep(0.1)
            started = descendants(proc.pid)  # WebKit's processes end after the app
            proc.terminate()
            _, err = proc.communicate(timeout=30)
            wait_gone(started, 20)
            # WebKit's web process, ended while it is still starting, may
            # complain that its accessibility bus went away, and its sandbox
            # helper (pid 2 inside the sandbox) that its parent's sync socket
            # closed; the app itself writes nothing.
            ours = [line for line in err.splitlines()
                    if line.strip() and "(WebKitWebProcess:" not in line and "Can't write to sync socket" not in line]
            self.assertEqual(ours, [], err)
            self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
            with sqlite3.connect(db) as conn:
                self.assertEqual(conn.execute("PRAGMA user_version").fetchone()[0], 2)

    def test_uncreatable_data_folder_is_a_fatal_stop(self):
        with tempfile.TemporaryDirectory() as home:
            blocker = os.path.join(home, "a-file")
            with open(blocker, "w") as f:
                f.write("not a folder")
            code, err = run_app(home, blocker, 60)
            self.assertEqual(code, 101)
            self.assertTrue(err.startswith("Failed to setup app: "), err)

    def test_without_a_display_it_says_so_in_one_line(self):
        with tempfile.TemporaryDirectory() as home:
            runtime = os.path.join(home, "run")
            os.mkdir(runtime, 0o700)  # no Wayland socket in it either
            env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_RUNTIME_DIR=runtime)
            for name in ("DISPLAY", "WAYLAND_DISPLAY", "WEBKIT_INSPECTOR_SERVER"):
                env.pop(name, None)
            proc = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(proc.returncode, 1)
            self.assertEqual(proc.stderr, "Velmora Manager needs a desktop session: no display to open its window on"
                                          " (DISPLAY or WAYLAND_DISPLAY)\n")
            self.assertFalse(os.path.exists(os.path.join(home, "data")))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
