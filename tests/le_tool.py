"""Runs the built le_onnx_tool (the C++ model-byte passes) from the Python tests."""

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def tool_path() -> pathlib.Path:
    build = pathlib.Path(os.environ.get("LE_BUILD_DIR", ROOT / "build"))
    path = build / "engine" / "light" / "cpu" / "le_onnx_tool"
    if not path.exists():
        pytest.fail(f"{path} is missing: build first (make build) or set LE_BUILD_DIR")
    return path


def run(*args) -> subprocess.CompletedProcess:
    return subprocess.run(
        [str(tool_path()), *map(str, args)], capture_output=True, text=True, encoding="utf-8", timeout=120
    )
