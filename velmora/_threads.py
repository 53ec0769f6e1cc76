"""Thread counts of the engine families that run in this process: the
native runtime's lumeth1 family and the lumeth2-unified engine.

`default_threads(family)` is the intra-operator thread count an engine of
``family`` is loaded with: the processors this process may run on, at most
the family's cap, at least one.
"""

import os

__all__ = ["LUMETH1", "LUMETH2_UNIFIED", "default_threads"]

LUMETH1 = "lumeth1"
LUMETH2_UNIFIED = "lumeth2-unified"

# Beyond these counts a family's per-frame work gains nothing from more threads.
_CAPS = {LUMETH1: 4, LUMETH2_UNIFIED: 4}


def _usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def default_threads(family):
    """The thread count for an engine of ``family``; ValueError for a family
    this module does not know."""
    try:
        cap = _CAPS[family]
    except (KeyError, TypeError):
        raise ValueError(f"no thread rule for the engine family {family!r}") from None
    return max(1, min(cap, _usable_cpus()))
