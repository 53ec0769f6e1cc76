"""The render-stream program: its command line, the start-up sequence and the
exit status (0 input ended, 1 protocol desync or an error, 2 usage, 3 the
bundle was refused)."""

import re

from ._cpu import default_threads
from ._names import USAGE
from ._stream import _elog

USAGE_STATUS = 2
_INTEGER = re.compile(r"\s*[+-]?[0-9]+\s*")


def _integer(option, text):
    """``text`` as a decimal integer: ASCII digits, an optional sign, blanks
    around them."""
    if not _INTEGER.fullmatch(text):
        raise ValueError(f"{option} must be an integer, not {text!r}")
    return int(text)


def _run(bundle, engine, threads):
    """Loads the bundle, builds the model chain and the renderer, and serves
    the protocol; returns the serve loop's status."""
    from ._bundle import load_bundle
    from ._chain import LitertChain
    from ._color import load_color_correct
    from ._protocol import _serve
    from ._renderer import Renderer

    _elog(f"warming up identity={bundle} threads={threads} ...")
    paths, nm, canon = load_bundle(bundle, engine)
    cc, report = load_color_correct(bundle)
    _elog(report)
    if len(paths) > 1:
        capped = default_threads(len(paths), threads)
        if capped != threads:
            _elog(f"2-interpreter split: threads {threads} -> {capped} (<= cores/2)")
            threads = capped
    chain = LitertChain(paths, canon, threads)
    renderer = Renderer(chain, cc)
    return _serve(renderer, chain, nm)


def main(argv):
    """The program's entry: ``argv`` is the whole argument vector, program
    name first. Returns the exit status; a refused bundle exits with 3 from
    inside, and errors are not caught."""
    bundle, engine, threads = "", None, 0
    i = 1
    while i < len(argv):
        a = argv[i]
        if a == "render-stream":
            i += 1
        elif a == "--engine" and i + 1 < len(argv):
            engine = argv[i + 1]
            i += 2
        elif a == "--threads" and i + 1 < len(argv):
            threads = _integer("--threads", argv[i + 1])
            i += 2
        else:
            if a and not a.startswith("-") and not bundle:
                bundle = a
            i += 1
    if not bundle:
        _elog(USAGE)
        return USAGE_STATUS
    threads = default_threads(1, threads)
    return _run(bundle, engine, threads)
