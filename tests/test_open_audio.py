"""Audio input of the offline API: every accepted shape of audio becomes
16 kHz mono s16le PCM, through ffmpeg or PyAV for files."""

import os
import pathlib
import sys

import numpy as np
import pytest

from tests.fixtures import speech_audio
from velmora import Failed
from velmora._open import _chunks, _pcm, _whole_clip

TYPE_MSG = ("audio must be 16 kHz mono samples (bytes / int16 or float array), an audio file path, "
            "or an iterable of those; got ")
ARRAY_MSG = "audio arrays must be int16, or float32/float64 in [-1, 1]; got "


def i16(*v):
    return np.array(v, dtype="<i2").tobytes()


@pytest.mark.parametrize("piece, want", [
    (np.array([1, -1, .5, 2, -.25], np.float32), i16(32767, -32767, 16383, 32767, -8191)),
    (np.array([1, -1, .5, -.5, -3], np.float64), i16(32767, -32767, 16383, -16383, -32767)),
    (np.array([[1, 2], [3, 4], [-5, 6]], np.int16), i16(1, 2, 3, 4, -5, 6)),
    (b"\x01\x02\x03", b"\x01\x02\x03"),
    (bytearray(b"\x05\x06"), b"\x05\x06"),
    (memoryview(np.array([7, -8], np.int32)), np.array([7, -8], np.int32).tobytes()),
    (b"/no/such/file.wav", b"/no/such/file.wav"),  # a bytes path is samples
    (b"", b""),
])
def test_pcm_table(piece, want):
    got = _pcm(piece)
    assert type(got) is bytes and got == want


@pytest.mark.parametrize("piece, error, text", [
    (np.array([1, 2], np.int32), TypeError, ARRAY_MSG + "int32"),
    (np.array([1, 2], ">i2"), TypeError, ARRAY_MSG + ">i2"),
    (5, TypeError, TYPE_MSG + "int"),
    (None, TypeError, TYPE_MSG + "NoneType"),
    ([b"\x00\x00"], TypeError, TYPE_MSG + "list"),
])
def test_pcm_refusals(piece, error, text):
    with pytest.raises(error) as e:
        _pcm(piece)
    assert str(e.value) == text


def test_pcm_missing_and_directory(tmp_path):
    for path in (tmp_path, str(tmp_path / "none.wav")):
        with pytest.raises(FileNotFoundError) as e:
            _pcm(path)
        assert str(e.value) == "no audio at " + str(path)


@pytest.fixture(scope="module")
def ogg(tmp_path_factory):
    path = tmp_path_factory.mktemp("audio") / "speech.ogg"
    speech_audio.write_encoded(path, 1.5, 330.0, 44100)
    return path


def off_path(monkeypatch, tmp_path):
    empty = tmp_path / "empty-bin"
    empty.mkdir(exist_ok=True)
    monkeypatch.setenv("PATH", str(empty))


def test_file_through_ffmpeg_and_pyav(ogg, tmp_path, monkeypatch):
    by_ffmpeg = _pcm(ogg)
    assert abs(len(by_ffmpeg) - 1.5 * 32000) <= 1280
    # Stereo 44.1 kHz in, mono 16 kHz out: a 330 Hz tone, not a doubled one.
    x = np.frombuffer(by_ffmpeg, "<i2").astype(np.float64)
    peak = np.argmax(np.abs(np.fft.rfft(x))) * 16000 / len(x)
    assert abs(peak - 330) < 3
    off_path(monkeypatch, tmp_path)
    by_pyav = _pcm(pathlib.Path(ogg))
    assert abs(len(by_pyav) - len(by_ffmpeg)) <= 1280
    y = np.frombuffer(by_pyav, "<i2").astype(np.float64)
    n = min(len(x), len(y)) - 2000
    assert np.corrcoef(x[1000:n], y[1000:n])[0, 1] > 0.99


def test_pyav_absent_too(ogg, tmp_path, monkeypatch):
    off_path(monkeypatch, tmp_path)
    monkeypatch.setitem(sys.modules, "av", None)
    with pytest.raises(Failed) as e:
        _pcm(str(ogg))
    assert str(e.value) == "could not read that audio"
    assert isinstance(e.value.detail, ImportError)
    assert e.value.__cause__ is None and e.value.__suppress_context__


@pytest.mark.parametrize("ffmpeg", [True, False])
def test_unreadable_file(tmp_path, monkeypatch, ffmpeg):
    text = tmp_path / "notes.wav"
    text.write_text("this is not audio\n" * 200)
    if not ffmpeg:
        off_path(monkeypatch, tmp_path)
    with pytest.raises(Failed) as e:
        _pcm(str(text))
    assert str(e.value) == "could not read that audio"
    if ffmpeg:
        assert isinstance(e.value.detail, str) and 0 < len(e.value.detail) <= 300
    else:
        assert isinstance(e.value.detail, Exception)


@pytest.mark.parametrize("ffmpeg", [True, False])
def test_protocol_name_is_read_as_a_file(tmp_path, monkeypatch, ffmpeg):
    # ffmpeg would read "concat:a.wav|a.wav" as a.wav twice over.
    speech_audio.write_wav(tmp_path / "a.wav", speech_audio.tone(1.0))
    speech_audio.write_wav(tmp_path / "concat:a.wav|a.wav", speech_audio.tone(0.5, 440))
    monkeypatch.chdir(tmp_path)
    if not ffmpeg:
        off_path(monkeypatch, tmp_path)
    got = _pcm("concat:a.wav|a.wav")
    assert got == speech_audio.pcm16(speech_audio.tone(0.5, 440))


def test_whole_clip_and_chunks():
    # One piece: the whole clip, one chunk (also when empty).
    for piece in (b"", np.array([3, 4], np.int16), bytearray(b"ab")):
        clip = _whole_clip(piece)
        assert list(_chunks(piece, clip)) == [clip] == [_pcm(piece)]
    # A generator is a stream and the test consumes nothing of it.
    taken = []

    def gen():
        for piece in (b"\x01\x00", np.array([2], np.int16)):
            taken.append(piece)
            yield piece

    g = gen()
    assert _whole_clip(g) is None and taken == []
    assert list(_chunks(g)) == [b"\x01\x00", b"\x02\x00"]
    assert list(_chunks((b"a", b"b"))) == [b"a", b"b"]


def test_whole_clip_refusals_and_odd_arrays():
    with pytest.raises(TypeError) as e:
        _whole_clip(5)
    assert str(e.value) == TYPE_MSG + "int"
    # int32 1-D: a stream of scalars, refused at the first chunk by type name.
    a1 = np.array([1, 2, 3], np.int32)
    assert _whole_clip(a1) is None
    with pytest.raises(TypeError) as e:
        next(_chunks(a1))
    assert str(e.value) == TYPE_MSG + "int32"
    # int32 2-D: a stream of rows, each refused as an array.
    a2 = np.zeros((2, 3), np.int32)
    assert _whole_clip(a2) is None
    with pytest.raises(TypeError) as e:
        next(_chunks(a2))
    assert str(e.value) == ARRAY_MSG + "int32"
    # 0-D: refused at once.
    with pytest.raises(TypeError) as e:
        _whole_clip(np.array(7, np.int32))
    assert str(e.value) == ARRAY_MSG + "int32"


def test_stream_with_a_bad_third_item():
    got = []
    with pytest.raises(TypeError) as e:
        for c in _chunks([b"\x01\x00", np.array([0.5], np.float32), None, b"\x09\x00"]):
            got.append(c)
    assert got == [b"\x01\x00", i16(16383)]
    assert str(e.value) == TYPE_MSG + "NoneType"


def test_path_like_and_stream_of_paths(tmp_path):
    speech_audio.write_wav(tmp_path / "one.wav", speech_audio.tone(0.25))
    want = speech_audio.pcm16(speech_audio.tone(0.25))
    assert _whole_clip(tmp_path / "one.wav") == want
    assert list(_chunks([str(tmp_path / "one.wav"), b"\x00\x00"])) == [want, b"\x00\x00"]
    assert os.path.isfile(tmp_path / "one.wav")
