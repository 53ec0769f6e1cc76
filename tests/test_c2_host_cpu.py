"""Usable CPUs from processors, affinity and cgroup quotas, and the
interpreter thread budget built on them."""

import os

import pytest

from tests.fixtures.system_files import cgroup_tree
from velmora._cadrel2._tflite_host import _cpu, default_threads, effective_cpu_count

MAX = "max 100000"


def affinity_of(k):
    return lambda pid: set(range(k))


def no_affinity(pid):
    raise OSError("sched_getaffinity refused")


# (id, processors, affinity, tree, expected)
CPU_CASES = [
    ("affinity narrows", 16, affinity_of(4), {}, 4),
    ("v2 max everywhere, v1 not read", 16, None,
     {"own": "/a/b", "cpu_max": {"": MAX, "a": MAX, "a/b": MAX}, "v1": ("100000", "100000")}, 16),
    ("v2 1.5 rounds up", 16, None, {"own": "/svc", "cpu_max": {"svc": "150000 100000"}}, 2),
    ("v2 0.5 gives 1", 16, None, {"own": "/svc", "cpu_max": {"svc": "50000 100000"}}, 1),
    ("tighter parent wins", 16, None,
     {"own": "/p/c", "cpu_max": {"p": "200000 100000", "p/c": "400000 100000"}}, 2),
    ("tighter child wins", 16, None,
     {"own": "/p/c/", "cpu_max": {"p": "400000 100000", "p/c": "200000 100000"}}, 2),
    ("root cgroup reads the mount only", 16, None,
     {"own": "/", "cpu_max": {"": "300000 100000", "x": "100000 100000"}}, 3),
    ("no cgroup, v1 unlimited", 16, affinity_of(6), {"v1": ("-1", "100000")}, 6),
    ("v1 quota", 8, None, {"v1": ("200000\n", " 100000 ")}, 2),
    ("single-field cpu.max is not found", 16, None,
     {"own": "/svc", "cpu_max": {"svc": "max"}, "v1": ("100000", "100000")}, 1),
    ("unknown processors, no affinity call", None, None, {}, 8),
    ("unknown processors, quota", 0, None, {"v1": ("300000", "100000")}, 3),
    ("malformed cpu.max counts as found", 16, None,
     {"own": "/svc", "cpu_max": {"svc": "lots 100000"}, "v1": ("100000", "100000")}, 16),
    ("zero period gives nothing", 16, None, {"own": "/s", "cpu_max": {"s": "100000 0"}}, 16),
    ("affinity call failing", 12, no_affinity, {"v1": ("900000", "100000")}, 9),
    ("empty affinity still 1", 12, affinity_of(0), {}, 1),
]


@pytest.mark.parametrize("processors, affinity, tree, expected",
                         [c[1:] for c in CPU_CASES], ids=[c[0] for c in CPU_CASES])
def test_effective_cpu_count_over_a_fake_tree(tmp_path, processors, affinity, tree, expected):
    proc, sys_ = cgroup_tree(tmp_path, **tree)
    assert _cpu._effective_cpu_count(proc, sys_, lambda: processors, affinity) == expected


def test_effective_cpu_count_of_this_process():
    n = effective_cpu_count()
    assert isinstance(n, int) and 1 <= n <= len(os.sched_getaffinity(0))


@pytest.fixture
def cpus(monkeypatch):
    monkeypatch.delenv("LIBSTREAM_THREADS", raising=False)

    def set_cpus(n):
        monkeypatch.setattr(_cpu, "effective_cpu_count", lambda: n)

    return set_cpus


# (requested, LIBSTREAM_THREADS or None, usable CPUs, interpreters, threads)
THREAD_CASES = [
    (0, None, 8, 1, 8),
    (0, None, 64, 1, 24),
    (0, None, 64, 2, 24),
    (0, None, 8, 2, 4),
    (6, "2", 8, 1, 6),
    (0, "2", 8, 1, 2),
    (0, "-3", 8, 1, 8),
    (32, None, 8, 1, 32),
    (12, None, 8, 2, 4),
    (0, None, 1, 2, 1),
    (-5, "3", 8, 1, 3),
    (0, " 3 ", 8, 1, 3),
    (0, "", 8, 1, 8),
    (None, None, 8, 1, 8),
    (0, None, 8, 3, 4),
    (0, "40", 8, 2, 4),
]


@pytest.mark.parametrize("requested, env, n_cpus, n_interpreters, expected", THREAD_CASES)
def test_default_threads(cpus, monkeypatch, requested, env, n_cpus, n_interpreters, expected):
    cpus(n_cpus)
    if env is not None:
        monkeypatch.setenv("LIBSTREAM_THREADS", env)
    assert default_threads(n_interpreters, requested) == expected


@pytest.mark.parametrize("env", ["four", "2.5", "0x10"])
def test_default_threads_refuses_a_non_integer_environment_value(cpus, monkeypatch, env):
    cpus(8)
    monkeypatch.setenv("LIBSTREAM_THREADS", env)
    with pytest.raises(ValueError, match=f"LIBSTREAM_THREADS must be an integer, not '{env}'"):
        default_threads()
    # A positive request never reads the variable.
    assert default_threads(1, 2) == 2
