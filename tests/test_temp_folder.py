"""A process that uses the package leaves nothing in the temporary folder or
the home folder: ONNX Runtime's telemetry, in the core's C library and in the
Python wheel alike, writes its session files in the first and a database
under ~/.cache/Microsoft/DeveloperTools/.onnxruntime unless the package turns
it off before either starts. Each road runs in a fresh interpreter whose
TMPDIR and HOME are empty folders: the command line, and velmora.open with a
short render of an avatar of each engine kind."""

import os
import pathlib
import subprocess
import sys

import pytest

from tests.fixtures import a2x_models, cadrel2_bundles, l2u_avatar, light_bundle, lumeth1_avatar, speech_audio
from velmora import _libquill

ROOT = pathlib.Path(__file__).resolve().parents[1]

# Engine kind: the avatar under the inputs folder.
KINDS = {
    "lumeth2-light": "light/avatar.imx",
    "lumeth1": "lumeth1",
    "cadrel2": "cadrel2.imx",
    "lumeth2-unified": "unified.imx",
}

OPEN_AND_RENDER = """
import itertools, sys
import velmora
with velmora.open(sys.argv[1]) as avatar:
    assert avatar._engine_id == sys.argv[2], avatar._engine_id
    frames = list(itertools.islice(avatar.render(sys.argv[3]), 3))
assert len(frames) == 3, len(frames)
print("rendered", frames[0].shape)
"""


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    try:
        _libquill.with_utterance()
    except OSError as e:
        pytest.skip(f"libquill_core without the utterance engine: {e}")
    work = tmp_path_factory.mktemp("inputs")
    light = light_bundle.build(work / "light" / "avatar", imx=True)
    lumeth1_avatar.build(work / "lumeth1")
    cadrel2_bundles.write_forms(work / "c2", cadrel2_bundles.combined_members())["imx"].rename(work / "cadrel2.imx")
    l2u_avatar.pack(l2u_avatar.build(work / "unified"), work / "unified.imx")
    speech_audio.write_wav(work / "speech.wav", speech_audio.tone(1.0))
    return work, light


@pytest.fixture
def run(inputs, tmp_path):
    """Runs a Python command line in a fresh interpreter whose TMPDIR and
    HOME are empty folders and which has not turned the telemetry off itself;
    returns what is in them after the process ended."""
    work, light = inputs
    tmp, home = tmp_path / "tmp", tmp_path / "home"
    tmp.mkdir()
    home.mkdir()
    env = {k: v for k, v in os.environ.items()
           if k not in ("ORT_DISABLE_TELEMETRY", "W2V_ONNX", "LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX")}
    env.update(TMPDIR=str(tmp), HOME=str(home), VELMORA_CACHE_DIR=str(tmp_path / "cache"), VELMORA_ENGINE_QUIET="1",
               VELMORA_W2V_ONNX=str(light.w2v / a2x_models.FULL_NAME),
               PYTHONPATH=os.pathsep.join([str(ROOT)] + [p for p in [env.get("PYTHONPATH")] if p]))

    def run_(*args):
        done = subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True, env=env,
                              cwd=tmp_path, timeout=600)
        assert done.returncode == 0, done.stdout + done.stderr
        return sorted(os.listdir(tmp)) + sorted(f"~/{p.relative_to(home)}" for p in home.rglob("*"))

    return run_


def test_a_command_line_render_leaves_nothing(inputs, run, tmp_path):
    work, _ = inputs
    assert run("-m", "velmora", "render", work / KINDS["lumeth2-light"], work / "speech.wav",
               "-o", tmp_path / "talk.mp4") == []
    assert (tmp_path / "talk.mp4").stat().st_size > 0


@pytest.mark.parametrize("kind", list(KINDS))
def test_an_open_and_render_leaves_nothing(inputs, run, kind):
    work, _ = inputs
    assert run("-c", OPEN_AND_RENDER, work / KINDS[kind], kind, work / "speech.wav") == []


@pytest.mark.parametrize("given, seen", [(None, "1"), ("0", "0"), ("1", "1"), ("", "")])
def test_a_setting_of_the_users_own_is_kept(given, seen):
    env = {k: v for k, v in os.environ.items() if k != "ORT_DISABLE_TELEMETRY"}
    if given is not None:
        env["ORT_DISABLE_TELEMETRY"] = given
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT)] + [p for p in [env.get("PYTHONPATH")] if p])
    done = subprocess.run([sys.executable, "-c", "import os, velmora; print(os.environ['ORT_DISABLE_TELEMETRY'])"],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == seen + "\n"
