"""The cadrel-2 playout clock and its early-start test, in virtual time:
one picture per 50 ms, the hold before playback (36 pictures, fewer when
audio arrives and renders fast enough, at once when the utterance ends),
silent repeats on an underrun, resting frames between utterances, the
catch-up bound after a stall, barge-in, stop, and the clock's own failure.

The clock is driven alone (pictures put on its playout queue by hand) or
inside a session on the scripted chunked runtime (21 then 32 ticks)."""

import asyncio
from types import SimpleNamespace

import numpy as np
import pytest

from tests.fixtures.live_runtime import REST_TICK, read_stamp, stamped
from tests.live.streams import Recorder, speak, speech, scripted_session
from velmora import _avatar
from velmora._avatar import _STREAM_END, _C2StartRule
from velmora._models import AudioChunk, VideoFrame

PERIOD = 0.05
SPT = 800


# ---------------------------------------------------------------- start rule

def rule_for(runtime=None, **arrival):
    session = SimpleNamespace(_runtime=runtime, **arrival)
    return _C2StartRule(session, PERIOD, SPT)


FIRST = dict(_arr_t0=100.0, _arr_s=2.0)


@pytest.mark.parametrize("arrival, ready, now, expected, lag0", [
    # threshold 101.6 + 0.2 x 1.35 + 0.15 = 102.02; pictures last until 102.05
    (FIRST, 21, 101.0, True, 0.2),
    # got 1.5: lag0 floored, t_audio1 = 102.133, threshold 102.283
    (dict(FIRST, _arr_s=1.5), 21, 101.0, False, 0.0),
    (dict(FIRST, _arr_s=1.5), 27, 101.0, True, 0.0),
    # steady 0.3 is taken unscaled: threshold 102.05 (0.405 would give 102.155)
    # (lag0 counts the audio of the 22 pictures: 101.0 - (100.0 + 1.65 / 2.0))
    (dict(FIRST, _c2_steady_s=0.3), 22, 101.0, True, 0.175),
    (dict(FIRST, _c2_steady_s=0.405), 22, 101.0, False, 0.175),
    # r0 0.5 gives r1 0.675 whatever lag0 is: threshold 102.425
    (dict(FIRST, _c2_r0=0.5), 28, 101.0, False, 0.025),
    (dict(FIRST, _c2_r0=0.5), 29, 101.0, True, 0.0),
    # arrival ended at 100.5: rate 2.0 over that window, t_audio1 101.6, threshold 101.75
    (dict(_arr_t0=100.0, _arr_s=1.0, _arr_done=True, _arr_t_end=100.5), 14, 101.0, False, 0.0),
    (dict(_arr_t0=100.0, _arr_s=1.0, _arr_done=True, _arr_t_end=100.5), 16, 101.0, True, 0.0),
    # ended without an end time, or not ended: the window ends now (rate 1.0, threshold 103.35)
    (dict(_arr_t0=100.0, _arr_s=1.0, _arr_done=True, _arr_t_end=None), 21, 101.0, False, 0.0),
    (dict(_arr_t0=100.0, _arr_s=1.0, _arr_t_end=100.5), 21, 101.0, False, 0.0),
    (dict(_arr_t0=100.0, _arr_s=1.0, _arr_t_end=100.5), 48, 101.0, True, 0.0),
    # nothing arrived
    (dict(_arr_t0=None, _arr_s=2.0), 30, 101.0, False, None),
    (dict(_arr_t0=100.0, _arr_s=0), 30, 101.0, False, None),
    (dict(_arr_t0=100.0, _arr_s=None), 30, 101.0, False, None),
    ({}, 30, 101.0, False, None),
])
def test_start_rule(arrival, ready, now, expected, lag0):
    rule = rule_for(**arrival)
    assert rule.next_chunk_in_time(ready, now) is expected
    if lag0 is None:
        assert rule.t_chunk0 is None and rule.lag0 is None
    else:
        assert rule.t_chunk0 == now and rule.lag0 == pytest.approx(lag0)


def test_start_rule_keeps_the_first_chunk_of_the_utterance():
    session = SimpleNamespace(_runtime=None, **FIRST)
    rule = _C2StartRule(session, PERIOD, SPT)
    assert rule.next_chunk_in_time(21, 101.0)
    # More audio since, and later: the first call's figures stay.
    session._arr_s = 3.5
    assert rule.next_chunk_in_time(21, 101.4)
    assert rule.t_chunk0 == 101.0 and rule.lag0 == pytest.approx(0.2)
    # No arrival record (a barge-in forgot it): false, nothing changes.
    session._arr_t0 = None
    assert not rule.next_chunk_in_time(30, 102.0)
    assert rule.t_chunk0 == 101.0
    # The threshold never falls below t_chunk0 + r1 + margin: with chunk 1's
    # audio long in, 101.0 + 0.27 + 0.15 = 101.42 decides.
    session.__dict__.update(_arr_t0=100.0, _arr_s=50.0)
    assert not rule.next_chunk_in_time(7, 101.05)
    assert rule.next_chunk_in_time(8, 101.05)
    rule.forget()
    assert rule.t_chunk0 is None and rule.lag0 is None


@pytest.mark.parametrize("samples_for_chunk, need1", [
    (48000, 3.0),
    (lambda k: 44000 if k == 1 else 0, 2.75),
    (RuntimeError("cannot say"), 3.2),
    ("not a count", 3.2),
    (None, 3.2),  # a runtime without the operation
])
def test_chunk1_audio(samples_for_chunk, need1):
    runtime = SimpleNamespace()
    if samples_for_chunk is not None:
        def call(k):
            if isinstance(samples_for_chunk, BaseException):
                raise samples_for_chunk
            return samples_for_chunk(k) if callable(samples_for_chunk) else samples_for_chunk
        runtime.samples_for_chunk = call
    rule = rule_for(runtime)
    assert rule.chunk1_audio_s() == pytest.approx(need1)


def test_audio_ahead_of_the_frames():
    rule = rule_for()
    assert rule.ahead_s == pytest.approx(0.55)
    assert rule.audio_for(21) == pytest.approx(1.6)
    assert rule.audio_for(53) == pytest.approx(3.2)


# ----------------------------------------------------------- the clock alone

class Bench:
    """A session whose playout clock runs alone: `put` hands it items as the
    producer would, `log` holds (clock, item) of what it releases."""

    def __init__(self, loop, clock, *, fixture=True, output_buffer_size=0, take=True, **knobs):
        s = scripted_session(loop, clock, engine_id="cadrel2", spt=SPT, output_buffer_size=output_buffer_size,
                             **knobs)
        if not fixture:
            s._fixture = None
        s._running = True
        s._playout = asyncio.Queue()
        self.s = s
        self.clock = clock
        self.log = []
        self.task = loop.create_task(s._emit_clock(), name="velmora-c2-playout-clock")
        s._emitter_task = self.task
        self.reader = loop.create_task(self._read()) if take else None

    async def _read(self):
        while True:
            item = await self.s._out_queue.get()
            self.log.append((self.clock(), item))

    def put(self, *items):
        for it in items:
            self.s._playout.put_nowait(it)

    def released(self, what="pictures"):
        """(time, item) of the producer's pictures, or of other kinds."""
        tests = {"pictures": lambda it: isinstance(it, VideoFrame) and it.bgr_image is not None
                 and it.source_message_id is not None,
                 "resting": lambda it: getattr(it, "_vm_resting", False),
                 "silent": lambda it: isinstance(it, VideoFrame) and it.source_message_id is None
                 and not getattr(it, "_vm_resting", False)}
        return [(t, it) for t, it in self.log if tests[what](it)]


def pictures(n, start=0, message="m"):
    return [VideoFrame(bgr_image=stamped(i, 7), audio_chunk=AudioChunk(data=np.full(SPT, i + 1, dtype=np.int16)),
                       frame_index=i, source_message_id=message) for i in range(start, start + n)]


def eos(index, message="m"):
    return VideoFrame(frame_index=index, source_message_id=message, end_of_speech=True)


def steps(times):
    return [round(b - a, 9) for a, b in zip(times, times[1:])]


@pytest.fixture
def bench(vloop, clock):
    return lambda **kw: Bench(vloop, clock, **kw)


def test_pictures_leave_one_per_period(run, bench, clock):
    b = bench()
    b.put(*pictures(40), eos(40))
    run(asyncio.sleep(3.0))
    shown = b.released()
    assert [f.frame_index for _, f in shown] == list(range(40))
    assert steps([t for t, _ in shown]) == [PERIOD] * 39
    # The bare end-of-speech frame stops playback in the next period, which
    # then shows a resting frame; nothing was released before the first picture.
    i = next(k for k, (_, it) in enumerate(b.log) if getattr(it, "end_of_speech", False))
    assert b.log[i][0] == pytest.approx(shown[-1][0] + PERIOD)
    assert getattr(b.log[i + 1][1], "_vm_resting", False) and b.log[i + 1][0] == b.log[i][0]
    assert b.log[0][1] is shown[0][1]
    assert not b.task.done()


@pytest.mark.parametrize("n, tail, arrival, plays", [
    (35, None, {}, False),
    (36, None, {}, True),
    (5, "eos", {}, True),                                   # the utterance ended: at once
    (0, "end", {}, True),                                   # a stream that ends before any picture
    (3, "error", {}, True),
    (21, None, dict(t0=-1.0, got=2.0), True),               # early start (the 102.02 < 102.05 case)
    (21, None, dict(t0=-1.0, got=1.5), False),
    (20, None, dict(t0=-1.0, got=20.0), False),             # fewer than 21: no early start
])
def test_when_playback_starts(run, bench, clock, n, tail, arrival, plays):
    b = bench()
    run(asyncio.sleep(0.52))
    start = clock()
    if arrival:
        # The clock asks at its next period, 0.03 s from now.
        b.s._arr_t0 = start + 0.03 + arrival["t0"]
        b.s._arr_s = arrival["got"]
    error = RuntimeError("handed on")
    b.put(*pictures(n))
    b.put(*{"eos": [eos(n)], "end": [_STREAM_END], "error": [error], None: []}[tail])
    run(asyncio.sleep(2.5))
    shown = b.released()
    assert bool(shown or any(it is _STREAM_END or it is error for _, it in b.log)) is plays
    if plays and shown:
        assert shown[0][0] - start < PERIOD + 1e-9
        assert [f.frame_index for _, f in shown] == list(range(n))
    if tail == "end":
        assert b.log[-1][1] is _STREAM_END and b.task.done() and b.task.result() is None


def test_underrun_repeats_the_last_picture_with_silence(run, bench, clock):
    b = bench()
    b.s._arr_t0, b.s._arr_s = clock() - 1.0, 2.0
    b.put(*pictures(21))
    run(asyncio.sleep(1.5))
    first_silent = len(b.log)
    assert len(b.released()) == 21
    b.put(*pictures(32, start=21))
    run(asyncio.sleep(2.0))
    log = b.log
    shown = [t for t, it in log if isinstance(it, VideoFrame) and it.bgr_image is not None]
    assert steps(shown) == [PERIOD] * (len(shown) - 1), "one picture per period, repeats included"
    silent = b.released("silent")
    assert silent and not b.released("resting")[21:]
    for k, (_, f) in enumerate(log):
        if f in [g for _, g in silent]:
            before = [g for _, g in log[:k] if g.bgr_image is not None]
            assert f.bgr_image is before[-1].bgr_image
    assert read_stamp(silent[0][1].bgr_image)[0] == 20
    for _, f in silent:
        assert f.audio_chunk.data.size == SPT and not f.audio_chunk.data.any()
        assert f.audio_chunk.sample_rate == 16000 and not f.audio_chunk.last_chunk
        assert not hasattr(f, "_vm_resting") and f.source_message_id is None
    assert [f.frame_index for _, f in b.released()] == list(range(53))
    assert len(log) >= first_silent


@pytest.mark.parametrize("source, fixture, expect", [
    (None, True, "rest"),                       # the runtime's resting picture
    ([RuntimeError("no rest")], True, "last"),  # a raising call gives the last picture
    ([None], True, "last"),
    (None, False, "rest"),                      # no fixture: 800 samples still
])
def test_resting_frames(run, bench, clock, source, fixture, expect):
    b = bench(source=source, fixture=fixture)
    run(asyncio.sleep(0.5))
    before = b.released("resting")
    if expect == "last":
        assert b.log == [], "no picture is made up"
    else:
        assert len(before) >= 9
    b.put(*pictures(3), eos(3))
    run(asyncio.sleep(0.5))
    rest = b.released("resting")[len(before):]
    assert rest
    for _, f in before + rest:
        assert f._vm_resting is True
        assert f.audio_chunk.data.size == SPT and not f.audio_chunk.data.any()
        if expect == "rest":
            assert read_stamp(f.bgr_image)[0] == REST_TICK
        else:
            assert f.bgr_image is b.released()[-1][1].bgr_image
    if fixture:
        assert steps([t for t, _ in rest]) == [PERIOD] * (len(rest) - 1)


def test_queued_resting_frames_are_dropped_in_place(vloop, clock):
    s = scripted_session(vloop, clock, engine_id="cadrel2", output_buffer_size=6)
    rest = [VideoFrame(bgr_image=stamped(REST_TICK, 1)) for _ in range(3)]
    for f in rest:
        f._vm_resting = True
    silent = VideoFrame(bgr_image=stamped(5, 1))
    items = [rest[0], pictures(1)[0], silent, rest[1], RuntimeError("x"), rest[2]]
    for it in items:
        s._out_queue.put_nowait(it)
    s._drop_queued_resting()
    assert [s._out_queue.get_nowait() for _ in range(s._out_queue.qsize())] == [items[1], items[2], items[4]]


def test_playback_start_purges_the_resting_frames_queued(run, bench, clock):
    b = bench(output_buffer_size=6, take=False)
    run(asyncio.sleep(1.0))
    assert b.s._out_queue.full()
    b.put(*pictures(40))
    run(asyncio.sleep(0.2))

    async def take(n):
        return [await b.s._out_queue.get() for _ in range(n)]

    got = run(take(1))
    # The put under way when the queue filled lands, playback starts and
    # the resting frames queued go.
    run(asyncio.sleep(0.06))
    got += run(take(11))
    assert getattr(got[0], "_vm_resting", False)
    assert [it.frame_index for it in got[1:]] == list(range(11))
    assert all(it.source_message_id == "m" for it in got[1:])


def test_a_stall_is_not_made_up(run, bench, clock):
    b = bench(output_buffer_size=6, take=False)
    b.put(*pictures(300))
    out = []

    async def consume(n, stall_at=None):
        for k in range(n):
            if k == stall_at:
                await asyncio.sleep(2.0)
            item = await b.s._out_queue.get()
            out.append((clock(), item))

    run(consume(120, stall_at=20))
    times = [t for t, _ in out]
    assert [it.frame_index for _, it in out] == list(range(120))
    assert steps(times[:20]) == [PERIOD] * 19
    resumed = times[20]
    burst = [t for t in times if t == resumed]
    # Six were queued and one put was waiting; the next release sets the
    # schedule 0.5 s back, which is caught up without waiting (11 periods
    # more): 19 at once, where making up 2 s would take 40.
    assert len(burst) == 6 + 1 + 1 + 11
    after = times[20 + len(burst):]
    assert after[0] == pytest.approx(resumed + PERIOD) and steps(after) == [PERIOD] * (len(after) - 1)


def test_a_barge_in_keeps_only_terminal_items(run, bench, clock):
    b = bench()
    b.put(*pictures(25))
    run(asyncio.sleep(0.3))
    error = RuntimeError("handed on")
    b.put(*pictures(3, start=25), error)
    b.s._playout_reset = True
    b.put(*pictures(2, start=100, message="next"))  # reach the buffer before the reset check: dropped too
    run(asyncio.sleep(1.0))
    assert b.released() == []
    assert [it for _, it in b.log if it is error] == [error]
    assert b.s._playout_reset is False


def test_a_barge_in_keeps_what_the_next_utterance_sends_meanwhile(run, bench, clock):
    # The producer may hand on the next utterance's first frames while the
    # clock still waits, before it has seen the barge-in: made after it,
    # they carry its count and are played, the first picture included.
    b = bench()
    b.put(*pictures(25))
    run(asyncio.sleep(0.3))
    b.s._barge_count += 1
    b.s._playout_reset = True
    following = pictures(3, message="next") + [eos(3, message="next")]
    for it in following:
        it._vm_barge = b.s._barge_count
    b.put(*following)
    run(asyncio.sleep(1.0))
    assert [(f.source_message_id, f.frame_index) for _, f in b.released()] == [("next", 0), ("next", 1), ("next", 2)]
    assert b.s._playout_reset is False


def test_a_barge_in_while_playing_releases_nothing_more(run, bench, clock):
    b = bench()
    b.put(*pictures(40))
    run(asyncio.sleep(0.52))
    n = len(b.released())
    b.s._playout_reset = True
    run(asyncio.sleep(1.0))
    assert len(b.released()) == n
    # The next utterance is held again from the start.
    b.put(*pictures(30, message="next"))
    run(asyncio.sleep(1.0))
    assert len(b.released()) == n


@pytest.mark.parametrize("terminal", [True, False])
def test_stop_forwards_a_buffered_end_at_once(run, bench, clock, terminal):
    b = bench()
    b.put(*pictures(25))
    run(asyncio.sleep(0.3))
    error = RuntimeError("handed on")
    b.s._stop_event.set()
    at = clock()
    if terminal:
        b.put(error, _STREAM_END)
        run(asyncio.sleep(0.001))
        assert [(t, it) for t, it in b.log if not getattr(it, "_vm_resting", False)] == [(at, error), (at, _STREAM_END)]
        assert b.task.done()
    else:
        run(asyncio.sleep(1.0))
        assert not b.task.done() and b.released("resting")[-1][0] > at + 0.9


def test_a_cancellation_as_an_item_arrives_ends_the_clock(run, bench, clock):
    b = bench()
    run(asyncio.sleep(0.26))  # between two periods: the clock waits on its queue
    b.put(pictures(1)[0])
    b.task.cancel()

    async def ended():
        async with asyncio.timeout(5.0):
            await asyncio.gather(b.task, return_exceptions=True)

    run(ended())
    assert b.task.cancelled()
    b.reader.cancel()

    async def stopped():
        async with asyncio.timeout(5.0):
            await b.s.stop()

    run(stopped())
    assert b.s._emitter_task is None and not b.s._running


# ------------------------------------------------------- inside a session

@pytest.fixture
def c2(vloop, clock):
    def make(**knobs):
        knobs.setdefault("chunks", (21, 32))
        return scripted_session(vloop, clock, engine_id="cadrel2", spt=SPT, **knobs)
    return make


def message_frames(rec):
    (items,) = rec.by_message().values()
    return items


def test_an_utterance_plays_one_picture_per_period(run, c2, clock):
    s = c2(render_cost_s=0.3)
    pcm = speech(3.0, seed=1)

    async def go():
        rec = Recorder(s)
        await asyncio.sleep(0.5)
        await speak(s, pcm)
        await asyncio.sleep(3.0)
        return await rec.finish()

    rec = run(go())
    assert s._emitter_task is None and s._playout is None
    items = message_frames(rec)
    from tests.live.streams import check_utterance
    check_utterance(items, pcm, SPT, second_generation=True)
    # From the first picture to the end of speech, one picture-carrying
    # frame per period: the utterance's own or a silent repeat.
    log = rec.log
    first = next(i for i, (_, k, _) in enumerate(log) if k == "tick")
    end = next(i for i, (_, k, f) in enumerate(log) if k == "eos")
    shown = [t for t, k, f in log[first:end] if f.bgr_image is not None]
    assert steps(shown) == [PERIOD] * (len(shown) - 1)
    assert all(not getattr(f, "_vm_resting", False) for _, _, f in log[first:end])
    # Resting frames before and after, every period.
    before = [t for t, k, f in log[:first]]
    assert before and all(getattr(f, "_vm_resting", False) for _, _, f in log[:first])
    assert steps(before) == [PERIOD] * (len(before) - 1)
    assert getattr(log[end + 1][2], "_vm_resting", False)


@pytest.mark.parametrize("speed, early", [(4.0, True), (0.5, False)])
def test_fast_speech_starts_early(run, c2, clock, speed, early):
    s = c2()
    pcm = speech(4.0, seed=2)

    async def go():
        rec = Recorder(s)
        await speak(s, pcm, speed=speed)
        await asyncio.sleep(4.0)
        return await rec.finish()

    rec = run(go())
    pulls = [t for name, _, t in s._runtime.calls if name == "pull_frame"]
    start = next(t for t, k, _ in rec.log if k == "tick")
    buffered = sum(1 for t in pulls if t <= start)
    if early:
        assert 21 <= buffered < 36
    else:
        assert buffered >= 36
    items = message_frames(rec)
    from tests.live.streams import check_utterance
    check_utterance(items, pcm, SPT, second_generation=True)


def test_a_failing_start_rule_reaches_the_consumer_and_the_next_iteration_streams(run, c2, clock):
    s = c2()
    pcm = speech(1.3, seed=3)

    async def go():
        rec = Recorder(s)
        await s.push_audio(pcm.tobytes(), 16000, last_chunk=False)
        s._arr_s = "not a number"
        await asyncio.sleep(1.0)
        first = rec
        await asyncio.gather(first.task, return_exceptions=True)
        assert isinstance(first.ended, ValueError)
        s._arr_s = 1.3
        old_producer = s._producer_task
        rec = Recorder(s)
        await asyncio.sleep(0.1)
        assert s._producer_task is not old_producer and s._emitter_task.get_name() == "velmora-c2-playout-clock"
        await speak(s, speech(2.0, seed=4))
        await asyncio.sleep(3.0)
        return first, await rec.finish()

    first, rec = run(go())
    assert not [f for _, k, f in first.log if k == "tick"]
    ticks = [f for _, k, f in rec.log if k == "tick"]
    assert [f.frame_index for f in ticks] == list(range(40))


def test_a_barge_in_lets_no_picture_of_the_utterance_out(run, c2, clock):
    # The consumer holds tick 10 long enough for the clock to fill the
    # output queue and wait in its next put, then barges in: the picture
    # that put lands once the barge-in emptied the queue was made before it.
    s = c2(output_buffer_size=1)
    log, cut = [], {}

    async def consume():
        async for frame in s.run():
            log.append(frame)
            if frame.frame_index == 10 and frame.bgr_image is not None and frame.source_message_id and not cut:
                cut.update(at=len(log), old=frame.source_message_id)
                await asyncio.sleep(0.2)
                s.interrupt()

    async def go():
        consumer = asyncio.ensure_future(consume())
        await speak(s, speech(3.0, seed=5), speed=4.0)
        await asyncio.sleep(1.0)
        await speak(s, speech(2.0, seed=6), speed=4.0)
        await asyncio.sleep(4.0)
        await s.stop()
        await consumer

    run(go())
    leaked = [f for f in log[cut["at"]:] if f.source_message_id == cut["old"] and f.bgr_image is not None]
    assert leaked == []
    second = [f for f in log if f.source_message_id not in (None, cut["old"]) and f.bgr_image is not None]
    assert [f.frame_index for f in second] == list(range(40))


def test_cleanup_leaves_no_task(run, c2, clock, vloop):
    s = c2()

    async def go():
        rec = Recorder(s)
        await speak(s, speech(2.0, seed=7))
        await asyncio.sleep(0.3)
        s.cleanup()
        await rec.task
        await asyncio.sleep(0)
        return rec

    rec = run(go())
    assert rec.ended == "end"
    assert [t for t in asyncio.all_tasks(vloop) if not t.done()] == []
    assert s._emitter_task is None and s._playout is None and s._runtime is None


def test_a_run_restarted_after_a_producer_error_has_one_clock(run, c2, clock, vloop):
    s = c2(fail={"pull_frame": 3})

    async def go():
        first = Recorder(s)
        await speak(s, speech(2.0, seed=8))
        await asyncio.sleep(1.0)
        await asyncio.gather(first.task, return_exceptions=True)
        old_clock = s._emitter_task
        second = Recorder(s)
        await asyncio.sleep(0.1)
        clocks = [t for t in asyncio.all_tasks() if t.get_name() == "velmora-c2-playout-clock" and not t.done()]
        assert clocks == [s._emitter_task] and s._emitter_task is not old_clock and old_clock.done()
        await speak(s, speech(2.0, seed=9))
        await asyncio.sleep(3.0)
        return first, await second.finish()

    first, second = run(go())
    assert type(first.ended).__name__ == "ScriptedFailure"
    # (The first utterance's audio still queued at the error plays first.)
    last = list(second.by_message().values())[-1]
    assert [f.frame_index for _, k, f in last if k == "tick"] == list(range(40))
