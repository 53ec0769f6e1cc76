"""The MP4 writer behind Avatar.render(out_mp4=): H.264 frames plus the
speech as AAC, written under a temporary name and renamed when complete."""

import os
import pathlib
import subprocess
import sys

import av
import numpy as np
import pytest

from tests.fixtures import speech_audio
from tests.scripted_engine import ScriptedEngine
from tests.test_command_line import unwritable_folder
from velmora import Failed
from velmora._open import Avatar

ROOT = pathlib.Path(__file__).resolve().parents[1]


def colour_frames(h, w):
    def make(i):
        f = np.zeros((h, w, 3), np.uint8)
        f[..., 0] = (i * 5) % 256
        f[..., 1] = 128
        f[: h // 2, :, 2] = 255
        return f
    return make


def read_back(path):
    with av.open(str(path)) as c:
        kinds = sorted(s.type for s in c.streams)
        rate = c.streams.video[0].average_rate
    with av.open(str(path)) as c:
        video = [f.to_ndarray(format="rgb24") for f in c.decode(video=0)]
    seconds = 0.0
    if "audio" in kinds:
        with av.open(str(path)) as c:
            seconds = sum(f.samples / f.sample_rate for f in c.decode(audio=0))
    return kinds, rate, video, seconds


def test_frames_and_speech_decode_back(tmp_path):
    out = tmp_path / "talk.mp4"
    speech = speech_audio.tone(2.0)
    n = Avatar(ScriptedEngine(50, make=colour_frames(48, 64)), "e").render(speech, str(out))
    assert n == 50
    kinds, rate, video, seconds = read_back(out)
    assert kinds == ["audio", "video"] and rate == 25
    assert len(video) == 50 and all(v.shape == (48, 64, 3) for v in video)
    assert abs(seconds - 2.0) < 0.15
    # The colours survive the encode: red ramps with the frame, blue on top.
    assert abs(int(video[40][30, 30, 0]) - 200) < 12 and video[40][5, 5, 2] > 230 and video[40][40, 5, 2] < 25
    assert sorted(p.name for p in tmp_path.iterdir()) == ["talk.mp4"]


def test_speech_starts_with_the_first_frame(tmp_path):
    # Silence, then a burst at 1.0 s: played back, the burst must come at
    # 1.0 s too, not after the encoder's priming samples.
    rate = speech_audio.RATE
    clip = np.zeros(2 * rate, np.float32)
    clip[rate:] = 0.5 * np.sin(np.arange(rate) * 0.3)
    out = tmp_path / "sync.mp4"
    Avatar(ScriptedEngine(50, make=colour_frames(16, 16)), "e").render(speech_audio.pcm16(clip), str(out))
    with av.open(str(out)) as c:
        stream = c.streams.audio[0]
        assert abs(float(stream.duration * stream.time_base) - 2.0) < 0.01
        heard = []
        for f in c.decode(audio=0):
            heard.append((f.pts * f.time_base, f.to_ndarray()[0]))
    start = float(heard[0][0])
    played = np.concatenate([a for _, a in heard])
    onset = start + np.argmax(np.abs(played) > 0.1) / rate
    assert abs(onset - 1.0) < 0.01, onset


@pytest.mark.parametrize("fps, audio, kinds, rate", [
    (None, lambda d: [speech_audio.pcm16(speech_audio.tone(0.8))], ["video"], 25),  # a stream: no sound
    (20, lambda d: d / "speech.wav", ["audio", "video"], 20),
])
def test_rate_and_sound_follow_engine_and_audio(tmp_path, fps, audio, kinds, rate):
    speech_audio.write_wav(tmp_path / "speech.wav", speech_audio.tone(0.8))
    out = tmp_path / "clip.mp4"
    n = Avatar(ScriptedEngine(16, fps=fps, make=colour_frames(35, 47)), "e").render(audio(tmp_path), out)
    got_kinds, got_rate, video, seconds = read_back(out)
    assert n == 16 and got_kinds == kinds and got_rate == rate
    # Odd sides are padded to even ones by repeating the last row and column.
    assert len(video) == 16 and video[0].shape == (36, 48, 3)
    assert "audio" not in kinds or abs(seconds - 0.8) < 0.15


@pytest.mark.parametrize("engine", [
    ScriptedEngine(50, fail=RuntimeError("engine died"), fail_after=20, make=colour_frames(16, 16)),
    ScriptedEngine(10, make=colour_frames(16, 16)),  # 10 of the 50 frames the audio implies
    ScriptedEngine(5, make=lambda i: np.zeros((16, 16 + 2 * (i == 3), 3), np.uint8)),  # size changes
])
def test_failure_leaves_the_old_file_and_no_temporary(tmp_path, engine):
    out = tmp_path / "keep.mp4"
    out.write_bytes(b"an earlier good video")
    with pytest.raises(Failed):
        Avatar(engine, "e").render(b"\0" * 64000, str(out))
    assert out.read_bytes() == b"an earlier good video"
    assert [p.name for p in tmp_path.iterdir()] == ["keep.mp4"]
    if engine.n == 50:
        assert engine.calls == ["frames", "interrupt"]


# Each case: the target as given from tmp_path, and the message, with {t}
# for tmp_path and {out} for the target; the detail names no file made on
# the way (the hidden temporary the video is written to).
@pytest.mark.parametrize("target, message", [
    (lambda t: t / "no" / "x.mp4", "could not write the video to {out}: there is no folder {t}/no"),
    # As given, relative to the current folder; the folder in full.
    (lambda t: "nodir/x.mp4", "could not write the video to {out}: there is no folder {t}/nodir"),
    (lambda t: unwritable_folder(t) / "x.mp4", "could not write the video to {out}: no new file can be made in "
                                                "{out.parent}"),
    (lambda t: "", "could not write the video: no output path given"),
], ids=["missing folder", "relative, missing folder", "folder takes no file", "no path"])
def test_unwritable_targets(tmp_path, monkeypatch, target, message):
    monkeypatch.chdir(tmp_path)
    out = target(tmp_path)
    engine = ScriptedEngine(3, make=colour_frames(8, 8))
    with pytest.raises(Failed) as e:
        Avatar(engine, "e").render(b"\0" * 3840, str(out))
    assert str(e.value) == message.format(out=out, t=tmp_path)
    assert ".tmp" not in str(e.value.detail) and engine.calls == [] and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("make, kind", [
    (lambda p: p.mkdir(), "a folder"),
    (lambda p: os.mkfifo(p), "a FIFO"),
], ids=["folder", "FIFO"])
def test_a_target_that_is_no_file_is_refused_before_rendering(tmp_path, make, kind):
    # The video is renamed onto its path, which would replace a device or a
    # FIFO there (as root, /dev/null itself), or fail after the whole render.
    target = tmp_path / "out.mp4"
    make(target)
    engine = ScriptedEngine(3, make=colour_frames(8, 8))
    with pytest.raises(Failed) as e:
        Avatar(engine, "e").render(b"\0" * 3840, str(target))
    assert str(e.value) == f"could not write the video to {target}: it is {kind}"
    assert engine.calls == [] and sorted(p.name for p in tmp_path.iterdir()) == ["out.mp4"]


def test_the_library_writes_without_the_command_line_module(tmp_path):
    # The writer is the library's own: an MP4 written through the library
    # leaves the command-line module unimported.
    code = (
        "import sys\n"
        "from tests.scripted_engine import ScriptedEngine\n"
        "from velmora._open import Avatar\n"
        "import numpy as np\n"
        "n = Avatar(ScriptedEngine(5, make=lambda i: np.zeros((8, 8, 3), np.uint8)), 'e')"
        f".render(b'\\0' * 6400, {str(tmp_path / 'x.mp4')!r})\n"
        "print(n, 'velmora.__main__' in sys.modules)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=ROOT)
    assert done.stdout == "5 False\n", done.stderr
