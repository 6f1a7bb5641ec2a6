"""Downloads list benchmark through the real window (reported, never asserted):
how long the page's main thread stalls while the downloads list follows the
status events of 20 libraries.

- Synthetic flood: 20 libraries' events (queued, 150 progress steps each,
  verifying, extracting, installed: 3,260 events) handed to the page's
  bridge one per task, as fast as the page takes them, the way the host
  delivers its events. Reference in the same run: the same flood before
  sign-in, when no downloads list exists (only the bridge and the frame's
  own listener). Reported: events per second, the longest stall, the 99th
  percentile gap of a 1 ms heartbeat timer, frames drawn.
- Real pipeline: 20 libraries of the fake store queued at once and run by
  the host (download from the local HTTPS store, checksum, unpack) while the
  downloads tab shows; reported: the host's event count and rate, and the
  same stall figures. Reference: the heartbeat over an idle second before.

usage: downloads_bench.py <path of velmora-manager-test> [<build folder>]
(under xvfb-run and a D-Bus session; needs vkcm-fixture-rar beside the app)"""
import copy
import json
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import demo_catalogue  # noqa: E402
from fixture import BenchRun, sign_in  # noqa: E402

LIBRARIES = 20
STEPS = 150
FIRST_BENCH_PROD = 3001

# A heartbeat timer and a frame counter in the page, and a count of the
# status events the page receives.
PROBE = r"""
if (!window.__bench) {
  const s = { running: false };
  let last = 0, timer = null, raf = null;
  const tick = () => {
    const now = performance.now();
    const gap = now - last;
    if (gap > s.max) s.max = gap;
    s.gaps.push(gap);
    last = now;
    if (s.running) timer = setTimeout(tick, 1);
  };
  const frame = () => { s.frames++; if (s.running) raf = requestAnimationFrame(frame); };
  s.start = () => {
    Object.assign(s, { running: true, max: 0, gaps: [], frames: 0, events: 0, t0: performance.now() });
    last = s.t0;
    timer = setTimeout(tick, 1);
    raf = requestAnimationFrame(frame);
  };
  s.stop = () => {
    s.running = false;
    clearTimeout(timer);
    cancelAnimationFrame(raf);
    const ms = performance.now() - s.t0;
    const sorted = [...s.gaps].sort((a, b) => a - b);
    return { ms, max: s.max, p99: sorted[Math.floor(sorted.length * 0.99)] || 0, frames: s.frames, events: s.events };
  };
  window.velmora.listen('download://library-status', () => { s.events++; });
  window.__bench = s;
}
"""

# Delivers the flood one event per task (a MessageChannel chain), as the
# host's bridge does, and answers the measurement when the last has run.
FLOOD = r"""
const [libraries, steps, firstProd, progressOnly, done] = arguments;
const events = [];
const size = steps * 65536;
const ev = (prodNum, status, displayMessage, downloaded, extracted) => JSON.stringify({
  prodNum, status, displayMessage,
  counters: { downloaded, size, extractedSize: extracted, uncompressedSize: extracted === 0 ? 0 : size } });
for (let p = 0; p < libraries; p++) events.push(ev(firstProd + p, '', '', 0, 0));
for (let step = 1; step <= steps; step++)
  for (let p = 0; p < libraries; p++) events.push(ev(firstProd + p, 'DOWNLOADING', 'downloading...', step * 65536, 0));
for (let p = 0; p < libraries && !progressOnly; p++) {
  events.push(ev(firstProd + p, 'VERIFYING', 'verifying...', size, 0));
  for (let k = 1; k <= 10; k++) events.push(ev(firstProd + p, 'EXTRACTING', 'extracting...', size, k * size / 10));
  events.push(ev(firstProd + p, 'INSTALLED', 'installed', size, size));
}
const channel = new MessageChannel();
let i = 0;
window.__bench.start();
channel.port1.onmessage = () => {
  window.__velmoraDeliver('event', 'download://library-status', true, events[i++]);
  if (i < events.length) channel.port2.postMessage(0);
  else setTimeout(() => done(Object.assign(window.__bench.stop(), { delivered: events.length })), 50);
};
channel.port2.postMessage(0);
"""


def rate(m):
    return m["events"] / (m["ms"] / 1000.0) if m["ms"] > 0 else 0


def report(what, m, reference=None):
    """Prints one measurement and, given the reference's, the ratios to it."""
    print("%s: %d events in %.0f ms (%.0f events/s), longest stall %.1f ms, 99th percentile gap %.1f ms,"
          " %d frames" % (what, m["events"], m["ms"], rate(m), m["max"], m["p99"], m["frames"]))
    if reference is None:
        return m

    def ratio(a, b):
        return "%.2fx" % (a / b) if b > 0 else "n/a"
    parts = ["longest stall %s" % ratio(m["max"], reference["max"]),
             "99th percentile gap %s" % ratio(m["p99"], reference["p99"])]
    if rate(reference) > 0:
        parts.append("events/s %s" % ratio(rate(m), rate(reference)))
    print("  ratio to the reference: " + ", ".join(parts))
    return m


def bench_store_data(store):
    """The store's data with 20 more libraries for the plain account, each
    with the files of one of the catalogue's plain libraries."""
    data = copy.deepcopy(store._store_data)
    sources = [lib for lib in data["libraries"] if lib["prod_num"] in (201, 202, 204, 206)]
    account = next(a for a in data["accounts"] if a["username"] == demo_catalogue.plain_account()["username"])
    for i in range(LIBRARIES):
        src = sources[i % len(sources)]
        lib = copy.deepcopy(src)
        pn = FIRST_BENCH_PROD + i
        lib.update(prod_num=pn, prod_name="Bench Library %02d" % (i + 1), download_code="BENCH-%d" % pn,
                   serial_no="BENCH-%d" % pn, date=src["date"] + i)
        for n, f in enumerate(lib["files"], start=1):
            f["file_id"] = "%d-%d" % (pn, n)
        lib["updates"] = []
        data["libraries"].append(lib)
        account["libraries"].append(pn)
    return data


def main():
    with BenchRun(sys.argv) as run:
        run.store.control("POST", "store", bench_store_data(run.store))
        d = run.open().driver
        account = demo_catalogue.plain_account()

        # Reference: the flood before sign-in, with no downloads list.
        d.execute(PROBE)
        flood = report("synthetic flood, no downloads list (reference)",
                       d.execute_async(FLOOD, LIBRARIES, STEPS, 900001, False))

        sign_in(d, account)
        d.find_text("Welcome " + account["firstname"], timeout=40)
        # The collection tab shows first: the list follows the events hidden.
        # Progress only (no library finishes, so the collection has nothing
        # to reload), then the whole run of each library.
        report("progress flood, collection tab shown (downloads list hidden)",
               d.execute_async(FLOOD, LIBRARIES, STEPS, 900001, True), flood)
        report("synthetic flood, collection tab shown (downloads list hidden)",
               d.execute_async(FLOOD, LIBRARIES, STEPS, 900001, False), flood)
        d.click(d.find_label("Downloads"))
        d.find_text("DOWNLOADS")
        # The same products again: the same 20 rows, now drawn.
        report("progress flood, downloads tab shown", d.execute_async(FLOOD, LIBRARIES, STEPS, 900001, True), flood)
        report("synthetic flood, downloads tab shown", d.execute_async(FLOOD, LIBRARIES, STEPS, 900001, False), flood)
        rows = d.execute("return document.querySelectorAll('.downloads-area tbody tr').length")
        print("rows shown after the flood: %d" % rows)

        # Signed out and in again: a fresh list for the real run.
        d.click(d.find_label("Logout"))
        sign_in(d, account, agree=False)
        d.find_text("Welcome " + account["firstname"], timeout=40)
        d.click(d.find_label("Downloads"))
        d.find_text("DOWNLOADS")

        # The real pipeline: 20 libraries queued at once.
        ok, reply = d.invoke("api_login", {"username": account["username"], "password": account["password"]})
        info = reply["result"]["userinfo"]
        auth = {"secret": info["secret"], "userId": info["user_id"]}
        for i in range(LIBRARIES):
            pn = FIRST_BENCH_PROD + i
            ok, files = d.invoke("api_get_download_files",
                                 {"auth": auth, "downloadCode": "BENCH-%d" % pn, "preferredServer": ""})
            if not ok:
                print("real pipeline: not measured:", files)
                return
            ok, err = d.invoke("db_upsert_files", {"userId": auth["userId"], "files": files["file_locations"],
                                                   "libStatus": "DOWNLOADING"})
            if not ok:
                print("real pipeline: not measured:", err)
                return
        d.execute("window.__bench.start()")
        time.sleep(1.0)
        idle = report("idle second (reference)", d.execute("return window.__bench.stop()"))

        d.execute("window.__bench.start();"
                  "for (const pn of arguments[0]) window.velmora.invoke('download_library', {prodNum: pn})"
                  ".catch(() => {});", [FIRST_BENCH_PROD + i for i in range(LIBRARIES)])
        wanted = set(range(FIRST_BENCH_PROD, FIRST_BENCH_PROD + LIBRARIES))
        deadline = time.time() + 400
        states = {}
        while time.time() < deadline:
            ok, libs = d.invoke("db_get_libraries", {"userId": auth["userId"]})
            states = {r["prod_num"]: r["download_state"] for r in libs if r["prod_num"] in wanted}
            if all(s in ("INSTALLED", "FAILED") for s in states.values()) and len(states) == LIBRARIES:
                break
            time.sleep(0.5)
        measured = d.execute("return window.__bench.stop()")
        done = sum(1 for s in states.values() if s == "INSTALLED")
        report("real pipeline, %d of %d libraries installed, downloads tab shown" % (done, LIBRARIES), measured, idle)


if __name__ == "__main__":
    main()
