"""The committed inputs of the Python fuzz targets: fuzz/py/<target>.py
replays from fuzz/regressions/py_<target>/ (past findings, or a few seeds
while it has none), through the tests of the target's property."""

import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[1]
TARGETS = ROOT / "fuzz" / "py"


def regression_inputs(target: str) -> list[pathlib.Path]:
    """The target's inputs in name order (none for a missing folder, which
    test_every_python_fuzz_target_has_inputs_to_replay fails on)."""
    d = ROOT / "fuzz" / "regressions" / f"py_{target}"
    return sorted(p for p in d.iterdir() if p.is_file()) if d.is_dir() else []


def python_targets() -> list[str]:
    return sorted(p.stem for p in TARGETS.glob("*.py") if not p.name.startswith("_"))
