"""App benchmarks through the real window (reported, never asserted):
- time from process start to the page's load event, and the summed peak
  memory (VmHWM) of the app and its web processes (window_bench.py has the
  fair start-to-paint and PSS figures beside a bare window);
- the bridge round trip of a synchronous command (greet);
- the 10,000-library answer (db_get_libraries, every field filled, about
  7 MB of JSON) measured in the page from the call to the parsed answer,
  beside the host's own time for the same answer (db_answer's
  BM_GetLibrariesAnswer, the same rows, run between the page's rounds) and
  the page's JSON.parse of text of the same size (what no delivery can
  avoid).

usage: app_bench.py <path of velmora-manager-test>   (under xvfb-run and dbus-run-session;
the host's figure needs db_answer beside the app)"""
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from process_tree import descendants, peak_kib, tree  # noqa: E402
from webdriver import Driver  # noqa: E402


def start_epoch_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/stat") as f:
        btime = next(int(l.split()[1]) for l in f if l.startswith("btime"))
    return (btime + start_ticks / os.sysconf("SC_CLK_TCK")) * 1000.0


LIBRARIES = 10_000
ROUNDS = 5
CALLS_PER_ROUND = 4


def full_libraries():
    """The rows of bench/db_answer.cpp: every field the store fills."""
    log = "x" * 40
    return [{"prod_num": 100000 + i, "prod_name": f"Velvet Strings Orchestral Collection Volume {i}",
             "date": 1700000000 - i, "serial_no": f"VS-{i}-2222-3333-4444", "download_code": f"DLC-{i}-abcdef0123456789",
             "prod_version": f"1.2.{i}", "discontinued": i % 2, "display_version": "1.2",
             "nicnt_name": f"Velvet Strings {i}.nicnt", "change_log": "Fixes \"quoted\" and\nnew lines; caf\u00e9 " + log}
            for i in range(LIBRARIES)]


# The columns the download pipeline writes, filled the way db_answer fills them.
FILL_PIPELINE_COLUMNS = (
    "UPDATE libraries SET thumb = 'covers/' || prod_num || '.png', download_state = 'INSTALLED',"
    " is_installed = 'INSTALLED', install_location = '/home/user/Velmora Sample Libraries/' || prod_name,"
    " download_count = 3, version_installed = '1.1.0', version_latest = '1.2.0', display_version_installed = '1.1',"
    " display_version_latest = '1.2';")

PAGE_ROUND = r"""
const [calls, done] = arguments;
(async () => {
  const times = [];
  let rows = 0, chars = 0, parse = [];
  for (let i = 0; i < calls; i++) {
    const t0 = performance.now();
    const r = await window.velmora.invoke('db_get_libraries', {userId: 1});
    times.push(performance.now() - t0);
    rows = r.length;
    // The floor: JSON.parse of text of the answer's size and shape.
    const text = JSON.stringify(r);
    chars = text.length;
    const p0 = performance.now();
    JSON.parse(text);
    parse.push(performance.now() - p0);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  done({times, parse, rows, chars});
})();
"""


def host_answer_ms(bench_bin):
    """The host's median time for the answer (db_answer, BM_GetLibrariesAnswer)."""
    # Its name carries a suffix ("BM_GetLibrariesAnswer/real_time").
    done = subprocess.run([bench_bin, "--benchmark_filter=^BM_GetLibrariesAnswer", "--benchmark_format=json",
                           "--benchmark_min_time=0.3"], capture_output=True, text=True, timeout=600)
    try:
        bench = json.loads(done.stdout)["benchmarks"][0]
    except (ValueError, KeyError, IndexError):
        return None, None
    unit = {"ms": 1.0, "us": 1e-3, "ns": 1e-6, "s": 1e3}[bench.get("time_unit", "ns")]
    return bench["real_time"] * unit, bench.get("answer_bytes")


def answer_benchmark(d, env, app):
    stored = d.invoke("db_upsert_libraries", {"userId": 1, "libs": full_libraries()})
    if not stored[0]:
        print("10,000-library answer: not measured:", stored[1])
        return
    db_path = next((os.path.join(folder, "vkcm.db") for folder, _, files in os.walk(env["XDG_DATA_HOME"])
                    if "vkcm.db" in files), None)
    if db_path is None:
        print("10,000-library answer: not measured: the app's database was not found")
        return
    with sqlite3.connect(db_path, timeout=30) as db:
        db.execute(FILL_PIPELINE_COLUMNS)
    bench_bin = os.path.join(os.path.dirname(os.path.abspath(app)), "db_answer")
    page, parse, host = [], [], []
    rows = chars = answer_bytes = 0
    for _ in range(ROUNDS):
        result = d.execute_async(PAGE_ROUND, CALLS_PER_ROUND)
        page += result["times"]
        parse += result["parse"]
        rows, chars = result["rows"], result["chars"]
        if os.access(bench_bin, os.X_OK):
            ms, size = host_answer_ms(bench_bin)
            if ms is not None:
                host.append(ms)
                answer_bytes = size or answer_bytes
    page_ms = statistics.median(page)
    print(f"10,000-library answer (db_get_libraries, {rows} rows, every field filled; {chars / 1e6:.1f} M characters"
          f"{f', {answer_bytes / 1e6:.1f} MB from the host' if answer_bytes else ''}), medians of"
          f" {len(page)} calls in {ROUNDS} rounds:")
    print(f"  page, from the call to the parsed answer: {page_ms:.1f} ms (best {min(page):.1f} ms; aim: 50 ms)")
    print(f"  page, JSON.parse alone of text that size: {statistics.median(parse):.1f} ms")
    if host:
        host_ms = statistics.median(host)
        print(f"  host, the answer written (db_answer, same rows, between the rounds): {host_ms:.1f} ms")
        print(f"  ratio page / host: {page_ms / host_ms:.2f}x; the page's delivery beyond the host and JSON.parse:"
              f" {page_ms - host_ms - statistics.median(parse):.1f} ms")
    else:
        print("  host: not measured (db_answer not found beside the app)")


def main():
    app = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="vkcm-bench-") as home:
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
        d = Driver(app, ["--automation"], env=env)
        try:
            d.wait_for("return document.documentElement.getAttribute('data-ready') === 'true'")
            app_pid = next(p for p in descendants(d.proc.pid)
                           if os.path.basename(os.readlink(f"/proc/{p}/exe")).startswith("velmora-manager"))
            loaded = d.execute("const n = performance.getEntriesByType('navigation')[0];"
                               "return performance.timeOrigin + (n.loadEventEnd || n.domContentLoadedEventEnd);")
            print(f"start to page loaded: {loaded - start_epoch_ms(app_pid):.0f} ms (process start, the page's load event)")

            calls = 2000
            per_call = d.execute_async(
                "const [n, done] = arguments; const t0 = performance.now();"
                "(async () => { for (let i = 0; i < n; i++) await window.velmora.invoke('greet', {name: 'x'});"
                "done((performance.now() - t0) * 1000 / n); })();", calls)
            print(f"bridge round trip (greet, {calls} calls in a row): {per_call:.0f} us per call")

            answer_benchmark(d, env, app)

            total = sum(peak_kib(p) for p in tree(app_pid))
            print(f"peak memory of the app and its web processes (sum of VmHWM): {total / 1024:.1f} MiB")
        finally:
            d.close()


if __name__ == "__main__":
    main()
