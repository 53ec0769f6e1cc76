"""A scripted engine for the render loop: it offers the engine interface,
takes every chunk it is given, then yields a fixed number of frames, and
records what the loop asked of it."""


class ScriptedEngine:
    """``frames`` takes all chunks, then yields ``n`` frames (``make(i)``),
    raising ``fail`` once ``fail_after`` frames are out when it is set.
    ``fps`` and ``stop_reason`` become attributes only when not None."""

    def __init__(self, n=0, *, fps=25, stop_reason=None, fail=None, fail_after=0, make=None,
                 close_error=None, interrupt_error=None):
        self.n = n
        if fps is not None:
            self.frames_per_second = fps
        if stop_reason is not None:
            self.stop_reason = stop_reason
        self.fail, self.fail_after = fail, fail_after
        self.make = make or (lambda i: ("frame", i))
        self.close_error, self.interrupt_error = close_error, interrupt_error
        self.calls = []
        self.chunks = []

    def frames(self, chunks):
        self.calls.append("frames")
        return self._run(chunks)

    def _run(self, chunks):
        for c in chunks:
            self.chunks.append(c)
        for i in range(self.n):
            if self.fail is not None and i == self.fail_after:
                raise self.fail
            yield self.make(i)
        if self.fail is not None and self.fail_after >= self.n:
            raise self.fail

    def interrupt(self):
        self.calls.append("interrupt")
        if self.interrupt_error is not None:
            raise self.interrupt_error

    def close(self):
        self.calls.append("close")
        if self.close_error is not None:
            raise self.close_error


def inject_module(monkeypatch, name, module):
    """Makes ``import name`` (and ``from parent import child``) give
    ``module`` for the test; ``module`` None makes the import fail."""
    import importlib
    import sys

    monkeypatch.setitem(sys.modules, name, module)
    parent, _, child = name.rpartition(".")
    if parent:
        pkg = importlib.import_module(parent) if parent not in sys.modules else sys.modules[parent]
        if module is None:
            monkeypatch.delattr(pkg, child, raising=False)
        else:
            monkeypatch.setattr(pkg, child, module, raising=False)
