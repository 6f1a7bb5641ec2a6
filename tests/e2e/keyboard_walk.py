"""Keys and the keyboard focus in the real window, for the tests that walk
the page by keys alone: chords sent through WebDriver, where the focus is,
and a watch in the page that records every moment the focus is not on a
visible control (fallen to the page body, or on something hidden)."""
import time

from webdriver import _FINDERS, PATIENCE, Keys

# Every 20 ms: where the focus is, unless on a visible element.
WATCH = _FINDERS + r"""
if (!window.__focusWatch) {
  window.__focusLost = [];
  window.__focusWatch = setInterval(() => {
    const a = document.activeElement;
    if (a && a !== document.body && shown(a)) return;
    const what = !a || a === document.body ? 'body' : a.tagName + ' ' + (a.getAttribute('aria-label') || norm(a.textContent));
    const last = window.__focusLost[window.__focusLost.length - 1];
    if (last !== what) window.__focusLost.push(what);
  }, 20);
}
"""

DESCRIBE = _FINDERS + r"""
const a = document.activeElement;
if (!a || a === document.body) return null;
const named = a.getAttribute('aria-label') || (a.labels && a.labels.length ? norm(a.labels[0].textContent) : '');
return {label: named || norm(a.innerText || a.value || ''), tag: a.tagName,
        shown: shown(a), inPane: !!a.closest('.preferences'), text: norm(a.textContent)};
"""


class KeyboardWalk:
    """Mixed into a WindowCase: `self.d` is its driver."""

    def watch_focus(self):
        """Starts the page's watch of the focus (once per page)."""
        self.d.execute(WATCH)


    def send(self, *keys):
        """Presses the keys together (a chord), releasing them in reverse."""
        actions = [{"type": "keyDown", "value": k} for k in keys]
        actions += [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self.d.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.d.cmd("DELETE", "/actions")

    def focus(self):
        return self.d.execute(DESCRIBE)

    def focus_inside(self, selector):
        """Whether the focus is on a control inside `selector`."""
        return self.d.execute("const a = document.activeElement;"
                              " return !!a && a !== document.body && !!a.closest(arguments[0])", selector)

    def wait_focus(self, label, timeout=PATIENCE):
        deadline = time.time() + timeout
        while time.time() < deadline:
            now = self.focus()
            if now and now["label"] == label:
                return now
            time.sleep(0.1)
        self.fail("the focus never reached %r (it is on %r)" % (label, self.focus()))

    def tab_to(self, label, limit=80, backwards=False):
        """Tab (or Shift+Tab) until the control named `label` has the focus."""
        for _ in range(limit):
            now = self.focus()
            if now and now["label"] == label:
                return now
            self.send(Keys.SHIFT, Keys.TAB) if backwards else self.send(Keys.TAB)
        self.fail("Tab never reached %r" % label)

    def assert_focus_never_lost(self):
        self.assertEqual(self.d.execute("return window.__focusLost"), [])
