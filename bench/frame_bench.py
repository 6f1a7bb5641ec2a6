"""Front-end benchmarks of the application frame (reported, never asserted):
- (start to first paint and memory beside a bare WebKitGTK window showing
  the same page: window_bench.py)
- a burst of 10,000 "download://library-status" events, each delivered as
  its own task the way the host delivers them, while signed in with the
  Downloads tab showing: the longest main-thread stall (the longest task:
  one event with the page updates it causes), and the number of
  set_progress calls beside the number of changes of the shown per cent
  (frame gaps are not used: under Xvfb the web view paints only a few
  frames a second even when idle);
- the size of the built front end (what is embedded into the executable).

usage: frame_bench.py <path of velmora-manager-test> [build folder]
(under xvfb-run and dbus-run-session; the signed-in burst needs the test
fixture's tools in the build, else the burst runs on the login screen)."""
import gzip
import json
import os
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from webdriver import Driver  # noqa: E402

EVENTS = 10_000


# ---- the burst of status events ------------------------------------------

def burst_payloads(count):
    """Five libraries downloading side by side, each event one step further,
    with a queued entry now and then; the last events finish them."""
    libs = [(201 + i, 2_000_000 + 350_000 * i) for i in range(5)]
    events = []
    done = {pn: 0 for pn, _ in libs}
    for i in range(count - len(libs)):
        pn, size = libs[i % len(libs)]
        if i % 997 == 0:
            events.append({"prodNum": pn, "status": "", "displayMessage": "queued",
                           "counters": {"downloaded": 0, "size": 0, "extractedSize": 0, "uncompressedSize": 0}})
            continue
        done[pn] = min(size - 1, done[pn] + size * len(libs) // count + 1)
        events.append({"prodNum": pn, "status": "DOWNLOADING", "displayMessage": "downloading...",
                       "counters": {"downloaded": done[pn], "size": size, "extractedSize": 0,
                                    "uncompressedSize": 0}})
    for pn, size in libs:
        events.append({"prodNum": pn, "status": "INSTALLED", "displayMessage": "installed",
                       "counters": {"downloaded": size, "size": size, "extractedSize": size,
                                    "uncompressedSize": size}})
    return events


def shown_percent_changes(events):
    """How often the per cent the host would show changes over the events
    (the bar starts absent): the fewest set_progress calls that keep the
    bar right."""
    entries, shown, changes = {}, None, 0
    for e in events:
        if e["status"] in ("INSTALLED", "FAILED"):
            entries.pop(e["prodNum"], None)
        else:
            entries[e["prodNum"]] = (e["counters"]["downloaded"], e["counters"]["size"])
        sized = [(d, s) for d, s in entries.values() if s > 0]
        size = sum(s for _, s in sized)
        ratio = sum(d for d, _ in sized) / size if size > 0 else None
        percent = None if ratio is None or ratio >= 1 else int(min(1, max(0, ratio)) * 100 + 0.5)
        if percent != shown:
            shown, changes = percent, changes + 1
    return changes


BURST_SCRIPT = r"""
const [payloads, done] = arguments;
const channel = window.webkit.messageHandlers.velmora;
const post = channel.postMessage;
let setProgress = 0;
channel.postMessage = function (message) {
  try { if (JSON.parse(message).command === 'set_progress') setProgress++; } catch (e) {}
  return post.call(this, message);
};

// A task's length, with the page updates it causes (they run as microtasks
// after the event's handlers), is the time until the next task starts.
let longest = 0, delivered = 0, previousStart = null;
let t0 = performance.now();
const tasks = [];
setTimeout(() => {
  t0 = performance.now();
  for (const text of payloads) {
    setTimeout(() => {
      const s = performance.now();
      if (previousStart !== null) tasks.push(s - previousStart);
      previousStart = s;
      window.__velmoraDeliver('event', 'download://library-status', true, text);
      longest = Math.max(longest, performance.now() - s);
      if (++delivered === payloads.length) {
        const burst = performance.now() - t0;
        // The last task ends when the next one starts.
        setTimeout(() => tasks.push(performance.now() - s), 0);
        // Let the answers settle, then report.
        setTimeout(() => {
          channel.postMessage = post;
          tasks.sort((a, b) => a - b);
          const at = (q) => tasks[Math.min(tasks.length - 1, Math.floor(q * tasks.length))];
          done({burst, longest, longestTask: tasks[tasks.length - 1], p99: at(0.99), median: at(0.5),
                over50: tasks.filter((t) => t > 50).length, setProgress});
        }, 1000);
      }
    }, 0);
  }
}, 100);
"""


def sign_in(driver, account):
    driver.click(driver.find_label("I Agree", timeout=30))
    driver.type(driver.find_label("USERNAME"), account["username"])
    driver.type(driver.find_label("PASSWORD"), account["password"])
    driver.click(driver.find_label("LOGIN"))
    driver.find_text("Welcome " + account["firstname"], timeout=30)
    driver.click(driver.find_label("Downloads"))


def burst(app, build):
    events = burst_payloads(EVENTS)
    texts = [json.dumps(e) for e in events]
    store = fixture_app = None
    where = "on the login screen (signed out: the fixture was not available)"
    try:
        try:
            os.environ.setdefault("VKCM_BUILD_DIR", build)
            import demo_catalogue
            from fixture import App, Store
            store = Store(build_dir=build, release=False)
            fixture_app = App(store, app)
            d = fixture_app.driver
            sign_in(d, demo_catalogue.plain_account())
            where = "signed in, Downloads tab showing"
        except Exception as e:  # no fixture tools in this build: measure signed out
            print("(fixture not used: %s)" % (str(e).splitlines() or [repr(e)])[0])
            if fixture_app:
                fixture_app.close()
            if store:
                store.stop()
            store = fixture_app = None
            home = tempfile.mkdtemp(prefix="vkcm-bench-")
            env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
            d = Driver(app, ["--automation"], env=env)
            d.wait_for("return document.documentElement.getAttribute('data-ready') === 'true'")
        result = d.cmd("POST", "/execute/async", {"script": BURST_SCRIPT, "args": [texts]})
        print(f"burst of {len(texts):,} library-status events ({where}):")
        print(f"  all delivered after {result['burst']:.0f} ms; main-thread tasks (one event with the page"
              f" updates it causes): longest {result['longestTask']:.1f} ms, 99th percentile {result['p99']:.2f} ms,"
              f" median {result['median']:.2f} ms, {result['over50']} over 50 ms; the event handlers alone at most"
              f" {result['longest']:.1f} ms")
        changes = shown_percent_changes(events)
        print(f"  set_progress calls: {result['setProgress']}; reference, the fewest that keep the bar right (the"
              f" shown per cent changes): {changes}; ratio {result['setProgress'] / max(changes, 1):.2f}")
        if not fixture_app:
            d.close()
    finally:
        if fixture_app:
            fixture_app.close()
        if store:
            store.stop()


# ---- bundle size ---------------------------------------------------------

def bundle(app, build):
    candidates = [os.path.join(build, "src", "shell", "ui-dist"),
                  os.path.join(os.path.dirname(os.path.abspath(app)), "..", "src", "shell", "ui-dist")]
    dist = next((c for c in candidates if os.path.isdir(c)), None)
    if dist is None:
        print("bundle size: not measured (no built front end beside the app)")
        return
    kinds, total, gz = {}, 0, 0
    for folder, _, files in os.walk(dist):
        for name in files:
            path = os.path.join(folder, name)
            size = os.path.getsize(path)
            total += size
            kind = ("fonts" if name.endswith((".woff2", ".woff", ".ttf")) else "script" if name.endswith(".js")
                    else "styles" if name.endswith(".css") else "page and pictures")
            kinds[kind] = kinds.get(kind, 0) + size
            if name.endswith((".js", ".css", ".html", ".svg")):
                with open(path, "rb") as f:
                    gz += len(gzip.compress(f.read(), 9))
    parts = ", ".join(f"{k} {v / 1024:.1f} KiB" for k, v in sorted(kinds.items()))
    print(f"built front end: {total / 1024:.1f} KiB ({parts}); script, styles and page gzipped: {gz / 1024:.1f} KiB")


def main():
    app = sys.argv[1]
    build = sys.argv[2] if len(sys.argv) > 2 else os.path.abspath(os.path.join(os.path.dirname(app), ".."))
    bundle(app, build)
    burst(app, build)


if __name__ == "__main__":
    main()
