"""`python -m velmora` as a program of its own over a scripted engine, run
as the module's own program block runs it, for the command-line tests that
need a whole process: one that gets or dies of a signal, or whose standard
output or error is closed or full.

    python -m tests.cli_program ENGINE render AVATAR AUDIO [-o OUT.mp4] ...

ENGINE is one of `ENGINES`; every avatar opens on a new such engine. Run it
in a process group of its own: "interrupted" signals the whole group.
"""

import atexit
import ctypes
import os
import signal
import sys

import numpy as np

from tests.scripted_engine import ScriptedEngine


class NoisyEngine(ScriptedEngine):
    """A scripted engine that writes lines to file descriptor 2, as native
    code does, while it loads and at frame 10 of a render, and offers its
    own frame count; ``at_frame_10`` (when given) runs right after that
    line."""

    def __init__(self, n, count=None, at_frame_10=None, **kw):
        def make(i):
            if i == 10:
                os.write(2, b"[le] a line from the render\n")
                if at_frame_10 is not None:
                    at_frame_10()
            return np.full((24, 32, 3), 4 * i, np.uint8)

        super().__init__(n, make=make, **kw)
        os.write(2, b"[le] a line from the load\n")
        self.quiet = os.environ.get("VELMORA_ENGINE_QUIET")
        if count is not None:
            self.frames_for = lambda clip: count


def native_abort():
    """What a native fault looks like from outside: a last line on file
    descriptor 2, then abort()."""
    os.write(2, b"[le] free(): corrupted unsorted chunks\n")
    ctypes.CDLL(None).abort()


def to_the_group(signum):
    """What a Ctrl-C (SIGINT), a kill of the job (SIGTERM) or a closed
    terminal (SIGHUP) does: the signal to the whole process group, once a
    reader of file descriptor 2 is at work (more lines than a pipe holds are
    written first)."""

    def send():
        os.write(2, b"[le] a busy line\n" * 8192)
        os.killpg(0, signum)

    return send


def interrupt_in_a_library():
    """A Ctrl-C that lands in a library which turns whatever stops it into
    an error of its own, as NumPy's first import turned a KeyboardInterrupt
    into an ImportError: raise_signal runs the handler before it returns."""
    try:
        signal.raise_signal(signal.SIGINT)
    except BaseException as e:
        raise ImportError("could not import module \"datetime\"") from e


class InterruptedAtClose(NoisyEngine):
    """Renders, and gets a Ctrl-C while it is released: after the video was
    renamed into place."""

    def close(self):
        super().close()
        os.killpg(0, signal.SIGINT)


def interrupted_at_exit():
    """Renders, and gets a Ctrl-C from an exit hook, once the run is over;
    raise_signal runs the handler before it returns."""
    atexit.register(signal.raise_signal, signal.SIGINT)
    return NoisyEngine(50)


ENGINES = {
    "good": lambda: NoisyEngine(50),
    "fails": lambda: NoisyEngine(50, fail=RuntimeError("the director stopped"), fail_after=30),
    "aborts": lambda: NoisyEngine(50, at_frame_10=native_abort),
    "interrupted": lambda: NoisyEngine(50, at_frame_10=to_the_group(signal.SIGINT)),
    "terminated": lambda: NoisyEngine(50, at_frame_10=to_the_group(signal.SIGTERM)),
    "hung up": lambda: NoisyEngine(50, at_frame_10=to_the_group(signal.SIGHUP)),
    "interrupted in a library": lambda: NoisyEngine(50, at_frame_10=interrupt_in_a_library),
    "interrupted at close": lambda: InterruptedAtClose(50),
    "interrupted at exit": interrupted_at_exit,
}


def main():
    from velmora import __main__ as cli
    from velmora import _open

    make = ENGINES[sys.argv[1]]
    _open.open = lambda source: _open.Avatar(make(), "scripted")
    cli._run(sys.argv[2:])


if __name__ == "__main__":
    main()
