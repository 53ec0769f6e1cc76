"""Barge-in and stop: what each empties, how long stop waits, and how a
consumer in another task ends."""

import asyncio

import numpy as np
import pytest

from tests.fixtures.live_runtime import SPT
from tests.live.c2_stand_in import c2_session, go_on, host, paused, until  # noqa: F401 (a fixture)
from tests.live.streams import Recorder, check_utterance, record, scripted_session, speak, speech
from velmora._avatar import AsyncAvatar
from velmora._models import VideoControl


def test_interrupt_outside_a_run_does_nothing(run, vloop, clock):
    s = scripted_session(vloop, clock, output_size=(16, 12))
    pcm = speech(0.2, seed=20)

    async def play():
        await s.push_audio(pcm.tobytes(), 16000)
        s._arr_t0_seen = s._arr_t0
        s.interrupt()
        assert s._in_queue.qsize() == 1 and not s._interrupt_event.is_set()
        rec = Recorder(s)
        await asyncio.sleep(1.0)
        await s.stop()
        s.interrupt()
        assert not s._interrupt_event.is_set()
        await rec.task
        return rec

    rec = run(play())
    assert rec.kinds() == ["tick"] * 5 and rec.ended == "end"


@pytest.mark.parametrize("cadrel2", [False, True])
def test_interrupt_empties_the_queues(run, vloop, clock, cadrel2):
    s = scripted_session(vloop, clock)

    async def play():
        await s._ensure_running()
        s._producer_task.cancel()  # keep the queues as the test fills them
        await asyncio.sleep(0)
        if cadrel2:
            s._playout = asyncio.Queue()
            s._playout.put_nowait("frame")
        s._note_arrival(0.5)
        s._c2_r0 = 0.3
        for q in (s._in_queue, s._out_queue):
            q.put_nowait("item")
        s._sync_pend.append((0.0, "picture"))
        stop_event = s._stop_event
        s.interrupt()
        assert s._in_queue.empty() and s._out_queue.empty() and not s._sync_pend
        assert s._interrupt_event.is_set() and not stop_event.is_set() and s._running
        if cadrel2:
            assert s._playout.empty() and s._playout_reset
            assert (s._arr_t0, s._arr_s, s._arr_done, s._c2_r0) == (None, 0.0, False, None)
        else:
            assert not s._playout_reset and s._arr_s == 0.5 and s._c2_r0 == 0.3
        s.interrupt()  # again: nothing left to empty
        assert s._interrupt_event.is_set()

    run(play())


def test_stop_outside_a_run_returns_at_once(run, vloop, clock):
    s = scripted_session(vloop, clock)

    async def play():
        t0 = clock()
        await s.stop()
        await s.stop()
        assert clock() == t0 and s._in_queue.empty()

    run(play())


def test_stop_skips_the_end_control_when_the_input_queue_is_full(run, vloop, clock):
    s = scripted_session(vloop, clock)
    s._in_queue = asyncio.Queue(maxsize=1)

    async def play():
        await s._ensure_running()
        s._producer_task.cancel()
        await asyncio.sleep(0)
        s._in_queue.put_nowait("full")
        await s.stop()
        assert list(s._in_queue._queue) == ["full"] and not s._running

    run(play())


class Stubborn(AsyncAvatar):
    """A producer that ignores the stop event and its first cancellation."""

    async def _produce_frames(self):
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            await asyncio.sleep(3600)


async def producing(s, seed):
    """Speech queued and the run started, its producer past its first step;
    returns the producer task."""
    await s.push_audio(speech(0.2, seed=seed).tobytes(), 16000)
    await s._ensure_running()
    await asyncio.sleep(0.01)
    return s._producer_task


def stopped(s):
    return (s._running, s._producer_task, s._playout) == (False, None, None) and s._out_queue.empty()


@pytest.mark.parametrize("session_class, cost, waited", [
    (Stubborn, 0.0, 6.0),           # 5.0 s, cancelled, 1.0 s more
    (AsyncAvatar, 30.0, 5.0),       # stuck in an engine call: cancelled at 5.0 s
    (AsyncAvatar, 0.0, 0.0),        # ends by itself at once
])
def test_how_long_stop_waits(run, vloop, clock, session_class, cost, waited):
    s = scripted_session(vloop, clock, session_class=session_class, cost_s={"push_audio": cost})

    async def play():
        await producing(s, seed=21)
        t0 = clock()
        await s.stop()
        assert clock() - t0 == pytest.approx(waited, abs=1e-6)
        assert stopped(s)

    run(play())


@pytest.mark.parametrize("session_class, cost, cancel_after", [
    (AsyncAvatar, 30.0, 1.0),    # while it waits for the producer stuck in an engine call
    (Stubborn, 0.0, 5.5),        # while it waits after cancelling a producer that ignored it
])
def test_a_cancelled_stop_still_ends_the_run(run, vloop, clock, session_class, cost, cancel_after):
    s = scripted_session(vloop, clock, session_class=session_class, cost_s={"push_audio": cost})

    async def play():
        producer = await producing(s, seed=28)
        stopping = asyncio.ensure_future(s.stop())
        await asyncio.sleep(cancel_after)
        assert not stopping.done()
        stopping.cancel()
        await asyncio.wait({stopping})
        # The cancellation is absorbed and the teardown ran to its end.
        assert not stopping.cancelled() and stopping.result() is None and stopped(s)
        if session_class is AsyncAvatar:
            await asyncio.wait({producer}, timeout=1.0)
            assert producer.cancelled()

    run(play())


def test_stop_keeps_a_producer_from_blocking_on_a_full_output_queue(run, vloop, clock):
    s = scripted_session(vloop, clock, output_buffer_size=1)

    async def play():
        await s.push_audio(speech(1.0, seed=22).tobytes(), 16000)
        await s._ensure_running()
        await asyncio.sleep(0.5)  # nobody consumes: the producer waits to put
        task = s._producer_task
        t0 = clock()
        await s.stop()
        assert clock() - t0 < 0.2 and task.done() and not task.cancelled()
        assert s._out_queue.empty()

    run(play())


@pytest.mark.parametrize("how", ["stop", "shutdown", "set_model"])
def test_ending_the_run_from_another_task_ends_a_waiting_consumer(run, vloop, clock, tmp_path, how, monkeypatch):
    from tests.fixtures.live_runtime import patch_engine_id
    patch_engine_id(monkeypatch, "lumeth1")
    s = scripted_session(vloop, clock, output_size=(16, 12))
    model = tmp_path / "model"
    model.write_bytes(b"")
    s._load_fixture_blocking = lambda path: None

    async def play():
        rec = Recorder(s)
        await asyncio.sleep(0.5)  # composed and silent: the consumer waits
        if how == "set_model":
            await s.set_model(model)
        else:
            await getattr(s, how)()
        await asyncio.wait_for(rec.task, 1.0)
        return rec

    rec = run(play())
    assert rec.ended == "end"


def test_a_stop_from_another_task_also_ends_two_consumers(run, vloop, clock):
    s = scripted_session(vloop, clock, output_size=(16, 12))

    async def play():
        a, b = Recorder(s), Recorder(s)
        await asyncio.sleep(0.5)
        await s.stop()
        await asyncio.wait_for(asyncio.gather(a.task, b.task), 1.0)

    run(play())


def test_cancelling_the_consumer_stops_the_run(run, vloop, clock):
    s = scripted_session(vloop, clock)
    stops = []
    plain = s.stop

    async def stop():
        stops.append(clock())
        await plain()

    s.stop = stop

    async def play():
        rec = Recorder(s)
        await asyncio.sleep(0.3)
        rec.task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await rec.task
        assert isinstance(rec.ended, asyncio.CancelledError)
        assert len(stops) == 1 and not s._running and s._producer_task is None
        assert s._out_queue.empty()  # no end marker left for a consumer that is gone
        # A new iteration starts a new run.
        again = Recorder(s)
        await asyncio.sleep(0.3)
        assert again.kinds().count("idle") >= 5
        await plain()
        await again.task

    run(play())


def test_the_next_run_is_untouched_by_the_stop(run, vloop, clock):
    s = scripted_session(vloop, clock, output_size=(16, 12))
    pcm = speech(0.3, seed=23)

    async def play():
        rec = Recorder(s)
        await asyncio.sleep(0.2)
        await rec.finish()
        # The end-of-speech control stop() queued was taken by the producer
        # or waits for the next one; either way the next run streams.
        return await record(s, pcm)

    rec = run(play())
    ticks = [f for _, k, f in rec.log if k == "tick"]
    assert [f.frame_index for f in ticks] == list(range(8))
    assert np.array_equal(np.concatenate([f.audio_chunk.data for f in ticks])[:pcm.size], pcm)


def test_a_frame_on_its_way_at_a_barge_in_is_not_shown(run, vloop, clock):
    # Frames 1 and 2 wait in the full output queue and the producer waits to
    # put frame 3 when the consumer, holding frame 0, barges in.
    s = scripted_session(vloop, clock, output_size=(16, 12), output_buffer_size=2)
    first, second = speech(0.6, seed=24), speech(0.2, seed=25)

    async def play():
        await speak(s, first, flush=False, pace=False)
        it = s.run()
        f0 = await it.__anext__()
        await asyncio.sleep(0.1)
        assert s._out_queue.full() and [f.frame_index for f in s._out_queue._queue] == [1, 2]
        s.interrupt()
        await speak(s, second, pace=False)
        after = [await it.__anext__() for _ in range(5)]
        await s.stop()
        return f0, after

    f0, after = run(play())
    assert f0.frame_index == 0
    assert [f.frame_index for f in after] == [0, 1, 2, 3, 4]
    assert len({f.source_message_id for f in after} | {f0.source_message_id}) == 2


def drains(s):
    """A list that holds an item while ``s`` drains an utterance's tail."""
    draining = []
    plain_drain = s._drain_v2_tail

    async def drain(**kwargs):
        draining.append(True)
        try:
            return await plain_drain(**kwargs)
        finally:
            draining.pop()

    s._drain_v2_tail = drain
    return draining


# (engine, output size): streaming and composed second-generation sessions.
# A cadrel-2 stream runs over its real runtime: see the next test.
BARGE_ENGINES = {"streaming": ("lumeth2-light", None), "composed": ("lumeth2-light", (16, 12))}
PHASES = ["before the end is pushed", "during the tail drain", "after the last picture"]


@pytest.mark.parametrize("phase", PHASES)
@pytest.mark.parametrize("engine", BARGE_ENGINES)
def test_nothing_of_an_interrupted_answer_follows_the_barge_in(run, vloop, clock, engine, phase):
    # The answer is pushed in paced pieces and cut off half way, or pushed
    # whole and ended at once, as speech synthesised faster than real time
    # is: the producer is then in the tail drain while the answer shows,
    # its last ticks coming one every 0.5 s (beyond the padding's reach)
    # and a one-frame output queue holding it behind the consumer.
    engine_id, output_size = BARGE_ENGINES[engine]
    s = scripted_session(vloop, clock, engine_id=engine_id, output_size=output_size, output_buffer_size=1,
                         latency_ticks=20, tail_interval_s=0.5, render_cost_s=0.03,
                         cost_s={"pull_frame": 0.01, "push_audio": 0.002})
    first, second = speech(2.4, seed=40), speech(0.7, seed=41)
    n = -(-first.size // SPT)
    barge_at = {"before the end is pushed": 5, "during the tail drain": n - 2, "after the last picture": n - 1}[phase]
    barged, draining = {}, drains(s)

    def hook(frame):
        if (not barged and frame.source_message_id is not None and frame.audio_chunk is not None
                and frame.frame_index == barge_at):
            barged.update(at=len(rec.log) + 1, id=frame.source_message_id, draining=bool(draining))
            s.interrupt()
            pusher.cancel()

    async def play():
        nonlocal rec, pusher
        rec = Recorder(s, hook=hook)
        paced = phase == "before the end is pushed"
        pusher = asyncio.ensure_future(speak(s, first, flush=not paced, pace=paced))
        await asyncio.gather(pusher, return_exceptions=True)
        return await the_next_answer(s, rec, barged, second)

    rec = pusher = None
    run(play())
    if phase != "after the last picture":
        assert barged["draining"] == (phase == "during the tail drain")
    nothing_of_the_cut_answer(rec, barged, second, SPT, scripted=True)


async def the_next_answer(s, rec, barged, second):
    """Once ``barged`` tells the barge-in came, pushes the next answer,
    ``second``, waits for its end mark and a little more, and stops."""
    await rec.wait_for(lambda log: barged)
    await speak(s, second, pace=False)
    await rec.wait_for(lambda log: any(f.end_of_speech and f.source_message_id not in (None, barged["id"])
                                       for _, _, f in log))
    await asyncio.sleep(0.5)
    return await rec.finish()


def nothing_of_the_cut_answer(rec, barged, second, spt, *, scripted):
    """After the barge-in (at ``barged["at"]`` in ``rec``'s log) one end
    mark only, the next answer's, nothing of another answer (the cut one,
    ``barged["id"]`` when known), and the next answer, ``second``, whole."""
    after = rec.log[barged["at"]:]
    marks = [(k, f.source_message_id, f.frame_index) for _, k, f in after if f.end_of_speech]
    assert len(marks) == 1, f"end marks after the barge-in: {marks}"
    new_id = marks[0][1]
    assert new_id not in (None, barged["id"])
    assert [(k, f.frame_index) for _, k, f in after if f.source_message_id not in (None, new_id)] == []
    check_utterance(rec.by_message()[new_id], second, spt, second_generation=True, scripted=scripted)


@pytest.mark.parametrize("phase", PHASES)
def test_nothing_of_an_interrupted_cadrel2_answer_follows_the_barge_in(host, phase):
    # The real cadrel-2 runtime over the stand-in host, in real time. The
    # answer is pushed in paced pieces and cut off once its first picture
    # is handed on; or pushed whole and ended at once, and cut off while
    # the producer drains its tail, which the host holds back (it stops
    # after its first chunk), or once the consumer has its last picture.
    s = c2_session(host("steps" if phase == "during the tail drain" else "answers"))
    rt = s._runtime
    first, second = speech(2.4, seed=40), speech(0.7, seed=41)
    n = -(-first.size // 800)
    barged, draining = {}, drains(s)
    handed = []  # what the producer hands on
    plain_emit = s._emit_out

    async def emit_out(item):
        handed.append(item)
        # After the barge-in, the playout clock acts on it before the
        # producer's next item comes in, as it may: that item is then played.
        while barged and s._playout_reset:
            await asyncio.sleep(0.001)
        await plain_emit(item)

    s._emit_out = emit_out

    def barge(frame_id):
        barged.update(at=len(rec.log), id=frame_id, draining=bool(draining))
        s.interrupt()

    def hook(frame):
        if (phase == "after the last picture" and not barged and frame.source_message_id is not None
                and frame.bgr_image is not None and frame.frame_index == n - 1):
            barged.update(at=len(rec.log) + 1, id=frame.source_message_id, draining=bool(draining))
            s.interrupt()

    async def play():
        nonlocal rec
        rec = Recorder(s, hook=hook)
        loop = asyncio.get_running_loop()
        if phase == "before the end is pushed":
            pusher = asyncio.ensure_future(speak(s, first, flush=False))
            while not any(getattr(it, "bgr_image", None) is not None for it in handed):
                await asyncio.sleep(0.01)
            assert not pusher.done()
            pusher.cancel()
            barge(next(it.source_message_id for it in handed if getattr(it, "bgr_image", None) is not None))
        else:
            control = VideoControl.from_audio(first.tobytes(), 16000, True)
            await s.push(control)
            if phase == "during the tail drain":
                assert await loop.run_in_executor(None, until, lambda: paused(rt._stream.client) == 22, 30.0)
                while not draining:
                    await asyncio.sleep(0.01)
                barge(control.message_id)
                go_on(rt._stream.client, freely=True)
        return await the_next_answer(s, rec, barged, second)

    rec = None
    asyncio.run(play())
    if phase != "after the last picture":
        assert barged["draining"] == (phase == "during the tail drain")
    nothing_of_the_cut_answer(rec, barged, second, 800, scripted=False)


@pytest.mark.parametrize("left_open", ["stop() in the loop body", "held"])
def test_a_run_after_stop_streams_whatever_iterations_were_left_open(run, vloop, clock, left_open):
    s = scripted_session(vloop, clock, output_size=(16, 12))
    first, second = speech(0.3, seed=26), speech(0.3, seed=27)

    async def play():
        await s.push_audio(first.tobytes(), 16000)
        it = s.run()
        async for _ in it:
            if left_open == "stop() in the loop body":
                await s.stop()  # while this iteration is still open
            break
        if left_open == "held":
            await s.stop()
        rec = Recorder(s)
        await s.push_audio(second.tobytes(), 16000)
        await asyncio.sleep(0.5)
        if left_open == "held":
            # Resumed, it ends with its run and takes nothing of the new one.
            with pytest.raises(StopAsyncIteration):
                await it.__anext__()
        await asyncio.sleep(0.5)
        return await rec.finish()

    rec = run(play())
    ticks = [f for _, k, f in rec.log if k == "tick"]
    assert [f.frame_index for f in ticks] == list(range(8)) and rec.ended == "end"
    assert np.array_equal(np.concatenate([f.audio_chunk.data for f in ticks])[:second.size], second)


@pytest.mark.parametrize("how", ["stop", "cleanup", "shutdown", "cancelled consumer"])
def test_no_iteration_of_an_ended_run_takes_from_a_later_run(run, vloop, clock, tmp_path, monkeypatch, how):
    # Two iterations of one run; however the run ends, both end with it, and
    # the next run (after a teardown, on a model loaded anew) streams whole
    # to its own consumer.
    from tests.fixtures.live_runtime import ScriptedFixture, patch_engine_id
    from tests.live.streams import check_utterance
    from velmora import _core

    patch_engine_id(monkeypatch, "lumeth1")
    s = scripted_session(vloop, clock, output_size=(16, 12))
    model = tmp_path / "model"
    model.write_bytes(b"")

    def load(path):
        s._fixture = ScriptedFixture(path, clock=clock)
        s._runtime = _core.Runtime(s._fixture)

    s._load_fixture_blocking = load
    pcm = speech(0.3, seed=29)

    async def play():
        a, b = Recorder(s), Recorder(s)
        await asyncio.sleep(0.5)  # composed and silent: both wait
        if how == "cancelled consumer":
            a.task.cancel()
        elif how == "cleanup":
            s.cleanup()
        else:
            await getattr(s, how)()
        await asyncio.wait({a.task, b.task}, timeout=1.0)
        assert a.task.done() and b.task.done()
        if how in ("cleanup", "shutdown"):
            await s.set_model(model)
        c = Recorder(s)
        await s.push_audio(pcm.tobytes(), 16000)
        await asyncio.sleep(1.0)
        return a, b, await c.finish()

    a, b, c = run(play())
    # At most the bare end of speech of the end-of-speech control stop() queued.
    assert [k for _, k, _ in a.log + b.log] in ([], ["eos"]) and b.ended == "end"
    (items,) = c.by_message().values()
    check_utterance(items, pcm, 640, second_generation=False)
