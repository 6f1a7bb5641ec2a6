"""End-to-end: the real app in its real window, driven through WebKitWebDriver.

usage: app_smoke_test.py <path of velmora-manager-test> <path of the licence text>
Runs on a virtual display (with_display.sh) under dbus-run-session (see CMakeLists.txt)."""
import http.server
import os
import socket
import sqlite3
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from process_tree import children, descendants, wait_gone  # noqa: E402
from webdriver import Driver  # noqa: E402

APP = sys.argv[1] if len(sys.argv) > 1 else ""
EULA = sys.argv[2] if len(sys.argv) > 2 else ""

# The smallest valid PNG: one transparent pixel.
PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c63000100000500010d0a2db40000000049454e44ae426082")


def maps(pid):
    try:
        with open(f"/proc/{pid}/maps") as f:
            return f.read()
    except OSError:
        return ""


class Recorder(http.server.BaseHTTPRequestHandler):
    seen = []

    def do_GET(self):
        Recorder.seen.append(self.path)
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"<html><body>outside</body></html>")

    def log_message(self, *args):
        pass


class AppSmokeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory(prefix="vkcm-e2e-")
        home = cls.home.name
        env = dict(os.environ)
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   VKCM_TEST_OPEN_LOG=os.path.join(home, "opened.txt"))
        cls.data_dir = os.path.join(home, "data", "com.velmora.manager")
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        # A store that accepts connections and never answers.
        cls.silent = socket.socket()
        cls.silent.bind(("127.0.0.1", 0))
        cls.silent.listen(8)
        env["VKCM_TEST_STORE_URL"] = f"https://127.0.0.1:{cls.silent.getsockname()[1]}/shipvault/api/1.0/"
        cls.driver = Driver(APP, ["--automation"], env=env)
        cls.driver.wait_for("return document.documentElement.getAttribute('data-ready') === 'true'")

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.silent.close()
        cls.home.cleanup()

    def test_1_commands_through_the_bridge(self):
        d = self.driver
        self.assertEqual(d.title(), "Velmora Manager")
        self.assertEqual(d.invoke("greet", {"name": "Ada"}), [True, "Hello, Ada! You've been greeted from C++!"])
        with open(EULA, encoding="utf-8") as f:
            self.assertEqual(d.invoke("read_eula"), [True, f.read()])
        # Text beyond ASCII and the BMP, line separators, quotes and a
        # byte-order mark inside the answer reach the page unchanged.
        odd = "\ufeff\u00e9\u4e2d\U0001F600\u2028\u2029\"\\\n\x01"
        self.assertEqual(d.invoke("greet", {"name": odd}), [True, f"Hello, {odd}! You've been greeted from C++!"])
        self.assertEqual(d.invoke("no_such_command", {}), [False, "Command no_such_command not found"])
        self.assertEqual(d.invoke("greet", {}),
                         [False, "invalid args `name` for command `greet`: command greet missing required key name"])
        # They came through the bridge's extension in the web process.
        self.assertTrue(any("libvelmora-bridge.so" in maps(pid) for pid in descendants(d.proc.pid)))

    def test_2_database_created_at_current_version(self):
        path = os.path.join(self.data_dir, "vkcm.db")
        self.assertTrue(os.path.isfile(path))
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with sqlite3.connect(path) as db:
            self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], 2)

    def test_3_navigation_never_leaves_the_app(self):
        d = self.driver
        url = f"http://127.0.0.1:{self.server.server_address[1]}/landing"
        d.execute("window.location.href = arguments[0]", url)
        self.assertIsNone(d.execute("return window.open(arguments[0])", url))
        time.sleep(1.0)
        self.assertEqual(d.url(), "velmora-app://app/index.html")
        self.assertEqual(Recorder.seen, [])
        self.assertTrue(d.execute("return typeof window.velmora.invoke === 'function'"))

    def test_4_local_files_stay_inside_the_data_folder(self):
        d = self.driver
        covers = os.path.join(self.data_dir, "covers")
        os.makedirs(covers, exist_ok=True)
        with open(os.path.join(covers, "7.png"), "wb") as f:
            f.write(PNG)
        with open(os.path.join(self.home.name, "secret.png"), "wb") as f:
            f.write(PNG)
        os.symlink(os.path.join(self.home.name, "secret.png"), os.path.join(covers, "link.png"))
        load = ("const done = arguments[1]; const img = new Image();"
                "img.onload = () => done('loaded'); img.onerror = () => done('refused'); img.src = arguments[0];")
        inside = d.execute("return window.velmora.convertFileSrc(arguments[0])", os.path.join(covers, "7.png"))
        self.assertEqual(d.execute_async(load, inside), "loaded")
        base = "velmora-file://localhost" + self.data_dir
        for hostile in (base + "/covers/..%2f..%2fsecret.png", base + "/..%2f..%2fsecret.png",
                        "velmora-file://localhost" + os.path.join(self.home.name, "secret.png"),
                        base + "/covers/link.png", base + "/covers/7.png%00.txt", base + "/covers"):
            self.assertEqual(d.execute_async(load, hostile), "refused", hostile)

    def test_5_events_reach_the_page(self):
        d = self.driver
        d.execute("window.__seen = []; window.__off = window.velmora.listen('download://library-status',"
                  " e => window.__seen.push(e.payload));")
        ok, outcome = d.invoke("download_library", {"prodNum": 424242})
        d.wait_for("return window.__seen.length >= 1")
        seen = d.execute("window.__off(); return window.__seen")
        self.assertTrue(all(e["prodNum"] == 424242 for e in seen), seen)
        self.assertEqual(seen[0]["status"], "")

    def test_6_closing_the_window_ends_the_app_while_tasks_wait(self):
        d = self.driver
        # A stalled store request and an open folder picker: neither may hold
        # the process once the window is closed.
        d.execute("window.velmora.invoke('api_login', {username: 'u', password: 'p'}).catch(() => {});"
                  "window.velmora.invoke('show_directory_dialog', {}).catch(() => {});")
        time.sleep(1.0)
        self.assertTrue(children(d.proc.pid))
        # The app and WebKit's processes: none may outlive the window (they
        # would still write into HOME after the app has gone).
        started = descendants(d.proc.pid)
        d.cmd("DELETE", "")
        self.assertEqual(wait_gone(started, 60), [])
        d.proc.terminate()
        d.proc.wait(timeout=10)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
