"""velmora._session on the real library and the generated lumeth2-light
bundle: the model choice and le_create's refusal; then (on a library with
the utterance engine, skipped on one without) speech in, frames of the
canvas out (speech, then the ramp back to rest, then rest), and an Avatar
over a small adapter rendering a WAV file to frames and to an MP4 with
sound."""

import os
import time

import av
import pytest

from tests.fixtures import a2x_models, light_bundle, speech_audio
from velmora import _libquill
from velmora._open import Avatar
from velmora._session import LE_UTT_IDLE, LE_UTT_SPEECH, EngineFailed, Session, _model_key

RAMP = 2


@pytest.fixture(scope="module")
def light(tmp_path_factory):
    return light_bundle.build(tmp_path_factory.mktemp("light") / "bundle")


@pytest.fixture(scope="module")
def bundle(light):
    try:
        _libquill.with_utterance()
    except OSError as e:
        pytest.skip(f"libquill_core without the utterance engine: {e}")
    return light


@pytest.mark.parametrize("directors, key", [
    (None, "b1_int8"),
    (("b3_fp32", "b24_fp32"), "b24_fp32"),
    (("b3_fp32",), None),
])
def test_model_key_by_member(light, tmp_path, directors, key):
    d = light.dir if directors is None else light_bundle.build(tmp_path / "b", directors=directors, a2x=False).dir
    assert _model_key(_libquill.lib(), os.fsencode(d)) == key


def test_a_bundle_the_core_refuses(tmp_path):
    bad = light_bundle.build(tmp_path / "short", directors=("b1_fp32",), a2x=False, mask_bytes=32 * 32 - 1)
    with pytest.raises(EngineFailed) as e:
        Session(str(bad.dir), {})
    assert str(e.value) == "the engine could not open that avatar"
    assert e.value.detail == "le_create: mask read failed"


@pytest.fixture
def encoder(bundle, monkeypatch):
    monkeypatch.delenv("W2V_ONNX", raising=False)
    monkeypatch.setenv("VELMORA_W2V_ONNX", str(bundle.w2v / a2x_models.FULL_NAME))


def drain(s, limit_s=60.0):
    """Pulls until a rest frame follows speech; returns the kinds seen."""
    kinds, frames = [], []
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        got = s.pull()
        if got is None:
            time.sleep(0.005)
            continue
        frame, kind = got
        frames.append(frame)
        kinds.append(kind)
        if kind == LE_UTT_IDLE and LE_UTT_SPEECH in kinds:
            break
    return kinds, frames


def test_speech_then_ramp_then_rest(bundle, encoder):
    w, h = bundle.options.canvas
    s = Session(str(bundle.dir), {})
    try:
        s.reset()
        s.push(speech_audio.pcm16(speech_audio.tone(1.2)))
        s.end()
        kinds, frames = drain(s)
        s.check_render()
    finally:
        s.close()
        s.close()
    assert all(f.shape == (h, w, 3) for f in frames)
    first = kinds.index(LE_UTT_SPEECH)
    talk = [k for k in kinds[first:] if k != LE_UTT_IDLE]
    assert talk[0] == LE_UTT_SPEECH and RAMP in talk and kinds[-1] == LE_UTT_IDLE
    # Speech frames come first, the ramp after them, then rest.
    assert talk == sorted(talk, key=lambda k: (k != LE_UTT_SPEECH, k))
    assert sum(k == LE_UTT_SPEECH for k in kinds) >= 25


class SessionEngine:
    """The smallest engine over a Session: push each chunk, hand out speech
    and what follows it, stop at the first rest frame after the end."""

    frames_per_second = 25

    def __init__(self, session):
        self.s = session

    def frames(self, chunks):
        s = self.s
        s.reset()
        speaking = False
        for chunk in chunks:
            s.push(chunk)
            while (got := s.pull()) is not None:
                speaking = speaking or got[1] == LE_UTT_SPEECH
                if speaking:
                    yield got[0]
        s.end()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            got = s.pull()
            if got is None:
                time.sleep(0.005)
                continue
            if speaking and got[1] == LE_UTT_IDLE:
                return
            speaking = speaking or got[1] == LE_UTT_SPEECH
            if speaking:
                yield got[0]
        s.check_render()

    def interrupt(self):
        self.s.reset()

    def close(self):
        self.s.close()


def test_avatar_renders_a_wav_to_frames_and_mp4(bundle, encoder, tmp_path):
    w, h = bundle.options.canvas
    wav = tmp_path / "speech.wav"
    speech_audio.write_wav(wav, speech_audio.tone(2.0))
    with Avatar(SessionEngine(Session(str(bundle.dir), {})), "lumeth2-light") as avatar:
        frames = list(avatar.render(str(wav)))
        assert len(frames) >= 48 and frames[0].shape == (h, w, 3)
        out = tmp_path / "talk.mp4"
        n = avatar.render(str(wav), out_mp4=str(out))
    assert n >= 48 and os.path.getsize(out) > 0
    with av.open(str(out)) as c:
        assert sorted(s.type for s in c.streams) == ["audio", "video"]
        video = [f for f in c.decode(video=0)]
    assert len(video) == n and (video[0].width, video[0].height) == (w + w % 2, h + h % 2)
