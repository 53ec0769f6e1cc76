"""`python -m velmora render` in process, over a scripted engine: where the
video goes by default, the progress it shows on a terminal and off one, and
what a failed render leaves behind. (tests/test_demo.py runs the command on
the real core.)"""

import io

import av
import numpy as np
import pytest

from tests.fixtures import speech_audio
from tests.scripted_engine import ScriptedEngine
from velmora import __main__ as cli
from velmora import _open
from velmora._open import Avatar


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.fixture
def engines(monkeypatch):
    """velmora.open as the command calls it: each avatar gets the next engine."""
    made = []

    def make(n=50, **kw):
        engine = ScriptedEngine(n, make=lambda i: np.full((24, 32, 3), 4 * i, np.uint8), **kw)
        made.append(engine)
        return engine

    queue = []
    monkeypatch.setattr(_open, "open", lambda source: Avatar(queue.pop(0), "scripted"))
    return lambda *a, **kw: queue.append(make(*a, **kw)) or made[-1]


@pytest.fixture
def wav(tmp_path):
    path = tmp_path / "hello.wav"
    speech_audio.write_wav(path, speech_audio.tone(2.0))
    return path


def test_default_output_is_the_audio_name_in_the_current_folder(engines, wav, tmp_path, monkeypatch, capsys):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    engine = engines(53)
    assert cli.main(["render", "avatar", str(wav)]) == 0
    assert capsys.readouterr().out == "hello.mp4: 53 frames, 2.12 s\n"
    with av.open(str(work / "hello.mp4")) as c:
        assert sum(1 for _ in c.decode(video=0)) == 53
    assert engine.calls == ["frames", "close"]


BAR = "\r\x1b[Krendering [{}] {}/50 frames, 10.0 fps"


@pytest.mark.parametrize("stream, expected", [
    # Off a terminal: a line per second of video, and the last count.
    (io.StringIO(), ["rendering: 25/50 frames, 10.0 fps\n", "rendering: 50/50 frames, 10.0 fps\n",
                     "rendering: 53/50 frames, 10.0 fps\n"]),
    # On a terminal: one line redrawn in place (at most every 0.1 s), the bar
    # full at the expected count, the line ended once.
    (Terminal(), [BAR.format("#" * 12 + "." * 12, 25), BAR.format("#" * 24, 50), BAR.format("#" * 24, 53) + "\n"]),
])
def test_progress(stream, expected):
    now = [0.0]
    progress = cli._Progress(stream, every=25, clock=lambda: now[0])
    parts = []
    for done in range(1, 54):
        now[0] = 0.0 if done < 25 else 2.5 if done < 50 else 5.0  # the clock moves at frames 25 and 50 only
        before = stream.getvalue()
        progress(done, 50)
        parts.append(stream.getvalue()[len(before):])
    now[0] = 5.3
    before = stream.getvalue()
    progress.close()
    parts.append(stream.getvalue()[len(before):])
    assert [p for p in parts if p] == expected


def test_failed_render_keeps_the_old_video_and_ends_the_bar(engines, wav, tmp_path, monkeypatch, capsys):
    out = tmp_path / "talk.mp4"
    out.write_bytes(b"an earlier video")
    engines(50, fail=RuntimeError("the director stopped"), fail_after=30)
    assert cli.main(["render", "avatar", str(wav), "-o", str(out)]) == 1
    err = capsys.readouterr().err.splitlines()
    assert err[-3:] == ["rendering: 30/50 frames, " + err[-3].split(", ")[1],
                        "velmora: the render stopped", "  (the director stopped)"]
    assert out.read_bytes() == b"an earlier video"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hello.wav", "talk.mp4"]
