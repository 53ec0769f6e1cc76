"""Shared runner of the Python fuzz targets (atheris over libFuzzer).

    .venv/bin/python fuzz/py/<target>.py [--seeds DIR] [libFuzzer flags] [CORPUS...]

``--seeds DIR`` first writes the target's seed inputs into DIR (made from
the test fixture writers), so DIR can be given as the corpus.
"""

import os
import pathlib
import shutil
import signal
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))


def run(check, seeds):
    """Fuzzes ``check(path, data)``, which writes ``data`` to ``path`` and
    asserts its properties, with ``seeds()`` as the seed inputs by name.
    ``path`` is in a scratch folder of the run, which ``check`` may use for
    more files. libFuzzer ends its process itself, at the end of the run as
    at a finding, so the fuzzing runs in a child process and this one
    removes the folder once the child has ended; it exits with the child's
    status (128 + N when signal N ended it)."""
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
    sys.stdout.flush()
    sys.stderr.flush()
    # A stop meant for this process is passed on to the fuzzer; the cleanup
    # follows when it has ended.
    child = []
    saved = {signum: signal.signal(signum, lambda signum, _frame: child and os.kill(child[0], signum))
             for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    parent = os.getpid()
    try:
        pid = os.fork()
        if pid == 0:
            for signum, handler in saved.items():
                signal.signal(signum, handler)
            path = scratch / "input.bin"
            atheris.instrument_all()
            atheris.Setup(argv, lambda data: check(path, data))
            # Does not return: libFuzzer exits at the end of the run; at a
            # finding atheris raises SystemExit, and libFuzzer writes the
            # input as the interpreter exits.
            atheris.Fuzz()
            os._exit(0)
        child.append(pid)
        status = os.waitpid(pid, 0)[1]
    finally:
        if os.getpid() == parent:
            shutil.rmtree(scratch, ignore_errors=True)
    code = os.waitstatus_to_exitcode(status)
    sys.exit(code if code >= 0 else 128 - code)

