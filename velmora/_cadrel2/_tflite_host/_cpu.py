"""How many CPUs the host may use, and the interpreter thread budget."""

import math
import os

from ._names import THREADS_ENV

_FALLBACK_CPUS = 8
_AUTO_THREAD_CAP = 24


def _read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def _own_cgroup(proc_root):
    """The process's cgroup v2 path below the mount, "" for the root."""
    try:
        with open(os.path.join(proc_root, "self/cgroup"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("0::"):
                    return line.strip()[3:].rstrip("/")
    except (OSError, ValueError):
        pass
    return ""


def _v2_quota(mount, rel):
    """(tightest cpu.max quota in CPUs or None, whether any level had a
    cpu.max of two fields), from the process's own cgroup up to the mount."""
    best, found = None, False
    d = mount + rel
    while True:
        try:
            fields = _read_text(d + "/cpu.max").split()
        except (OSError, ValueError):
            fields = []
        if len(fields) >= 2:
            found = True
            quota, period = fields[0], fields[1]
            if quota != "max":
                try:
                    p = int(period)
                    if p > 0:
                        lim = int(quota) / p
                        best = lim if best is None else min(best, lim)
                except ValueError:
                    pass
        if len(d) <= len(mount):
            return best, found
        d = d[: d.rfind("/")]


def _v1_quota(sys_root):
    try:
        quota = int(_read_text(os.path.join(sys_root, "fs/cgroup/cpu/cpu.cfs_quota_us")).strip())
        period = int(_read_text(os.path.join(sys_root, "fs/cgroup/cpu/cpu.cfs_period_us")).strip())
    except (OSError, ValueError):
        return None
    return quota / period if quota > 0 and period > 0 else None


def _effective_cpu_count(proc_root, sys_root, cpu_count, affinity):
    """effective_cpu_count() over other /proc and /sys roots, processor
    count and affinity calls (``affinity`` None: the platform has none)."""
    n = cpu_count() or _FALLBACK_CPUS
    if affinity is not None:
        try:
            n = min(n, len(affinity(0)))
        except OSError:
            pass
    best, found = _v2_quota(os.path.join(sys_root, "fs/cgroup"), _own_cgroup(proc_root))
    if not found:
        best = _v1_quota(sys_root)
    if best is not None and best > 0:
        n = min(n, max(1, math.ceil(best)))
    return max(1, n)


def effective_cpu_count():
    """The number of CPUs this process may use: processors, narrowed by the
    affinity set and by the cgroup CPU quota (v2 along the own path, else
    v1); at least 1, worked out afresh on each call."""
    return _effective_cpu_count("/proc", "/sys", os.cpu_count, getattr(os, "sched_getaffinity", None))


def default_threads(n_interpreters=1, requested=0):
    """Threads per interpreter: a positive request, else a positive
    LIBSTREAM_THREADS, else min(24, usable CPUs); with two or more
    interpreters at most half the usable CPUs each; at least 1."""
    t = int(requested or 0)
    if t <= 0:
        raw = os.environ.get(THREADS_ENV, "").strip()
        try:
            t = int(raw, 10) if raw else 0
        except ValueError:
            raise ValueError(f"{THREADS_ENV} must be an integer, not {raw!r}") from None
    if t <= 0:
        t = min(_AUTO_THREAD_CAP, effective_cpu_count())
    if n_interpreters > 1:
        t = min(t, max(1, effective_cpu_count() // 2))
    return max(1, t)
