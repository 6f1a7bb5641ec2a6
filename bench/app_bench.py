"""App benchmarks through the real window (reported, never asserted):
- time from process start to the page's load event, and the summed peak
  memory (VmHWM) of the app and its web processes;
- the bridge round trip of a synchronous command (greet);
- a 10,000-row answer (db_get_libraries after storing 10,000 libraries).

usage: app_bench.py <path of velmora-manager-test>   (under xvfb-run and dbus-run-session)"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from webdriver import Driver  # noqa: E402


def descendants(root):
    kids = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(p))
            except OSError:
                pass
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def start_epoch_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/stat") as f:
        btime = next(int(l.split()[1]) for l in f if l.startswith("btime"))
    return (btime + start_ticks / os.sysconf("SC_CLK_TCK")) * 1000.0


def main():
    app = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="vkcm-bench-") as home:
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
        d = Driver(app, ["--automation"], env=env)
        try:
            d.wait_for("return document.documentElement.getAttribute('data-ready') === 'true'")
            app_pid = next(p for p in descendants(d.proc.pid) if p != d.proc.pid
                           and os.path.basename(os.readlink(f"/proc/{p}/exe")).startswith("velmora-manager"))
            loaded = d.execute("const n = performance.getEntriesByType('navigation')[0];"
                               "return performance.timeOrigin + (n.loadEventEnd || n.domContentLoadedEventEnd);")
            print(f"start to page loaded: {loaded - start_epoch_ms(app_pid):.0f} ms (process start, the page's load event)")

            calls = 2000
            per_call = d.execute_async(
                "const [n, done] = arguments; const t0 = performance.now();"
                "(async () => { for (let i = 0; i < n; i++) await window.velmora.invoke('greet', {name: 'x'});"
                "done((performance.now() - t0) * 1000 / n); })();", calls)
            print(f"bridge round trip (greet, {calls} calls in a row): {per_call:.0f} us per call")

            libs = [{"prod_num": i, "prod_name": f"Library {i}", "date": 1700000000 + i, "serial_no": f"SN-{i:08d}",
                     "download_code": f"code-{i}", "prod_version": "1.0.0", "discontinued": 0}
                    for i in range(1, 10001)]
            stored = d.invoke("db_upsert_libraries", {"userId": 1, "libs": libs})
            if not stored[0]:
                print("10,000-row answer: not measured:", stored[1])
            else:
                result = d.execute_async(
                    "const done = arguments[0]; const times = [];"
                    "(async () => { let rows = 0; for (let i = 0; i < 10; i++) { const t0 = performance.now();"
                    "const r = await window.velmora.invoke('db_get_libraries', {userId: 1}); rows = r.length;"
                    "times.push(performance.now() - t0); } times.sort((a, b) => a - b);"
                    "done([rows, times[5], times[0]]); })();")
                print(f"10,000-row answer (db_get_libraries): {result[0]} rows, median {result[1]:.1f} ms, best {result[2]:.1f} ms")

            total = sum(peak_kib(p) for p in descendants(app_pid))
            print(f"peak memory of the app and its web processes (sum of VmHWM): {total / 1024:.1f} MiB")
        finally:
            d.close()


if __name__ == "__main__":
    main()
