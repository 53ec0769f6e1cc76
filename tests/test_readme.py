"""What README.md tells a new user holds: its Python programs run as
written, each in a folder laid out as after `make demo` (the packed demo
avatar `avatar.imx`, a speech file `speech.wav` and the speech encoders in
`models`, found through VELMORA_MODELS_ROOT as the README says), and an
avatar whose extra is missing is refused with the same `pip install` line
offline and live."""

import asyncio
import os
import pathlib
import re
import shutil
import subprocess
import sys
import wave

import av
import pytest

import velmora
from tests.fixtures import cadrel2_bundles, light_bundle, speech_audio
from velmora import _libquill
from velmora._avatar import AsyncAvatar
from velmora._exceptions import ModelLoadError

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
# The demo avatar at a smaller size (the README's programs take any); the
# speech: a second and a half, with a pause in it.
AVATAR = dict(crop=64, canvas=(160, 120), nt=10, frames=10, directors=("b1_fp32", "b24_fp32"))
SPEECH, GAP = 0.6, 0.3


def python_blocks(text):
    """The bodies of the ```python blocks of ``text``, in order."""
    return re.findall(r"^```python\n(.*?)^```$", text, re.S | re.M)


def examples():
    """The README's Python programs by road: "live" for the one that makes
    an AsyncAvatar, "offline" for the one that calls velmora.open."""
    found = {}
    for block in python_blocks(README.read_text(encoding="utf-8")):
        road = "live" if "AsyncAvatar" in block else "offline" if "velmora.open(" in block else None
        assert road is not None and road not in found, f"a README block of no known road:\n{block}"
        found[road] = block
    return found


def test_the_readme_shows_both_roads():
    assert set(examples()) == {"offline", "live"}


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    """A folder as `make demo` leaves it: avatar.imx, speech.wav, models/."""
    try:
        _libquill.with_utterance()
    except OSError as e:
        pytest.skip(f"libquill_core without the utterance engine: {e}")
    d = tmp_path_factory.mktemp("demo")
    bundle = light_bundle.build(d / "avatar", demo=True, imx=True, **AVATAR)
    assert bundle.imx == d / "avatar.imx" and bundle.w2v == d / "models"
    shutil.rmtree(d / "avatar")
    speech_audio.write_wav(d / "speech.wav", speech_audio.speech_gap_speech(SPEECH, GAP))
    return d


def run_example(road, demo, tmp_path):
    """The README's program of ``road``, run as a file in a copy of the demo
    folder with the environment the README gives (and this tree's package)."""
    work = tmp_path / "demo"
    shutil.copytree(demo, work, symlinks=True)
    program = work / f"{road}.py"
    program.write_text(examples()[road], encoding="utf-8")
    env = dict(os.environ)
    for name in ("W2V_ONNX", "LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX", "VELMORA_W2V_ONNX",
                 "LE_IMX_UNWRAP_ROOT"):
        env.pop(name, None)
    env.update(VELMORA_MODELS_ROOT=str(work / "models"), VELMORA_CACHE_DIR=str(tmp_path / "cache"),
               PYTHONPATH=os.pathsep.join([str(ROOT)] + [p for p in [env.get("PYTHONPATH")] if p]))
    # The timeout only keeps a hung program from holding the run.
    done = subprocess.run([sys.executable, program.name], cwd=work, env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return work, done.stdout


def test_the_offline_example_renders_frames_and_an_mp4(demo, tmp_path):
    work, out = run_example("offline", demo, tmp_path)
    m = re.fullmatch(r"(\d+) frames of (\d+)x(\d+)\ntalk\.mp4: (\d+) frames\n", out)
    assert m, out
    frames, width, height, written = map(int, m.groups())
    # About one frame per 640-sample hop of the clip (the short-render floor), at
    # the canvas size.
    hops = int((2 * SPEECH + GAP) * 25)
    assert (width, height) == AVATAR["canvas"] and frames >= hops - 2 and written == frames
    with av.open(str(work / "talk.mp4")) as c:
        assert sum(1 for _ in c.decode(video=0)) == written


def test_the_live_example_barges_in_then_shows_the_next_answer_whole(demo, tmp_path):
    work, out = run_example("live", demo, tmp_path)
    m = re.fullmatch(r"pictures shown per answer: (\d+) (\d+)\n", out)
    assert m, out
    first, second = map(int, m.groups())
    # The first answer was cut short once it showed; the second, spoken to
    # its end, shows one picture per 640-sample tick of its speech.
    with wave.open(str(demo / "speech.wav"), "rb") as w:
        assert w.getframerate() == 16000
        ticks = -(-w.getnframes() // 640)
    assert first >= 1 and second == ticks, out
    # The packed avatar was unwrapped beside itself, as the README says.
    assert (work / "avatar.lebundle" / "manifest.json").is_file()
    assert (work / "avatar.lebundle.imx_unwrapped").is_file()


@pytest.fixture(scope="module")
def cadrel2_avatar(tmp_path_factory):
    return cadrel2_bundles.write_forms(tmp_path_factory.mktemp("c2"), cadrel2_bundles.combined_members())["imx"]


async def _live_session(path):
    session = await AsyncAvatar.create(model_path=path, output_size=None)
    await session.shutdown()


@pytest.mark.parametrize("road, error", [("offline", velmora.NotSupported), ("live", ModelLoadError)])
def test_a_missing_extra_is_refused_with_its_pip_line(monkeypatch, cadrel2_avatar, road, error):
    monkeypatch.setitem(sys.modules, "ai_edge_litert", None)
    with pytest.raises(error) as e:
        if road == "offline":
            velmora.open(cadrel2_avatar)
        else:
            asyncio.run(_live_session(cadrel2_avatar))
    assert str(e.value).endswith(": pip install 'velmora[cadrel2]'"), str(e.value)
