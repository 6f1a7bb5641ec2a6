"""A small W3C WebDriver client (the standard library and
tests/support/process_tree.py only) for driving the app through
WebKitWebDriver."""
import base64
import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tests", "support"))
from process_tree import descendants, stop, wait_gone  # noqa: E402


# How long a wait for the page may last. Generous, for a machine that is
# busy with other work: a wait ends as soon as what it waits for is there.
PATIENCE = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class Keys:
    """W3C WebDriver codes of special keys, for Driver.keys and Driver.type."""
    BACKSPACE = "\ue003"
    TAB = "\ue004"
    ENTER = "\ue007"
    SHIFT = "\ue008"
    ESCAPE = "\ue00c"
    SPACE = "\ue00d"
    END = "\ue010"
    HOME = "\ue011"
    LEFT = "\ue012"
    UP = "\ue013"
    RIGHT = "\ue014"
    DOWN = "\ue015"
    DELETE = "\ue017"


# Page-side finders. Normalized text: runs of white space as one blank,
# trimmed. Displayed: laid out, not hidden, not transparent, some size.
_FINDERS = r"""
const norm = t => (t || '').replace(/\s+/g, ' ').trim();
const shown = el => {
  if (!el.isConnected || !el.getClientRects().length) return false;
  for (let e = el; e && e.nodeType === 1; e = e.parentElement) {
    const cs = getComputedStyle(e);
    if (cs.display === 'none' || cs.visibility === 'hidden' || cs.visibility === 'collapse' || cs.opacity === '0')
      return false;
  }
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
};
const byText = want => {
  const hits = [...document.body.querySelectorAll('*')].filter(el =>
    !['SCRIPT', 'STYLE'].includes(el.tagName) && norm(el.innerText) === want && shown(el));
  // The innermost element that carries the text.
  return hits.filter(el => !hits.some(o => o !== el && el.contains(o)));
};
const byLabel = want => {
  const all = [...document.body.querySelectorAll('*')];
  const named = all.filter(el => el.getAttribute('aria-label') === want);
  const controls = all.filter(el => el.matches('button, a, input, textarea, select, [role=button], [role=tab],'
      + ' [role=link], [role=checkbox], [role=menuitem]')
    && (norm(el.innerText) === want || norm(el.value && el.matches('input[type=button], input[type=submit]')
        ? el.value : '') === want || el.getAttribute('placeholder') === want));
  const labelled = all.filter(el => el.tagName === 'LABEL' && norm(el.innerText) === want && el.control)
    .map(el => el.control);
  const seen = new Set();
  return [...named, ...controls, ...labelled].filter(el => !seen.has(el) && seen.add(el) && shown(el));
};
"""


class Driver:
    def __init__(self, binary, args=(), env=None, timeout=60):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"],
            env=env, stdout=subprocess.DEVNULL, stderr=None)
        self.base = f"http://127.0.0.1:{self.port}"
        try:
            deadline = time.time() + timeout
            while True:
                try:
                    self._request("GET", "/status")
                    break
                except (OSError, WebDriverError):
                    if time.time() > deadline:
                        raise
                    time.sleep(0.1)
            caps = {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
            created = self._request("POST", "/session", caps)
            self.session = created["sessionId"]
            # Among them browserName and browserVersion: the app's name and
            # the version it reports.
            self.capabilities = created.get("capabilities") or {}
            # The app and WebKit's processes, known while they run: a window
            # the page closes itself leaves them ending after the app is gone.
            self.processes = set(descendants(self.proc.pid))
        except BaseException:
            # No session: end the driver this call started.
            stop(self.proc)
            raise

    def _request(self, method, path, body=None, timeout=120):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace")) from None

    def cmd(self, method, path, body=None):
        return self._request(method, f"/session/{self.session}{path}", body)

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, command, args=None):
        """Calls a command through the page's bridge: (ok, value)."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.velmora.invoke(arguments[0], arguments[1])"
            ".then(v => done([true, v]), e => done([false, e]));",
            command, args if args is not None else {})

    def wait_for(self, script, timeout=PATIENCE):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                if self.execute(script):
                    return True
            except WebDriverError:
                pass
            time.sleep(0.1)
        raise WebDriverError("timed out waiting for: " + script)

    # ---- elements, by what the user sees ---------------------------------

    @staticmethod
    def _id(el):
        if isinstance(el, dict) and ELEMENT_KEY in el:
            return el[ELEMENT_KEY]
        raise WebDriverError("not an element: %r" % (el,))

    def _find(self, finder, want, timeout, what):
        deadline = time.time() + timeout
        while True:
            try:
                found = self.execute(_FINDERS + "return %s(arguments[0]);" % finder,
                                     " ".join(want.split()) if finder == "byText" else want)
                if found:
                    return found[0]
            except WebDriverError:
                pass
            if time.time() >= deadline:
                raise WebDriverError("no displayed element with %s %r" % (what, want))
            time.sleep(0.1)

    def find_text(self, text, timeout=PATIENCE):
        """The innermost displayed element whose normalized visible text is
        `text` (normalized the same way)."""
        return self._find("byText", text, timeout, "the text")

    def find_all_text(self, text):
        """Every displayed element (innermost) whose visible text is `text`."""
        return self.execute(_FINDERS + "return byText(arguments[0]);", " ".join(text.split()))

    def find_label(self, name, timeout=PATIENCE):
        """A displayed element named `name`: aria-label == name, or a
        button, link or input whose text or placeholder == name, or the
        control of a <label> with that text."""
        return self._find("byLabel", name, timeout, "the name")

    def wait_text(self, text, timeout=PATIENCE):
        return self.find_text(text, timeout)

    def wait_gone(self, text, timeout=PATIENCE):
        """Waits until no displayed element shows `text`."""
        deadline = time.time() + timeout
        want = " ".join(text.split())
        while True:
            try:
                if not self.execute(_FINDERS + "return byText(arguments[0]).length;", want):
                    return True
            except WebDriverError:
                pass
            if time.time() >= deadline:
                raise WebDriverError("still shown after %ss: %r" % (timeout, text))
            time.sleep(0.1)

    def click(self, el):
        """A real click at the element's centre (scrolled into view)."""
        self.cmd("POST", "/element/%s/click" % self._id(el), {})

    def type(self, el, text):
        """Focuses the element and types `text` key by key (Keys codes too)."""
        self.cmd("POST", "/element/%s/value" % self._id(el), {"text": text})

    def clear(self, el):
        self.cmd("POST", "/element/%s/clear" % self._id(el), {})

    def keys(self, text):
        """Types `text` (Keys codes too) into whatever has the focus."""
        actions = []
        for ch in text:
            actions += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
        try:
            self.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
            self.cmd("DELETE", "/actions")
        except WebDriverError:
            active = self.cmd("GET", "/element/active")
            self.type(active, text)

    def focused(self):
        """The element that has the keyboard focus."""
        return self.cmd("GET", "/element/active")

    def text(self, el):
        return self.cmd("GET", "/element/%s/text" % self._id(el))

    def attribute(self, el, name):
        return self.cmd("GET", "/element/%s/attribute/%s" % (self._id(el), name))

    def css(self, el, prop):
        return self.cmd("GET", "/element/%s/css/%s" % (self._id(el), prop))

    def displayed(self, el):
        try:
            return bool(self.execute(_FINDERS + "return shown(arguments[0]);", el))
        except WebDriverError:
            return False

    def screenshot(self, path):
        """Saves the window's picture as a PNG file (folders made). Waits
        for two painted frames first: the driver may otherwise hand back the
        picture of a frame from before the last change."""
        try:
            self.execute_async("const done = arguments[0];"
                               "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        except WebDriverError:
            pass
        data = self.cmd("GET", "/screenshot")
        folder = os.path.dirname(os.path.abspath(path))
        os.makedirs(folder, exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def title(self):
        return self.cmd("GET", "/title")

    def url(self):
        return self.cmd("GET", "/url")

    def close(self, grace=15):
        """Ends the session and the driver, then waits for the app and
        WebKit's processes to go (they would still write into HOME), ending
        what is left after `grace` seconds. The window may already be gone."""
        started = self.processes | set(descendants(self.proc.pid))
        try:
            self.cmd("DELETE", "")
        except (OSError, WebDriverError):
            pass
        finally:
            stop(self.proc)
            for pid in wait_gone(started, grace):
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
