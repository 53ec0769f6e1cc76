"""`python -m velmora render` on the real core, as `make demo` runs it: the
demo avatar packed into one file, its speech encoders in a models folder,
espeak-ng speech with a pause in it. The MP4 holds H.264 at the canvas size
and the speech as AAC, and the mouth opens with the loudness of each hop and
stays closed through the pause. The terminal shows the progress and the
result line only; the core's own lines come out when the render fails."""

import os
import pathlib
import re
import subprocess
import sys

import av
import numpy as np
import onnx
import pytest

from tests.fixtures import light_bundle, speech_audio
from velmora import _libquill

ROOT = pathlib.Path(__file__).resolve().parents[1]
HOP = 640
SPEECH, GAP = 0.8, 0.4
SPEECH_HOPS, GAP_HOPS = int(SPEECH * 25), int(GAP * 25)  # 20, 10
CLIP_HOPS = 2 * SPEECH_HOPS + GAP_HOPS


def run_cli(*args, env, cwd=ROOT):
    return subprocess.run([sys.executable, "-m", "velmora", *map(str, args)], capture_output=True, text=True,
                          env=env, cwd=cwd, timeout=300)


@pytest.fixture(scope="module")
def avatar(tmp_path_factory):
    try:
        _libquill.with_utterance()
    except OSError as e:
        pytest.skip(f"libquill_core without the utterance engine: {e}")
    d = tmp_path_factory.mktemp("demo")
    return light_bundle.build(d / "avatar", demo=True, imx=True, crop=64, canvas=(160, 120), nt=10, frames=10,
                              directors=("b1_fp32", "b24_fp32"))


@pytest.fixture(scope="module")
def env(avatar, tmp_path_factory):
    e = dict(os.environ)
    for name in ("W2V_ONNX", "LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX", "VELMORA_W2V_ONNX"):
        e.pop(name, None)
    e.pop("VELMORA_ENGINE_QUIET", None)
    e.update(VELMORA_MODELS_ROOT=str(avatar.w2v), VELMORA_CACHE_DIR=str(tmp_path_factory.mktemp("cache")),
             PYTHONPATH=os.pathsep.join([str(ROOT)] + [p for p in [e.get("PYTHONPATH")] if p]))
    return e


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    samples = speech_audio.speech_gap_speech(SPEECH, GAP)
    path = tmp_path_factory.mktemp("speech") / "speech.wav"
    speech_audio.write_wav(path, samples)
    return path, samples


@pytest.fixture(scope="module")
def rendered(avatar, env, clip):
    out = clip[0].parent / "talk.mp4"
    done = run_cli("render", avatar.imx, clip[0], "-o", out, env=env)
    return done, out


def test_render_writes_h264_and_the_speech(avatar, rendered):
    done, out = rendered
    assert done.returncode == 0, done.stderr
    m = re.fullmatch(r"(.+): (\d+) frames, (\d+\.\d\d) s\n", done.stdout)
    assert m and m.group(1) == str(out), done.stdout
    n = int(m.group(2))
    assert abs(float(m.group(3)) - n / 25) < 0.006
    # Plain progress lines off a terminal, counting to the frames that came.
    lines = done.stderr.splitlines()
    assert all(x.startswith("rendering: ") for x in lines), done.stderr
    assert lines[-1].startswith(f"rendering: {n}/{n} frames, ")
    with av.open(str(out)) as c:
        video, audio = c.streams.video[0], c.streams.audio[0]
        assert video.codec_context.name == "h264" and video.average_rate == 25
        assert (video.width, video.height) == avatar.options.canvas
        assert audio.codec_context.name == "aac"
    with av.open(str(out)) as c:
        frames = sum(1 for _ in c.decode(video=0))
    with av.open(str(out)) as c:
        seconds = sum(f.samples / f.sample_rate for f in c.decode(audio=0))
    assert frames == n and n >= 48  # the short-render floor for 50 frames
    assert abs(seconds - 2.0) < 0.1


def test_mouth_opens_with_speech_and_closes_in_the_pause(avatar, rendered, clip):
    _, out = rendered
    x0, y0, x1, y1 = avatar.mouth_box
    with av.open(str(out)) as c:
        dark = np.array([255 - f.to_ndarray(format="rgb24")[y0:y1 + 1, x0:x1 + 1].astype(np.float64).mean()
                         for f in c.decode(video=0)])
    hops = clip[1][: CLIP_HOPS * HOP].reshape(CLIP_HOPS, HOP).astype(np.float64)
    rms = np.sqrt((hops ** 2).mean(axis=1))
    assert np.corrcoef(dark[:CLIP_HOPS], rms)[0, 1] >= 0.6
    # The pause, less one frame at each end (the driver looks one frame
    # ahead and behind), against the speech on either side.
    pause = dark[SPEECH_HOPS + 1: SPEECH_HOPS + GAP_HOPS - 1]
    before, after = dark[:SPEECH_HOPS], dark[SPEECH_HOPS + GAP_HOPS: CLIP_HOPS]
    assert pause.max() < min(before.mean(), after.mean()) - 10, (pause, before, after)


def test_a_failed_render_shows_the_core_lines(avatar, env, clip, tmp_path):
    # No speech encoders where the models should be: the engine fails while
    # it loads, and the lines the core wrote meanwhile tell the story.
    (tmp_path / "models").mkdir()
    done = run_cli("render", avatar.imx, clip[0], "-o", tmp_path / "talk.mp4",
                   env={**env, "VELMORA_MODELS_ROOT": str(tmp_path / "models")})
    lines = done.stderr.splitlines()
    models = tmp_path / "models"
    assert done.returncode == 1 and done.stdout == ""
    # What to set and where the encoder was looked for, then the core's reason.
    assert lines[-2:] == [
        "velmora: the engine could not load its speech models: no speech encoder was found; set "
        "VELMORA_MODELS_ROOT to the folder that holds it, or VELMORA_W2V_ONNX to its file (looked at W2V_ONNX: not "
        "set; VELMORA_W2V_ONNX: not set; then for a file named a2x_w2v*.onnx, wav2vec2*8s*.onnx, wav2vec2_int8.onnx, "
        f"audio_encoder_fp32.onnx or audio_encoder_fp16.onnx in {models} and {models}/lumeth2-resources (no such "
        "folder): none there)",
        "  (le_a2x_create: $W2V_ONNX not set)"], done.stderr
    assert any(x.startswith("[le") for x in lines[:-2]) and "Traceback" not in done.stderr


def unused_initializers(graph):
    read = {name for node in graph.node for name in node.input} | {o.name for o in graph.output}
    return [i.name for i in graph.initializer if i.name not in read]


def test_demo_models_read_every_initializer(avatar):
    # An initializer no node reads makes ONNX Runtime warn at every load.
    models = sorted(pathlib.Path(avatar.dir).glob("*.onnx")) + sorted(pathlib.Path(avatar.w2v).glob("*.onnx"))
    assert len(models) >= 5
    assert {m.name: unused_initializers(onnx.load(str(m)).graph) for m in models} == {m.name: [] for m in models}


def test_a_load_gives_onnx_runtime_nothing_to_warn_about(avatar, env):
    # Not quiet, so ONNX Runtime logs its warnings: the graphs the core builds
    # from the two directors (b1_fp32 split at the source cone, b24_fp32
    # whole) carry no initializer that no node reads.
    code = f"import velmora\nwith velmora.open({str(avatar.dir)!r}) as a: print(len(list(a.render(bytes(16000)))))"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "[le] source-cone hoist: 'warp_planes' " in done.stderr
    assert "[le] source-cone hoist NOT applied (b24_fp32): batch-1 lever; this graph declares batch 24" in done.stderr
    assert [x for x in done.stderr.splitlines() if "Removing initializer" in x] == []


def test_command_line_refusals(avatar, env, clip, tmp_path):
    unreadable = tmp_path / "noise.wav"
    unreadable.write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunk" + bytes(range(256)) * 8)
    cases = [
        (["--help"], 0, "render"),
        (["render", "--help"], 0, "AVATAR"),
        (["render", "--help"], 0, "VELMORA_MODELS_ROOT"),  # where the speech models come from
        (["render", tmp_path / "nowhere.imx", clip[0]], 1, "no avatar at"),
        (["render", "ABCDEFGHIJ", clip[0]], 1, "cannot fetch avatars from the service"),
        (["render", avatar.imx, tmp_path / "silence.wav"], 1, "no audio at"),
        (["render", avatar.imx, unreadable], 1, "could not read that audio"),
        (["render", avatar.imx, clip[0], "-o", clip[0]], 1, "would replace the audio file"),
        ([], 2, "render"),
    ]
    for args, status, text in cases:
        done = run_cli(*args, env=env, cwd=tmp_path)
        said = done.stdout + done.stderr
        assert done.returncode == status and text in said and "Traceback" not in said, (args, said)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["noise.wav"]
    assert clip[0].stat().st_size == 44 + 2 * 16000 * 2
