"""The offline render loop over scripted engines: clock and statistics,
interrupts, the short-render check, error mapping and the avatar's life."""

import logging
import time

import pytest

import velmora._mp4
from tests.scripted_engine import ScriptedEngine
from velmora import AvatarError, Failed, NotSupported
from velmora._borrow import BorrowUnavailable
from velmora._open import Avatar, RenderStats, _expected_frames, _RenderClock
from velmora._session import BYTES_PER_FRAME, FPS, EngineFailed, EngineUnavailable

SECOND = BYTES_PER_FRAME * FPS  # PCM bytes per second of audio
LOG_PREFIX = "velmora: render "


def clip_for(frames):
    """A clip that implies ``frames`` frames at 25 fps."""
    return b"\0" * (frames * BYTES_PER_FRAME)


# ---- clock -----------------------------------------------------------------


@pytest.mark.parametrize("t0, t1, n, want", [
    (None, None, 0, None),
    (None, 3.0, 2, None),
    (1.0, None, 2, None),
    (1.0, 2.0, 0, None),
    (10.0, 20.0, 250, RenderStats(250, 10.0, 25.0)),
    (5.0, 5.0, 3, RenderStats(3, 1e-9, 3 / 1e-9)),
    (5.0, 4.0, 1, RenderStats(1, 1e-9, 1 / 1e-9)),
])
def test_stats_table(t0, t1, n, want):
    c = _RenderClock()
    c._t0, c._t1, c._n = t0, t1, n
    assert c.stats() == want


def test_clock_stamps_the_first_chunk_taken(monkeypatch):
    ticks = iter([100.0, 101.5, 103.0, 104.0])
    monkeypatch.setattr(time, "perf_counter", lambda: next(ticks))
    c = _RenderClock()
    assert not hasattr(c, "__dict__")
    src = c.chunks(iter([b"a", b"b"]))
    assert c._t0 is None  # lazy: nothing is taken until the engine asks
    assert next(src) == b"a" and c._t0 == 100.0
    assert next(src) == b"b" and c._t0 == 100.0
    c.frame()
    c.frame()
    assert c.stats() == RenderStats(2, 3.0, 2 / 3.0)


@pytest.mark.parametrize("clip, fps, want", [
    (None, 25, None),
    (clip_for(250), 0, None),
    (clip_for(250), None, None),
    (b"", 25, None),
    (b"\0" * 1000, 25, None),  # shorter than one frame period
    (b"\0" * 10 * SECOND, 25, 250),
    (b"\0" * 10 * SECOND, 20, 200),
    (b"\0" * 10 * SECOND, 24.999999999999996, 249),  # 249.99999999999997 truncates
    (b"\0" * 2 * SECOND, 7.5, 15),
])
def test_expected_frames_table(clip, fps, want):
    assert _expected_frames(clip, fps) == want


# ---- render loop -------------------------------------------------------------


def velmora_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "velmora"]


def test_normal_end_logs_and_stores_stats(caplog):
    eng = ScriptedEngine(10)
    av = Avatar(eng, "lumeth2-light")
    with caplog.at_level(logging.INFO, logger="velmora"):
        got = list(av.render(clip_for(10)))
    assert got == [("frame", i) for i in range(10)]
    assert eng.calls == ["frames"] and eng.chunks == [clip_for(10)]
    st = av._render_stats
    assert st.frames == 10 and st.render_seconds > 0 and st.render_fps == 10 / st.render_seconds
    (line,) = velmora_lines(caplog)
    assert line.startswith(LOG_PREFIX + "10 frames in ") and line.endswith(
        " fps steady state (first audio push -> last frame; model load excluded)")


def test_early_close_interrupts_once_and_keeps_stats(caplog):
    eng = ScriptedEngine(10)
    av = Avatar(eng, "x")
    list(av.render(clip_for(10)))
    before = av._render_stats
    caplog.clear()
    with caplog.at_level(logging.INFO, logger="velmora"):
        it = av.render(clip_for(10))
        assert [next(it) for _ in range(3)] == [("frame", 0), ("frame", 1), ("frame", 2)]
        it.close()
    assert eng.calls == ["frames", "frames", "interrupt"]
    assert av._render_stats is before and velmora_lines(caplog) == []


def short_detail(delivered, floor_, expected, rate, reason):
    return (f"engine=e1 delivered {delivered} frames, expected >= {floor_} "
            f"(audio implies {expected} at {rate} fps); the render ended on: {reason}")


NO_FRAMES = "no frames came out of that render \u2014 check that the audio has speech in it, then try again"


@pytest.mark.parametrize("audio, delivered, fps, stop, refused", [
    # expected 250: allowance 5
    (clip_for(250), 245, 25, None, None),
    (clip_for(250), 244, 25, "quiet", (245, 250, 25, "quiet")),
    (clip_for(250), 244, 25.0, None, (245, 250, 25.0, "not recorded")),
    # 1..149 allow 2, 150 allows 3, 1000 allows 20
    (clip_for(100), 98, 25, None, None),
    (clip_for(100), 97, 25, None, (98, 100, 25, "not recorded")),
    (clip_for(149), 147, 25, None, None),
    (clip_for(149), 146, 25, None, (147, 149, 25, "not recorded")),  # 2.98 truncates to 2
    (clip_for(150), 147, 25, None, None),
    (clip_for(150), 146, 25, None, (147, 150, 25, "not recorded")),
    (clip_for(1000), 980, 25, None, None),
    (clip_for(1000), 979, 25, None, (980, 1000, 25, "not recorded")),
    # an expected count of 1 or 2 is covered whole
    (clip_for(1), 0, 25, None, None),
    (clip_for(2), 0, 25, None, None),
    # streamed audio, or no rate: only zero frames is short
    ([clip_for(100)], 1, 25, None, None),
    ([clip_for(100)], 0, 25, None, "none"),
    (clip_for(100), 1, None, None, None),
    (clip_for(100), 0, None, None, "none"),
    # a rate of 0 is no rate either
    (clip_for(100), 1, 0, None, None),
    (clip_for(100), 0, 0, None, "none"),
])
def test_short_render_table(audio, delivered, fps, stop, refused, caplog):
    eng = ScriptedEngine(delivered, fps=fps, stop_reason=stop)
    av = Avatar(eng, "e1")
    got = []
    with caplog.at_level(logging.INFO, logger="velmora"):
        if refused is None:
            got = list(av.render(audio))
        else:
            with pytest.raises(Failed) as e:
                for f in av.render(audio):
                    got.append(f)
    assert len(got) == delivered and "interrupt" not in eng.calls
    if refused is None:
        return
    assert e.value.__cause__ is None and e.value.__context__ is None
    if refused == "none":
        assert str(e.value) == NO_FRAMES and e.value.detail == "engine=e1 delivered 0 frames"
        return
    floor_, expected, rate, reason = refused
    assert str(e.value) == (f"that render stopped early \u2014 {delivered} frames came out of the {expected} "
                            "this audio should produce, so the video would be short. Render it again.")
    assert e.value.detail == short_detail(delivered, floor_, expected, rate, reason)
    # A short render still records and logs its statistics first.
    assert av._render_stats.frames == delivered
    assert velmora_lines(caplog)[-1].startswith(f"{LOG_PREFIX}{delivered} frames in ")


class Boom(Exception):
    pass


@pytest.mark.parametrize("raised, kind, message, detail", [
    (EngineFailed("render failed", "ep=cpu render: boom"), Failed, "render failed", "ep=cpu render: boom"),
    (EngineUnavailable("no engine here", "missing lib"), NotSupported, "no engine here", "missing lib"),
    (BorrowUnavailable("teeth failed", "bank", kind="install"), Failed, "teeth failed", "bank"),
    (Boom("x"), Failed, "the render stopped", "same"),
])
def test_engine_errors_are_mapped(raised, kind, message, detail):
    eng = ScriptedEngine(5, fail=raised, fail_after=2)
    it = Avatar(eng, "e").render(clip_for(5))
    assert [next(it), next(it)] == [("frame", 0), ("frame", 1)]
    with pytest.raises(kind) as e:
        next(it)
    assert type(e.value) is kind and str(e.value) == message
    assert e.value.detail is raised if detail == "same" else e.value.detail == detail
    assert e.value.__cause__ is None and e.value.__suppress_context__
    assert eng.calls == ["frames", "interrupt"]


def test_package_errors_pass_unchanged():
    err = NotSupported("not here", "d")
    eng = ScriptedEngine(3, fail=err, fail_after=1)
    with pytest.raises(NotSupported) as e:
        list(Avatar(eng, "e").render(clip_for(3)))
    assert e.value is err and eng.calls == ["frames", "interrupt"]


def test_bad_stream_item_interrupts_and_maps():
    eng = ScriptedEngine(4)
    with pytest.raises(Failed) as e:
        list(Avatar(eng, "e").render([b"\0\0", b"\0\0", None]))
    assert str(e.value) == "the render stopped" and isinstance(e.value.detail, TypeError)
    assert eng.chunks == [b"\0\0", b"\0\0"] and eng.calls == ["frames", "interrupt"]


def test_keyboard_interrupt_interrupts_and_propagates():
    eng = ScriptedEngine(3, fail=KeyboardInterrupt(), fail_after=1)
    with pytest.raises(KeyboardInterrupt):
        list(Avatar(eng, "e").render(clip_for(3)))
    assert eng.calls == ["frames", "interrupt"]


def test_failing_interrupt_replaces_the_close():
    eng = ScriptedEngine(5, interrupt_error=Boom("stuck"))
    it = Avatar(eng, "e").render(clip_for(5))
    next(it)
    with pytest.raises(Failed) as e:
        it.close()
    assert str(e.value) == "the render stopped" and isinstance(e.value.detail, Boom)
    assert eng.calls == ["frames", "interrupt"]


def test_closed_avatar_fails_at_the_first_step():
    eng = ScriptedEngine(3)
    av = Avatar(eng, "e")
    early = av.render(clip_for(3))
    with av as same:
        assert same is av
    it = av.render(clip_for(3))  # no error yet: nothing runs at the call
    for i in (early, it):
        with pytest.raises(Failed) as e:
            next(i)
        assert str(e.value) == "this avatar is closed" and e.value.detail is None
    assert eng.calls == ["close"]


def test_release_closes_the_engine_once():
    eng = ScriptedEngine(close_error=Boom("close failed"))
    av = Avatar(eng, "e")
    with pytest.raises(Boom):
        with av:
            pass
    av._release()
    av.__del__()
    assert eng.calls == ["close"] and av._closed
    # An exception inside the block propagates and still releases.
    eng2 = ScriptedEngine()
    with pytest.raises(ValueError):
        with Avatar(eng2, "e"):
            raise ValueError("inside")
    assert eng2.calls == ["close"]
    # The finaliser swallows ordinary errors and releases an unreleased avatar.
    eng3 = ScriptedEngine(close_error=Boom("late"))
    Avatar(eng3, "e").__del__()
    assert eng3.calls == ["close"]


def test_render_with_a_path_goes_to_the_writer(monkeypatch, tmp_path):
    seen = []
    monkeypatch.setattr(velmora._mp4, "_write", lambda *a: seen.append(a) or 7)
    av = Avatar(ScriptedEngine(), "e")
    assert av.render(b"\0\0", out_mp4="") == 7
    assert av.render(b"\0\0", out_mp4=tmp_path / "x.mp4") == 7
    assert seen == [(av, b"\0\0", ""), (av, b"\0\0", str(tmp_path / "x.mp4"))]


def test_avatar_surface():
    assert Avatar.__doc__ == "An open avatar.  Get one from :func:`velmora.open`."
    doc = Avatar.render.__doc__.splitlines()
    assert doc[0] == "render(self, audio, out_mp4: 'str | None' = None)"
    assert doc[2].strip() == "Yield the frames for ``audio``, or, with ``out_mp4=``, write them to an MP4."
    assert not hasattr(Avatar(ScriptedEngine(), "e"), "__dict__")
    assert issubclass(Failed, AvatarError)
