"""`python -m velmora render` in process, over a scripted engine: where the
video goes by default, the progress it shows on a terminal and off one, what
a failed render leaves behind, the engines' lines it keeps off the terminal
unless the render fails, and the refusal when no MP4 can be written; then
the progress total on the cadrel-2 and unified engines. (tests/test_demo.py
runs the command on the real core.)"""

import io
import os
import sys

import av
import numpy as np
import pytest

from tests.fixtures import cadrel2_bundles, l2u_avatar, speech_audio
from tests.scripted_engine import ScriptedEngine
from velmora import __main__ as cli
from velmora import _mp4, _open
from velmora._open import Avatar


class Terminal(io.StringIO):
    def isatty(self):
        return True


class NoisyEngine(ScriptedEngine):
    """A scripted engine that writes lines to file descriptor 2, as native
    code does, while it loads and while it renders, and offers its own
    frame count."""

    def __init__(self, n, count=None, **kw):
        def make(i):
            if i == 10:
                os.write(2, b"[le] a line from the render\n")
            return np.full((24, 32, 3), 4 * i, np.uint8)

        super().__init__(n, make=make, **kw)
        os.write(2, b"[le] a line from the load\n")
        self.quiet = os.environ.get("VELMORA_ENGINE_QUIET")
        if count is not None:
            self.frames_for = lambda clip: count


@pytest.fixture
def engines(monkeypatch):
    """velmora.open as the command calls it: each avatar gets the next
    engine, made when it is opened."""
    monkeypatch.delenv("VELMORA_ENGINE_QUIET", raising=False)
    made = []
    queue = []

    def open_next(source):
        made.append(queue.pop(0)())
        return Avatar(made[-1], "scripted")

    monkeypatch.setattr(_open, "open", open_next)
    return lambda *a, **kw: queue.append(lambda: NoisyEngine(*a, **kw)) or made


@pytest.fixture
def wav(tmp_path):
    path = tmp_path / "hello.wav"
    speech_audio.write_wav(path, speech_audio.tone(2.0))
    return path


def test_default_output_is_the_audio_name_in_the_current_folder(engines, wav, tmp_path, monkeypatch, capfd):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    made = engines(53)
    assert cli.main(["render", "avatar", str(wav)]) == 0
    assert capfd.readouterr().out == "hello.mp4: 53 frames, 2.12 s\n"
    with av.open(str(work / "hello.mp4")) as c:
        assert sum(1 for _ in c.decode(video=0)) == 53
    assert made[0].calls == ["frames", "close"]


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


def test_failed_render_keeps_the_old_video_and_ends_the_bar(engines, wav, tmp_path, capfd):
    out = tmp_path / "talk.mp4"
    out.write_bytes(b"an earlier video")
    engines(50, fail=RuntimeError("the director stopped"), fail_after=30)
    assert cli.main(["render", "avatar", str(wav), "-o", str(out)]) == 1
    err = capfd.readouterr().err.splitlines()
    assert err[-5:] == ["rendering: 30/50 frames, " + err[-5].split(", ")[1],
                        "[le] a line from the load", "[le] a line from the render",
                        "velmora: the render stopped", "  (the director stopped)"]
    assert out.read_bytes() == b"an earlier video"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hello.wav", "talk.mp4"]


@pytest.mark.parametrize("verbose", [False, True])
def test_engine_lines_show_only_when_asked_for(engines, wav, tmp_path, capfd, verbose):
    # Without --verbose the engines are asked to be quiet, and what they
    # still write to standard error is kept off the terminal: a good render
    # shows its progress and its result line, nothing else.
    made = engines(50)
    assert cli.main(["render", "avatar", str(wav), "-o", str(tmp_path / "a.mp4")] + ["-v"] * verbose) == 0
    said = capfd.readouterr()
    lines = said.err.splitlines()
    engine_lines = ["[le] a line from the load", "[le] a line from the render"]
    assert [x for x in lines if x.startswith("[le]")] == (engine_lines if verbose else [])
    assert all(x.startswith("rendering: ") for x in lines if not x.startswith("[le]")) and lines
    assert said.out == f"{tmp_path / 'a.mp4'}: 50 frames, 2.00 s\n"
    assert made[0].quiet == (None if verbose else "1")


def test_progress_total_is_the_engine_count(engines, wav, tmp_path, capfd):
    # The clip implies 50 frames; this engine says its render gives 56 (a
    # ramp back to rest after the speech), and so it does.
    engines(56, count=56)
    assert cli.main(["render", "avatar", str(wav), "-o", str(tmp_path / "a.mp4")]) == 0
    lines = capfd.readouterr().err.splitlines()
    assert [x.split(", ")[0] for x in lines] == ["rendering: 25/56 frames", "rendering: 50/56 frames",
                                                "rendering: 56/56 frames"]


@pytest.mark.parametrize("break_writer, message", [
    (lambda mp: mp.setitem(sys.modules, "av", None), "writing an MP4 needs PyAV, which is not installed here: pip install av"),
    (lambda mp: mp.setattr(_mp4, "_ENCODERS", ("libx264", "no-such-encoder")),
     "writing an MP4 needs the no-such-encoder encoder, which this PyAV does not have"),
])
def test_refused_before_loading_when_no_mp4_can_be_written(engines, wav, tmp_path, capfd, monkeypatch,
                                                             break_writer, message):
    made = engines(50)
    break_writer(monkeypatch)
    assert cli.main(["render", "avatar", str(wav), "-o", str(tmp_path / "a.mp4")]) == 1
    said = capfd.readouterr()
    assert said.err.splitlines()[0] == "velmora: " + message and said.out == ""
    assert made == [] and sorted(p.name for p in tmp_path.iterdir()) == ["hello.wav"]


@pytest.fixture(scope="module")
def avatars(tmp_path_factory):
    root = tmp_path_factory.mktemp("avatars")
    return {"cadrel2": cadrel2_bundles.write_forms(root / "c2", cadrel2_bundles.combined_members())["dir"],
            "lumeth2-unified": l2u_avatar.build(root / "mira")}


# Clips whose frames are not the count their length implies at the engine's
# rate: cadrel-2 renders whole chunks (21 frames implied, 54 given), the
# unified engine gives a last partial hop a frame (12 implied, 13 given).
@pytest.mark.parametrize("kind, samples, frames", [("cadrel2", 16801, 54), ("lumeth2-unified", 8100, 13)])
def test_progress_ends_at_the_frames_the_engine_gives(avatars, tmp_path, capfd, monkeypatch, kind, samples, frames):
    monkeypatch.setenv("VELMORA_ENGINE_QUIET", "")
    wav, out = tmp_path / "speech.wav", tmp_path / "talk.mp4"
    speech_audio.write_wav(wav, speech_audio.tone(1.1)[:samples])
    assert cli.main(["render", str(avatars[kind]), str(wav), "-o", str(out)]) == 0
    said = capfd.readouterr()
    assert said.out.startswith(f"{out}: {frames} frames, ")
    assert said.err.splitlines()[-1].startswith(f"rendering: {frames}/{frames} frames, "), said.err
