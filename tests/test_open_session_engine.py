"""The lumeth2 session adapter of the offline API over scripted sessions and
a virtual clock: the speech gate, the three stops after the end of the
input, the quiet deadline, the borrow guard, interrupts and construction."""

import json
import os
import pathlib
import subprocess
import sys
import types

import pytest

from velmora import Failed, InvalidAvatar, NotSupported
from velmora import _open
from velmora import _session as session_mod
from velmora._borrow import BorrowUnavailable
from velmora._open import Avatar, _SessionEngine
from velmora._session import LE_UTT_IDLE as IDLE
from velmora._session import LE_UTT_SPEECH as SPEECH
from velmora._session import EngineFailed

ROOT = pathlib.Path(__file__).resolve().parents[1]
RAMP = 2
IDLE_STOP = "idle-frame (avatar returned to rest)"
QUIET_STOP = "quiet-deadline (10s with no frame)"
NO_SPEECH = "no-speech-in-utterance"


class Wait:
    """A script step that lets ``seconds`` of virtual time pass."""

    def __init__(self, seconds):
        self.seconds = seconds


class Clock:
    """Virtual time for `_open`: monotonic() reads it, sleep() advances it."""

    def __init__(self):
        self.now = 1000.0
        self.sleeps = []

    def monotonic(self):
        return self.now

    def sleep(self, s):
        self.sleeps.append(s)
        self.now += s

    def perf_counter(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(_open, "time", c)
    return c


class ScriptedSession:
    """A session whose pulls follow ``script``: None, (frame, kind), or a
    Wait (time passes, then the next step); an empty script pulls None. A
    Wait needs the clock. ``calls`` records every call in order."""

    def __init__(self, script=(), clock=None, borrow=None, reset_error=None, check_error=None):
        self.script = list(script)
        self.clock = clock
        self.borrow = borrow
        self.reset_error, self.check_error = reset_error, check_error
        self.calls = []

    def reset(self):
        self.calls.append("reset")
        if self.reset_error is not None:
            raise self.reset_error

    def push(self, chunk):
        self.calls.append(("push", chunk))

    def pull(self):
        while self.script and isinstance(self.script[0], Wait):
            self.clock.now += self.script.pop(0).seconds
        self.calls.append("pull")
        return self.script.pop(0) if self.script else None

    def end(self):
        self.calls.append("end")

    def check_render(self):
        self.calls.append("check")
        if self.check_error is not None:
            raise self.check_error

    def close(self):
        self.calls.append("close")

    def count(self, name):
        return self.calls.count(name)


class Guard:
    """A borrow guard whose ``fail_at``-th check raises."""

    def __init__(self, fail_at=None):
        self.fail_at, self.checks = fail_at, 0

    def check(self):
        self.checks += 1
        if self.checks == self.fail_at:
            raise BorrowUnavailable("the teeth bank went away", "bank closed", kind="runtime")


def run(script, chunks=(b"\1\0",), **kw):
    s = ScriptedSession(script, **kw)
    eng = _SessionEngine("unused", session=s)
    return eng, s, list(eng.frames(iter(chunks)))


# (chunks, script, frames handed out, stop reason, check_render calls)
CASES = {
    "rest before speech dropped, rest after speech before the end yielded, first rest after the end stops": (
        [b"a", b"b"],
        [("r0", IDLE), ("k0", RAMP), ("s1", SPEECH), ("r1", IDLE), None,
         ("k2", RAMP), None,
         None, ("s3", SPEECH), ("k4", RAMP), ("r5", IDLE), ("s6", SPEECH)],
        ["s1", "r1", "k2", "s3", "k4"], IDLE_STOP, 2),
    "speech that starts only after the end": (
        [b"a"],
        [("r0", IDLE), None, ("r1", IDLE), ("k1", RAMP), ("s2", SPEECH), ("k3", RAMP), ("r4", IDLE)],
        ["s2", "k3"], IDLE_STOP, 1),
    "no speech: a frame other than speech after the deadline": (
        [b"a"],
        [("r0", IDLE), None, ("r1", IDLE), Wait(9.0), ("r2", IDLE), Wait(1.5), ("k3", RAMP), ("s4", SPEECH)],
        [], NO_SPEECH, 2),
    "no speech: an empty pull after the deadline": (
        [b"a", b"b"],
        [("r0", IDLE), None, None, ("r1", IDLE)],
        [], QUIET_STOP, 3),
    "speech then silence": (
        [b"a"],
        [("s0", SPEECH), None, ("s1", SPEECH)],
        ["s0", "s1"], QUIET_STOP, 2),
    "no chunks at all": ([], [], [], QUIET_STOP, 1),
}


@pytest.mark.parametrize("chunks, script, want, reason, checks", CASES.values(), ids=CASES.keys())
def test_speech_gate_and_stops(clock, chunks, script, want, reason, checks):
    eng, s, got = run(script, chunks, clock=clock)
    assert got == want
    assert eng.stop_reason == reason
    assert s.count("check") == checks
    assert s.calls[0] == "reset" and s.count("reset") == 1 and s.count("end") == 1
    assert [c[1] for c in s.calls if isinstance(c, tuple)] == chunks
    if reason == IDLE_STOP:
        assert s.calls[-1] == "pull"  # no check_render before the idle stop
    else:
        assert s.calls[-2:] == ["pull", "check"]


def test_each_chunk_is_drained_before_the_next_is_pushed(clock):
    _, s, _ = run([("s0", SPEECH), None, None, ("r1", IDLE)], [b"a", b"b"], clock=clock)
    assert s.calls[:8] == ["reset", ("push", b"a"), "pull", "pull", "check", ("push", b"b"), "pull", "check"]


def test_before_the_end_nothing_sleeps_and_after_it_polls_every_5_ms(clock):
    eng, s, got = run([None, None, None], [b"a", b"b", b"c"], clock=clock)
    assert got == [] and eng.stop_reason == QUIET_STOP
    pulls_before_end = s.calls[:s.calls.index("end")].count("pull")
    assert pulls_before_end == 3
    assert set(clock.sleeps) == {0.005}
    # the run ends at the first empty pull strictly later than end + 10 s
    assert clock.now > 1000.0 + 10.0 and clock.now - 0.005 <= 1000.0 + 10.0 + 1e-9


def test_every_frame_after_the_end_rearms_the_deadline(clock):
    script = [None, ("s0", SPEECH), Wait(9.0), ("s1", SPEECH), Wait(9.0), ("k2", RAMP), None]
    eng, s, got = run(script, [b"a"], clock=clock)
    assert got == ["s0", "s1", "k2"] and eng.stop_reason == QUIET_STOP
    assert clock.now == pytest.approx(1000.0 + 18.0 + 10.0, abs=0.006)


def test_no_speech_frames_before_the_deadline_are_dropped_without_sleeping(clock):
    script = [None] + [("r", IDLE)] * 50 + [Wait(10.5), ("r", IDLE)]
    eng, _, got = run(script, [b"a"], clock=clock)
    assert got == [] and eng.stop_reason == NO_SPEECH and clock.sleeps == []


def test_quiet_seconds_show_in_the_reason(clock, monkeypatch):
    monkeypatch.setattr(_open, "_QUIET", 2.5)
    eng, _, _ = run([("s0", SPEECH)], [b"a"], clock=clock)
    assert eng.stop_reason == "quiet-deadline (2s with no frame)"
    assert 2.5 < clock.now - 1000.0 <= 2.5 + 0.005 + 1e-9


@pytest.mark.parametrize("value, want", [
    (None, "10.0"), ("2.5", "2.5"), ("0", "0.0"), ("-1", "-1.0"), ("1e-3", "0.001"),
    ("nan", "10.0"), ("inf", "10.0"), ("-inf", "10.0"), ("NaN", "10.0"),
    ("abc", "ValueError: VELMORA_RENDER_QUIET must be a number of seconds; got 'abc'"),
    ("", "ValueError: VELMORA_RENDER_QUIET must be a number of seconds; got ''"),
])
def test_quiet_is_read_once_at_import(value, want):
    env = {k: v for k, v in os.environ.items() if k != "VELMORA_RENDER_QUIET"}
    if value is not None:
        env["VELMORA_RENDER_QUIET"] = value
    code = ("import os\n"
            "try:\n"
            "    import velmora._open as m\n"
            "except ValueError as e:\n"
            "    print('ValueError:', e)\n"
            "else:\n"
            "    os.environ['VELMORA_RENDER_QUIET'] = '99'\n"
            "    print(m._QUIET)\n")
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=ROOT, capture_output=True, text=True,
                         check=True)
    assert out.stdout.strip() == want


@pytest.mark.parametrize("fail_at, delivered", [(1, 0), (3, 2), (5, 4)])
def test_the_borrow_guard_is_checked_before_each_frame(clock, fail_at, delivered):
    guard = Guard(fail_at)
    s = ScriptedSession([("s0", SPEECH), ("s1", SPEECH), ("s2", SPEECH), None,
                         ("s3", SPEECH), ("s4", SPEECH), ("r", IDLE)], clock=clock, borrow=guard)
    eng = _SessionEngine("unused", session=s)
    got = []
    with pytest.raises(BorrowUnavailable):
        for f in eng.frames(iter([b"a"])):
            got.append(f)
    assert len(got) == delivered and guard.checks == fail_at
    assert eng.stop_reason == "unfinished"


def test_the_guard_is_read_once_per_render(clock):
    s = ScriptedSession([("s0", SPEECH), None, ("r", IDLE)], clock=clock, borrow=Guard())
    eng = _SessionEngine("unused", session=s)
    gen = eng.frames(iter([b"a"]))
    assert next(gen) == "s0"
    s.borrow = Guard(fail_at=1)  # a guard set mid-render is not consulted
    assert list(gen) == []


def test_a_consumer_that_stops_early_leaves_unfinished(clock):
    s = ScriptedSession([("s0", SPEECH), ("s1", SPEECH), None, ("r", IDLE)], clock=clock)
    eng = _SessionEngine("unused", session=s)
    gen = eng.frames(iter([b"a"]))
    assert next(gen) == "s0"
    gen.close()
    assert eng.stop_reason == "unfinished"
    # the next render starts again with a reset
    s.script = [("s9", SPEECH), None, ("r", IDLE)]
    assert list(eng.frames(iter([b"b"]))) == ["s9"] and eng.stop_reason == IDLE_STOP
    assert s.count("reset") == 2


def test_stop_reason_is_absent_until_the_first_render_and_errors_keep_the_previous():
    s = ScriptedSession(reset_error=RuntimeError("reset failed"))
    eng = _SessionEngine("unused", session=s)
    assert not hasattr(eng, "stop_reason")
    eng.stop_reason = "idle-frame (avatar returned to rest)"
    with pytest.raises(RuntimeError):
        list(eng.frames(iter([b"a"])))
    assert eng.stop_reason == "idle-frame (avatar returned to rest)"


@pytest.mark.parametrize("script, check_error, raised", [
    ([("s0", SPEECH), None, ("not a pair",)], None, ValueError),
    ([("s0", SPEECH), None], EngineFailed("render failed", "ep=cpu: boom"), EngineFailed),
])
def test_engine_errors_end_the_run(clock, script, check_error, raised):
    s = ScriptedSession(script, clock=clock, check_error=check_error)
    eng = _SessionEngine("unused", session=s)
    got = []
    with pytest.raises(raised):
        for f in eng.frames(iter([b"a"])):
            got.append(f)
    assert got == ["s0"] and eng.stop_reason == "unfinished"


def test_interrupt_resets_and_swallows_ordinary_errors():
    s = ScriptedSession()
    eng = _SessionEngine("unused", session=s)
    assert eng.interrupt() is None and s.calls == ["reset"]
    s.reset_error = EngineFailed("this session is closed")
    assert eng.interrupt() is None
    s.reset_error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        eng.interrupt()
    eng._s = None  # even reading the session is guarded
    assert eng.interrupt() is None


def test_close_closes_the_session_each_time_asked():
    s = ScriptedSession()
    eng = _SessionEngine("unused", session=s)
    eng.close()
    eng.close()
    assert s.calls == ["close", "close"]


def test_a_given_session_reads_no_manifest(tmp_path):
    s = ScriptedSession()
    eng = _SessionEngine(str(tmp_path / "nowhere"), session=s)
    assert eng._s is s and eng._session_mod is session_mod and eng.frames_per_second == session_mod.FPS
    assert vars(eng).keys() == {"_session_mod", "frames_per_second", "_s"}


# ---- construction over an avatar directory ---------------------------------


@pytest.fixture
def manifest_dir(tmp_path):
    d = tmp_path / "avatar"
    d.mkdir()
    (d / "manifest.json").write_text(json.dumps({"format": "le-bundle-v0", "engine": "lumeth2-light", "NT": 6}))
    return d


def fake_session(monkeypatch, error=None):
    made = []

    def Session(bundle, manifest, **options):
        made.append((bundle, manifest, options))
        if error is not None:
            raise error
        return ScriptedSession()

    monkeypatch.setattr(session_mod, "Session", Session)
    return made


def test_the_session_gets_the_directory_its_parsed_manifest_and_a_fixed_onset(monkeypatch, manifest_dir):
    made = fake_session(monkeypatch)
    eng = _SessionEngine(str(manifest_dir))
    # Every render starts at source frame 0, wherever the idle loop is.
    assert made == [(str(manifest_dir), {"format": "le-bundle-v0", "engine": "lumeth2-light", "NT": 6},
                     {"onset_source": 0})]
    assert isinstance(eng._s, ScriptedSession)


def no_kind():
    e = BorrowUnavailable("no teeth here", "bank missing")
    del e.kind
    return e


@pytest.mark.parametrize("error, kind", [
    (BorrowUnavailable("the teeth pass is not installed", "libtessera missing", kind="install"), NotSupported),
    (BorrowUnavailable("the teeth bank is damaged", "crc mismatch", kind="bank"), InvalidAvatar),
    (BorrowUnavailable("no teeth here", "bank missing"), InvalidAvatar),
    (no_kind(), InvalidAvatar),
])
def test_borrow_unavailable_at_construction(monkeypatch, manifest_dir, error, kind):
    fake_session(monkeypatch, error)
    with pytest.raises(kind) as e:
        _SessionEngine(str(manifest_dir))
    assert type(e.value) is kind
    assert str(e.value) == error.args[0] and e.value.detail == error.detail
    assert e.value.__cause__ is None and e.value.__suppress_context__


def test_other_construction_errors_pass_unchanged(monkeypatch, manifest_dir, tmp_path):
    boom = EngineFailed("the engine could not open that avatar", "le_create: mask read failed")
    fake_session(monkeypatch, boom)
    with pytest.raises(EngineFailed) as e:
        _SessionEngine(str(manifest_dir))
    assert e.value is boom
    (manifest_dir / "manifest.json").write_text("{")
    with pytest.raises(json.JSONDecodeError):
        _SessionEngine(str(manifest_dir))
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(FileNotFoundError):
        _SessionEngine(str(empty))


# ---- through the render loop ---------------------------------------------------


def test_an_avatar_over_the_adapter(clock, caplog):
    speech = [(f"s{i}", SPEECH) for i in range(25)]
    s = ScriptedSession([("r", IDLE)] + speech[:10] + [None] + speech[10:] + [("k", RAMP), ("r", IDLE)],
                        clock=clock)
    clip = b"\0" * (session_mod.BYTES_PER_FRAME * 27)  # implies 27 frames: 26 pass, floor 25
    with Avatar(_SessionEngine("unused", session=s), "lumeth2-light") as avatar:
        with caplog.at_level("INFO", logger="velmora"):
            frames = list(avatar.render(clip))
        assert len(frames) == 26 and avatar._render_stats.frames == 26
        assert any(r.getMessage().startswith("velmora: render 26 frames") for r in caplog.records)
        s.script = [("s", SPEECH)] * 3
        with pytest.raises(Failed) as e:
            list(avatar.render(clip))
        assert e.value.detail.endswith("the render ended on: " + QUIET_STOP)
        assert "delivered 3 frames, expected >= 25 (audio implies 27 at 25 fps)" in e.value.detail
    assert s.calls[-1] == "close" and s.count("reset") == 2


def test_a_render_stopped_early_interrupts_the_session(clock):
    s = ScriptedSession([("s0", SPEECH), ("s1", SPEECH)], clock=clock)
    with Avatar(_SessionEngine("unused", session=s), "lumeth2-light") as avatar:
        it = avatar.render(b"\0" * 2560)
        next(it)
        it.close()
    assert s.calls.count("reset") == 2 and s.calls[-1] == "close"


def test_borrow_failure_in_a_render_is_failed(clock):
    s = ScriptedSession([("s0", SPEECH)], clock=clock, borrow=Guard(fail_at=1))
    with Avatar(_SessionEngine("unused", session=s), "lumeth2-light") as avatar:
        with pytest.raises(Failed) as e:
            list(avatar.render(b"\0" * 2560))
    assert str(e.value) == "the teeth bank went away" and e.value.detail == "bank closed"


def test_frames_does_nothing_until_asked():
    s = ScriptedSession()
    eng = _SessionEngine("unused", session=s)
    gen = eng.frames(iter([b"a"]))
    assert isinstance(gen, types.GeneratorType) and s.calls == []
