"""Writes every fuzz target's seed corpus: python fuzz/seeds.py OUTDIR.

Runs ``fuzz_seeds(outdir)`` of every module in tests/fixtures and in fuzz/
that defines one; each writes the seeds of target ``<name>`` (the program
fuzz_<name>, from fuzz/<name>.cpp) into OUTDIR/<name>/.
"""

import importlib.util
import itertools
import os
import pathlib
import sys

# Some seed writers run ONNX Runtime, which reads this once, when it first
# starts, and otherwise leaves session files in the temporary folder and a
# database under ~/.cache; as in the tests, a run leaves nothing behind.
os.environ["ORT_DISABLE_TELEMETRY"] = "1"

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parent.parent))
from tests.fixtures import generate  # noqa: E402


def fuzz_modules():
    for path in sorted(HERE.parent.glob("*.py")):
        if path != HERE:
            spec = importlib.util.spec_from_file_location(f"fuzz_{path.stem}", path)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            yield module


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print("usage: python fuzz/seeds.py OUTDIR", file=sys.stderr)
        return 2
    generate.call_each(itertools.chain(generate.modules(), fuzz_modules()), "fuzz_seeds", pathlib.Path(argv[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
