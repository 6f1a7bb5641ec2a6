"""Processes below a process, and what /proc tells of each, for the
end-to-end tests and the benchmarks (Linux only). A process that ends while
it is read counts as gone: no helper here raises for it."""
import os
import subprocess
import time


def stop(proc, timeout=10):
    """Ends a child started with subprocess: SIGTERM, SIGKILL when it has
    not gone after `timeout` seconds; returns once it is reaped."""
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def _stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name (state first),
    or None when the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def parent(pid):
    """The parent's pid, or None when the process is gone."""
    fields = _stat_fields(pid)
    try:
        return int(fields[1]) if fields else None
    except (ValueError, IndexError):
        return None


def alive(pid):
    """Whether the process runs (a zombie has ended)."""
    fields = _stat_fields(pid)
    return bool(fields) and fields[0] != "Z"


def wait_gone(pids, timeout):
    """Waits up to `timeout` seconds for every process of `pids` to end;
    returns those still running."""
    deadline = time.time() + timeout
    while True:
        left = [p for p in pids if alive(p)]
        if not left or time.time() >= deadline:
            return left
        time.sleep(0.1)


def _children_map():
    kids = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            ppid = parent(p)
            if ppid is not None:
                kids.setdefault(ppid, []).append(int(p))
    return kids


def children(pid):
    """The processes whose parent is `pid`."""
    return _children_map().get(int(pid), [])


def descendants(pid):
    """Every process below `pid` (not `pid` itself), from one look at /proc."""
    kids, out, todo = _children_map(), [], [int(pid)]
    while todo:
        below = kids.get(todo.pop(), [])
        out += below
        todo += below
    return out


def tree(pid):
    """`pid` and every process below it."""
    return [int(pid)] + descendants(pid)


def comm(pid):
    """The process's command name, or "" when it is gone."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def _kib(path, key):
    """The number after `key` in a /proc file of "Key: n kB" lines, or None."""
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def pss_kib(pid):
    """(PSS in KiB, readable) of one process, from /proc/<pid>/smaps_rollup."""
    size = _kib(f"/proc/{pid}/smaps_rollup", "Pss:")
    return (0, False) if size is None else (size, True)


def peak_kib(pid):
    """The process's peak resident memory (VmHWM) in KiB, 0 when it is gone."""
    return _kib(f"/proc/{pid}/status", "VmHWM:") or 0
