"""Audio input: what each push queues and the arrival record it keeps, on the
virtual clock."""

import asyncio

import numpy as np
import pytest

from velmora._avatar import AsyncAvatar
from velmora._models import VideoControl

ARRIVAL = ("_arr_t0", "_arr_s", "_arr_done", "_arr_t_end")


def pcm(samples):
    return np.arange(samples, dtype="<i2").tobytes()


def arrival(s):
    return {a: getattr(s, a) for a in ARRIVAL if hasattr(s, a)}


def queued(s, stops=False):
    """The controls queued (with the stop() count each carries)."""
    items = []
    while not s._in_queue.empty():
        item = s._in_queue.get_nowait()
        items.append((item.control, item.stops) if stops else item.control)
    return items


def kinds(items):
    return ["eos" if c.audio is None else ("last" if c.audio.last_chunk else "audio") for c in items]


# Each step: (seconds to let pass first, operation, arguments). Times in the
# expectations are offsets from the clock's start.
SCENARIOS = {
    "one chunk is an utterance by itself": (
        [(0.5, "push_audio", (pcm(800), 16000))],
        {"_arr_t0": 0.5, "_arr_s": 0.05, "_arr_done": True, "_arr_t_end": 0.5}, ["last"]),
    "pieces then flush": (
        [(0.1, "push_audio", (pcm(1600), 16000, False)), (0.2, "push_audio", (pcm(480), 48000, False)),
         (0.3, "push_audio", (pcm(3), 8000, False)), (0.4, "flush", ())],
        {"_arr_t0": 0.1, "_arr_s": 0.1 + 0.01 + 3 / 8000, "_arr_done": True, "_arr_t_end": 1.0},
        ["audio", "audio", "audio", "eos"]),
    "a second flush keeps the end time": (
        [(0.0, "push_audio", (pcm(160), 16000, False)), (1.0, "flush", ()), (1.0, "flush", ())],
        {"_arr_t0": 0.0, "_arr_s": 0.01, "_arr_done": True, "_arr_t_end": 1.0}, ["audio", "eos", "eos"]),
    "a flush after a last chunk keeps the end time": (
        [(0.2, "push_audio", (pcm(160), 16000, True)), (0.3, "flush", ())],
        {"_arr_t0": 0.2, "_arr_s": 0.01, "_arr_done": True, "_arr_t_end": 0.2}, ["last", "eos"]),
    "a flush on a fresh session marks no arrival": (
        [(0.7, "flush", ())], {"_arr_done": True, "_arr_t_end": 0.7}, ["eos"]),
    "audio after an end opens a new utterance": (
        [(0.0, "push_audio", (pcm(160), 16000)), (2.0, "push_audio", (pcm(320), 16000, False))],
        {"_arr_t0": 2.0, "_arr_s": 0.02, "_arr_done": False, "_arr_t_end": 0.0}, ["last", "audio"]),
    "after a flush on a fresh session": (
        [(0.1, "flush", ()), (0.2, "push_audio", (pcm(160), 16000, False))],
        {"_arr_t0": 0.3, "_arr_s": 0.01, "_arr_done": False, "_arr_t_end": 0.1}, ["eos", "audio"]),
    "empty audio opens an utterance": (
        [(0.4, "push_audio", (b"", 16000, False))], {"_arr_t0": 0.4, "_arr_s": 0.0, "_arr_done": False}, ["audio"]),
    "a dropped utterance keeps its end time": (
        [(0.0, "push_audio", (pcm(160), 16000)), (0.5, "push_audio", (pcm(160), 16000, False)),
         (0.5, "_arrival_dropped", ()), (0.5, "push_audio", (pcm(320), 16000, False))],
        {"_arr_t0": 1.5, "_arr_s": 0.02, "_arr_done": False, "_arr_t_end": 0.0}, ["last", "audio", "audio"]),
    "a prepared control leaves the record alone": (
        [(0.3, "push", (VideoControl.from_audio(pcm(160), 16000, True),))], {}, ["last"]),
}


@pytest.mark.parametrize("steps, want, items", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_arrival_bookkeeping(run, clock, steps, want, items):
    s = AsyncAvatar()
    t0 = clock()

    async def play():
        for wait, op, args in steps:
            await asyncio.sleep(wait)
            result = getattr(s, op)(*args)
            if asyncio.iscoroutine(result):
                await result

    run(play())
    got = arrival(s)
    assert set(got) == set(want)
    for k, v in want.items():
        if isinstance(v, bool):
            assert got[k] is v, k
        else:
            assert got[k] == pytest.approx(v + t0 if k in ("_arr_t0", "_arr_t_end") else v, abs=1e-9), k
    assert kinds(queued(s)) == items


def test_non_positive_durations_count_for_nothing(clock):
    s = AsyncAvatar()
    for seconds in (0.0, -1.0, float("nan"), 0.25):
        s._note_arrival(seconds)
    assert (s._arr_t0, s._arr_s, s._arr_done) == (clock(), 0.25, False)


@pytest.mark.parametrize("data, rate", [
    (pcm(160), 0), (pcm(160), None), (pcm(160), -8000), (pcm(160), 22050.5), (pcm(1600), 1), (pcm(160), 3999),
    (b"\x00\x01\x02", 16000),
    ("text", 16000),
])
def test_refused_audio_leaves_nothing_noted_or_queued(run, data, rate):
    s = AsyncAvatar()
    with pytest.raises((ValueError, TypeError)):
        run(s.push_audio(data, rate, last_chunk=True))
    assert arrival(s) == {} and s._in_queue.empty()


def test_keywords_and_the_chunk_queued(run):
    s = AsyncAvatar()
    run(s.push_audio(data=pcm(4), sample_rate=24000, last_chunk=False))
    (c,) = queued(s)
    assert c.audio.data.tolist() == [0, 1, 2, 3] and c.audio.sample_rate == 24000 and c.message_id is not None
    assert s._arr_s == pytest.approx(4 / 24000)


def test_a_bounded_queue_holds_the_pusher(run, vloop, clock):
    s = AsyncAvatar(input_buffer_size=1)
    t0 = clock()

    async def play():
        await s.push_audio(pcm(160), 16000, False)
        second = asyncio.create_task(s.push_audio(pcm(320), 16000, False))
        third = asyncio.create_task(s.flush())
        await asyncio.sleep(5.0)
        # Both wait for room, and both have made their notes.
        assert not second.done() and not third.done()
        assert s._arr_s == pytest.approx(0.03) and s._arr_done and s._arr_t_end == t0
        assert s._in_queue.qsize() == 1
        first = await s._in_queue.get()
        await asyncio.sleep(0)
        assert second.done() and not third.done()
        third.cancel()
        await asyncio.gather(third, return_exceptions=True)
        return first.control, (await s._in_queue.get()).control

    first, second = run(play())
    assert first.audio.data.size == 160 and second.audio.data.size == 320
    assert s._in_queue.empty()  # the cancelled flush queued nothing, its end note stays
    assert s._arr_done and clock() == pytest.approx(t0 + 5.0)


def test_controls_are_queued_unchanged_with_the_stop_calls_before_them(run, vloop, clock):
    # Every stop() counts, also on a session that is not running; the count
    # goes beside the control, never onto it.
    from tests.live.streams import scripted_session

    s = scripted_session(vloop, clock)
    mine = VideoControl.from_audio(pcm(160), 16000, False)
    mine_id = mine.message_id

    async def play():
        await s.push_audio(pcm(160), 16000, False)
        await s.push(mine)
        await s.stop()                                   # not running
        await s.push_audio(pcm(160), 16000, False)
        await s.stop(), await s.stop()
        await s.flush()
        return queued(s, stops=True)

    items = run(play())
    assert [n for _, n in items] == [0, 0, 1, 3]
    assert items[1][0] is mine and mine.message_id == mine_id and vars(mine).keys() == {
        "audio", "message_id", "end_of_speech"}
    # push_audio queues what from_audio made, its own message id included.
    ids = [c.message_id for c, _ in items[:3]]
    assert None not in ids and len(set(ids)) == 3
