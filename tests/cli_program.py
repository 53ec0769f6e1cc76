"""`python -m velmora` as a program of its own over a scripted engine, for
the command-line tests that need a whole process: one that dies of a
signal, or whose standard error is closed.

    python -m tests.cli_program ENGINE render AVATAR AUDIO [-o OUT.mp4] ...

ENGINE is one of `ENGINES`; every avatar opens on a new such engine. Run it
in a process group of its own: "interrupted" signals the whole group.
"""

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


def ctrl_c():
    """A Ctrl-C at the terminal: SIGINT to the whole process group, once a
    reader of file descriptor 2 is at work (more lines than a pipe holds
    are written first)."""
    os.write(2, b"[le] a busy line\n" * 8192)
    os.killpg(0, signal.SIGINT)


ENGINES = {
    "good": lambda: NoisyEngine(50),
    "fails": lambda: NoisyEngine(50, fail=RuntimeError("the director stopped"), fail_after=30),
    "aborts": lambda: NoisyEngine(50, at_frame_10=native_abort),
    "interrupted": lambda: NoisyEngine(50, at_frame_10=ctrl_c),
}


def main():
    from velmora import __main__ as cli
    from velmora import _open

    make = ENGINES[sys.argv[1]]
    _open.open = lambda source: _open.Avatar(make(), "scripted")
    return cli.main(sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
