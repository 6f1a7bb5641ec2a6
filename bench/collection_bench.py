"""Collection view benchmark through the real window (reported, never
asserted): a collection of 5,000 libraries.

- First render: the signed-in user owns no library at the store (the table
  shows "No Record Found"); 5,000 libraries are then stored for the user
  with db_upsert_libraries (their covers already on disk, every tenth with
  an install location) and the list is read again (a status event saying
  INSTALLED, delivered the way the host delivers its events). Measured in
  the page with performance.now(): from the event to the 5,000 rows
  painted (a requestAnimationFrame after the rows are in the table, then a
  task after that frame), and to the view settled (install check and covers
  shown, no change of the table for 700 ms); the longest main-thread stall
  (a 1 ms heartbeat timer) over the whole load.
- Re-sort: real clicks on "Alphabetically", then "Purchase Date"; from the
  click to the table re-painted in the new order, and to the view settled
  (the sort reads the list again); 3 rounds each, median.
- Reference in the same run: the same 5,000 rows read with db_get_libraries
  and drawn as a plain static HTML table (one innerHTML assignment, the
  benchmark's own code, in a scroll box of the collection's size, over the
  page), and re-drawn sorted by name; the ratios app/reference.
- Memory before the list is read, after it settled and after the re-sorts:
  performance.memory where the page has it, else the summed PSS of the
  app's web processes (/proc/<pid>/smaps_rollup).
- Status flood: the downloads benchmark's 20-library flood (queued,
  progress, verifying, extracting, installed: 3,260 events, one per task)
  with the collection tab shown, with the few libraries of the demo account
  and then with the 5,000; the longest stall and the 99th percentile gap.

usage: collection_bench.py <path of velmora-manager-test> [<build folder>]
(under xvfb-run and a D-Bus session; needs vkcm-fixture-rar beside the app)"""
import copy
import os
import random
import shutil
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import demo_catalogue  # noqa: E402
from fixture import BenchRun, sign_in  # noqa: E402
from process_tree import descendants, pss_kib  # noqa: E402

LIBRARIES = 5000
FIRST_PROD = 100_001
ROUNDS = 3

WORDS = ("aurora amber brass cedar cello dusk ember fjord glass harp iron jade koto lumen marimba nocturne oboe "
         "piano quartz reed sitar tundra ukulele viola whisper xylo yew zither Alpine Baroque Cathedral Delta "
         "Echo Felt Granite Horizon Ivory Juno Kite Lyric Monsoon North Opal Prism Quiet Raven Solar Tide Umber "
         "Velvet Winter Xenon Yonder Zenith").split()


def bench_libraries():
    """5,000 store records, newest purchase last in the list (the host
    answers newest first), names in no particular order."""
    rng = random.Random(5000)
    libs = []
    for i in range(LIBRARIES):
        pn = FIRST_PROD + i
        name = "%s %s %s" % (rng.choice(WORDS), rng.choice(WORDS), rng.choice(("Strings", "Keys", "Drums", "Voices",
                                                                                 "Winds", "Pads", "Textures")))
        libs.append({"prod_num": pn, "prod_name": "%s %04d" % (name, i), "date": 1_600_000_000 + i * 3600,
                     "serial_no": "%04X-%04X-%04X" % (rng.randrange(65536), rng.randrange(65536), i),
                     "download_code": "BENCH-%d" % pn, "prod_version": "1.%d.0" % (i % 7), "discontinued": 0,
                     "display_version": "1.%d" % (i % 7), "nicnt_name": name + ".nicnt", "change_log": ""})
    return libs


# ---- the page's side -------------------------------------------------------

# A measurement of one change of the collection's table: armed, then
# triggered by `start()` (or the first click on a given button); `painted`
# when `ready()` first holds after a change of the table, `settled` when the
# table has not changed for 700 ms (the time of the paint after its last
# change). A 1 ms heartbeat gives the longest main-thread stall meanwhile.
ARM = r"""
const [readyKind, expected, clickText] = arguments;
const tbody = document.querySelector('.collection table.libraries tbody');
const rows = () => tbody.children;
const ready = {
  count: () => tbody.childElementCount === expected && tbody.querySelector('tr.library') !== null,
  first: () => { const t = tbody.querySelector('tr.library .title'); return !!t && t.textContent === expected; },
}[readyKind];
const m = { t0: null, painted: null, lastChange: null, lastPaint: null, maxGap: 0, gaps: [], changes: 0 };
let last = 0, beat = null, quiet = null, finished = null;
const tick = () => {
  const now = performance.now();
  const gap = now - last;
  if (gap > m.maxGap) m.maxGap = gap;
  m.gaps.push(gap);
  last = now;
  beat = setTimeout(tick, 1);
};
const paintedAfter = (then) => requestAnimationFrame(() => setTimeout(() => then(performance.now()), 0));
const finish = () => {
  observer.disconnect();
  clearTimeout(beat);
  const sorted = m.gaps.sort((a, b) => a - b);
  const result = { painted: m.painted === null ? null : m.painted - m.t0,
                   settled: (m.lastPaint === null ? m.painted : m.lastPaint) - m.t0,
                   longest: m.maxGap, p99: sorted[Math.floor(sorted.length * 0.99)] || 0, changes: m.changes,
                   rows: tbody.querySelectorAll('tr.library').length,
                   covers: tbody.querySelectorAll('tr.library .cover img').length };
  window.__collectionBench.result = result;
  if (finished) finished(result);
};
const settleLater = () => {
  clearTimeout(quiet);
  quiet = setTimeout(finish, 700);
};
const observer = new MutationObserver(() => {
  if (m.t0 === null) return;
  m.changes++;
  const changed = performance.now();
  m.lastChange = changed;
  if (m.painted === null && ready()) paintedAfter((t) => { m.painted = t; settleLater(); });
  else if (m.painted !== null) paintedAfter((t) => { if (m.lastChange === changed) { m.lastPaint = t; settleLater(); } });
});
observer.observe(tbody, { childList: true, subtree: true, attributes: true, characterData: true });
const start = () => {
  if (m.t0 !== null) return;
  m.t0 = performance.now();
  last = m.t0;
  beat = setTimeout(tick, 1);
  // Nothing changes at all: give up after 600 s.
  setTimeout(() => { if (m.painted === null) finish(); }, 600000);
};
window.__collectionBench = { start, result: null, wait: (done) => {
  if (window.__collectionBench.result) done(window.__collectionBench.result); else finished = done; } };
if (clickText) {
  const button = [...document.querySelectorAll('.collection button.sort-option')]
    .find((b) => b.textContent.trim() === clickText);
  button.addEventListener('click', start, { capture: true, once: true });
}
"""

RELOAD_BY_EVENT = r"""
window.__collectionBench.start();
window.__velmoraDeliver('event', 'download://library-status', true, JSON.stringify({
  prodNum: 999999999, status: 'INSTALLED', displayMessage: 'installed',
  counters: { downloaded: 1, size: 1, extractedSize: 1, uncompressedSize: 1 } }));
"""



def wait_result(d, timeout=900):
    """The page's measurement; the page may be too busy to answer for a
    while (a request then times out and is asked again)."""
    started = time.time()
    while time.time() < started + timeout:
        try:
            result = d.execute("return window.__collectionBench.result")
        except Exception:  # the page's main thread is busy
            result = None
        if result:
            result["wall"] = time.time() - started
            return result
        time.sleep(0.2)
    raise RuntimeError("the table did not settle within %d s" % timeout)

# The reference: the same rows read from the host and drawn as one static
# HTML table by one innerHTML assignment, in a scroll box of the
# collection's size over the page; then re-drawn sorted by name. The
# markup follows the collection's: six cells, the ADD button with its
# picture, the name, the folder button with its picture, the cover, the
# serial number.
REFERENCE = r"""
const [userId, coverBase, done] = arguments;
const esc = (s) => String(s == null ? '' : s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
  .replace(/"/g, '&quot;');
const add = 'M13 7h-2v4H7v2h4v4h2v-4h4v-2h-4V7zm-1-5C6.48 2 2 6.48 2 12s4.48 10 10 10 10-4.48 10-10S17.52 2 12 2zm0 18c-4.41 0-8-3.59-8-8s3.59-8 8-8 8 3.59 8 8-3.59 8-8 8z';
const folder = 'M20 6h-8l-2-2H4c-1.1 0-1.99.9-1.99 2L2 18c0 1.1.9 2 2 2h16c1.1 0 2-.9 2-2V8c0-1.1-.9-2-2-2zm0 12H4V8h16v10z';
const icon = (d, size) => `<svg width="${size}" height="${size}" viewBox="0 0 24 24"><path d="${d}" fill="currentColor"/></svg>`;
const html = (list) => {
  const parts = ['<table style="width:554px;table-layout:fixed;border-collapse:separate;border-spacing:0"><colgroup>',
    '<col style="width:49px"><col style="width:190px"><col style="width:34px"><col style="width:60px">',
    '<col style="width:195px"><col style="width:26px"></colgroup><thead><tr><th>ADD</th><th colspan="3">LIBRARY</th>',
    '<th>SERIAL NUMBER</th><th></th></tr></thead><tbody>'];
  for (const r of list) {
    const name = esc(r.prod_name);
    parts.push(`<tr><td class="${esc(r.is_installed)} ${esc(r.download_state)}" style="height:49px">`,
      `<button type="button" aria-label="Add ${name} to downloads" title="Add ${name} to downloads">${icon(add, 26)}</button></td>`,
      `<td><span style="font-weight:700;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;display:block">${name}</span></td>`,
      `<td><button type="button" aria-label="Select Library location" title="Select Library location">${icon(folder, 22)}</button></td>`,
      `<td><img src="${coverBase}${r.prod_num}.png" alt="" height="30"></td>`,
      `<td>${r.serial_no ? esc(r.serial_no) : 'Open Sampler Format'}</td><td></td></tr>`);
  }
  parts.push('</tbody></table>');
  return parts.join('');
};
const box = document.createElement('div');
box.style.cssText = 'position:fixed;left:92px;top:180px;width:571px;height:400px;overflow:auto;background:#fff;' +
  'z-index:100000;font:14px "PT Sans",sans-serif;color:#2b2d42';
document.body.appendChild(box);
const paintedAfter = (then) => requestAnimationFrame(() => setTimeout(() => then(performance.now()), 0));
const out = {};
const t0 = performance.now();
window.velmora.invoke('db_get_libraries', { userId }).then((list) => {
  box.innerHTML = html(list);
  box.offsetHeight;
  paintedAfter((t1) => {
    out.first = t1 - t0;
    out.rows = box.querySelectorAll('tbody tr').length;
    setTimeout(() => {
      const t2 = performance.now();
      const sorted = [...list].sort((a, b) => (a.prod_name < b.prod_name ? -1 : a.prod_name > b.prod_name ? 1 : 0));
      box.innerHTML = html(sorted);
      paintedAfter((t3) => {
        out.resort = t3 - t2;
        box.remove();
        done(out);
      });
    }, 300);
  });
}, (e) => done({ error: String(e) }));
"""

COVER_BASE = r"""
const img = document.querySelector('.collection tr.library .cover img');
if (!img) return null;
return img.getAttribute('src').replace(/[0-9]+\.png$/, '');
"""


# ---- memory --------------------------------------------------------------

def web_processes(driver):
    out = []
    for pid in descendants(driver.proc.pid):
        try:
            if os.path.basename(os.readlink("/proc/%d/exe" % pid)).startswith("WebKitWebProcess"):
                out.append(pid)
        except OSError:
            pass
    return out


def memory(driver):
    """(text, number in MiB) of the page's memory."""
    heap = driver.execute("return performance.memory ? performance.memory.usedJSHeapSize : null")
    if heap is not None:
        return "JS heap %.1f MiB" % (heap / 1048576), heap / 1048576
    pids = web_processes(driver)
    total = sum(pss_kib(pid)[0] for pid in pids)
    return "PSS of %d web process%s %.1f MiB" % (len(pids), "" if len(pids) == 1 else "es", total / 1024), \
        total / 1024


# ---- steps -----------------------------------------------------------------

def flood(d, label):
    import downloads_bench
    d.execute(downloads_bench.PROBE)
    m = d.execute_async(downloads_bench.FLOOD, 20, 150, 900001, False)
    rate = m["events"] / (m["ms"] / 1000.0) if m["ms"] > 0 else 0
    print("  status flood of 20 libraries (%d events, %.0f events/s), %s: longest stall %.1f ms,"
          " 99th percentile gap %.1f ms" % (m["events"], rate, label, m["max"], m["p99"]))


def resort(d, button, first_name):
    d.execute(ARM, "first", first_name, button)
    d.click(d.find_label(button))
    return wait_result(d)


def fmt(values):
    return "median %.0f ms (%s)" % (statistics.median(values), ", ".join("%.0f" % v for v in values))


def open_signed_in(run, account, libs):
    """The window (again), its covers of `libs` already fetched once (as on
    every start but the first), signed in as `account`."""
    app = run.open()
    d = app.driver
    d.cmd("POST", "/timeouts", {"script": 300000})
    covers = os.path.join(app.data_dir, "covers")
    os.makedirs(covers, exist_ok=True)
    picture = os.path.join(run.store.files_root, "covers", "201.png")
    for lib in libs:
        shutil.copyfile(picture, os.path.join(covers, "%d.png" % lib["prod_num"]))
    sign_in(d, account)
    d.find_text("MY VELMORA COLLECTION", timeout=40)
    return app, d


def main():
    with BenchRun(sys.argv) as run:
        store = run.store
        account = demo_catalogue.plain_account()
        # The demo account with its few libraries first (for the flood).
        libs = bench_libraries()
        app, d = open_signed_in(run, account, libs)
        user = account["user_id"]
        d.find_text(demo_catalogue.library(201)["prod_name"], timeout=20)
        shown = d.execute("return document.querySelectorAll('.collection tr.library').length")
        print("collection of %d libraries (the demo account):" % shown)
        flood(d, "collection tab shown")

        # A fresh HOME in which the account owns nothing at the store: the
        # 5,000 stored by the benchmark are the whole collection.
        run.close()
        data = copy.deepcopy(store._store_data)
        next(a for a in data["accounts"] if a["username"] == account["username"])["libraries"] = []
        store.control("POST", "store", data)
        app, d = open_signed_in(run, account, libs)
        d.find_text("No Record Found", timeout=20)

        ok, value = d.invoke("db_upsert_libraries", {"userId": user, "libs": libs})
        if not ok:
            raise RuntimeError("db_upsert_libraries: %s" % value)
        installed_dir = os.path.join(app.home, "Installed")
        for lib in libs[::10]:
            here = lib["prod_num"] % 20 == 1
            location = os.path.join(installed_dir, lib["prod_name"]) if here else "/nowhere/" + lib["prod_name"]
            if here:
                os.makedirs(location, exist_ok=True)
            ok, value = d.invoke("db_set_library_install_location", {"prodNum": lib["prod_num"],
                                                                     "installLocation": location})
            if not ok:
                raise RuntimeError("db_set_library_install_location: %s" % value)

        before_text, before = memory(d)
        d.execute(ARM, "count", LIBRARIES, None)
        d.execute(RELOAD_BY_EVENT)
        first = wait_result(d)
        after_text, after = memory(d)
        print("collection of %d libraries:" % first["rows"])
        print("  first render (list read again, 5,000 rows from none): painted after %.0f ms; settled after %.0f ms"
              " (%d covers shown); longest main-thread stall %.0f ms"
              % (first["painted"], first["settled"], first["covers"], first["longest"]))

        by_name = sorted(libs, key=lambda lib: lib["prod_name"])[0]["prod_name"]
        by_date = libs[-1]["prod_name"]
        letter, purchase = [], []
        for _ in range(ROUNDS):
            letter.append(resort(d, "Alphabetically", by_name))
            purchase.append(resort(d, "Purchase Date", by_date))
        resorted_text, _ = memory(d)
        for name, runs in (("Alphabetically", letter), ("Purchase Date", purchase)):
            print("  re-sort \"%s\": re-painted in the new order %s; settled %s; longest stall %s"
                  % (name, fmt([r["painted"] for r in runs]), fmt([r["settled"] for r in runs]),
                     fmt([r["longest"] for r in runs])))
        resorts = [r["painted"] for r in letter + purchase]

        ref = d.execute_async(REFERENCE, user, d.execute(COVER_BASE) or "")
        if "error" in ref:
            raise RuntimeError("reference: " + ref["error"])
        print("  reference, plain static table by one innerHTML assignment (%d rows, read with db_get_libraries):"
              " first render %.0f ms, re-sort %.0f ms" % (ref["rows"], ref["first"], ref["resort"]))
        print("  ratio app/reference: first render %.1f (painted), re-sort %.1f (median painted)"
              % (first["painted"] / ref["first"], statistics.median(resorts) / ref["resort"]))
        print("  memory: before the list %s; after the first render %s (+%.1f MiB); after the re-sorts %s"
              % (before_text, after_text, after - before, resorted_text))
        flood(d, "5,000 libraries, collection tab shown")


if __name__ == "__main__":
    main()
