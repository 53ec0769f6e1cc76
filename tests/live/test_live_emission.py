"""Tick emission: how many ticks go, their audio and pictures, the end mark,
stop and barge-in between frames, cadrel-2 slice feeding and feed timing,
and the talking note."""

import numpy as np
import pytest

from tests.fixtures.live_runtime import SPT, read_stamp
from tests.live.streams import scripted_session
from velmora._models import INT16_MAX


@pytest.fixture
def make(vloop, clock):
    def make(**kw):
        kw.setdefault("output_buffer_size", 0)
        return scripted_session(vloop, clock, **kw)
    return make


def taken(s):
    out = []
    while not s._out_queue.empty():
        out.append(s._out_queue.get_nowait())
    return out


def emit(run, s, pcm_buf, **kw):
    args = dict(rt=s._runtime, pcm_buf=pcm_buf, spt=SPT, out_size=s._output_size, ticks_emitted=0,
                message_id="m", eos_padding=False)
    args.update(kw)
    return run(s._emit_ready_ticks(**args))


def ticks(n, extra=0, value=0.25):
    return np.full(int(n * SPT + extra), value, dtype=np.float32)


def prefeed(s, pcm, pulls=0, end=False):
    """The runtime already has ``pcm`` and gave ``pulls`` pictures."""
    rt = s._runtime
    rt.push_audio(pcm)
    if end:
        rt.end_utterance()
    for _ in range(pulls):
        rt.pull_frame(-1)
    s._stream_pushed = pcm.size


@pytest.mark.parametrize("eos_padding, tail_total, expected", [
    (False, None, 1),   # 10 - 3 held back - 6 emitted, though 2 are ready
    (True, 12, 2),      # all that is ready
    (True, 7, 1),       # never past the tail
    (True, None, 2),    # what the runtime has
])
def test_streaming_count(run, make, eos_padding, tail_total, expected):
    s = make(latency_ticks=2)
    buf = ticks(10)
    prefeed(s, buf, pulls=6)
    assert s._runtime.ticks_available() == 2
    n = emit(run, s, buf, ticks_emitted=6, eos_padding=eos_padding, tail_total=tail_total)
    frames = taken(s)
    assert n == expected == len(frames)
    assert [f.frame_index for f in frames] == list(range(6, 6 + expected))
    assert [read_stamp(f.bgr_image)[0] for f in frames] == list(range(6, 6 + expected))
    assert all(f.bgr_image.shape == (6, 8, 3) for f in frames)


def test_nothing_due_still_pushes(run, make):
    s = make()
    assert emit(run, s, ticks(3, 100)) == 0
    assert [a.size for a in s._runtime.pushed_audio] == [3 * SPT + 100]
    assert s._stream_pushed == 3 * SPT + 100 and s._runtime.count("pull_frame") == 0
    assert emit(run, s, ticks(3, 100)) == 0
    assert len(s._runtime.pushed_audio) == 1  # nothing new to push


def test_composed_holds_back_and_closes_at_the_tail(run, make):
    s = make(output_size=(10, 4))
    assert emit(run, s, ticks(10, 5)) == 7
    frames = taken(s)
    assert [f.frame_index for f in frames] == list(range(7))
    assert all(f.bgr_image.shape == (4, 10, 3) for f in frames)
    assert s._runtime.count("push_audio") == 0 and s._stream_pushed == 0
    # The end of speech: the rest up to the tail, whatever the buffer holds.
    assert emit(run, s, ticks(13, 5), ticks_emitted=7, eos_padding=True, tail_total=11) == 4
    frames = taken(s)
    assert [f.frame_index for f in frames] == [7, 8, 9, 10]
    assert [f.end_of_speech for f in frames] == [False, False, False, True]
    assert [f.audio_chunk.last_chunk for f in frames] == [False, False, False, True]
    with pytest.raises(AssertionError):
        emit(run, s, ticks(13), ticks_emitted=11, eos_padding=True)


def test_tick_audio(run, make):
    s = make()
    buf = np.zeros(2 * SPT + 100, dtype=np.float32)
    probe = [1.5, -1.5, 16383.5 / INT16_MAX, -16383.5 / INT16_MAX, 16383.7 / INT16_MAX, -0.7 / INT16_MAX, 1.0, -1.0]
    buf[:len(probe)] = probe
    buf[2 * SPT:] = 0.5
    prefeed(s, buf, end=True)
    assert emit(run, s, buf, eos_padding=True, tail_total=3) == 3
    frames = taken(s)
    assert all(f.audio_chunk.data.size == SPT and f.audio_chunk.data.dtype == np.int16 for f in frames)
    assert all(f.audio_chunk.sample_rate == 16000 for f in frames)
    assert frames[0].audio_chunk.data[:len(probe)].tolist() == [32767, -32767, 16383, -16383, 16383, 0, 32767, -32767]
    last = frames[2].audio_chunk.data
    assert (last[:100] == 16383).all() and not last[100:].any()  # completed with zeros


@pytest.mark.parametrize("mode", [None, (10, 4)])
@pytest.mark.parametrize("stop_after, expected", [(0, 0), (2, 2)])
def test_stop_and_barge_in_end_emission_between_frames(run, make, mode, stop_after, expected):
    for event in ("_stop_event", "_interrupt_event"):
        s = make(output_size=mode)
        buf = ticks(12)
        if mode is None:
            prefeed(s, buf)
        plain = s._emit_out
        sent = []

        async def counting(item):
            sent.append(item)
            await plain(item)
            if len(sent) == stop_after:
                getattr(s, event).set()

        s._emit_out = counting
        if stop_after == 0:
            getattr(s, event).set()
        assert emit(run, s, buf) == expected
        picture_calls = s._runtime.count("pull_frame") + s._runtime.count("tick_compose_to_size")
        assert picture_calls == expected  # the tick it stopped at is not rendered


@pytest.mark.parametrize("error, outcome", [
    (ValueError("tick_compose_to_size: cursor past end"), 3),
    (ValueError("le_utt compose failed: status=6"), 3),
    (ValueError("width must be positive"), ValueError),
    (RuntimeError("cursor past end"), RuntimeError),
])
def test_compose_end_texts(run, make, error, outcome):
    s = make(output_size=(10, 4))
    rt = s._runtime
    plain = rt.tick_compose_to_size

    def compose(*args):
        if rt.count("tick_compose_to_size") == 3:
            raise error
        return plain(*args)

    rt.tick_compose_to_size = compose
    buf = ticks(8)
    if isinstance(outcome, type):
        with pytest.raises(outcome) as e:
            emit(run, s, buf, eos_padding=True, tail_total=5)
        assert e.value is error
    else:
        assert emit(run, s, buf, eos_padding=True, tail_total=5) == outcome
    frames = taken(s)
    assert len(frames) == 3 and not any(f.end_of_speech for f in frames)  # frames already out stay out


@pytest.mark.parametrize("mark_last", [True, False])
def test_streaming_end_mark(run, make, mark_last):
    s = make()
    buf = ticks(5)
    prefeed(s, buf, end=True)
    assert emit(run, s, buf, eos_padding=True, mark_last=mark_last) == 5
    frames = taken(s)
    assert [f.end_of_speech for f in frames] == [False] * 4 + [mark_last]
    assert [f.audio_chunk.last_chunk for f in frames] == [False] * 4 + [mark_last]
    assert all(f.source_message_id == "m" for f in frames)


def test_positional_arguments_are_refused(make):
    s = make()
    with pytest.raises(TypeError):
        s._emit_ready_ticks(s._runtime, ticks(4), SPT, None, 0, "m", False)


@pytest.mark.parametrize("total, pushes", [
    (48000, [25600, 22400]),
    (25600, [25600]),
    (25601, [25600, 1]),
    (60000, [25600, 25600, 8800]),
])
def test_cadrel2_long_runs_are_fed_in_slices(run, make, total, pushes):
    s = make(engine_id="cadrel2")
    buf = ticks(0, total)
    n = emit(run, s, buf)
    assert [a.size for a in s._runtime.pushed_audio] == pushes
    frames = taken(s)
    assert [f.frame_index for f in frames] == list(range(n))
    assert n == total // SPT - 3
    assert s._stream_pushed == total


def test_cadrel2_first_slice_goes_out_before_the_rest_is_pushed(run, make):
    s = make(engine_id="cadrel2")
    order = []
    plain = s._emit_out

    async def noting(item):
        order.append(("frame", item.frame_index, len(s._runtime.pushed_audio)))
        await plain(item)

    s._emit_out = noting
    emit(run, s, ticks(0, 48000))
    # The slice's 40 ticks, 3 held back from its end, go before the second push.
    assert [o for o in order if o[2] == 1] == [("frame", i, 1) for i in range(37)]
    assert order[37:] == [("frame", i, 2) for i in range(37, 72)]


def test_cadrel2_stop_during_slices(run, make):
    s = make(engine_id="cadrel2")
    plain = s._emit_out

    async def stopping(item):
        await plain(item)
        s._stop_event.set()

    s._emit_out = stopping
    assert emit(run, s, ticks(0, 80000)) == 1
    assert [a.size for a in s._runtime.pushed_audio] == [25600, 80000 - 25600]


@pytest.mark.parametrize("engine_id, output_size, writes", [
    ("cadrel2", None, True),
    ("cadrel2", (10, 4), False),
    ("lumeth2-light", None, False),
    ("lumeth1", None, False),
])
def test_cadrel2_feed_timing(run, make, clock, engine_id, output_size, writes):
    s = make(engine_id=engine_id, output_size=output_size, cost_s={"push_audio": 0.25})
    buf = ticks(0, 300)
    emit(run, s, buf)  # less than a tick: nothing becomes ready, nothing is noted
    assert getattr(s, "_c2_r0", None) is None
    buf = ticks(5)
    emit(run, s, buf)
    if not writes:
        assert not hasattr(s, "_c2_r0") and not hasattr(s, "_c2_steady_s")
        return
    assert s._c2_r0 == pytest.approx(0.25) and getattr(s, "_c2_steady_s", None) is None
    buf = ticks(9)
    emit(run, s, buf, ticks_emitted=2)
    assert s._c2_r0 == pytest.approx(0.25) and s._c2_steady_s == pytest.approx(0.25)
    s._c2_steady_s = 0.4
    s._runtime.cost_s["push_audio"] = 0.2
    emit(run, s, ticks(12), ticks_emitted=6)
    assert s._c2_steady_s == pytest.approx(0.34)


def test_talking_note(run, make):
    plain = make()
    buf = ticks(5)
    prefeed(plain, buf, end=True)
    emit(run, plain, buf, eos_padding=True)
    assert not hasattr(plain._runtime, "defer_talking_note") and not hasattr(plain._runtime, "last_pull_talking")
    assert not any(hasattr(f, "_vm_note") for f in taken(plain))

    s = make(talking=lambda tick: tick % 2 == 0)
    rt = s._runtime
    prefeed(s, buf, end=True)
    rt.last_pull_talking = True  # whatever it held, each pull starts from False
    emit(run, s, buf, eos_padding=True)
    frames = taken(s)
    assert rt.pull_flags == [(True, False)] * 5
    assert [getattr(f, "_vm_note", None) == rt.note_talking_delivered for f in frames] == [True, False, True,
                                                                                            False, True]
    assert rt.delivered_notes == 0  # attached, not called

    composed = make(output_size=(10, 4), talking=True)
    emit(run, composed, ticks(8))
    assert not any(hasattr(f, "_vm_note") for f in taken(composed))
    assert composed._runtime.pull_flags == []
