"""The base of the native runtime's engine families: the `Fixture` and
`Runtime` classes each family subclasses, the table of families (a
`Fixture` subclass enters it by naming the engine identifiers it serves)
and the composing helpers the families share. The families import this
module; `velmora._core` imports the families, so each module's imports run
one way.
"""

__all__ = ["Fixture", "Runtime", "families", "family", "continues", "compose_args", "EP_AUTO"]

# engine identifier -> Fixture subclass
_FAMILIES = {}


def families():
    """The engine identifiers that have a fixture here."""
    return frozenset(_FAMILIES)


def family(engine_id):
    """The Fixture subclass serving ``engine_id``, or None."""
    return _FAMILIES.get(engine_id)


def _engine_id_of(path):
    from velmora._imx_engine import engine_id_for_path
    return engine_id_for_path(path)


class Fixture:
    """A loaded avatar. Subclasses name the identifiers they serve in
    ``engine_ids`` and their runtime class in ``runtime_class``."""

    engine_ids = ()
    runtime_class = None

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        for engine_id in cls.engine_ids:
            _FAMILIES[engine_id] = cls

    def __new__(cls, path, *args, **kwargs):
        if cls is Fixture:
            engine_id = _engine_id_of(path)
            served = _FAMILIES.get(engine_id)
            if served is None:
                raise ValueError(f"{path}: no native runtime here serves the engine {engine_id!r}")
            cls = served
        return super().__new__(cls)


class Runtime:
    """A live stream over a fixture; ``Runtime(fixture)`` builds the runtime
    of the fixture's family."""

    def __new__(cls, fixture, *args, **kwargs):
        if cls is Runtime:
            served = getattr(type(fixture), "runtime_class", None)
            if not (isinstance(served, type) and issubclass(served, Runtime)):
                raise TypeError(f"{type(fixture).__name__} is not a fixture of the native runtime")
            cls = served
        return super().__new__(cls)

    def wait_ready(self, timeout_s):
        """Returns once audio pushed from now on is all rendered (at once
        for runtimes that need no warm-up); raises when the runtime cannot
        get there within ``timeout_s`` seconds."""

    def close(self):
        """Releases the runtime's native resources; safe to call twice."""


def continues(prev, pcm, spt, probes=64, ended=False):
    """True when the 1-D sample buffer ``pcm`` is ``prev`` grown: at least
    as long, with the same samples at its start, its last tick and
    ``probes`` points between. Composed-mode callers pass an utterance's
    whole buffer at every call and nothing between utterances, so a buffer
    that does not continue the last one starts the next utterance. Once the
    utterance has ``ended`` (its end_utterance came) its buffer grows no
    more: only that very buffer (the same memory, as long) continues it,
    and any other starts the next utterance, even one that begins with the
    same samples."""
    import numpy as np

    if ended:
        return pcm.size == prev.size and _data_at(pcm) == _data_at(prev)
    n = prev.size
    if pcm.size < n:
        return False
    if n == 0:
        return True
    head = min(n, spt)
    tail = max(n - spt, 0)
    at = np.linspace(0, n - 1, num=min(probes, n)).astype(np.intp)
    return (np.array_equal(pcm[:head], prev[:head]) and np.array_equal(pcm[tail:n], prev[tail:n])
            and np.array_equal(pcm[at], prev[at]))


def _data_at(a):
    return a.__array_interface__["data"][0]


def compose_args(pcm, index, width, height):
    """The arguments of ``tick_compose_to_size`` checked: (the buffer as 1-D
    float32, width, height). ValueError for an index other than -1 or a
    size that is not a picture's."""
    import numpy as np

    if index != -1:
        raise ValueError(f"tick_compose_to_size takes -1 as its index, not {index!r}")
    width, height = int(width), int(height)
    if width < 1 or height < 1:
        raise ValueError(f"tick_compose_to_size: {width}x{height} is not a picture size")
    return np.asarray(pcm, np.float32).ravel(), width, height


# Execution-provider choice of a fixture: the family picks what runs best here.
EP_AUTO = "auto"
