"""Collection view benchmark through the real window (reported, never
asserted): accounts that own 500 and 2,000 libraries at the fake store,
and one of 10 as the reference of what the signed-in screen costs by itself.

For each size, on a fresh HOME (nothing stored, no cover on disk):
- Sign-in, 3 rounds of each kind: a real click on LOGIN, then, measured
  in the page with performance.now(), the time to the last row present
  (every library row in the table, or counted by the table's aria-rowcount
  where it draws only the rows near the view) and painted (a
  requestAnimationFrame, then a task). A first sign-in finds nothing
  stored (the list comes from the store); a second one, after a restart on
  the same HOME, finds the list and the covers stored.
- Covers: the store answers each picture after 10 ms (a distant server);
  how long until every picture is on disk, how many cover requests the
  store had at once at most, how many it saw, and the covers the support
  log says failed.
- Memory: PSS (/proc/<pid>/smaps_rollup) of the app and its WebKit
  processes, with the signed-in list settled against the login form of the
  same window; beside it the processes' own part (anonymous and shared
  memory), which other programs on the machine do not move, also against
  the signed-in list of 10 libraries (what a row costs more).
- Sort: real clicks on "Alphabetically", then "Purchase Date"; from each
  click to the table re-painted in the new order; 3 rounds, median of the
  sum ("sort and back").
- Reference in the same run: the same rows read with db_get_libraries and
  drawn as a plain static HTML table (one innerHTML assignment) in a scroll
  box of the collection's size, then re-drawn sorted by name and back.
- At 2,000 a screenshot of the table scrolled to the middle, and the
  downloads benchmark's status flood with the collection tab shown.

usage: collection_bench.py <path of velmora-manager-test> [<build folder>]
(under xvfb-run and a D-Bus session; needs vkcm-fixture-rar beside the app)"""
import copy
import os
import random
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import demo_catalogue  # noqa: E402
from fixture import BenchRun, png, sign_in  # noqa: E402
from process_tree import comm, descendants  # noqa: E402

# The first size is the reference of the signed-in screen's own cost.
SIZES = (10, 500, 2000)
FIRST_PROD = 100_001
ROUNDS = 3
COVER_DELAY_MS = 10
COVER_PATH = "/shipvault/api/1.0/cover.php"

WORDS = ("aurora amber brass cedar cello dusk ember fjord glass harp iron jade koto lumen marimba nocturne oboe "
         "piano quartz reed sitar tundra ukulele viola whisper xylo yew zither Alpine Baroque Cathedral Delta "
         "Echo Felt Granite Horizon Ivory Juno Kite Lyric Monsoon North Opal Prism Quiet Raven Solar Tide Umber "
         "Velvet Winter Xenon Yonder Zenith").split()


def bench_libraries(count):
    """`count` store records, bought an hour apart, names in no particular
    order; every 50th with a long serial number that wraps."""
    rng = random.Random(count)
    libs = []
    for i in range(count):
        pn = FIRST_PROD + i
        name = "%s %s %s" % (rng.choice(WORDS), rng.choice(WORDS), rng.choice(("Strings", "Keys", "Drums", "Voices",
                                                                                 "Winds", "Pads", "Textures")))
        serial = "%04X-%04X-%04X" % (rng.randrange(65536), rng.randrange(65536), i)
        if i % 50 == 7:
            serial = "-".join([serial] * 3)
        libs.append({"prod_num": pn, "prod_name": "%s %04d" % (name, i), "date": 1_600_000_000 + i * 3600,
                     "serial_no": serial, "download_code": "BENCH-%d" % pn, "prod_version": "1.%d.0" % (i % 7),
                     "discontinued": 0, "display_version": "1.%d" % (i % 7), "nicnt_name": name + ".nicnt",
                     "change_log": "", "files": [], "updates": []})
    return libs


# ---- the page's side -------------------------------------------------------

# Armed before a click on the button named `clickText`: from that click to
# `ready()` first holding, painted. "rows": the table holds `expected`
# library rows; "first": the first row's name is `expected`.
ARM = r"""
const [readyKind, expected, clickText] = arguments;
const table = () => document.querySelector('.collection table.libraries');
const rowCount = () => {
  const t = table();
  if (!t || !t.querySelector('tbody tr.library')) return -1;
  const declared = t.getAttribute('aria-rowcount');
  return declared !== null ? Number(declared) - 1 : t.querySelectorAll('tbody tr.library').length;
};
const ready = {
  rows: () => rowCount() === expected,
  first: () => { const t = table(); const n = t && t.querySelector('tbody tr.library .title');
                 return !!n && n.textContent === expected; },
}[readyKind];
const m = { t0: null, result: null };
const paintedAfter = (then) => requestAnimationFrame(() => setTimeout(() => then(performance.now()), 0));
let seen = false;
const check = () => {
  if (m.t0 === null || seen || !ready()) return;
  seen = true;
  const present = performance.now();
  observer.disconnect();
  paintedAfter((t) => { m.result = { present: present - m.t0, painted: t - m.t0 }; });
};
const observer = new MutationObserver(check);
observer.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true,
                                  attributeFilter: ['aria-rowcount'] });
const button = [...document.querySelectorAll('button')].find((b) =>
  b.textContent.trim() === clickText || b.getAttribute('aria-label') === clickText);
button.addEventListener('click', () => { m.t0 = performance.now(); check(); }, { capture: true, once: true });
window.__collectionBench = m;
"""

# The reference: the rows read from the host and drawn as one static HTML
# table by one innerHTML assignment in a scroll box of the collection's
# size over the page; then re-drawn sorted by name and back. The markup
# follows the collection's: six cells, the ADD button with its picture, the
# name, the folder button with its picture, the cover, the serial number.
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
      box.offsetHeight;
      paintedAfter(() => {
        box.innerHTML = html(list);
        box.offsetHeight;
        paintedAfter((t3) => {
          out.resort = t3 - t2;
          box.remove();
          done(out);
        });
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

SCROLL_MIDDLE = r"""
const area = document.querySelector('.collection .table-area');
area.scrollTop = (area.scrollHeight - area.clientHeight) / 2;
"""


def wait_result(d, timeout=300):
    """The page's measurement; the page may be too busy to answer for a
    while (a request then times out and is asked again)."""
    started = time.time()
    while time.time() < started + timeout:
        try:
            result = d.execute("return window.__collectionBench.result")
        except Exception:  # the page's main thread is busy
            result = None
        if result:
            return result
        time.sleep(0.05)
    raise RuntimeError("the table did not show within %d s" % timeout)


# ---- memory --------------------------------------------------------------

def rollup_kib(pid, keys=("Pss:", "Pss_Anon:", "Pss_Shmem:")):
    """The given figures of /proc/<pid>/smaps_rollup in KiB (0 when gone)."""
    out = dict.fromkeys(keys, 0)
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                key = line.split(" ", 1)[0]
                if key in out:
                    out[key] = int(line.split()[1])
    except OSError:
        pass
    return out


def memory(driver):
    """In MiB: PSS of the app (host) and of its WebKit processes (web), and
    the part of both that is the processes' own (anonymous and shared
    memory, not library files): the PSS of shared library pages moves with
    whatever else runs on the machine, that part does not."""
    out = {"host": 0.0, "web": 0.0, "own": 0.0}
    for pid in descendants(driver.proc.pid):
        name = comm(pid)
        if not (name.startswith("WebKit") or name.startswith("velmora")):
            continue
        figures = rollup_kib(pid)
        out["web" if name.startswith("WebKit") else "host"] += figures["Pss:"] / 1024
        out["own"] += (figures["Pss_Anon:"] + figures["Pss_Shmem:"]) / 1024
    return out


def settle_memory(driver, seconds=3):
    """PSS once it stopped moving (or after 15 s)."""
    last = memory(driver)
    for _ in range(5):
        time.sleep(seconds)
        now = memory(driver)
        if abs(now["own"] - last["own"]) < 1:
            return now
        last = now
    return last


# ---- steps -----------------------------------------------------------------

def covers_on_disk(app, libs):
    folder = os.path.join(app.data_dir, "covers")
    return sum(1 for lib in libs if os.path.isfile(os.path.join(folder, "%d.png" % lib["prod_num"])))


def cover_errors(app):
    try:
        with open(os.path.join(app.data_dir, "vm.log"), encoding="utf-8", errors="replace") as f:
            return sum(1 for line in f if "cover art" in line)
    except OSError:
        return 0


def timed_sign_in(d, account, expected, agree):
    """Signs in; answers the page's figures from the LOGIN click."""
    if agree:
        d.click(d.find_text("I Agree", timeout=30))
    d.find_label("USERNAME", timeout=20)
    d.execute(ARM, "rows", expected, "LOGIN")
    clicked = time.time()
    sign_in(d, account, agree=False)
    result = wait_result(d)
    result["clicked"] = clicked
    return result


def wait_covers(store, app, libs, clicked, timeout=120):
    """(seconds from the click to every cover on disk or None, covers on
    disk) once every cover is there or no request came for 5 s."""
    quiet_since, seen = time.time(), -1
    while time.time() < clicked + timeout:
        on_disk = covers_on_disk(app, libs)
        if on_disk == len(libs):
            return time.time() - clicked, on_disk
        asked = len(store.requests_to(COVER_PATH))
        if asked != seen:
            seen, quiet_since = asked, time.time()
        elif time.time() - quiet_since > 5:
            break
        time.sleep(0.1)
    return None, covers_on_disk(app, libs)


def resort(d, button, first_name):
    d.execute(ARM, "first", first_name, button)
    d.click(d.find_label(button))
    return wait_result(d)["painted"]


def fmt(values):
    return "median %.0f ms (%s)" % (statistics.median(values), ", ".join("%.0f" % v for v in values))


def measure(run, account, count, few=None):
    """The figures of one size; answers the signed-in list's own memory in
    MiB (`few`: that of the smallest size, the reference)."""
    store = run.store
    libs = bench_libraries(count)
    data = copy.deepcopy(store._store_data)
    owner = next(a for a in data["accounts"] if a["username"] == account["username"])
    owner["libraries"] = [lib["prod_num"] for lib in libs]
    data["libraries"] = [lib for lib in data["libraries"] if lib["prod_num"] not in owner["libraries"]] + libs
    store.control("POST", "store", data)
    picture = png(30, 30, (62, 88, 128))
    covers = os.path.join(store.files_root, "covers")
    for lib in libs:
        with open(os.path.join(covers, "%d.png" % lib["prod_num"]), "wb") as f:
            f.write(picture)
    store.control("POST", "faults/clear")
    store.control("POST", "faults", {"path": COVER_PATH, "mode": "delay", "delay_ms": COVER_DELAY_MS, "times": -1})
    store.control("POST", "requests/clear")
    store.control("POST", "concurrency/clear")

    print("collection of %d libraries:" % count)
    # First sign-ins on fresh HOMEs, the last one measured whole.
    firsts = []
    for _ in range(ROUNDS - 1):
        app = run.open()
        firsts.append(timed_sign_in(app.driver, account, count, agree=True))
    store.control("POST", "requests/clear")
    store.control("POST", "concurrency/clear")
    app = run.open()
    d = app.driver
    d.cmd("POST", "/timeouts", {"script": 300000})
    d.find_text("I Agree", timeout=30)
    login_form = settle_memory(d, 1)
    first = timed_sign_in(d, account, count, agree=True)
    firsts.append(first)
    took, on_disk = wait_covers(store, app, libs, first["clicked"])
    most = store.control("GET", "concurrency")["max"].get(COVER_PATH, 0)
    asked = len(store.requests_to(COVER_PATH))
    print("  first sign-in (nothing stored): LOGIN click to the last row present %s; painted %s"
          % (fmt([r["present"] for r in firsts]), fmt([r["painted"] for r in firsts])))
    print("  covers: %d of %d on disk%s; at most %d cover requests at once; %d requests; %d cover failures logged"
          % (on_disk, count, " after %.1f s" % took if took is not None else " (not all)", most, asked,
             cover_errors(app)))
    signed_in = settle_memory(d)
    total = signed_in["web"] + signed_in["host"]
    print("  PSS signed-in list vs login form: %+.1f MiB (web processes %+.1f, host %+.1f; login form %.1f MiB,"
          " signed in %.1f MiB); the processes' own memory %+.1f MiB"
          % (total - login_form["web"] - login_form["host"], signed_in["web"] - login_form["web"],
             signed_in["host"] - login_form["host"], login_form["web"] + login_form["host"], total,
             signed_in["own"] - login_form["own"]))
    if few is not None:
        print("  reference, the signed-in list of %d libraries: own memory %.1f MiB; so %+.1f MiB, %.1f KiB a row more"
              % (SIZES[0], few, signed_in["own"] - few, (signed_in["own"] - few) * 1024 / (count - SIZES[0])))

    by_name = sorted(libs, key=lambda lib: lib["prod_name"])[0]["prod_name"]
    by_date = libs[-1]["prod_name"]
    rounds = []
    for _ in range(ROUNDS):
        rounds.append(resort(d, "Alphabetically", by_name) + resort(d, "Purchase Date", by_date))
        time.sleep(0.5)
    ref = d.execute_async(REFERENCE, account["user_id"], d.execute(COVER_BASE) or "")
    if "error" in ref:
        raise RuntimeError("reference: " + ref["error"])
    print("  \"Alphabetically\" and back: %s; reference (static table, %d rows) %.0f ms"
          % (fmt(rounds), ref["rows"], ref["resort"]))
    if count == max(SIZES):
        d.execute(SCROLL_MIDDLE)
        time.sleep(1)
        shot = d.screenshot(os.path.join(run.store.build_dir, "bench-screenshots", "collection-%d-middle.png" % count))
        print("  screenshot scrolled to the middle: %s" % shot)
        import downloads_bench
        d.execute(downloads_bench.PROBE)
        m = d.execute_async(downloads_bench.FLOOD, 20, 150, 900001, False)
        print("  status flood of 20 libraries (%d events), collection tab shown: longest stall %.1f ms,"
              " 99th percentile gap %.1f ms" % (m["events"], m["max"], m["p99"]))

    seconds = []
    for _ in range(ROUNDS):
        app.restart()
        seconds.append(timed_sign_in(app.driver, account, count, agree=False))
    painted = statistics.median([r["painted"] for r in seconds])
    print("  second sign-in (list and covers stored): LOGIN click to the last row present %s; painted %s"
          % (fmt([r["present"] for r in seconds]), fmt([r["painted"] for r in seconds])))
    print("  reference first render (static table from db_get_libraries): %.0f ms; ratio app/reference"
          " (second sign-in painted, median) %.1f" % (ref["first"], painted / ref["first"]))
    return signed_in["own"]


def main():
    with BenchRun(sys.argv) as run:
        account = demo_catalogue.plain_account()
        few = measure(run, account, SIZES[0])
        for count in SIZES[1:]:
            measure(run, account, count, few)


if __name__ == "__main__":
    main()
