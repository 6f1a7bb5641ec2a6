"""End-to-end: the licence agreement and the login in the real window,
against the project's fake store: declining closes the app; accepting lets
the user sign in (wrong password, the one-time code, "Remember Me"), and a
remembered login signs in by itself after a restart, but only once the
agreement is accepted.

usage: login_test.py <path of velmora-manager-test> <build folder>
Runs on a virtual display and in a private D-Bus session with a keyring (see
CMakeLists.txt). Screenshots go to <build>/e2e-screenshots/login/."""
import hashlib
import json
import os
import sqlite3
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_catalogue  # noqa: E402
from fixture import App, Store, _descendants  # noqa: E402
from process_tree import wait_gone  # noqa: E402
from webdriver import PATIENCE, Keys, WebDriverError  # noqa: E402

APP = sys.argv[1] if len(sys.argv) > 1 else ""
BUILD = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(APP), "..")
SHOTS = os.path.join(BUILD, "e2e-screenshots", "login")

HEADING = "Velmora End User License Agreement"
LOGIN_PAGE = "/shipvault/api/1.0/login.php"


class LoginTest(unittest.TestCase):
    app_data_dir = None

    @classmethod
    def setUpClass(cls):
        cls.store = Store(release=False)

    @classmethod
    def tearDownClass(cls):
        cls.store.stop()

    # ---- helpers ---------------------------------------------------------

    def start(self, home=None):
        app = App(self.store, APP, home=home, seed=False)
        self.addCleanup(app.close)
        self.app_data_dir = app.data_dir
        return app

    def shot(self, app, name):
        # Two animation frames, so the picture shows what was just drawn.
        app.driver.execute_async("const done = arguments[0];"
                                 "requestAnimationFrame(() => requestAnimationFrame(() => done(true)))")
        app.driver.screenshot(os.path.join(SHOTS, name + ".png"))

    def call(self, d, command, args=None):
        ok, value = d.invoke(command, args or {})
        self.assertTrue(ok, "%s: %s" % (command, value))
        return value

    def meta(self, d, key):
        row = self.call(d, "db_get_meta", {"metaKey": key})
        return row["meta_value"] if row else None

    def focused_placeholder(self, d):
        return d.execute("return document.activeElement && document.activeElement.getAttribute('placeholder')")

    def field_value(self, d, name):
        return d.execute("return document.querySelector(`input[aria-label='${arguments[0]}']`).value", name)

    def logins(self):
        return len(self.store.requests_to(LOGIN_PAGE))

    def agree(self, d):
        d.click(d.find_label("I Agree"))
        d.wait_gone(HEADING)

    def wait_idle(self, d):
        d.wait_for("return !document.querySelector('.login-spinner .md-progress-circular')")

    def clear(self, d, el):
        # WebDriver's clear sends no input event; the view's model must see
        # the field emptied, or its next render puts the old text back.
        d.clear(el)
        d.execute("arguments[0].dispatchEvent(new Event('input', {bubbles: true}))", el)

    def sign_in(self, d, account, password=None, remember=False, enter=False):
        self.wait_idle(d)
        user = d.find_label("USERNAME")
        self.clear(d, user)
        d.type(user, account["username"])
        pw = d.find_label("PASSWORD")
        self.clear(d, pw)
        if remember:
            d.click(d.find_label("Remember Me"))
        if enter:
            d.type(pw, (password or account["password"]) + Keys.ENTER)
        else:
            d.type(pw, password or account["password"])
            d.click(d.find_label("LOGIN"))

    def wait_signed_in(self, d, account, timeout=PATIENCE):
        try:
            return d.find_text("Welcome " + account["firstname"], timeout=timeout)
        except WebDriverError:
            # Say what the screen shows instead.
            d.screenshot(os.path.join(SHOTS, "failed-sign-in.png"))
            shown = d.execute("return document.body.innerText")
            log = ""
            if self.app_data_dir:
                try:
                    with open(os.path.join(self.app_data_dir, "vm.log"), encoding="utf-8") as f:
                        log = f.read()[-2000:]
                except OSError:
                    pass
            # What the store received (the password only as right or wrong).
            sent = []
            for r in self.store.requests_to(LOGIN_PAGE)[-3:]:
                q = dict(urllib.parse.parse_qsl(r["query"], keep_blank_values=True))
                sent.append((q.get("u"), q.get("p") == account["password"], len(q.get("p", ""))))
            self.fail("not signed in as %s; the page shows %r; the store got %r; the support log ends %r"
                      % (account["username"], shown[:1000], sent, log))

    def eula_digest(self, d):
        return hashlib.sha256(self.call(d, "read_eula").encode("utf-8")).hexdigest()

    # ---- the tests -------------------------------------------------------

    def test_1_declining_closes_the_app(self):
        app = self.start()
        d = app.driver
        heading = d.find_text(HEADING)
        # The heading has the keyboard focus and the dialog covers the window.
        self.assertEqual(d.execute("return document.activeElement.textContent"), " " + HEADING + " ")
        self.assertEqual(d.execute("return document.querySelector('textarea').value"), self.call(d, "read_eula"))
        self.assertEqual(d.execute("return document.querySelector('textarea').readOnly"), True)
        self.assertEqual(d.execute("return Math.round(document.querySelector('textarea').getBoundingClientRect().height)"),
                         400)
        covered = d.execute(
            "const r = document.querySelector('button[type=submit]').getBoundingClientRect();"
            "return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2).closest('[role=dialog]') !== null")
        self.assertTrue(covered, "the login button is reachable under the agreement")
        self.assertEqual(d.css(heading, "color"), "rgb(255, 255, 255)")
        self.shot(app, "1-agreement")

        # Nothing signs in while the agreement is up.
        self.assertEqual(self.logins(), 0)
        apps = [p for p in _descendants(d.proc.pid) if b"velmora-manager" in _cmdline(p)]
        self.assertTrue(apps, "the app's process was not found")
        try:
            d.click(d.find_label("Don't Agree"))
        except WebDriverError:
            pass  # the window may be gone before the click answers
        self.assertEqual(wait_gone(apps, 60), [], "the app still runs after \"Don't Agree\"")
        with sqlite3.connect(os.path.join(app.data_dir, "vkcm.db")) as db:
            rows = db.execute("SELECT meta_value FROM meta WHERE meta_key = 'eula_accepted'").fetchall()
        self.assertEqual(rows, [])

    def test_2_password_login_and_remembered_login(self):
        account = demo_catalogue.plain_account()
        app = self.start()
        d = app.driver
        d.find_text(HEADING)
        self.agree(d)
        # The focus goes back to the user name; the accepted wording is stored.
        self.assertEqual(self.focused_placeholder(d), "USERNAME")
        digest = self.eula_digest(d)
        self.assertEqual(json.loads(self.meta(d, "eula_accepted")), {digest: True})

        # The look: white on navy, the sizes of the form.
        user = d.find_label("USERNAME")
        login = d.find_label("LOGIN")
        self.assertEqual(d.attribute(user, "type"), "email")
        self.assertEqual(d.css(user, "width"), "300px")
        self.assertEqual(d.css(d.find_label("PASSWORD"), "width"), "300px")
        self.assertEqual(d.css(login, "width"), "150px")
        self.assertEqual(d.css(login, "background-color"), "rgb(255, 255, 255)")
        self.assertEqual(d.css(d.find_text("Remember Me"), "color"), "rgb(255, 255, 255)")
        self.assertEqual(d.execute("return Math.round(document.querySelector('.login-logo').getBoundingClientRect().width)"),
                         200)
        self.assertEqual(d.execute("return getComputedStyle(document.querySelector('.login')).backgroundColor"),
                         "rgb(62, 88, 128)")
        self.shot(app, "2-login")

        d.click(d.find_label("Forgot Password"))
        deadline = time.time() + PATIENCE
        while time.time() < deadline and not app.opened_urls():
            time.sleep(0.1)
        self.assertTrue(app.opened_urls() and app.opened_urls()[-1].endswith("login.php#forgotpassword"),
                        app.opened_urls())

        # A wrong password: the store's text, and the form stays usable.
        self.sign_in(d, account, password="not the password")
        d.find_text("Incorrect username or password.")
        self.shot(app, "3-wrong-password")

        # Signed in with Enter, "Remember Me" unticked: the password leaves
        # the form. No login is remembered, so neither the sign-in nor the
        # sign-out touches the keyring (a locked one would ask to be
        # unlocked each time).
        self.call(d, "set_saved_password", {"account": account["username"], "password": "stale"})
        self.sign_in(d, account, enter=True)
        self.wait_signed_in(d, account)
        self.shot(app, "4-signed-in")
        self.assertEqual(self.field_value(d, "PASSWORD"), "")

        # Sign out: the login screen again, the user name kept.
        d.click(d.find_label("Logout"))
        d.find_label("LOGIN")
        self.assertEqual(self.field_value(d, "USERNAME"), account["username"])
        self.assertEqual(self.field_value(d, "PASSWORD"), "")
        self.assertEqual(self.call(d, "get_saved_password", {"account": account["username"]}), "stale")

        # A login remembered before: signing in with "Remember Me" unticked
        # forgets its password and the login.
        self.call(d, "db_set_meta", {"metaKey": "login_account", "metaValue": account["username"]})
        self.call(d, "db_set_meta", {"metaKey": "login_rememberme", "metaValue": "1"})
        self.sign_in(d, account, enter=True)
        self.wait_signed_in(d, account)
        self.assertIsNone(self.call(d, "get_saved_password", {"account": account["username"]}))
        self.assertEqual(self.meta(d, "login_rememberme"), "0")
        d.click(d.find_label("Logout"))
        d.find_label("LOGIN")

        # "Remember Me": the account, the flag and the keyring entry; the
        # password kept for another account is forgotten.
        other = "someone.else@example.com"
        self.call(d, "set_saved_password", {"account": other, "password": "kept before"})
        self.sign_in(d, account, remember=True)
        self.wait_signed_in(d, account)
        self.assertEqual(self.meta(d, "login_account"), account["username"])
        self.assertEqual(self.meta(d, "login_rememberme"), "1")
        self.assertEqual(self.call(d, "get_saved_password", {"account": account["username"]}), account["password"])
        self.assertIsNone(self.call(d, "get_saved_password", {"account": other}))

        # A changed agreement text is asked for again (stored value not an
        # object), and the remembered login waits for it.
        self.call(d, "db_set_meta", {"metaKey": "eula_accepted", "metaValue": json.dumps([digest])})
        before = self.logins()
        app.restart()
        d = app.driver
        d.find_text(HEADING)
        time.sleep(2)
        self.assertEqual(self.logins(), before, "the remembered login ran before the agreement was accepted")
        self.agree(d)
        self.wait_signed_in(d, account)
        self.assertEqual(self.logins(), before + 1)
        self.assertEqual(json.loads(self.meta(d, "eula_accepted")), {digest: True})

        # Accepted now: the next start signs in by itself, and keeps the
        # remembered password.
        app.restart()
        d = app.driver
        self.wait_signed_in(d, account)
        self.assertEqual(d.find_all_text(HEADING), [])
        self.assertEqual(self.call(d, "get_saved_password", {"account": account["username"]}), account["password"])
        self.shot(app, "5-remembered")

        # Sign-out forgets the login and the saved password.
        d.click(d.find_label("Logout"))
        d.find_label("LOGIN")
        self.assertIsNone(self.call(d, "get_saved_password", {"account": account["username"]}))
        self.assertEqual(self.meta(d, "login_rememberme"), "0")
        self.assertEqual(self.meta(d, "login_account"), "")
        before = self.logins()
        app.restart()
        d = app.driver
        d.find_label("LOGIN")
        time.sleep(2)
        self.assertEqual(self.logins(), before)
        self.assertEqual(d.find_all_text("Welcome " + account["firstname"]), [])

    def test_3_one_time_code(self):
        account = demo_catalogue.otp_account()
        app = self.start()
        d = app.driver
        self.agree(d)
        self.sign_in(d, account)
        code_field = d.find_label("SECURITY CODE")
        self.assertEqual(self.focused_placeholder(d), "SECURITY CODE")
        d.find_text("Enter the security code sent to your phone number (%s) or generated using Authy App."
                    % account["phone"])
        d.find_text("Cancel | Resend Security Code")
        self.assertEqual(d.find_all_text("LOGIN"), [])
        self.shot(app, "6-security-code")

        d.click(d.find_label("VERIFY"))
        d.find_text("Fill Security Code")
        d.type(code_field, "000000" + Keys.ENTER)
        d.find_text("Invalid security code.")
        d.click(d.find_label("Resend Security Code"))
        d.find_text("We have resent the security code on your phone.")
        d.click(d.find_label("Authy App"))
        deadline = time.time() + PATIENCE
        while time.time() < deadline and not app.opened_urls():
            time.sleep(0.1)
        self.assertEqual(len(app.opened_urls()), 1, app.opened_urls())
        self.assertTrue(app.opened_urls()[0].startswith("https://"), app.opened_urls())

        # Cancel goes back to the form; the next login asks again.
        d.click(d.find_label("Cancel"))
        d.find_label("LOGIN")
        self.sign_in(d, account)
        code_field = d.find_label("SECURITY CODE")
        code = self.store.control("GET", "otp?ai=" + account["authy_id"])["otp"]
        self.assertTrue(code)
        self.clear(d, code_field)
        d.type(code_field, code)
        d.click(d.find_label("VERIFY"))
        self.wait_signed_in(d, account)
        self.shot(app, "7-signed-in-with-code")
        verify = self.store.requests_to("/shipvault/api/1.0/verifyauthycode.php")
        self.assertTrue(verify[-1]["query"].startswith("otp=%s&ai=%s&sk=" % (code, account["authy_id"])))

    def test_4_bad_store_replies(self):
        account = demo_catalogue.plain_account()
        app = self.start()
        d = app.driver
        self.agree(d)

        def fault(rule):
            rule["path"] = LOGIN_PAGE
            self.store.control("POST", "faults", rule)

        def message_lines():
            return d.execute("return [...document.querySelectorAll('.login-message')].map(e => e.textContent)")

        # A store that does not answer: the spinner, then the connection lines.
        fault({"mode": "stall", "seconds": 60})
        self.sign_in(d, account)
        spinner = d.execute("return document.querySelector('.login-spinner .md-progress-circular')")
        self.assertTrue(spinner and d.displayed(spinner))
        self.shot(app, "8-busy")
        self.store.control("POST", "release")
        d.find_text("Please make sure your Velmora Manager is not blocked from accessing the internet.")
        lines = message_lines()
        self.assertEqual(len(lines), 3, lines)
        self.assertRegex(lines[0], r"^We couldn't access [^ ]+ to verify your login information\.$")
        self.assertEqual(lines[2], "Turning off your firewall or antivirus software temporarily might help!")
        self.assertEqual(d.execute("return document.querySelector('.login-spinner .md-progress-circular')"), None)
        self.shot(app, "9-connection-failed")

        # Markup in the store's error text is shown as text.
        fault({"mode": "reply", "status": 200, "content_type": "application/json",
               "body": json.dumps({"result": {"loggedin": False, "error": "<b>Locked</b> <img src=x>"}})})
        d.click(d.find_label("LOGIN"))
        d.find_text("<b>Locked</b> <img src=x>")
        self.assertEqual(d.execute("return document.querySelectorAll('.login-messages b, .login-messages img').length"), 0)

        # A body that is not JSON, and an account number that is not one.
        fault({"mode": "reply", "status": 200, "content_type": "text/html", "body": "<html>maintenance</html>"})
        d.click(d.find_label("LOGIN"))
        d.find_text("Turning off your firewall or antivirus software temporarily might help!")
        fault({"mode": "reply", "status": 200, "content_type": "application/json",
               "body": json.dumps({"result": {"loggedin": True, "error": "", "userinfo": {"user_id": "5001abc"}}})})
        d.click(d.find_label("LOGIN"))
        d.wait_gone("Turning off your firewall or antivirus software temporarily might help!")
        self.wait_idle(d)
        self.assertEqual(message_lines(), ["\u00a0"])

        # The form is still usable, and the password reached no log line.
        self.sign_in(d, account)
        self.wait_signed_in(d, account)
        with open(os.path.join(app.data_dir, "vm.log"), encoding="utf-8") as f:
            log = f.read()
        self.assertIn("LOGIN ERROR\tlogin failed: shipvault api error: error decoding response body", log)
        self.assertNotIn(account["password"], log)


def _cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
