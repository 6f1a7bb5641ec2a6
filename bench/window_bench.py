"""Window benchmark (reported, never asserted): start to first paint and
memory of the app's window beside a bare WebKitGTK window (bare_window,
built from bench/bare_window.c) showing the same built page, under each
hardware-acceleration policy.

Both windows are started the same way (directly, a fresh HOME each run,
not driven: a driver's session would slow both) and measured the same way:
- first paint, inside the page: the page's first-contentful-paint entry
  (performance.timeOrigin + startTime, the wall clock), read by the same
  script a second after the page has loaded (the app's test build with
  VKCM_TEST_PAINT_REPORT, bare_window --report), minus the wall clock when
  the process was started; beside it when the page's navigation started;
- memory: PSS summed over the process and every process below it (web and
  network processes, bwrap and its D-Bus proxy when sandboxed), from
  /proc/<pid>/smaps_rollup, 2 s after that;
- rendering: the screen (the X display's root window, as composited) after
  the paint, compared pixel by pixel with the bare window's under NEVER.
Runs are interleaved (every variant once per round, the order rotated each
round); the tables give medians.

usage: window_bench.py <velmora-manager-test> <bare_window> <page folder> [rounds]
(under xvfb-run and a D-Bus session)"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from process_tree import comm, pss_kib, stop, tree  # noqa: E402

POLICIES = ("on-demand", "always", "never")
WIDTH = HEIGHT = 755
SETTLE_S = 2.0


# ---- the screen --------------------------------------------------------------

# Run by the system's Python (python3-gi): the window's area of the X screen
# as RGB bytes on stdout.
_GRAB = r"""
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
w, h = int(sys.argv[1]), int(sys.argv[2])
shot = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), 0, 0, w, h)
if len(sys.argv) > 3:
    shot.savev(sys.argv[3], "png", [], [])
stride, channels, pixels = shot.get_rowstride(), shot.get_n_channels(), shot.get_pixels()
out = bytearray()
for y in range(h):
    row = pixels[y * stride:y * stride + w * channels]
    if channels == 3:
        out += row
    else:
        out += bytes(v for i in range(0, len(row), channels) for v in row[i:i + 3])
sys.stdout.buffer.write(out)
"""


def grab_screen(name):
    """The window's area of the X screen (as composited) as RGB bytes, or
    None where the system's Python has no GDK bindings. With
    WINDOW_BENCH_SHOTS=<folder> the picture is kept there as a PNG file."""
    keep = os.environ.get("WINDOW_BENCH_SHOTS")
    extra = [os.path.join(keep, name.replace(" ", "_") + ".png")] if keep else []
    try:
        done = subprocess.run(["/usr/bin/python3", "-c", _GRAB, str(WIDTH), str(HEIGHT)] + extra, capture_output=True,
                              timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return done.stdout if done.returncode == 0 and len(done.stdout) == WIDTH * HEIGHT * 3 else None


def differing_share(a, b):
    """Share of pixels that differ by more than a rounding step."""
    if a is None or b is None or len(a) != len(b):
        return None
    n = len(a) // 3
    diff = sum(1 for i in range(0, len(a), 3)
               if abs(a[i] - b[i]) > 8 or abs(a[i + 1] - b[i + 1]) > 8 or abs(a[i + 2] - b[i + 2]) > 8)
    return diff / n


# ---- one run -----------------------------------------------------------------

def end(proc, pids):
    stop(proc)
    # Its web processes end with it.
    deadline = time.time() + 10
    while time.time() < deadline and any(os.path.exists(f"/proc/{p}") for p in pids if p != proc.pid):
        time.sleep(0.05)


def run_once(name, binary, args, env_extra, capture):
    with tempfile.TemporaryDirectory(prefix="vkcm-window-", ignore_cleanup_errors=True) as home:
        for sub in ("data", "config", "cache"):
            os.makedirs(os.path.join(home, sub))
        report = os.path.join(home, "paint.json")
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   VKCM_TEST_PAINT_REPORT=report)
        env.update(env_extra)
        argv = [binary] + [a.replace("{report}", report) for a in args]
        launched = time.time() * 1000.0
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs = [proc.pid]
        try:
            deadline = time.time() + 60
            while not (os.path.exists(report) and open(report).read().endswith("\n")):
                if time.time() > deadline or proc.poll() is not None:
                    raise RuntimeError("no paint report")
                time.sleep(0.02)
            with open(report) as f:
                seen = json.load(f)
            if seen.get("paint") is None:
                raise RuntimeError("the page reported no first contentful paint")
            time.sleep(SETTLE_S)
            procs = tree(proc.pid)
            sizes = [pss_kib(p) for p in procs]
            kinds = [comm(p) or "?" for p in procs]  # "?": ended in between
            names = sorted(kinds)
            by_name = {}
            for kind, (size, _) in zip(kinds, sizes):
                by_name[kind] = by_name.get(kind, 0) + size / 1024.0
            screen = grab_screen(name) if capture else None
            return {"paint": seen["paint"] - launched, "navigation": seen["origin"] - launched,
                    "pss": sum(s for s, _ in sizes) / 1024.0, "unreadable": sum(1 for _, ok in sizes if not ok),
                    "procs": names, "by_name": by_name, "screen": screen}
        finally:
            end(proc, procs)


def variants(app, bare, page):
    out = []
    for policy in POLICIES:
        out.append((f"app {policy}", app, [], {"VKCM_TEST_ACCELERATION": policy}))
    out.append(("app default", app, [], {}))
    report = "--report={report}"
    for policy in POLICIES:
        out.append((f"bare {policy}", bare, [page, f"--policy={policy}", report], {}))
    out.append(("bare default", bare, [page, report], {}))
    out.append(("bare never+sandbox", bare, [page, "--policy=never", "--sandbox", report], {}))
    return out


def main():
    app, bare, page = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    todo = variants(app, bare, page)
    results = {name: [] for name, *_ in todo}
    screens, procs, unreadable = {}, {}, {}
    for r in range(rounds):
        shift = r % len(todo)
        for name, binary, args, env in todo[shift:] + todo[:shift]:
            try:
                res = run_once(name, binary, args, env, capture=(name not in screens))
            except Exception as e:  # one failed start: reported, the others go on
                print(f"({name}: run failed: {str(e).splitlines()[0] if str(e) else repr(e)})")
                continue
            results[name].append(res)
            if res["screen"] is not None:
                screens[name] = res["screen"]
            procs[name] = res["procs"]
            unreadable[name] = max(unreadable.get(name, 0), res["unreadable"])

    def med(name, key):
        values = [x[key] for x in results[name]]
        return statistics.median(values) if values else float("nan")

    print(f"start to first paint (in the page) and PSS summed over the process tree; medians of {rounds} rounds,"
          " interleaved")
    print(f"{'window':22} {'first paint ms':>15} {'(page load from)':>17} {'PSS MiB':>9} {'pixels unlike bare never':>25}"
          "  processes")
    reference_screen = screens.get("bare never")
    for name, *_ in todo:
        share = differing_share(screens.get(name), reference_screen)
        shown = "n/a" if share is None else f"{share * 100:.2f} %"
        note = f" ({unreadable[name]} unreadable)" if unreadable.get(name) else ""
        print(f"{name:22} {med(name, 'paint'):15.0f} {med(name, 'navigation'):17.0f} {med(name, 'pss'):9.1f} {shown:>25}  "
              f"{len(procs.get(name, []))}: {' '.join(procs.get(name, []))}{note}")
    print("PSS by process (MiB, medians):")
    for name, *_ in todo:
        kinds = sorted({k for x in results[name] for k in x["by_name"]})
        parts = ", ".join(f"{k} {statistics.median([x['by_name'].get(k, 0) for x in results[name]]):.1f}"
                          for k in kinds)
        print(f"  {name:22} {parts}")
    print("app / bare window, same policy (ratio of the medians):")
    for policy in POLICIES + ("default",):
        a, b = f"app {policy}", f"bare {policy}"
        print(f"  {policy:10} first paint {med(a, 'paint'):.0f} / {med(b, 'paint'):.0f} ms = "
              f"{med(a, 'paint') / med(b, 'paint'):.2f}x;  PSS {med(a, 'pss'):.1f} / {med(b, 'pss'):.1f} MiB = "
              f"{med(a, 'pss') / med(b, 'pss'):.2f}x")
    print(f"  app default vs bare default: first paint {med('app default', 'paint') / med('bare default', 'paint'):.2f}x,"
          f" PSS {med('app default', 'pss') / med('bare default', 'pss'):.2f}x (aim: both at most 1.1x)")
    print(f"  sandbox (bare never+sandbox vs bare never): {med('bare never+sandbox', 'pss') - med('bare never', 'pss'):+.1f}"
          f" MiB PSS, {med('bare never+sandbox', 'paint') - med('bare never', 'paint'):+.0f} ms to first paint")


if __name__ == "__main__":
    main()
