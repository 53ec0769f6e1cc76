"""A test run leaves nothing of its own behind. ONNX Runtime's telemetry
writes session files into the temporary folder and a database under
~/.cache/Microsoft/DeveloperTools/.onnxruntime unless ORT_DISABLE_TELEMETRY=1
is set before it starts: every ctest test sets it, and so does every C++ test
program, for a run by hand."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

from tests.fixtures import onnx_models

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("LE_BUILD_DIR", ROOT / "build"))
TELEMETRY_OFF = ("ENVIRONMENT", "ORT_DISABLE_TELEMETRY=1"), ("ENVIRONMENT_MODIFICATION", "ORT_DISABLE_TELEMETRY=set:1")


def test_every_ctest_test_runs_with_the_telemetry_off():
    listed = subprocess.run(["ctest", "--test-dir", str(BUILD), "--show-only=json-v1"],
                            capture_output=True, text=True, timeout=120)
    assert listed.returncode == 0, listed.stderr
    tests = json.loads(listed.stdout)["tests"]
    assert len(tests) > 100  # the C++ cases are listed once their programs are built
    missing, mangled = [], []
    for t in tests:
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        if not any(value in props.get(name, []) for name, value in TELEMETRY_OFF):
            missing.append(t["name"])
        # A list-valued property split apart leaves "NAME=value" as a property name.
        mangled += [f"{t['name']}: {name}" for name in props if "=" in name]
    assert missing == [] and mangled == []


def by_hand(tmp_path, *command, env=()):
    """Runs a program the tests run, with a fresh, empty temporary folder and
    home and no telemetry setting of its own; returns what it left in either."""
    tmp, home = tmp_path / "tmp", tmp_path / "home"
    tmp.mkdir()
    home.mkdir()
    clean = {k: v for k, v in os.environ.items() if k != "ORT_DISABLE_TELEMETRY"}
    clean.update(env, TMPDIR=str(tmp), HOME=str(home))
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True, env=clean, cwd=tmp_path,
                          timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return sorted(str(p.relative_to(tmp_path)) for p in (*tmp.rglob("*"), *home.rglob("*")))


def program(rel):
    path = BUILD / rel
    if not path.exists():
        pytest.fail(f"{path} is missing: build first (make build) or set LE_BUILD_DIR")
    return path


def test_a_core_test_program_run_by_hand_leaves_nothing(tmp_path):
    fixtures = tmp_path / "fixtures"
    onnx_models.generate(fixtures)  # onnx/affine.onnx, which the case runs in ONNX Runtime
    left = by_hand(tmp_path, program("engine/light/cpu/le_render_tests"), "--gtest_filter=OrtSmoke.*",
                   env={"LE_FIXTURE_DIR": str(fixtures)})
    assert left == []


def test_a_fuzz_replay_run_by_hand_leaves_nothing(tmp_path):
    empty = tmp_path / "input"
    empty.write_bytes(b"")  # the smallest node: one session in ONNX Runtime
    assert by_hand(tmp_path, program("fuzz/fuzz_int8_conv"), empty) == []


def test_spoken_audio_leaves_nothing(tmp_path):
    """espeak-ng, which the spoken fixtures run, starts an audio client that
    makes a runtime folder in TMPDIR and a link to it under ~/.config."""
    code = "from tests.fixtures import speech_audio; assert len(speech_audio.espeak('hello')) > 0"
    assert by_hand(tmp_path, sys.executable, "-c", code, env={"PYTHONPATH": str(ROOT)}) == []
