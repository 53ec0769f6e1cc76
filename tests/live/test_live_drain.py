"""Second-generation streams: the runtime of the next utterance and the
drain of an utterance's tail."""

import logging

import numpy as np
import pytest

from tests.fixtures.live_runtime import ScriptedFailure, read_stamp
from tests.live.streams import scripted_session


@pytest.mark.parametrize("engine_id", ["lumeth1", None, "lumeth2-light", "lumeth2-golden", "cadrel2"])
def test_fresh_runtime(vloop, clock, engine_id):
    s = scripted_session(vloop, clock, engine_id=engine_id)
    first = s._runtime
    got = [s._fresh_runtime(s._fixture) for _ in range(2)]
    if engine_id in (None, "lumeth1"):
        assert len({id(first), *map(id, got)}) == 3
        assert all(rt.fixture is s._fixture for rt in got)
        assert first.count("reset_stream") == 0 and s._runtime is first  # the caller stores it
    else:
        assert got == [first, first] and first.count("reset_stream") == 2


def test_a_failing_reset_keeps_the_runtime(vloop, clock, caplog):
    s = scripted_session(vloop, clock, engine_id="lumeth2-light", fail={"reset_stream": 1})
    with caplog.at_level(logging.WARNING, logger="velmora"):
        assert s._fresh_runtime(s._fixture) is s._runtime
    assert [r.getMessage() for r in caplog.records] == [
        "velmora: could not reset the engine between utterances (ScriptedFailure: reset_stream: scripted failure at "
        "call 1)"]


SPT20 = 800  # 20 frames per second: the drain polls every 50 ms


def drain_session(vloop, clock, **knobs):
    s = scripted_session(vloop, clock, engine_id="lumeth2-light", output_buffer_size=0, spt=SPT20, **knobs)
    return s


def drain(run, s, *, audio_ticks=5.5, emitted=0):
    tail_total = int(np.ceil(audio_ticks))
    buf = np.zeros((tail_total + 16) * SPT20, dtype=np.float32)
    buf[:int(audio_ticks * SPT20)] = 0.1
    return run(s._drain_v2_tail(rt=s._runtime, pcm_buf=buf, spt=SPT20, ticks_emitted=emitted,
                                tail_total=tail_total, message_id="m"))


def frames_of(s):
    out = []
    while not s._out_queue.empty():
        out.append(s._out_queue.get_nowait())
    return out


def test_a_tail_ready_at_once(run, vloop, clock):
    s = drain_session(vloop, clock, latency_ticks=2)
    assert drain(run, s) == 6
    rt = s._runtime
    assert rt.count("end_utterance") == 1 and rt.count("pull_frame") == 6
    assert [a.size for a in rt.pushed_audio] == [22 * SPT20]  # the padding goes in too
    frames = frames_of(s)
    assert [f.frame_index for f in frames] == list(range(6))
    assert not any(f.end_of_speech or f.audio_chunk.last_chunk for f in frames)


def test_a_slow_tail_never_stalls(run, vloop, clock):
    s = drain_session(vloop, clock, latency_ticks=30, tail_interval_s=1.5)
    t0 = clock()
    assert drain(run, s) == 6
    assert clock() - t0 == pytest.approx(9.0, abs=0.06)
    assert [f.frame_index for f in frames_of(s)] == list(range(6))


def test_a_tail_that_never_comes(run, vloop, clock):
    s = drain_session(vloop, clock, latency_ticks=40)
    s._runtime.end_utterance = lambda: None
    t0 = clock()
    assert drain(run, s) == 0
    waited = clock() - t0
    assert 2.0 < waited <= 2.0 + 0.05 + 1e-6
    polls = s._runtime.count("ticks_available")
    assert 41 <= polls <= 44  # one a frame period (and the first pass)


@pytest.mark.parametrize("rendering, emitted", [(False, 0), (True, 6)])
def test_a_tail_later_than_the_stall_span(run, vloop, clock, rendering, emitted):
    """The engine needs 5 s for the tail (a loaded machine): waited for while
    the engine says it is still rendering it, given up on after 2 s when it
    cannot say."""
    s = drain_session(vloop, clock, latency_ticks=30, render_cost_s=5.0, rendering=rendering)
    t0 = clock()
    assert drain(run, s) == emitted
    waited = clock() - t0
    if rendering:
        assert 5.0 <= waited <= 5.0 + 0.05 + 1e-6
        assert [f.frame_index for f in frames_of(s)] == list(range(6))
    else:
        assert 2.0 < waited <= 2.0 + 0.05 + 1e-6


class Hung(Exception):
    pass


@pytest.mark.parametrize("can_end", [True, False])
@pytest.mark.parametrize("tick_every_s, emitted", [(None, 0), (29.9, 6)])
def test_a_render_that_never_ends_is_waited_for_at_most_30_s(run, vloop, clock, tick_every_s, emitted, can_end):
    """A runtime that keeps saying it renders while no tick comes is taken
    as hung 30 s after its last tick: one that can end its engine does (and
    raises), the drain of another gives up. One tick every 29.9 s keeps it
    going to the last."""
    if tick_every_s is None:
        s = drain_session(vloop, clock, latency_ticks=30, render_cost_s=1e6, rendering=True)
    else:
        s = drain_session(vloop, clock, latency_ticks=30, tail_interval_s=tick_every_s, rendering=True)
    ended = []
    if can_end:
        def end_engine(waited_s):
            ended.append((clock(), waited_s))
            raise Hung("ended")

        s._runtime.end_hung = end_engine
    t0 = clock()
    if tick_every_s is None and can_end:
        with pytest.raises(Hung):
            drain(run, s)
        ((t, waited_s),) = ended
        assert waited_s == 30.0 and 30.0 < t - t0 <= 30.0 + 0.05 + 1e-6
        return
    assert drain(run, s) == emitted and ended == []
    waited = clock() - t0
    if tick_every_s is None:
        assert 30.0 < waited <= 30.0 + 0.05 + 1e-6
    else:
        assert [f.frame_index for f in frames_of(s)] == list(range(6))
        assert 6 * tick_every_s <= waited <= 6 * tick_every_s + 0.05 + 1e-6


@pytest.mark.parametrize("rendering", [False, True])
@pytest.mark.parametrize("event", ["_stop_event", "_interrupt_event"])
def test_stop_or_barge_in_ends_the_drain(run, vloop, clock, event, rendering):
    s = drain_session(vloop, clock, latency_ticks=30, tail_interval_s=1.0, rendering=rendering)
    vloop.call_at(clock() + 2.5, getattr(s, event).set)
    assert drain(run, s) == 2
    assert clock() < 1000.0 + 2.6
    assert len(frames_of(s)) == 2


def test_stop_already_set(run, vloop, clock):
    s = drain_session(vloop, clock, latency_ticks=2)
    s._stop_event.set()
    assert drain(run, s) == 0
    rt = s._runtime
    assert [a.size for a in rt.pushed_audio] == [22 * SPT20]
    assert rt.count("end_utterance") == 1 and rt.count("pull_frame") == 0


def test_a_failing_end_utterance_is_ignored(run, vloop, clock, caplog):
    s = drain_session(vloop, clock, latency_ticks=30, fail={"end_utterance": 1})
    s._runtime.tail_interval_s = 0.2
    with caplog.at_level(logging.WARNING, logger="velmora"):
        n = drain(run, s)
    # Without end_utterance the held ticks never come: the drain ran its course.
    assert n == 0 and s._runtime.count("end_utterance") == 1 and not caplog.records


def test_a_failing_pull_reaches_the_caller(run, vloop, clock):
    s = drain_session(vloop, clock, latency_ticks=2, fail={"pull_frame": 3})
    with pytest.raises(ScriptedFailure):
        drain(run, s)
    assert len(frames_of(s)) == 2


def test_a_composed_session_drains_in_its_own_mode(run, vloop, clock):
    s = scripted_session(vloop, clock, engine_id="lumeth2-light", output_size=(10, 4), output_buffer_size=0,
                         spt=SPT20)
    assert drain(run, s, audio_ticks=7.2, emitted=3) == 5
    frames = frames_of(s)
    assert [f.frame_index for f in frames] == [3, 4, 5, 6, 7]
    assert all(f.bgr_image.shape == (4, 10, 3) for f in frames)
    assert [read_stamp(f.bgr_image)[0] for f in frames] == [0, 1, 2, 3, 4]  # this runtime's compose cursor
    assert s._runtime.count("push_audio") == 0 and s._stream_pushed == 0
    assert s._runtime.count("end_utterance") == 1
