#!/usr/bin/env python3
"""The demo behind `make demo` (started by scripts/demo.sh, inside a private
D-Bus session with a keyring of its own and a throwaway HOME).

usage: demo.py <build folder> <throwaway folder>

Starts the project's fake store with the demo catalogue (the module the
end-to-end tests use, tests/e2e/demo_catalogue.py) on a free loopback port,
puts a copy of the test build into the throwaway HOME and starts it pointed
at the store, prints the demo accounts, and waits until the app's window is
closed (also across a restart of the app). Then it ends the store and
everything else it started. It writes nothing outside HOME."""
import ctypes
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import fixture  # noqa: E402

PR_SET_CHILD_SUBREAPER = 36


def fail(message):
    sys.stderr.write("demo: %s\n" % message)
    sys.exit(1)


def children(pid):
    return fixture._children_of(pid)


def descendants(pid, skip=()):
    found, todo = [], [c for c in children(pid) if c not in skip]
    while todo:
        p = todo.pop()
        found.append(p)
        todo += children(p)
    return found


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def print_banner(store, home):
    cat = store.catalogue
    roles = {"plain": "", "update": "installed at an older version: offers an update",
             "manual": "for the preference \"Redirect download button to direct download page\""
                       " (the page's address is printed here)",
             "fails_once": "its first download attempt breaks off once; the app resumes it"}
    lines = ["", "Velmora Manager demo", "====================",
             "Fake store:       %s (its own test CA, trusted by this app only)" % store.base,
             "Throwaway folder: %s (removed when the demo ends)" % home, "", "Accounts:"]
    for a in cat["accounts"]:
        extra = "   one-time code: %s" % a["otp"] if a.get("two_factor") else ""
        lines.append("  user name: %-20s password: %s%s" % (a["username"], a["password"], extra))
    lines += ["", "Libraries:"]
    for lib in cat["libraries"]:
        owners = [a["username"] for a in cat["accounts"] if lib["prod_num"] in a["libraries"]]
        note = roles.get(lib["role"], "")
        lines.append("  %-17s %-6s %s%s" % (lib["prod_name"], lib["display_version"],
                                             "owned by " + ", ".join(owners), ("; " + note) if note else ""))
    lines += ["", "Close the app's window to end the demo.", ""]
    print("\n".join(lines), flush=True)


def watch_opened_urls(path, stop):
    """Pages the app hands to the desktop are printed here instead of being
    opened, so no browser outlives the demo."""
    seen = 0
    while not stop.is_set():
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            lines = []
        for line in lines[seen:]:
            print("demo: the app asked to open %s" % line, flush=True)
        seen = len(lines)
        stop.wait(0.5)


def main():
    if len(sys.argv) != 3:
        fail("usage: demo.py <build folder> <throwaway folder>")
    build = os.path.abspath(sys.argv[1])
    throwaway = os.path.abspath(sys.argv[2])
    binary = os.path.join(build, "bin", "velmora-manager-test")
    if not os.access(binary, os.X_OK):
        fail("%s is missing: build first (make demo does)" % binary)
    # Only ever inside scripts/demo.sh: a private session and keyring, and a
    # HOME of its own. Never the user's data folder or keyring entry.
    home = os.environ.get("HOME", "")
    if os.environ.get("VKCM_PRIVATE_KEYRING") != "1" or not home.startswith(throwaway + os.sep):
        fail("run me through scripts/demo.sh (a private session and a throwaway HOME)")
    scratch = os.path.join(home, "tmp")
    os.makedirs(scratch, exist_ok=True)
    os.environ["TMPDIR"] = scratch
    tempfile.tempdir = scratch

    # Processes that the app leaves behind when it restarts itself come to
    # this process, so the demo knows when the last window is gone.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    stopping = threading.Event()

    def on_signal(signum, _frame):
        stopping.set()

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)

    store = None
    release_job = {}
    try:
        store = fixture.Store(build_dir=build, root=scratch, release=False)
        version = fixture.app_version(build)
        app_binary = fixture.install_app_copy(binary, os.path.join(home, "app"), version)
        fixture.seed_installed(store.catalogue, home)
        open_log = os.path.join(home, "opened-urls.txt")
        env = fixture.app_environment(store, home)
        env["VKCM_TEST_OPEN_LOG"] = open_log
        env.pop("WEBKIT_INSPECTOR_SERVER", None)
        env.pop("TMPDIR", None)

        # The self-update release (the test build at the next version, so
        # the restarted app runs it) is packed while the user looks around;
        # the feed answers it once it is whole.
        def make_release():
            try:
                release_dir = os.path.join(scratch, "release-app")
                store.make_release(fixture.next_release_folder(release_dir, build), release_dir,
                                   on_start=lambda p: release_job.update(proc=p))
                if not stopping.is_set():
                    print("demo: the self-update release %s is ready" % store.release_version, flush=True)
            except Exception as e:  # the demo goes on without it
                if not stopping.is_set():
                    print("demo: no self-update release: %s" % e, flush=True)

        print_banner(store, throwaway)
        threading.Thread(target=make_release, daemon=True).start()
        threading.Thread(target=watch_opened_urls, args=(open_log, stopping), daemon=True).start()
        subprocess.Popen([app_binary], env=env, cwd=home)

        keep = {store._proc.pid}
        while not stopping.is_set():
            reap()
            job = release_job.get("proc")
            skip = keep | ({job.pid} if job is not None and job.poll() is None else set())
            if not descendants(os.getpid(), skip):
                break
            time.sleep(0.3)
    finally:
        stopping.set()
        job = release_job.get("proc")
        if job is not None and job.poll() is None:
            os.killpg(job.pid, signal.SIGTERM)  # its own session, started here
            job.wait()
        skip = {store._proc.pid} if store is not None and store._proc is not None else set()
        left = descendants(os.getpid(), skip)
        for pid in left:
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        deadline = time.time() + 10
        while time.time() < deadline and descendants(os.getpid(), skip):
            reap()
            time.sleep(0.1)
        for pid in descendants(os.getpid(), skip):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if store is not None:
            store.stop()
        reap()
    print("demo: ended; the store is stopped and nothing of the demo is left running.", flush=True)


if __name__ == "__main__":
    main()
