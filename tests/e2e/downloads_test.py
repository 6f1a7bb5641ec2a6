"""End to end through the real window: the downloads list against the
project's fake store. A signed-in user adds libraries and watches their rows
go from queued through the download to installed; pauses and resumes a
running download; removes one after the confirmation (and it shows again
when added again); sees a library fail, opens its direct-download page,
retries it once the store answers again, and sends the support log from
the strip under the list.

usage: downloads_test.py <path of velmora-manager-test> <build folder>
Screenshots go to <build folder>/e2e-screenshots/downloads/."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_catalogue  # noqa: E402
from webdriver import PATIENCE, WebDriverError  # noqa: E402
from window_case import BUILD, WindowCase  # noqa: E402

WATCHED = demo_catalogue.library(201)   # Aurora Strings: watched from queued to installed
PAUSED = demo_catalogue.library(202)    # Brass Ember: paused, resumed, removed, added again
FAILING = demo_catalogue.library(206)   # Fjord Bells: fails, then retried

# Page-side helpers: the rows of the downloads list.
ROWS = r"""
const area = document.querySelector('.downloads-area');
const rowOf = name => [...area.querySelectorAll('tbody tr')].find(tr => {
  const cell = tr.querySelector('.cell-name');
  return cell ? cell.textContent === name : tr.textContent.includes('DOWNLOADING ' + name);
});
const state = tr => tr && (tr.querySelector('.failed-cell')
  ? {failed: tr.querySelector('.failed-cell').innerText.replace(/\s+/g, ' ').trim()}
  : {status: tr.querySelector('.cell-status').innerText, progress: tr.querySelector('.cell-progress').innerText.trim(),
     crossDisabled: tr.querySelector('.remove-button').disabled,
     bar: (() => { const b = tr.querySelector('.md-progress-linear-bar');
                   return b ? getComputedStyle(b).backgroundColor : null; })()});
"""
PROGRESS_LABEL = re.compile(r"^\d+\.\d\d% - [\d.]+ (Bytes|KB|MB) of [\d.]+ (Bytes|KB|MB)$")
NAVY, WHITE, GREEN = "rgb(62, 88, 128)", "rgb(255, 255, 255)", "rgb(67, 160, 71)"


class DownloadsTest(WindowCase):
    shots = os.path.join(BUILD, "e2e-screenshots", "downloads")

    # ---- helpers ----------------------------------------------------------

    def lib(self, prod_num):
        return next(lib for lib in self.store.catalogue["libraries"] if lib["prod_num"] == prod_num)

    def fault(self, prod_num, rule):
        rule = dict(rule, path="/files/" + self.lib(prod_num)["files"][0]["path"])
        self.store.control("POST", "faults", rule)

    def row(self, name):
        return self.d.execute(ROWS + "return state(rowOf(arguments[0])) || null;", name)

    def wait_row(self, name, predicate, timeout=60, what="the row"):
        return self.wait_until(lambda: self.row(name), predicate, timeout, "%s of %s" % (what, name))

    def show_downloads(self):
        self.d.click(self.d.find_label("Downloads"))
        self.d.find_text("DOWNLOADS")

    def queue(self, lib):
        """Adds a library with the collection's ADD (the file dialog's
        complete download); the downloads tab takes over."""
        d = self.d
        d.click(d.find_label("MY COLLECTION"))
        d.click(d.find_label("Add %s to downloads" % lib["prod_name"]))
        d.click(d.find_label("Download Complete Library", timeout=30))
        d.wait_for("return document.querySelector('[role=tab][aria-label=\"Downloads\"]')"
                   ".getAttribute('aria-selected') === 'true'")
        d.find_text("DOWNLOADS")

    def db_state(self, prod_num):
        rows = self.call("db_get_libraries", {"userId": self.account["user_id"]})
        return next(r for r in rows if r["prod_num"] == prod_num)["download_state"]

    # ---- the flow (one window, in order) ------------------------------------

    def test_downloads(self):
        self.step_empty_list()
        self.step_watch_to_installed()
        self.step_pause_and_resume()
        self.step_remove_and_add_again()
        self.step_failure_and_retry()
        self.step_send_log()

    def step_empty_list(self):
        d = self.d
        self.agree_and_sign_in()
        d.find_text("Welcome " + self.account["firstname"], timeout=40)
        self.show_downloads()
        d.find_text("No Record Found")
        look = d.execute(r"""
const area = document.querySelector('.downloads-area');
const live = document.querySelector('.downloads [aria-live=polite]');
return {
  heads: [...area.querySelectorAll('thead th')].map(th => [th.textContent, th.getBoundingClientRect().width]),
  height: area.getBoundingClientRect().height, overflow: getComputedStyle(area).overflowY,
  liveHidden: live.getBoundingClientRect().width <= 1, heading: document.querySelector('.downloads h2').textContent,
};""")
        self.assertEqual(look["heads"], [["", 20], ["SAMPLE LIBRARY", 230], ["PROGRESS", 230], ["STATUS", 200]])
        self.assertEqual((look["height"], look["overflow"]), (457, "auto"))
        self.assertTrue(look["liveHidden"])
        self.assertEqual(look["heading"], "DOWNLOADS")
        self.shot("01-empty")

    def step_watch_to_installed(self):
        name = WATCHED["prod_name"]
        # Slowed down enough to see the download run.
        self.fault(201, {"mode": "trickle", "chunk": 65536, "delay_ms": 60, "times": -1})
        self.queue(WATCHED)
        running = self.wait_row(name, lambda r: r and r.get("status") == "downloading..."
                                and PROGRESS_LABEL.match(r["progress"]) and not r["progress"].startswith("0.00"),
                                what="a running download")
        self.assertFalse(running["crossDisabled"])
        self.assertEqual(running["bar"], NAVY)
        self.shot("02-downloading")
        done = self.wait_row(name, lambda r: r and r.get("status") == "installed", timeout=90, what="installed")
        self.assertEqual(done["progress"], "100.00%")
        self.assertEqual(done["bar"], GREEN)
        self.assertTrue(done["crossDisabled"])
        self.assertEqual(self.d.execute("return document.querySelector('.downloads [aria-live=polite]').textContent"),
                         name + ": installed")
        self.assertTrue(os.path.isdir(os.path.join(self.app.download_dir, name)))
        self.shot("03-installed")
        self.store.control("POST", "faults/clear")

    def step_pause_and_resume(self):
        d = self.d
        name = PAUSED["prod_name"]
        # Slow enough (10 KB a second: its first volume alone takes two
        # minutes) that it is still downloading, and so removable, until the
        # next step removes it, however slowly a busy machine runs the steps
        # between. At 80 KB a second it could finish first, and the cross of
        # an unpacked library (greyed out) takes no click.
        self.fault(202, {"mode": "trickle", "chunk": 1024, "delay_ms": 100, "times": -1})
        self.queue(PAUSED)
        self.wait_row(name, lambda r: r and r.get("status") == "downloading...", what="downloading")
        d.click(d.find_label("Pause"))
        d.find_label("Resume")
        self.wait_row(name, lambda r: r and r.get("status") == "PAUSED", what="PAUSED")
        # The installed library keeps its row and its text.
        self.assertEqual(self.row(WATCHED["prod_name"])["status"], "installed")
        self.shot("04-paused")
        d.click(d.find_label("Resume"))
        d.find_label("Pause")
        self.wait_row(name, lambda r: r and r.get("status") in ("resuming download...", "downloading..."),
                      what="running again")

    def step_remove_and_add_again(self):
        d = self.d
        name = PAUSED["prod_name"]
        cross = d.execute(ROWS + "return rowOf(arguments[0]).querySelector('.remove-button');", name)
        self.assertEqual(d.attribute(cross, "aria-label"), "Remove library from download: %s" % name)
        d.click(cross)
        d.find_text("Remove Library from Download")
        d.find_text("Are you sure you want to remove %s." % name)
        self.shot("05-confirm")
        d.click(d.find_label("Cancel"))
        d.wait_gone("Remove Library from Download")
        # Still downloading, so the cross takes the click.
        still = self.row(name)
        self.assertIn(still["status"], ("resuming download...", "downloading..."))
        self.assertFalse(still["crossDisabled"])

        d.click(cross)
        d.click(d.find_label("Remove"))
        self.wait_row(name, lambda r: r is None, what="the removed row")
        self.assertEqual(self.db_state(202), "CANCELLED")
        # Late events of the stopped download do not bring it back.
        time.sleep(1.5)
        self.assertIsNone(self.row(name))
        self.shot("06-removed")

        # Added again: it shows again and installs.
        self.store.control("POST", "faults/clear")
        self.store.control("POST", "release")
        self.queue(PAUSED)
        self.wait_row(name, lambda r: r is not None, what="the row added again")
        self.wait_row(name, lambda r: r and r.get("status") == "installed", timeout=90, what="installed")

    def step_failure_and_retry(self):
        d = self.d
        name = FAILING["prod_name"]
        self.fault(206, {"mode": "status", "status": 403, "times": -1})
        self.queue(FAILING)
        failed = self.wait_row(name, lambda r: r and "failed" in r, timeout=60, what="the failure")["failed"]
        self.assertTrue(failed.startswith("AN ERROR OCCURRED WHILE DOWNLOADING %s" % name), failed)
        self.assertTrue(failed.endswith(" - CLICK HERE TO TRY AGAIN OR HERE FOR DIRECT DOWNLOAD LINKS OR HERE TO"
                                        " REMOVE IT"), failed)
        cell = d.execute(ROWS + "return rowOf(arguments[0]).querySelector('.failed-cell');", name)
        self.assertEqual((d.css(cell, "background-color"), d.css(cell, "color")), (NAVY, WHITE))
        self.assertEqual(d.attribute(cell, "colspan"), "4")
        strip = d.find_label("Send log file")
        self.assertEqual(d.text(strip).lower(), "click here")
        d.find_text("Click here to send log file to Velmora.")
        self.shot("07-failed")

        before = len(self.app.opened_urls())
        d.click(d.find_label("Open direct download links for %s" % name))
        deadline = time.time() + PATIENCE
        while time.time() < deadline and len(self.app.opened_urls()) == before:
            time.sleep(0.1)
        opened = self.app.opened_urls()[before:]
        self.assertEqual(opened, [self.call("api_direct_download_link", {"prodNum": 206})])

        self.store.control("POST", "faults/clear")
        d.click(d.find_text("CLICK HERE"))
        self.wait_row(name, lambda r: r and "status" in r, what="the retried row")
        self.wait_row(name, lambda r: r and r.get("status") == "installed", timeout=90, what="installed")
        self.shot("08-retried")

    def step_send_log(self):
        d = self.d
        self.assertEqual(self.store.control("GET", "log_frames"), [])
        d.click(d.find_label("Send log file"))
        d.find_text("Thank you for sharing the Log file.")
        frames = self.store.control("GET", "log_frames")
        self.assertGreaterEqual(len(frames), 1)
        self.assertTrue(all(f["user_id"] == self.account["user_id"] for f in frames))
        strip = d.execute("return document.querySelector('.log-strip')")
        self.assertEqual((d.css(strip, "background-color"), d.css(strip, "color")), (NAVY, WHITE))
        self.shot("09-log-sent")
        d.click(d.find_label("Close log file message"))
        d.wait_gone("Thank you for sharing the Log file.")
        try:
            d.find_label("Send log file", timeout=1)
            self.fail("the strip is still shown")
        except WebDriverError:
            pass


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
