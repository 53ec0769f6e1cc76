"""Shared runner of the Python fuzz targets (atheris over libFuzzer).

    .venv/bin/python fuzz/py/<target>.py [--seeds DIR] [libFuzzer flags] [CORPUS...]

``--seeds DIR`` first writes the target's seed inputs into DIR (made from
the test fixture writers), so DIR can be given as the corpus.
"""

import os
import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))


def run(check, seeds):
    """Fuzzes ``check(path, data)``, which writes ``data`` to ``path`` and
    asserts its properties, with ``seeds()`` as the seed inputs by name."""
    import atheris

    argv = list(sys.argv)
    if "--seeds" in argv:
        i = argv.index("--seeds")
        out = pathlib.Path(argv[i + 1])
        out.mkdir(parents=True, exist_ok=True)
        for name, blob in seeds().items():
            (out / name).write_bytes(blob)
        del argv[i:i + 2]

    scratch = pathlib.Path(tempfile.mkdtemp(prefix="velmora-fuzz-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None))
    path = scratch / "input.bin"

    def one_input(data):
        check(path, data)

    atheris.instrument_all()
    atheris.Setup(argv, one_input)
    try:
        atheris.Fuzz()
    finally:
        path.unlink(missing_ok=True)
        scratch.rmdir()
