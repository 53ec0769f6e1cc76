"""velmora.open on the real core: the generated lumeth2-light avatar, as a
directory and as a packed file unfolded through the avatar cache, renders a
WAV of speech to frames and to an MP4 with sound. Skipped while the library
has no utterance engine."""

import logging
import os
import subprocess
import sys

import time

import av
import numpy as np
import pytest

import velmora
from tests.fixtures import a2x_models, light_bundle, speech_audio
from velmora import _libquill
from velmora._session import LE_UTT_IDLE, LE_UTT_SPEECH

IDLE_STOP = "idle-frame (avatar returned to rest)"
SECONDS = 2.0


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    try:
        _libquill.with_utterance()
    except OSError as e:
        pytest.skip(f"libquill_core without the utterance engine: {e}")
    return light_bundle.build(tmp_path_factory.mktemp("light") / "bundle", imx=True)


@pytest.fixture
def env(bundle, monkeypatch, tmp_path):
    monkeypatch.delenv("W2V_ONNX", raising=False)
    monkeypatch.delenv("VELMORA_RENDER_QUIET", raising=False)
    monkeypatch.setenv("VELMORA_W2V_ONNX", str(bundle.w2v / a2x_models.FULL_NAME))
    monkeypatch.setenv("VELMORA_CACHE_DIR", str(tmp_path / "cache"))
    return tmp_path


@pytest.fixture(scope="module")
def wav(tmp_path_factory):
    path = tmp_path_factory.mktemp("audio") / "speech.wav"
    speech_audio.write_wav(path, speech_audio.tone(SECONDS))
    return path


@pytest.mark.parametrize("form", ["directory", "packed"])
def test_open_renders_speech(bundle, env, wav, form, caplog):
    source = bundle.dir if form == "directory" else bundle.imx
    w, h = bundle.options.canvas
    expected = int(SECONDS * 25)
    with velmora.open(source) as avatar:
        with caplog.at_level(logging.INFO, logger="velmora"):
            frames = list(avatar.render(str(wav)))
        assert avatar._engine.stop_reason == IDLE_STOP
        assert len(frames) >= expected - 2
        assert all(f.shape == (h, w, 3) for f in frames)
        assert avatar._render_stats.frames == len(frames)
        logged = [r.getMessage() for r in caplog.records if r.name == "velmora"]
        assert any(m.startswith(f"velmora: render {len(frames)} frames in ") for m in logged)
        # a second render on the same avatar starts clean
        again = list(avatar.render(str(wav)))
        assert abs(len(again) - len(frames)) <= 2
    if form == "packed":
        entries = os.listdir(env / "cache" / "avatars")
        assert [e for e in entries if e.startswith("sha256-")] and not [e for e in entries if ".tmp." in e]


def test_render_to_mp4(bundle, env, wav):
    w, h = bundle.options.canvas
    out = env / "talk.mp4"
    with velmora.open(str(bundle.imx)) as avatar:
        n = avatar.render(str(wav), out_mp4=str(out))
    assert n >= int(SECONDS * 25) - 2
    with av.open(str(out)) as c:
        assert sorted(s.type for s in c.streams) == ["audio", "video"]
        video = list(c.decode(video=0))
    assert len(video) == n and (video[0].width, video[0].height) == (w + w % 2, h + h % 2)


def test_from_a_fresh_interpreter(bundle, env, wav):
    out = env / "fresh.mp4"
    code = ("import sys, velmora\n"
            "with velmora.open(sys.argv[1]) as a:\n"
            "    n = sum(1 for _ in a.render(sys.argv[2]))\n"
            "    m = a.render(sys.argv[2], out_mp4=sys.argv[3])\n"
            "print(n, m)\n")
    done = subprocess.run([sys.executable, "-c", code, str(bundle.imx), str(wav), str(out)],
                          capture_output=True, text=True, env=os.environ.copy(), timeout=300,
                          cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    assert done.returncode == 0, done.stderr
    n, m = (int(v) for v in done.stdout.split())
    assert n >= int(SECONDS * 25) - 2 and abs(m - n) <= 2 and out.stat().st_size > 0


def test_without_its_speech_encoder_the_error_says_what_to_set(bundle, env, wav, monkeypatch):
    for name in ("VELMORA_W2V_ONNX", "VELMORA_MODELS_ROOT"):
        monkeypatch.delenv(name, raising=False)
    with pytest.raises(velmora.Failed) as e:
        with velmora.open(bundle.dir) as avatar:
            list(avatar.render(str(wav)))
    assert e.value.message == (
        "the engine could not load its speech models: no speech encoder was found; set VELMORA_MODELS_ROOT to the "
        "folder that holds it, or VELMORA_W2V_ONNX to its file (looked at W2V_ONNX: not set; VELMORA_W2V_ONNX: not "
        "set; VELMORA_MODELS_ROOT: not set, so no folder was searched)")
    assert e.value.detail == "le_a2x_create: $W2V_ONNX not set"


class Watched:
    """A session that notes the kind and source frame of each frame pulled."""

    def __init__(self, session):
        self.s, self.pulled = session, []

    def __getattr__(self, name):
        return getattr(self.s, name)

    def pull(self):
        got = self.s.pull()
        if got is not None:
            self.pulled.append((got[1], self.s._info.source_index))
        return got


def test_a_render_does_not_depend_on_where_the_idle_loop_is(bundle, env):
    """Two renders of one clip give the same frames, although before the
    second one's audio goes in the idle loop is made to pass the source frame
    the first one began at (rest frames are pulled until it shows)."""
    clip = speech_audio.pcm16(speech_audio.tone(1.0))
    with velmora.open(bundle.dir) as avatar:
        engine = avatar._engine
        s = engine._s = Watched(engine._s)
        first = list(engine.frames([clip]))
        began = next(source for kind, source in s.pulled if kind == LE_UTT_SPEECH)

        def after_idle_frames():
            s.pulled.clear()
            deadline = time.monotonic() + 60
            while (LE_UTT_IDLE, began) not in s.pulled:
                assert time.monotonic() < deadline, f"no rest frame at source {began}: {s.pulled}"
                if s.pull() is None:
                    time.sleep(0.005)
            yield clip

        second = list(engine.frames(after_idle_frames()))
    assert len(first) == len(second) >= 25
    assert [i for i, (a, b) in enumerate(zip(first, second)) if not np.array_equal(a, b)] == []
