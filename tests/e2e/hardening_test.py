"""End-to-end: hostile page messages, refused downloads, printing and context
menus, the app scheme's policy, the web-process sandbox, and the release
build's refusal of the inspector variables.

usage: hardening_test.py <velmora-manager-test> <velmora-manager> <build dir>
Runs on a virtual display (with_display.sh) under dbus-run-session (see CMakeLists.txt)."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from process_tree import comm, descendants  # noqa: E402
from webdriver import Driver  # noqa: E402

APP = sys.argv[1] if len(sys.argv) > 1 else ""
RELEASE = sys.argv[2] if len(sys.argv) > 2 else ""
BUILD = sys.argv[3] if len(sys.argv) > 3 else tempfile.gettempdir()

# Settles within 10 s or answers "pending": no call may stay unanswered.
SETTLED = ("const done = arguments[arguments.length - 1];"
           "const timer = setTimeout(() => done(['pending']), 10000);"
           "let p; try { p = (%s); } catch (e) { clearTimeout(timer); done(['threw', String(e)]); return; }"
           "p.then(v => { clearTimeout(timer); done(['ok', v]); },"
           "       e => { clearTimeout(timer); done(['error', String(e)]); });")


def home_env(home):
    env = dict(os.environ)
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_DOWNLOAD_DIR=os.path.join(home, "Downloads"),
               VKCM_TEST_OPEN_LOG=os.path.join(home, "opened.txt"))
    return env


def listening_inodes():
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[3] == "0A":  # LISTEN
                        inodes.add(fields[9])
        except OSError:
            pass
    return inodes


def socket_inodes(pid):
    out = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                out.add(target[8:-1])
    except OSError:
        pass
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def top_windows():
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip().startswith("0x")}


class HardeningTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory(prefix="vkcm-e2e-hardening-")
        cls.env = home_env(cls.home.name)
        cls.data_dir = os.path.join(cls.home.name, "data", "com.velmora.manager")
        cls.driver = Driver(APP, ["--automation"], env=cls.env)
        cls.driver.wait_for("return document.documentElement.getAttribute('data-ready') === 'true'")
        cls.shots = os.path.join(BUILD, "e2e-screenshots")
        os.makedirs(cls.shots, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.driver.close()  # waits for the app and its web processes to go
        cls.home.cleanup()

    def still_answers(self, after):
        self.assertEqual(self.driver.invoke("greet", {"name": "Ada"}),
                         [True, "Hello, Ada! You've been greeted from C++!"], after)

    def test_1_raw_messages_of_any_shape_leave_the_host_answering(self):
        d = self.driver
        raw = [
            ("a number", "5"),
            ("null", "null"),
            ("an object, not text", "({kind: 'invoke', id: 1e9, command: 'greet'})"),
            ("not JSON", "'not json {'"),
            ("kind a number", "JSON.stringify({kind: 5, id: 1e9})"),
            ("kind an array", "JSON.stringify({kind: ['invoke'], id: 1e9, command: 'greet'})"),
            ("op an object", "JSON.stringify({kind: 'window', op: {}})"),
            ("op a number", "JSON.stringify({kind: 'window', op: 3})"),
            ("command missing", "JSON.stringify({kind: 'invoke', id: 1e9 + 1, args: {}})"),
            ("cmd a number", "JSON.stringify({kind: 'invoke', id: 1e9 + 2, cmd: 7})"),
            ("args an array", "JSON.stringify({kind: 'invoke', id: 1e9 + 3, command: 'greet', args: [1]})"),
            ("id a string", "JSON.stringify({kind: 'invoke', id: 'x', command: 'greet'})"),
            ("a million levels", "'['.repeat(1000000) + ']'.repeat(1000000)"),
            ("257 levels in args", "'{\"kind\":\"invoke\",\"id\":1e9,\"command\":\"greet\",\"args\":{\"a\":'"
                                   " + '['.repeat(256) + ']'.repeat(256) + '}}'"),
            ("17 MiB", "'{\"kind\":\"invoke\",\"id\":1e9,\"command\":\"greet\",\"args\":{\"a\":\"'"
                       " + 'x'.repeat(17 * 1024 * 1024) + '\"}}'"),
            ("a lone surrogate", "'{\"kind\":\"invoke\",\"id\":1e9,\"command\":\"greet\",\"args\":{\"name\":\"\\ud800\"}}'"),
        ]
        for what, expression in raw:
            d.execute(f"window.webkit.messageHandlers.velmora.postMessage({expression})")
            self.still_answers(what)

    def test_2_every_invoke_settles_with_a_clear_error(self):
        d = self.driver
        cases = [
            ("a lone surrogate", "window.velmora.invoke('log_message', {message: 'a\\ud800b'})",
             "invalid message from the page: it is not valid JSON text"),
            ("a lone low surrogate key", "window.velmora.invoke('greet', {['\\udc00']: 1, name: 'x'})",
             "invalid message from the page: it is not valid JSON text"),
            ("nested 300 levels", "(() => { let v = 1; for (let i = 0; i < 300; i++) v = [v];"
                                  " return window.velmora.invoke('greet', {name: v}); })()",
             "invalid message from the page: it is nested deeper than 256 levels"),
            ("args a string", "window.velmora.invoke('greet', 'Ada')",
             "invalid message from the page: `args` must be an object, not string"),
            ("args null", "window.velmora.invoke('greet', null)",
             "invalid message from the page: `args` must be an object, not null"),
            ("larger than 16 MiB", "window.velmora.invoke('greet', {name: 'x'.repeat(17 * 1024 * 1024)})",
             "invalid message from the page: it is larger than 16 MiB"),
            ("a cycle", "(() => { const a = {}; a.a = a; return window.velmora.invoke('greet', a); })()", ""),
            ("a BigInt", "window.velmora.invoke('greet', {name: 10n})", ""),
        ]
        for what, call, error in cases:
            state, value = d.execute_async(SETTLED % call)
            self.assertEqual(state, "error", f"{what}: {value}")
            self.assertIn(error, value, what)
        self.still_answers("refused invokes")

    def test_3_log_message_keeps_64_kib(self):
        d = self.driver
        ok, _ = d.invoke("log_message", {"level": "info", "message": "x" * 100000 + "\u001b[31m"})
        self.assertTrue(ok)
        with open(os.path.join(self.data_dir, "vm.log"), encoding="utf-8") as f:
            line = [l for l in f.read().splitlines() if "more bytes cut" in l][-1]
        message = line.split("\t")[3]
        self.assertEqual(message, "x" * 65536 + " [34469 more bytes cut]")

    def test_4_downloads_printing_and_context_menus_are_refused(self):
        d = self.driver
        downloads = os.path.join(self.home.name, "Downloads")
        # No store answers here, so "Connection Lost" covers the login screen after
        # about 15 s and makes the page beneath it inert; the link stays above it.
        d.execute("const a = document.createElement('a'); a.href = 'velmora-app://app/index.html';"
                  "a.download = 'page.html'; a.id = 'vkcm-download-link'; a.textContent = 'Download this page';"
                  "a.setAttribute('data-above-layers', '');"
                  "a.style = 'position:fixed;left:100px;top:300px;z-index:99999;font-size:30px;background:#fff';"
                  "document.body.appendChild(a); a.click();"
                  "const blob = URL.createObjectURL(new Blob(['x'], {type: 'application/octet-stream'}));"
                  "const b = document.createElement('a'); b.href = blob; b.download = 'blob.bin'; b.click();")
        # Printing opens no dialog: a print dialog would hold the call, which
        # answers instead, and the page goes on answering.
        d.execute("window.print()")
        time.sleep(2)
        for folder in (downloads, self.home.name):
            found = [n for n in os.listdir(folder) if n.endswith((".html", ".bin"))] if os.path.isdir(folder) else []
            self.assertEqual(found, [], folder)
        self.assertEqual(d.url(), "velmora-app://app/index.html")
        # A right click on a link and on plain page text opens no menu.
        link = d.execute("return document.getElementById('vkcm-download-link')")
        d.execute("window.__menus = 0; document.addEventListener('contextmenu', () => { window.__menus++; }, true);")
        before = top_windows()
        for target in (link, None):
            origin = target if target is not None else "viewport"
            move = {"type": "pointerMove", "origin": origin, "x": 0 if target else 300, "y": 0 if target else 600}
            d.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                    "actions": [move, {"type": "pointerDown", "button": 2},
                                                                {"type": "pointerUp", "button": 2}]}]})
            time.sleep(1.0)
            d.screenshot(os.path.join(self.shots, "hardening-context-menu.png"))
            self.assertEqual(top_windows() - before, set(), "a context menu opened")
        # Both right clicks reached the page: WebKit would have shown its menu.
        self.assertEqual(d.execute("return window.__menus"), 2)
        d.execute("document.getElementById('vkcm-download-link').remove()")
        self.still_answers("downloads, printing, context menus")

    def test_5_the_app_scheme_sends_its_policy_and_a_plain_404(self):
        d = self.driver
        fetch = ("const done = arguments[1]; fetch(arguments[0]).then(async r => done([r.status,"
                 " r.headers.get('Content-Security-Policy'), r.headers.get('Content-Type'), await r.text()]),"
                 " e => done(['failed', String(e)]));")
        status, policy, _, _ = d.execute_async(fetch, "velmora-app://app/index.html")
        self.assertEqual(status, 200)
        self.assertIn("default-src 'self'", policy or "")
        self.assertIn("object-src 'none'", policy or "")
        status, policy404, kind, body = d.execute_async(fetch, "velmora-app://app/no-such-file.js")
        self.assertEqual([status, policy404, kind, body], [404, policy, "text/plain", "not found\n"])

    def test_6_the_web_process_runs_sandboxed_where_bubblewrap_works(self):
        app_pid = [p for p in descendants(self.driver.proc.pid) if comm(p).startswith("velmora")][0]
        web = [p for p in descendants(app_pid) if comm(p).startswith("WebKitWebProc")]
        self.assertTrue(web)
        works = subprocess.run(["bwrap", "--ro-bind", "/", "/", "--unshare-pid", "--unshare-net", "--unshare-user-try",
                                "--", "/bin/true"], capture_output=True).returncode == 0 if _which("bwrap") else False
        own_ns = os.readlink(f"/proc/{app_pid}/ns/pid")
        sandboxed = [p for p in web if os.readlink(f"/proc/{p}/ns/pid") != own_ns]
        with open(os.path.join(self.data_dir, "vm.log"), encoding="utf-8") as f:
            notes = [l for l in f.read().splitlines() if "runs without a sandbox" in l]
        if works:
            self.assertEqual(sandboxed, web)
            self.assertEqual(notes, [])
        else:
            self.assertEqual(len(notes), 1)

    def test_7_the_release_build_opens_no_inspector_or_automation_socket(self):
        ports = [free_port(), free_port()]
        with tempfile.TemporaryDirectory(prefix="vkcm-e2e-release-") as home:
            env = home_env(home)
            env.update(WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{ports[0]}",
                       WEBKIT_INSPECTOR_HTTP_SERVER=f"127.0.0.1:{ports[1]}")
            proc = subprocess.Popen([RELEASE, "--automation"], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
            try:
                deadline = time.time() + 30
                while time.time() < deadline and not any(comm(p).startswith("WebKitWebProc") for p in descendants(proc.pid)):
                    time.sleep(0.2)
                time.sleep(3)  # the page has loaded; an inspector server would be up by now
                self.assertIsNone(proc.poll(), "the release build ended")
                for port in ports:
                    with socket.socket() as s:
                        self.assertNotEqual(s.connect_ex(("127.0.0.1", port)), 0, f"port {port} is open")
                listening = listening_inodes()
                for pid in [proc.pid] + descendants(proc.pid):
                    self.assertEqual(socket_inodes(pid) & listening, set(), f"{comm(pid)} listens")
            finally:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(timeout=20)


def _which(name):
    return any(os.access(os.path.join(d, name), os.X_OK) for d in os.environ.get("PATH", "").split(":"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
