"""`python -m velmora render` over a scripted engine. In process: where the
video goes by default, the progress it shows on a terminal and off one, what
a failed render leaves behind, the engines' lines it keeps off the terminal
unless the render fails, and what it refuses before anything loads (no MP4
writer, an output it cannot write, an avatar code, audio with no samples).
As a program of its own (tests/cli_program.py): a native crash, a Ctrl-C,
SIGTERM and SIGHUP, a standard output or error that takes nothing. Then the
progress total on the cadrel-2 and unified engines. (tests/test_demo.py runs
the command on the real core, tests/test_interrupts.py sends it signals.)"""

import io
import os
import pathlib
import re
import signal
import struct
import subprocess
import sys

import av
import pytest

from tests import signals_as_from_a_terminal
from tests.cli_program import NoisyEngine
from tests.fixtures import cadrel2_bundles, l2u_avatar, speech_audio
from velmora import __main__ as cli
from velmora import _mp4, _open
from velmora._open import Avatar


class Terminal(io.StringIO):
    def isatty(self):
        return True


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


def write_wav_bytes(path, data):
    """A 16 kHz mono 16-bit WAV whose data chunk holds ``data`` as given."""
    fmt = struct.pack("<4sIHHIIHH", b"fmt ", 16, 1, 1, 16000, 32000, 2, 16)
    path.write_bytes(b"RIFF" + struct.pack("<I", 4 + len(fmt) + 8 + len(data)) + b"WAVE" + fmt
                     + b"data" + struct.pack("<I", len(data)) + data)
    return path


def unwritable_folder(tmp_path):
    """A folder in which no new file can be made, even by root (procfs)."""
    if os.geteuid() != 0:
        folder = tmp_path / "read-only"
        folder.mkdir(mode=0o500)
        return folder
    if not os.path.isdir("/proc/self"):
        pytest.skip("no folder here refuses root a new file")
    return pathlib.Path("/proc")


# Each case: -o as given from tmp_path (made by the lambda), and the line
# the command prints; a second line, when given, is the detail.
@pytest.mark.parametrize("output, said", [
    (lambda t: (t / "videos").mkdir() or t / "videos",
     "velmora: -o {out} names a folder: give it the video's file, such as -o {out}/hello.mp4"),
    (lambda t: f"{t}/later/", "velmora: -o {out} names a folder: give it the video's file, such as -o {out}hello.mp4"),
    (lambda t: t / "later" / "talk.mp4", "velmora: cannot write the video to {out}: there is no folder {t}/later"),
    (lambda t: t / "hello.wav" / "talk.mp4",
     "velmora: cannot write the video to {out}: there is no folder {t}/hello.wav"),
    (lambda t: unwritable_folder(t) / "talk.mp4",
     "velmora: cannot write the video to {out}: no new file can be made in {out.parent}"),
    (lambda t: os.mkfifo(t / "pipe.mp4") or t / "pipe.mp4",
     "velmora: -o {out} is a FIFO, which the video would replace: give it the video's file"),
], ids=["existing folder", "folder name", "missing folder", "file for a folder", "folder takes no file", "a FIFO"])
def test_output_refused_before_loading(engines, wav, tmp_path, capfd, output, said):
    made = engines(50)
    out = output(tmp_path)
    before = sorted(tmp_path.rglob("*"))
    assert cli.main(["render", "avatar", str(wav), "-o", str(out)]) == 1
    err = capfd.readouterr().err.splitlines()
    assert err[0] == said.format(out=out, t=tmp_path) and len(err) <= 2
    assert made == [] and sorted(tmp_path.rglob("*")) == before


@pytest.mark.parametrize("output", ["talk.mp4", "earlier.mp4"], ids=["bare name", "existing file"])
def test_output_in_the_current_folder_or_over_a_file(engines, wav, tmp_path, monkeypatch, capfd, output):
    # The nearest outputs that must pass: a bare name (its folder is the
    # current one) and a file already there, which the new video replaces.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "earlier.mp4").write_bytes(b"an earlier video")
    engines(50)
    assert cli.main(["render", "avatar", str(wav), "-o", output]) == 0
    assert capfd.readouterr().out == f"{output}: 50 frames, 2.00 s\n"
    with av.open(output) as c:
        assert sum(1 for _ in c.decode(video=0)) == 50
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted({"earlier.mp4", "hello.wav", output})


def test_an_avatar_code_gets_one_true_message(wav, tmp_path, capfd):
    # velmora.open itself, not a scripted one: its message would send the
    # user to this very command.
    assert cli.main(["render", "ABCDE12345", str(wav), "-o", str(tmp_path / "a.mp4")]) == 1
    said = capfd.readouterr()
    assert said.err == ("velmora: ABCDE12345 looks like the code of an avatar held by the service, and this command "
                        "cannot fetch avatars from the service: give the path of an avatar file or folder on this "
                        "machine\n") and said.out == ""


def test_a_folder_named_like_a_code_is_an_avatar(engines, wav, tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "ABCDE12345").mkdir()
    made = engines(50)
    assert cli.main(["render", "ABCDE12345", str(wav), "-o", "a.mp4"]) == 0
    assert capfd.readouterr().out == "a.mp4: 50 frames, 2.00 s\n" and len(made) == 1


# Each case: the audio file (made by the lambda in tmp_path) and what the
# command says, a pattern in which {path} stands for the file.
@pytest.mark.parametrize("audio, said", [
    (lambda t: write_wav_bytes(t / "empty.wav", b""), r"velmora: could not read that audio\n  \(no audio in that file\)\n"),
    # Half a sample: no sample, or the decoder's error (of one or more lines).
    (lambda t: write_wav_bytes(t / "empty.wav", b"\x01"), r"velmora: could not read that audio\n(  \(.*\S\)\n)?"),
    # ffmpeg's text, whose own line break stays out of the parentheses.
    (lambda t: (t / "notes.txt").write_text("a word\n") and t / "notes.txt",
     r"velmora: could not read that audio\n  \(file:{path}: Invalid data found when processing input\)\n"),
], ids=["header only", "one byte", "a text file"])
def test_audio_with_no_samples_is_refused_before_loading(engines, tmp_path, capfd, audio, said):
    made = engines(50)
    path = audio(tmp_path)
    assert cli.main(["render", "avatar", str(path), "-o", str(tmp_path / "a.mp4")]) == 1
    err = capfd.readouterr().err
    assert re.fullmatch(said.format(path=re.escape(str(path))), err, re.S), err
    assert made == [] and sorted(p.name for p in tmp_path.iterdir()) == [path.name]


def test_one_sample_is_audio_and_is_decoded_once(engines, tmp_path, capfd, monkeypatch):
    # The nearest audio that must pass, read once: the render is given the
    # samples the check decoded.
    decoded = []
    pcm = _open._pcm
    monkeypatch.setattr(_open, "_pcm", lambda obj: decoded.append(obj) or pcm(obj))
    made = engines(50)
    wav = write_wav_bytes(tmp_path / "one.wav", b"\x10\x00")
    assert cli.main(["render", "avatar", str(wav), "-o", str(tmp_path / "a.mp4")]) == 0
    assert capfd.readouterr().out == f"{tmp_path / 'a.mp4'}: 50 frames, 2.00 s\n"
    assert made[0].chunks == [b"\x10\x00"]
    assert [x for x in decoded if not isinstance(x, bytes)] == [str(wav)]


ROOT = pathlib.Path(__file__).resolve().parents[1]


def run_program(engine, wav, out, stderr=subprocess.PIPE, stdout=subprocess.PIPE, close=None, start=()):
    """tests.cli_program over ``engine`` in a process group of its own,
    rendering ``wav`` to ``out``, with the signals a terminal's foreground
    job has; ``close`` (1 or 2) names a standard file descriptor to close,
    as by ``2>&-``; ``start`` is a command it is started through."""
    env = {k: v for k, v in os.environ.items() if k != "VELMORA_ENGINE_QUIET"}
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT)] + [p for p in [env.get("PYTHONPATH")] if p])
    cmd = [sys.executable, "-m", "tests.cli_program", engine, "render", "avatar", str(wav), "-o", str(out)]
    if close is not None:
        cmd = ["sh", "-c", f'exec "$@" {close}>&-', "sh"] + cmd
    return subprocess.run(signals_as_from_a_terminal.PREFIX + list(start) + cmd, stdout=stdout, stderr=stderr,
                          stdin=subprocess.DEVNULL, text=True, env=env, cwd=ROOT, start_new_session=True,
                          timeout=120)


def test_a_native_crash_shows_its_last_lines(wav, tmp_path):
    # The engines' lines are held back from the terminal, and those written
    # before the process died of a signal come out after it, below the
    # Python stack the fault handler wrote: no lines of the render are lost
    # with it, and the status is the signal's.
    out = tmp_path / "talk.mp4"
    out.write_bytes(b"an earlier video")
    done = run_program("aborts", wav, out)
    lines = done.stderr.splitlines()
    assert done.returncode == -signal.SIGABRT and done.stdout == ""
    assert lines[:4] == ["[le] a line from the load", "[le] a line from the render",
                         "[le] free(): corrupted unsorted chunks", "Fatal Python error: Aborted"], done.stderr
    assert any(x.strip().startswith('File "') and x.endswith(" in native_abort") for x in lines)
    assert lines[-1] == "velmora: the render ended abruptly; the lines above are the last it wrote"
    assert out.read_bytes() == b"an earlier video"


# Each case: the engine of tests.cli_program (a signal at frame 10), the exit
# status and the last lines on standard error.
@pytest.mark.parametrize("engine, status, said", [
    ("interrupted", 130, "velmora: interrupted"),
    ("terminated", 128 + signal.SIGTERM, "velmora: stopped by SIGTERM"),
    ("hung up", 128 + signal.SIGHUP, "velmora: stopped by SIGHUP"),
    # The interrupt lands in a library that makes an ImportError of it.
    ("interrupted in a library", 130, "velmora: interrupted"),
], ids=["interrupted", "terminated", "hung up", "interrupted in a library"])
def test_a_signal_stops_the_render_alone(wav, tmp_path, engine, status, said):
    # The signal reaches the whole process group, as a Ctrl-C at the
    # terminal does, while the engines' lines are held: the render stops
    # with the signal's own words and status, whatever the code it landed
    # in made of it, and leaves no temporary video; the keeper of those
    # lines (in a session of its own) neither shows them nor dies of it.
    out = tmp_path / "talk.mp4"
    out.write_bytes(b"an earlier video")
    done = run_program(engine, wav, out)
    assert done.returncode == status and done.stdout == "", done.stderr
    # Off a terminal no empty line goes before the message.
    lines = done.stderr.splitlines()
    assert lines[-1] == said and "" not in lines, done.stderr
    assert "[le]" not in done.stderr and "Traceback" not in done.stderr
    assert out.read_bytes() == b"an earlier video"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hello.wav", "talk.mp4"]


# Each case: the engine of tests.cli_program (its signal at frame 10, or as
# the interpreter ends) and how the command is started (with that signal
# ignored).
@pytest.mark.parametrize("engine, start", [
    ("hung up", ["nohup"]),
    # A background job of a script (no job control) starts so.
    ("interrupted", ["sh", "-c", 'trap "" INT; exec "$@"', "sh"]),
    ("interrupted at exit", []),
], ids=["SIGHUP under nohup", "SIGINT in the background of a script", "SIGINT from an exit hook"])
def test_a_signal_the_run_ignores(wav, tmp_path, engine, start):
    # The terminal closes under a render started with nohup: the render goes
    # on to its video and result line. A run that is over (its program
    # block's main returned) ends as it was, without a traceback.
    out = tmp_path / "talk.mp4"
    done = run_program(engine, wav, out, start=start)
    assert (done.returncode, done.stdout) == (0, f"{out}: 50 frames, 2.00 s\n"), done.stderr
    assert "Traceback" not in done.stderr and "Exception ignored" not in done.stderr, done.stderr
    with av.open(str(out)) as c:
        assert sum(1 for _ in c.decode(video=0)) == 50
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hello.wav", "talk.mp4"]


@pytest.mark.parametrize("stderr, said", [
    # The line starts after the progress bar, or the ^C the terminal echoed.
    (Terminal(), "\nvelmora: interrupted\n"),
    (io.StringIO(), "velmora: interrupted\n"),
], ids=["terminal", "not a terminal"])
def test_the_interrupted_line(monkeypatch, stderr, said):
    monkeypatch.setattr(sys, "stderr", stderr)
    assert cli._stopped(signal.SIGINT) == 130 and stderr.getvalue() == said


def test_an_interrupt_after_the_rename_keeps_the_new_video(wav, tmp_path):
    # The Ctrl-C comes while the avatar is released, the video already in
    # place: the run is interrupted, with no result line, and the new video
    # stays whole.
    out = tmp_path / "talk.mp4"
    out.write_bytes(b"an earlier video")
    done = run_program("interrupted at close", wav, out)
    assert (done.returncode, done.stdout) == (130, "")
    assert done.stderr.splitlines()[-1] == "velmora: interrupted", done.stderr
    with av.open(str(out)) as c:
        assert sum(1 for _ in c.decode(video=0)) == 50
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hello.wav", "talk.mp4"]


@pytest.mark.parametrize("stdout, status, said", [
    ("broken pipe", 128 + signal.SIGPIPE, []),
    ("closed", 0, []),
    ("full", 1, ["velmora: could not write to standard output: No space left on device"]),
], ids=["broken pipe", "closed", "full"])
def test_standard_output_that_takes_nothing(wav, tmp_path, stdout, status, said):
    # A reader of the result line that is gone (| head -c0): the video is
    # kept and nothing more is said, with the status of a pipe closed under
    # a writer. A closed standard output (>&-) is no failure. A full one
    # (> /dev/full) is, said in one line; the video is kept.
    out = tmp_path / "talk.mp4"
    if stdout == "closed":
        done = run_program("good", wav, out, close=1)
    elif stdout == "full":
        if not os.path.exists("/dev/full"):
            pytest.skip("no /dev/full here")
        with open("/dev/full", "w") as full:
            done = run_program("good", wav, out, stdout=full)
    else:
        read, write = os.pipe()
        os.close(read)
        try:
            done = run_program("good", wav, out, stdout=write)
        finally:
            os.close(write)
    assert done.returncode == status, done.stderr
    assert [x for x in done.stderr.splitlines() if not x.startswith("rendering: ")] == said, done.stderr
    with av.open(str(out)) as c:
        assert sum(1 for _ in c.decode(video=0)) == 50
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hello.wav", "talk.mp4"]


@pytest.mark.parametrize("stderr", ["closed", "broken pipe"])
@pytest.mark.parametrize("engine, status, said", [
    ("good", 0, "{out}: 50 frames, 2.00 s\n"),
    ("fails", 1, "velmora: the render stopped\n  (the director stopped)\n"),
    ("aborts", -signal.SIGABRT, "velmora: the render ended abruptly\n"),
], ids=["good", "fails", "aborts"])
def test_standard_error_that_takes_nothing(wav, tmp_path, stderr, engine, status, said):
    # Progress is dropped, the result line is written as usual and the
    # command's own message goes to standard output; the engines' lines,
    # written to file descriptor 2, land in no file the render opened.
    out = tmp_path / "talk.mp4"
    out.write_bytes(b"an earlier video")
    if stderr == "closed":
        done = run_program(engine, wav, out, close=2)
    else:
        read, write = os.pipe()
        os.close(read)
        try:
            done = run_program(engine, wav, out, stderr=write)
        finally:
            os.close(write)
    assert (done.returncode, done.stdout) == (status, said.format(out=out))
    if status == 0:
        with av.open(str(out)) as c:
            assert sum(1 for _ in c.decode(video=0)) == 50
    else:
        assert out.read_bytes() == b"an earlier video"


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
