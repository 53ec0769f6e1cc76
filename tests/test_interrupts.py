"""Signals on the real core, as a user sends them: `python -m velmora render`
and a Python program of its own, each in a process group of its own, get
SIGINT (a Ctrl-C at the terminal), SIGTERM or SIGHUP at a moment fixed by a
line the process writes: while ffmpeg reads the audio, inside ``le_create``
and ``le_utt_create``, while the speech models warm up, at the first frame,
in the render; the program also as NumPy's C extension loads. Each ends in its own words and status, without a crash, a
hang, a lost interrupt or a temporary video; an existing OUT stays as it
was. Then the session on a scripted core, with the interrupt at the calls
that make and free its handles. (tests/test_command_line.py stops a
scripted render at chosen frames, after the rename, and in a library that
turns the interrupt into an error.)
"""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading

import av
import pytest

from tests import signals_as_from_a_terminal
from tests.fixtures import speech_audio
from tests.test_demo import avatar  # noqa: F401  (the demo avatar, packed and unpacked, module-wide)
from tests.test_session import core  # noqa: F401  (the session's scripted core)
from velmora._session import Session

ROOT = pathlib.Path(__file__).resolve().parents[1]
# A hang, not a slow machine: every run ends in seconds.
HANG_S = 180

# The moments a signal is sent at: the start of the line a process writes
# on standard error then. The core's lines come in this order.
MOMENTS = {
    # The stand-in for ffmpeg writes this on the command's standard error.
    "reading the audio": "ffmpeg: reading the audio",
    "in le_create": "[le-driver] target_frames.mp4 decoded IN PLACE",  # near its end
    "in le_utt_create": "[le] director intra-op",  # it builds the renderer
    "as le_utt_create returns": "[le_a2x] live cadence",  # its last line
    "warming up": "[le_a2x] short-window w2v frontend loaded",  # the warm-up thread, while Session waits
    "first frame": "[le-paste] executor=",
    "frame 25": "rendering: 25/",  # the command's progress, after frame 25 is written
    "frame 50": "rendering: 50/",
}


@pytest.fixture(scope="module")
def speech(tmp_path_factory):
    """8 s of voiced tone: a render that runs for seconds after its first
    frames, so a signal sent at one is acted on long before the end."""
    path = tmp_path_factory.mktemp("speech") / "speech.wav"
    speech_audio.write_wav(path, speech_audio.tone(8.0))
    return path


@pytest.fixture(scope="module")
def env(avatar, tmp_path_factory):
    e = {k: v for k, v in os.environ.items()
         if k not in ("W2V_ONNX", "LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX", "VELMORA_W2V_ONNX",
                      "VELMORA_ENGINE_QUIET")}
    # ffmpeg as the command runs it, after a line on the command's own
    # standard error (ffmpeg's is captured).
    real = shutil.which("ffmpeg")
    if real is None:
        pytest.skip("the ffmpeg program is needed")
    bin_dir = tmp_path_factory.mktemp("bin")
    stand_in = bin_dir / "ffmpeg"
    stand_in.write_text(f'#!/bin/sh\necho "{MOMENTS["reading the audio"]}" > /proc/$PPID/fd/2\nexec {real} "$@"\n')
    stand_in.chmod(0o755)
    e.update(VELMORA_MODELS_ROOT=str(avatar.w2v), VELMORA_CACHE_DIR=str(tmp_path_factory.mktemp("cache")),
             LE_DRIVER_HWDEC="0", PATH=os.pathsep.join([str(bin_dir), e.get("PATH", "")]),
             PYTHONPATH=os.pathsep.join([str(ROOT)] + [p for p in [e.get("PYTHONPATH")] if p]))
    return e


class Run:
    """What a process said and how it ended."""

    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err


def signal_at(cmd, env, line, signum, cwd):
    """Runs ``cmd`` in a process group of its own, with the signals a
    terminal's foreground job has, and sends ``signum`` to the group as soon
    as it writes a line starting with ``line`` on standard error (never,
    when ``line`` is None). A run that does not end within HANG_S, or never
    writes the line, fails the test."""
    proc = subprocess.Popen(signals_as_from_a_terminal.PREFIX + cmd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd,
                            start_new_session=True)
    seen, said = threading.Event(), {proc.stdout: [], proc.stderr: []}

    def read(pipe):
        for raw in pipe:
            said[pipe].append(raw.decode("utf-8", "replace"))
            if pipe is proc.stderr and line is not None and said[pipe][-1].startswith(line):
                seen.set()

    readers = [threading.Thread(target=read, args=(pipe,), daemon=True) for pipe in said]
    for reader in readers:
        reader.start()
    try:
        if line is not None:
            if not seen.wait(HANG_S):
                pytest.fail(f"no line {line!r} within {HANG_S} s:\n{''.join(said[proc.stderr])}")
            os.killpg(proc.pid, signum)
        status = proc.wait(HANG_S)
    except subprocess.TimeoutExpired:
        pytest.fail(f"hung after the signal:\n{''.join(said[proc.stderr])}")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    for reader in readers:
        reader.join(HANG_S)
    return Run(status, "".join(said[proc.stdout]), "".join(said[proc.stderr]))


def said_after(signum):
    """The command's last line on a signal."""
    if signum == signal.SIGINT:
        return "velmora: interrupted"
    return f"velmora: stopped by {signal.Signals(signum).name}"


# Each case: the moment, whether the engines' lines are let through
# (--verbose, so that the core's own lines can be waited for), the signal,
# and how many runs. 40 runs in all; before the mends most of those inside
# le_utt_create crashed at exit.
COMMAND_MOMENTS = [
    ("reading the audio", False, signal.SIGINT, 3),
    ("reading the audio", False, signal.SIGTERM, 1),
    ("in le_create", True, signal.SIGINT, 4),
    ("in le_create", True, signal.SIGHUP, 2),
    ("in le_utt_create", True, signal.SIGINT, 8),
    ("in le_utt_create", True, signal.SIGTERM, 2),
    ("as le_utt_create returns", True, signal.SIGINT, 4),
    ("warming up", True, signal.SIGINT, 3),
    ("warming up", True, signal.SIGHUP, 1),
    ("first frame", True, signal.SIGINT, 3),
    ("frame 25", False, signal.SIGINT, 4),
    ("frame 25", False, signal.SIGTERM, 3),
    ("frame 50", False, signal.SIGHUP, 2),
]


@pytest.mark.parametrize("moment, verbose, signum, runs", COMMAND_MOMENTS,
                         ids=[f"{m[0]}, {m[2].name}{', verbose' * m[1]}" for m in COMMAND_MOMENTS])
def test_the_command_stops_on_a_signal(avatar, speech, env, tmp_path, moment, verbose, signum, runs):
    out = tmp_path / "talk.mp4"
    out.write_bytes(b"an earlier video")
    cmd = [sys.executable, "-m", "velmora", "render", avatar.imx, speech, "-o", out] + ["--verbose"] * verbose
    for _ in range(runs):
        run = signal_at([str(x) for x in cmd], env, MOMENTS[moment], signum, tmp_path)
        assert (run.status, run.out) == (128 + signum, ""), run.err
        # The message comes last: every engine thread is gone by then.
        assert run.err.splitlines()[-1] == said_after(signum), run.err
        for noise in ("Traceback", "Exception ignored", "Fatal Python error"):
            assert noise not in run.err, run.err
        assert out.read_bytes() == b"an earlier video"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["talk.mp4"]


def test_the_command_left_alone_writes_its_video(avatar, env, tmp_path):
    # The neighbour: no signal, the video and its one result line.
    wav = tmp_path / "hello.wav"
    speech_audio.write_wav(wav, speech_audio.tone(2.0))
    out = tmp_path / "talk.mp4"
    out.write_bytes(b"an earlier video")
    run = signal_at([sys.executable, "-m", "velmora", "render", str(avatar.imx), str(wav), "-o", str(out)],
                    env, None, None, tmp_path)
    assert run.status == 0, run.err
    assert run.out == f"{out}: 56 frames, 2.24 s\n"
    with av.open(str(out)) as c:
        assert sum(1 for _ in c.decode(video=0)) == 56
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hello.wav", "talk.mp4"]


# A program that opens the unpacked avatar and renders the speech, catches
# the KeyboardInterrupt, then opens it again and renders a short clip, as a
# program may. With "numpy" a finder of its own sends the SIGINT when
# NumPy's C extension starts loading (at the first import the extension
# makes), where NumPy would turn a KeyboardInterrupt into an ImportError and
# be unusable for the rest of the process.
PROGRAM = """
import importlib.util
import signal
import sys


class InterruptAsNumpyLoads:
    def __init__(self):
        self.state = None  # then "found", "loading", "sent"

    def find_spec(self, name, path=None, target=None):
        if self.state == "loading":
            self.state = "sent"
            signal.raise_signal(signal.SIGINT)
        if self.state is None and name.endswith("._multiarray_umath"):
            self.state = "found"
            spec = importlib.util.find_spec(name)
            loader, finder = spec.loader, self

            class Loader:
                def create_module(self, spec):
                    finder.state = "loading"
                    return loader.create_module(spec)

                def exec_module(self, module):
                    loader.exec_module(module)

            spec.loader = Loader()
            return spec
        return None


if sys.argv[4] == "numpy":
    sys.meta_path.insert(0, InterruptAsNumpyLoads())
import velmora


def main():
    try:
        avatar = velmora.open(sys.argv[1])
        for i, frame in enumerate(avatar.render(sys.argv[2])):
            if i == 25:
                print("rendering: 25/", file=sys.stderr, flush=True)
    except KeyboardInterrupt:
        print("interrupted")
    else:
        print("rendered")
    with velmora.open(sys.argv[1]) as avatar:
        print(sum(1 for frame in avatar.render(sys.argv[3])), "frames")

main()
"""

# Each case: the moment of the SIGINT and how many runs; 42 in all.
PROGRAM_MOMENTS = [("as NumPy loads", 2), ("in le_create", 8), ("in le_utt_create", 12),
                   ("as le_utt_create returns", 8), ("warming up", 6), ("frame 25", 6)]


@pytest.fixture(scope="module")
def hello(tmp_path_factory):
    """2 s of voiced tone: 56 frames on the demo avatar."""
    path = tmp_path_factory.mktemp("hello") / "hello.wav"
    speech_audio.write_wav(path, speech_audio.tone(2.0))
    return path


@pytest.mark.parametrize("moment, runs", PROGRAM_MOMENTS, ids=[m[0] for m in PROGRAM_MOMENTS])
def test_a_program_that_catches_the_interrupt_goes_on(avatar, speech, hello, env, tmp_path, moment, runs):
    # The interrupt comes as a KeyboardInterrupt whatever the moment, and
    # the program renders again: a handle the core has just returned is
    # never lost to it, and NumPy is never left half imported. At exit the
    # engines and their threads are freed, so nothing is left running to
    # race the interpreter's shutdown.
    numpy = moment == "as NumPy loads"
    for _ in range(runs):
        run = signal_at([sys.executable, "-c", PROGRAM, str(avatar.dir), str(speech), str(hello),
                         "numpy" if numpy else "-"], env, None if numpy else MOMENTS[moment], signal.SIGINT, tmp_path)
        assert (run.status, run.out) == (0, "interrupted\n56 frames\n"), run.err
        assert "Fatal Python error" not in run.err and "Exception ignored" not in run.err, run.err


# ---- the session on a scripted core: where an interrupt lands ----------------


@pytest.fixture
def ctrl_c():
    """SIGINT raises KeyboardInterrupt, as in a program run at a terminal
    (a test run started in the background of a script ignores it)."""
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, before)


def interrupted(call):
    """``call``, after which a Ctrl-C arrives: its handler runs before the
    result is back in the caller, as it does when a native call returns."""

    def run(*args):
        result = call(*args)
        signal.raise_signal(signal.SIGINT)
        return result

    return run


# Each case: the call a Ctrl-C comes with, and the calls the core sees: every
# handle it made is freed, before the KeyboardInterrupt leaves the open.
@pytest.mark.parametrize("call, calls", [
    ("le_create", ["le_create", "le_destroy"]),
    ("le_utt_create", ["le_create", "le_utt_create", "le_utt_destroy", "le_destroy"]),
    ("le_utt_ready", ["le_create", "le_utt_create", "le_utt_destroy", "le_destroy"]),
])
def test_an_interrupted_open_frees_what_was_made(core, ctrl_c, tmp_path, call, calls):
    setattr(core, call, interrupted(getattr(core, call)))
    # The traceback, held, keeps the half-made session alive: no finaliser
    # frees it.
    with pytest.raises(KeyboardInterrupt) as held:
        Session(str(tmp_path), {})
    assert [c[0] for c in core.calls] == calls and held.traceback


def test_an_interrupted_close_frees_both_handles(core, ctrl_c, tmp_path):
    # Each once: the scripted core fails the test on a second destroy.
    s = Session(str(tmp_path), {})
    core.le_utt_destroy = interrupted(core.le_utt_destroy)
    with pytest.raises(KeyboardInterrupt):
        s.close()
    assert [c[0] for c in core.calls][-2:] == ["le_utt_destroy", "le_destroy"]
    before = list(core.calls)
    s.close()
    assert core.calls == before


def test_a_session_opens_off_the_main_thread(core, tmp_path):
    # No handler can be set aside there, nor runs there: the open goes on.
    made = []
    worker = threading.Thread(target=lambda: made.append(Session(str(tmp_path), {})))
    worker.start()
    worker.join()
    assert len(made) == 1 and [c[0] for c in core.calls] == ["le_create", "le_utt_create"]
    made[0].close()
