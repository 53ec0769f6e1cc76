"""The producer: starting a run, idle frames, the end of an utterance,
handed-on errors and a new run after them."""

import asyncio
import re

import numpy as np
import pytest

from tests.fixtures.live_runtime import REST_TICK, SPT, ScriptedFailure, read_stamp
from tests.live.streams import Recorder, check_utterance, expected_ticks, record, scripted_session, speak, speech
from velmora._avatar import _STREAM_END, AsyncAvatar
from velmora._exceptions import RuntimeNotReadyError
from tests.live.test_live_pcm import FORMS, PCM, chunk_refusal, refusal
from velmora._models import AudioChunk, VideoControl

NOT_READY = r"^AsyncAvatar: no fixture loaded\. Call create\(model_path=\.\.\.\)\.$"


def producers():
    return [t for t in asyncio.all_tasks() if t.get_name() == "velmora-lumeth-async-producer" and not t.done()]


def test_run_without_a_model(run):
    s = AsyncAvatar()

    async def play():
        with pytest.raises(RuntimeNotReadyError, match=NOT_READY):
            async for _ in s.run():
                pass
        assert not s._running and s._producer_task is None

    run(play())


def test_one_run_for_two_iterations_and_fresh_events_after_stop(run, vloop, clock):
    s = scripted_session(vloop, clock)

    async def play():
        a, b = Recorder(s), Recorder(s)
        await asyncio.sleep(0.2)
        assert len(producers()) == 1
        first = s._producer_task
        old_stop = s._stop_event
        await s.stop()
        await asyncio.gather(a.task, b.task)
        assert old_stop.is_set() and producers() == []
        c = Recorder(s)
        await asyncio.sleep(0.2)
        assert s._producer_task is not first and not s._stop_event.is_set() and len(producers()) == 1
        assert c.kinds().count("idle") >= 4
        await s.stop()
        await c.task
        return a, b

    a, b = run(play())
    assert a.ended == b.ended == "end"
    assert len(a.log) + len(b.log) >= 4  # the idle frames went to one or the other


@pytest.mark.parametrize("output_size, spt, fps", [(None, 640, 25), (None, 800, 20), ((16, 12), 640, 25)])
def test_idle_frames(run, vloop, clock, output_size, spt, fps):
    s = scripted_session(vloop, clock, output_size=output_size, spt=spt)

    async def play():
        rec = Recorder(s)
        await asyncio.sleep(2.0)
        return await rec.finish()

    rec = run(play())
    if output_size is not None:
        assert rec.log == []
        return
    # The end of speech that stop() queues may come out as a bare frame.
    log = rec.log[:-1] if rec.log[-1][1] == "eos" else rec.log
    times = [t for t, _, _ in log]
    assert 2 * fps - 2 <= len(times) <= 2 * fps + 1
    assert np.allclose(np.diff(times), 1.0 / fps)
    for _, k, f in log:
        assert k == "idle" and read_stamp(f.bgr_image)[0] == REST_TICK
        assert f.audio_chunk.data.dtype == np.int16 and f.audio_chunk.data.size == spt
        assert f.audio_chunk.sample_rate == 16000 and not f.audio_chunk.last_chunk and not f.audio_chunk.data.any()
        assert (f.frame_index, f.source_message_id, f.end_of_speech) == (0, None, False)


def test_idle_frames_skip_a_missing_or_failing_rest_picture(run, vloop, clock):
    s = scripted_session(vloop, clock, source=[None, ScriptedFailure("no picture"), None])

    async def play():
        rec = Recorder(s)
        await asyncio.sleep(1.0)
        return await rec.finish()

    assert [k for k in run(play()).kinds() if k != "eos"] == []


@pytest.mark.parametrize("engine_id, output_size, pad", [
    ("lumeth1", None, 8),
    ("lumeth1", (16, 12), 3),
    ("lumeth2-light", None, 16),
    ("lumeth2-light", (16, 12), 16),
])
def test_end_of_speech_pads_the_last_tick_and_more(run, vloop, clock, engine_id, output_size, pad):
    s = scripted_session(vloop, clock, engine_id=engine_id, output_size=output_size)
    pcm = speech(2.5 * SPT / 16000, seed=5)
    seen = []
    rt = s._runtime
    plain = rt.tick_compose_to_size
    rt.tick_compose_to_size = lambda buf, *a: (seen.append(buf.size), plain(buf, *a))[1]

    async def play():
        return await record(s, pcm)

    rec = run(play())
    ticks = [f for _, k, f in rec.log if k == "tick"]
    assert [f.frame_index for f in ticks] == [0, 1, 2]
    assert np.array_equal(np.stack([f.audio_chunk.data for f in ticks]), expected_ticks(pcm, SPT))
    longest = max(seen) if output_size else sum(a.size for a in rt.pushed_audio)
    assert longest == (3 + pad) * SPT


def test_an_utterance_without_samples_gets_only_the_bare_end(run, vloop, clock):
    s = scripted_session(vloop, clock, output_size=(16, 12))
    pcm = speech(0.1, seed=6)

    async def play():
        rec = Recorder(s)
        await s.push_audio(b"", 16000, last_chunk=False)
        await s.flush()
        await s.flush()                       # nothing open: a bare end without an id
        await s.push_audio(pcm.tobytes(), 16000)  # an utterance by itself ...
        await s.flush()                       # ... then ended a second time
        await asyncio.sleep(1.0)
        return await rec.finish()

    log = run(play()).log
    bare = [(f.frame_index, f.source_message_id is not None) for _, k, f in log if k == "eos"]
    assert bare == [(0, True), (0, False), (0, False)]
    assert [f.frame_index for _, k, f in log if k == "tick"] == [0, 1, 2]
    assert log[-2][2].end_of_speech and log[-2][1] == "tick"


def test_audio_without_a_message_id_keeps_the_utterance(run, vloop, clock):
    s = scripted_session(vloop, clock)
    pcm = speech(0.3, seed=7)

    async def play():
        rec = Recorder(s)
        for i in range(0, pcm.size, 320):
            await s.push(VideoControl(audio=AudioChunk(data=pcm[i:i + 320], sample_rate=16000)))
            await asyncio.sleep(0.02)
        await s.push(VideoControl(end_of_speech=True))
        await asyncio.sleep(1.0)
        return await rec.finish()

    rec = run(play())
    ticks = [f for _, _, f in rec.log if f.audio_chunk is not None and f.audio_chunk.data.any()]
    assert [f.frame_index for f in ticks] == list(range(8))
    assert all(f.source_message_id is None for f in ticks)
    assert np.array_equal(np.concatenate([f.audio_chunk.data for f in ticks])[:pcm.size], pcm)
    assert ticks[-1].end_of_speech


@pytest.mark.parametrize("engine_id", ["lumeth1", "lumeth2-light"])
@pytest.mark.parametrize("output_size", [None, (16, 12)])
def test_pieces_pushed_as_controls_are_one_utterance(run, vloop, clock, engine_id, output_size):
    # Every control from_audio makes has a message id of its own; the
    # utterance takes its first piece's.
    s = scripted_session(vloop, clock, engine_id=engine_id, output_size=output_size)
    pcm = speech(1.6, seed=14)
    pieces = [VideoControl.from_audio(pcm[i:i + 640].tobytes(), 16000, False) for i in range(0, pcm.size, 640)]

    async def play():
        rec = Recorder(s)
        for piece in pieces:
            await s.push(piece)
            await asyncio.sleep(0.04)
        await s.flush()
        await asyncio.sleep(1.0)
        return await rec.finish()

    by_id = run(play()).by_message()
    assert len(pieces) == 40 and list(by_id) == [pieces[0].message_id]
    check_utterance(by_id[pieces[0].message_id], pcm, SPT, second_generation=engine_id != "lumeth1")


async def end_by_last_chunk(s, pcm):
    await s.push_audio(pcm.tobytes(), 16000, last_chunk=True)


async def end_by_flush(s, pcm):
    await s.push_audio(pcm.tobytes(), 16000, last_chunk=False)
    await s.flush()


async def end_by_an_end_control(s, pcm):
    await s.push_audio(pcm.tobytes(), 16000, last_chunk=False)
    await s.push(VideoControl(end_of_speech=True))


async def end_by_a_last_control(s, pcm):
    await s.push_audio(pcm[:1000].tobytes(), 16000, last_chunk=False)
    await s.push(VideoControl.from_audio(pcm[1000:].tobytes(), 16000, True))


@pytest.mark.parametrize("end", [end_by_last_chunk, end_by_flush, end_by_an_end_control, end_by_a_last_control])
def test_audio_after_an_end_of_speech_is_a_new_utterance_with_its_own_id(run, vloop, clock, end):
    s = scripted_session(vloop, clock)
    first, second = speech(0.3, seed=15), speech(0.2, seed=16)

    async def play():
        rec = Recorder(s)
        await end(s, first)
        await s.push_audio(second.tobytes(), 16000)
        await asyncio.sleep(1.0)
        return await rec.finish()

    by_id = run(play()).by_message()
    assert len(by_id) == 2
    for items, pcm in zip(by_id.values(), (first, second)):
        check_utterance(items, pcm, SPT, second_generation=False)


@pytest.mark.parametrize("engine_id", ["lumeth1", "lumeth2-light"])
def test_audio_pushed_after_a_stop_ends_the_utterance_begun_before_it(run, vloop, clock, engine_id):
    # Neither utterance is ended before the other begins, and the stop()
    # between them comes while the session is not running: the first comes
    # out whole and ended, the second whole under its own id after it.
    s = scripted_session(vloop, clock, engine_id=engine_id)
    first, second = speech(0.3, seed=17), speech(0.2, seed=18)

    async def play():
        await s.push_audio(first.tobytes(), 16000, last_chunk=False)
        await s.stop()
        await s.push_audio(second.tobytes(), 16000, last_chunk=False)
        await s.flush()
        rec = Recorder(s)
        await asyncio.sleep(1.5)
        return await rec.finish()

    by_id = run(play()).by_message()
    assert len(by_id) == 2
    (a, b) = by_id.values()
    check_utterance(a, first, SPT, second_generation=engine_id != "lumeth1")
    check_utterance(b, second, SPT, second_generation=engine_id != "lumeth1")
    assert a[-1][0] < b[0][0]


def test_barge_in_between_controls_starts_the_next_utterance_afresh(run, vloop, clock):
    s = scripted_session(vloop, clock, latency_ticks=2)
    first, second = speech(0.4, seed=8), speech(0.2, seed=9)

    async def play():
        rec = Recorder(s)
        await speak(s, first, flush=False)
        await asyncio.sleep(0.1)
        old = s._runtime
        s.interrupt()
        await asyncio.sleep(0.1)
        assert s._runtime is not old and s._stream_pushed == 0
        await speak(s, second)
        await asyncio.sleep(1.0)
        return await rec.finish()

    rec = run(play())
    items = list(rec.by_message().values())[-1]
    ticks = [f for _, k, f in items if k == "tick"]
    assert len(ticks) == 5 and np.array_equal(np.stack([f.audio_chunk.data for f in ticks]),
                                              expected_ticks(second, SPT))


def test_things_that_are_not_controls_are_dropped(run, vloop, clock):
    s = scripted_session(vloop, clock, output_size=(16, 12))

    async def play():
        rec = Recorder(s)
        await s.push("not a control")
        await s.push(None)
        await s.push_audio(speech(0.2, seed=10).tobytes(), 16000)
        await asyncio.sleep(1.0)
        return await rec.finish()

    assert run(play()).kinds() == ["tick"] * 5


def push_rate(rate):
    async def act(s):
        await s.push(VideoControl(audio=AudioChunk(data=speech(0.1, seed=11), sample_rate=rate), message_id="x"))
    return act


def by_push_audio(s, data):
    return s.push_audio(data, 16000)


def by_control(s, data):
    return s.push(VideoControl.from_audio(data, 16000, True))


def by_chunk(s, data):
    return s.push(VideoControl(audio=AudioChunk(data=data, sample_rate=16000, last_chunk=True), message_id="x"))


@pytest.mark.parametrize("road, form", [(road, form) for road in (by_push_audio, by_control, by_chunk)
                                        for form in FORMS])
def test_only_16_bit_samples_are_taken_on_either_road(run, vloop, clock, road, form):
    # Float samples read as 16-bit PCM came out as noise (push_audio) or
    # near-silence (a chunk of them through push); a chunk's bytes were read
    # a byte to a sample.
    data, taken, chunk_taken = FORMS[form]
    if road is by_chunk:
        taken = chunk_taken
    s = scripted_session(vloop, clock)

    async def play():
        rec = Recorder(s)
        if taken:
            await road(s, data)
        else:
            refused = chunk_refusal(data) if road is by_chunk else refusal(data)
            with pytest.raises(TypeError, match=re.escape(refused)):
                await road(s, data)
            assert s._in_queue.empty()
        await asyncio.sleep(1.0)
        await s.stop()
        await asyncio.gather(rec.task, return_exceptions=True)
        return rec

    rec = run(play())
    if taken:
        ticks = [f for _, k, f in rec.log if k == "tick"]
        assert rec.ended == "end" and np.array_equal(np.stack([f.audio_chunk.data for f in ticks]),
                                                     expected_ticks(PCM, SPT))
    else:
        assert rec.ended == "end" and "tick" not in rec.kinds()


def push_speech(s):
    return s.push_audio(speech(0.5, seed=12).tobytes(), 16000)


# (what fails, how the session is set up, what is pushed, the error)
ERRORS = {
    "push": (dict(fail={"push_audio": 1}), None, push_speech, ScriptedFailure),
    "pull": (dict(fail={"pull_frame": 2}), None, push_speech, ScriptedFailure),
    "ticks available": (dict(fail={"ticks_available": 1}), None, push_speech, ScriptedFailure),
    "compose": (dict(), (16, 12), push_speech, ValueError),
    "rate 0": (dict(), None, push_rate(0), ValueError),
    "rate -8000": (dict(), None, push_rate(-8000), ValueError),
    "rate 16000.0": (dict(), (16, 12), push_rate(16000.0), ValueError),
    "rate None": (dict(), None, push_rate(None), ValueError),
    # Resampled 16000-fold this would be 4000 frames of video.
    "rate 1": (dict(), None, push_rate(1), ValueError),
    "rate 3999": (dict(), (16, 12), push_rate(3999), ValueError),
}


@pytest.mark.parametrize("case", ERRORS)
def test_an_error_reaches_the_consumer_and_a_new_iteration_streams(run, vloop, clock, case):
    knobs, output_size, act, error = ERRORS[case]
    s = scripted_session(vloop, clock, output_size=output_size, **knobs)
    if case == "compose":
        def compose(*args):
            raise ValueError("tick_compose_to_size: width 0")
        s._runtime.tick_compose_to_size = compose

    async def play():
        await act(s)
        with pytest.raises(error) as e:
            async for _ in s.run():
                pass
        if case in ("rate 1", "rate 3999"):
            assert str(e.value) == f"audio sample rate {case[5:]} Hz is below 4000 Hz, the lowest rate taken"
        elif case.startswith("rate"):
            assert "positive integer" in str(e.value)
        assert s._running  # the run stays until stop(); the next iteration replaces its producer
        old = s._producer_task
        # The runtime recovers; speech pushed now streams in a new run.
        s._runtime.fail.clear()
        s._runtime.tick_compose_to_size = type(s._runtime).tick_compose_to_size.__get__(s._runtime)
        pcm = speech(0.3, seed=13)
        rec = Recorder(s)
        await s.push_audio(pcm.tobytes(), 16000)
        await asyncio.sleep(1.0)
        assert s._producer_task is not old
        await rec.finish()
        return rec, pcm

    rec, pcm = run(play())
    assert rec.ended == "end"
    ticks = [f for _, k, f in rec.log if k == "tick"]
    assert np.array_equal(np.stack([f.audio_chunk.data for f in ticks]), expected_ticks(pcm, SPT))


def test_a_session_torn_down_before_the_first_step(run, vloop, clock):
    s = scripted_session(vloop, clock)

    async def play():
        await s._ensure_running()
        s._fixture = None  # gone before the producer ran
        error = await s._out_queue.get()
        assert isinstance(error, RuntimeNotReadyError) and re.match(NOT_READY, str(error))
        assert await s._out_queue.get() is _STREAM_END

    run(play())


def test_a_cancelled_producer_still_ends_the_stream(run, vloop, clock):
    s = scripted_session(vloop, clock, output_size=(16, 12))

    async def play():
        rec = Recorder(s)
        await asyncio.sleep(0.5)
        s._producer_task.cancel()
        await rec.task
        assert s._producer_task.cancelled()
        return rec

    assert run(play()).ended == "end"


def test_a_run_restarted_after_an_error_drops_what_the_old_one_left(run, vloop, clock):
    # The consumer reaches the error without yielding to the loop while the
    # failed producer still has its end marker to put.
    s = scripted_session(vloop, clock, output_buffer_size=2, fail={"pull_frame": 4})

    async def play():
        await s.push_audio(speech(0.5, seed=14).tobytes(), 16000)
        it = s.run()
        got = []
        with pytest.raises(ScriptedFailure):
            async for f in it:
                got.append(f)
                await asyncio.sleep(0.3)
        assert len(got) == 3
        rec = Recorder(s)
        await s.push_audio(speech(0.2, seed=15).tobytes(), 16000)
        await asyncio.sleep(1.0)
        return await rec.finish()

    rec = run(play())
    assert [f.frame_index for _, k, f in rec.log if k == "tick"] == list(range(5))


@pytest.mark.parametrize("output_size", [None, (16, 12)])
def test_speech_pushed_right_after_a_barge_in_is_kept(run, vloop, clock, output_size):
    # The producer is still in its input wait (up to 1 s composed) when the
    # next utterance's first chunk comes in.
    s = scripted_session(vloop, clock, output_size=output_size, source=[None])
    first, second = speech(0.3, seed=16), speech(0.2, seed=17)

    async def play():
        rec = Recorder(s)
        await speak(s, first, flush=False)
        await asyncio.sleep(0.005)
        s.interrupt()
        await asyncio.sleep(0.01)
        await speak(s, second)
        await asyncio.sleep(1.5)
        return await rec.finish()

    rec = run(play())
    items = list(rec.by_message().values())[-1]
    ticks = [f for _, k, f in items if k == "tick"]
    assert np.array_equal(np.stack([f.audio_chunk.data for f in ticks]), expected_ticks(second, SPT))
