"""The consumer: frames as taken, or split into voice and picture with the
picture held until its voice plays; the sink readers; delivery notes."""

import asyncio
import time
import types

import numpy as np
import pytest
from livekit import rtc

from tests.live.streams import Recorder, kind, scripted_session, speech
from velmora import _avatar
from velmora._avatar import _queued_reader

ONE_TICK = speech(0.04, seed=40)


def composed(vloop, clock, **kw):
    """A composed session: no idle frames, so only speech comes out."""
    return scripted_session(vloop, clock, output_size=(16, 12), **kw)


async def utterance(s, pcm):
    await s.push_audio(pcm.tobytes(), 16000)


def test_without_voice_sync_no_take_is_pending_while_the_caller_holds_a_frame(run, vloop, clock):
    # Each item is taken at the caller's request: none can be swallowed.
    s = composed(vloop, clock)
    pending = []

    def takes():
        return [t for t in asyncio.all_tasks() if not t.done() and t.get_coro().__qualname__ == "Queue.get"]

    async def play():
        rec = Recorder(s, hook=lambda frame: pending.extend(takes()))
        await utterance(s, speech(0.3, seed=41))
        await asyncio.sleep(1.0)
        return await rec.finish()

    assert run(play()).kinds() == ["tick"] * 8 and pending == []


def test_the_picture_waits_for_its_voice(run, vloop, clock):
    s = composed(vloop, clock)
    s.sync_to(lambda: 0.3)

    async def play():
        it = s.run()
        voice = await it.__anext__()
        assert kind(voice) == "voice" and voice.end_of_speech and voice.audio_chunk.last_chunk
        await asyncio.sleep(0.1)
        asked = clock()
        picture = await it.__anext__()
        assert clock() - asked == pytest.approx(0.235)  # 0.3 queued - 0.04 of its own - 0.025 lead
        assert kind(picture) == "picture" and picture.frame_index == 0 and not picture.end_of_speech
        assert picture.bgr_image is not None and picture.source_message_id == voice.source_message_id
        await it.aclose()

    run(s.push(_avatar.VideoControl.from_audio(ONE_TICK.tobytes(), 16000, True)))
    run(play())


@pytest.mark.parametrize("reading", [0.0, float("nan"), -1.0, "x", None, RuntimeError("gone"), 0.03])
def test_a_reader_that_gives_nothing_usable_releases_at_once(run, vloop, clock, reading):
    s = composed(vloop, clock)

    def reader():
        if isinstance(reading, Exception):
            raise reading
        return reading

    s.sync_to(reader)

    async def play():
        it = s.run()
        await it.__anext__()
        asked = clock()
        picture = await it.__anext__()
        assert kind(picture) == "picture" and clock() == asked
        await it.aclose()

    run(s.push(_avatar.VideoControl.from_audio(ONE_TICK.tobytes(), 16000, True)))
    run(play())


def test_held_pictures_leave_in_order(run, vloop, clock):
    s = composed(vloop, clock)
    readings = iter([1.0, 0.0, 0.5])
    s.sync_to(lambda: next(readings))

    async def play():
        out = []
        async for f in s.run():
            out.append((clock(), kind(f), f.frame_index))
            if len(out) == 6:
                break
        return out

    run(s.push(_avatar.VideoControl.from_audio(speech(0.12, seed=42).tobytes(), 16000, True)))
    out = run(play())
    t0 = out[0][0]
    assert [(k, i) for _, k, i in out] == [("voice", 0), ("voice", 1), ("voice", 2), ("picture", 0), ("picture", 1),
                                           ("picture", 2)]
    # Picture 1 was due at once but waits behind picture 0 (due 0.935 s on).
    assert [round(t - t0, 6) for t, _, _ in out] == [0, 0, 0, 0.935, 0.935, 0.935]


def test_the_end_of_the_stream_releases_held_pictures_on_time(run, vloop, clock):
    s = composed(vloop, clock)
    s.sync_to(lambda: 0.5)

    async def play():
        out = []
        rec_end = None
        it = s.run()
        for _ in range(3):
            out.append((clock(), await it.__anext__()))
        t_asked = clock()
        s.cleanup()  # the queue now holds only the end marker
        async for f in it:
            out.append((clock(), f))
        rec_end = clock()
        return out, t_asked, rec_end

    run(s.push(_avatar.VideoControl.from_audio(speech(0.12, seed=43).tobytes(), 16000, True)))
    out, t_asked, end = run(play())
    assert [kind(f) for _, f in out] == ["voice"] * 3 + ["picture"] * 3
    assert [t - t_asked for t, _ in out[3:]] == pytest.approx([0.435] * 3)
    assert end == out[-1][0]


def test_a_barge_in_drops_held_pictures_but_not_the_last_voices(run, vloop, clock):
    s = composed(vloop, clock)
    s.sync_to(lambda: 0.5)

    async def play():
        it = s.run()
        v0 = await it.__anext__()
        v1 = await it.__anext__()  # picture 0 is held now; picture 1 joins at the next ask
        s.interrupt()
        got = await it.__anext__()
        s.cleanup()
        rest = [f async for f in it]
        return v0, v1, got, rest

    run(s.push(_avatar.VideoControl.from_audio(speech(0.12, seed=44).tobytes(), 16000, True)))
    v0, v1, got, rest = run(play())
    assert (kind(v0), v0.frame_index, kind(v1), v1.frame_index) == ("voice", 0, "voice", 1)
    assert (kind(got), got.frame_index) == ("picture", 1) and rest == []


def test_switching_voice_sync_off_with_a_take_pending(run, vloop, clock):
    s = composed(vloop, clock)
    s.sync_to(lambda: 0.0)

    async def play():
        it = s.run()
        out = [await it.__anext__(), await it.__anext__()]  # voice, then its picture at once
        s.sync_to(None)   # the consumer's take of the next item is still pending
        await utterance(s, speech(0.08, seed=45))
        out += [await it.__anext__(), await it.__anext__()]
        s.cleanup()
        out += [f async for f in it]
        return out

    run(s.push(_avatar.VideoControl.from_audio(ONE_TICK.tobytes(), 16000, True)))
    out = run(play())
    assert [(kind(f), f.frame_index) for f in out] == [("voice", 0), ("picture", 0), ("tick", 0), ("tick", 1)]


def test_delivery_notes(run, vloop, clock):
    for sync in (None, lambda: 0.0):
        s = scripted_session(vloop, clock, talking=True, latency_ticks=0)
        s.sync_to(sync)

        async def play():
            rec = Recorder(s)
            await utterance(s, speech(0.2, seed=46))
            await asyncio.sleep(1.0)
            return await rec.finish()

        rec = run(play())
        frames = [f for _, k, f in rec.log if k != "idle"]
        assert s._runtime.delivered_notes == 5  # once per speech frame, whole or split
        assert all(getattr(f, "_vm_note", None) is None for f in frames)


def test_a_failing_note_ends_the_iteration(run, vloop, clock):
    s = composed(vloop, clock)
    failure = RuntimeError("note failed")
    frame = _avatar.VideoFrame(bgr_image=np.zeros((2, 2, 3), np.uint8))

    def note():
        raise failure

    frame._vm_note = note

    async def play():
        await s._ensure_running()
        s._out_queue.put_nowait(frame)
        with pytest.raises(RuntimeError) as e:
            async for _ in s.run():
                pass
        assert e.value is failure and frame._vm_note is None
        await s.stop()

    run(play())


def test_a_producer_error_skips_held_pictures(run, vloop, clock):
    s = scripted_session(vloop, clock, fail={"pull_frame": 2}, latency_ticks=0)
    s.sync_to(lambda: 0.5)

    async def play():
        out = []
        with pytest.raises(Exception, match="scripted failure"):
            async for f in s.run():
                out.append(f)
        return out

    run(s.push(_avatar.VideoControl.from_audio(speech(0.3, seed=47).tobytes(), 16000, True)))
    out = run(play())
    assert [kind(f) for f in out if kind(f) != "idle"] == ["voice"]


class CallableSource:
    queued_duration = 0.7

    def __call__(self):
        return 99.0


def test_queued_readers():
    async def check():
        src = rtc.AudioSource(16000, 1)
        av = rtc.AVSynchronizer(audio_source=src, video_source=rtc.VideoSource(8, 6), video_fps=25)
        runner = types.SimpleNamespace(av_sync=av)               # an AvatarRunner
        session = types.SimpleNamespace(_avatar_runner=runner)   # the plugin's AvatarSession
        readers = [_queued_reader(x) for x in (src, av, runner, session)]
        assert [r() for r in readers] == [0.0] * 4
        pcm = np.zeros(1600, np.int16)
        await src.capture_frame(rtc.AudioFrame(data=pcm.tobytes(), sample_rate=16000, num_channels=1,
                                               samples_per_channel=1600))
        got = [r() for r in readers]
        assert all(0.0 < g <= 0.1 for g in got)
        await av.aclose()
        await src.aclose()

    asyncio.run(check())
    fn = lambda: 0.1  # noqa: E731
    assert _queued_reader(fn) is fn
    assert _queued_reader(CallableSource())() == 0.7
    for bad in (5, types.SimpleNamespace(av_sync=None), object()):
        with pytest.raises(TypeError) as e:
            _queued_reader(bad)
        assert str(e.value).startswith("sync_to() needs the LiveKit plugin's AvatarSession (after start()), an "
                                       "AvatarRunner, its AVSynchronizer, an rtc.AudioSource or a function "
                                       "returning the seconds of audio queued; got ")
    with pytest.raises(TypeError, match=r"queued; got int$"):
        _avatar.AsyncAvatar().sync_to(5)
    s = _avatar.AsyncAvatar()
    s.sync_to(fn)
    with pytest.raises(TypeError):
        s.sync_to(object())
    assert s._audio_queued is fn
    s.sync_to(None)
    assert s._audio_queued is None


def test_voice_sync_against_a_real_audio_source():
    """Real time: voices go into an `rtc.AudioSource` as the publish path
    would; each picture leaves when its voice is about to play."""
    async def play():
        s = scripted_session(None, time.monotonic, virtual_worker=False, output_size=(16, 12))
        src = rtc.AudioSource(16000, 1, queue_size_ms=3000)
        av = rtc.AVSynchronizer(audio_source=src, video_source=rtc.VideoSource(8, 6), video_fps=25)
        s.sync_to(types.SimpleNamespace(_avatar_runner=types.SimpleNamespace(av_sync=av)))
        await s.push_audio(speech(1.2, seed=48).tobytes(), 16000)
        captured, pictures = {}, []
        async for f in s.run():
            if kind(f) == "voice":
                data = f.audio_chunk.data
                await src.capture_frame(rtc.AudioFrame(data=data.tobytes(), sample_rate=16000, num_channels=1,
                                                       samples_per_channel=data.size))
                # When this voice is due to start playing, by the source's
                # own reckoning of what it holds.
                captured[f.frame_index] = time.monotonic() + src.queued_duration - 0.04
            else:
                pictures.append((f.frame_index, time.monotonic(), src.queued_duration, len(captured)))
            if len(pictures) == 30:
                break
        await s.shutdown()
        await av.aclose()
        await src.aclose()
        return captured, pictures

    captured, pictures = asyncio.run(play())
    assert [p[0] for p in pictures] == list(range(30))
    for index, at, queued, n_captured in pictures:
        # Held until its voice is about to play (whatever the machine's
        # pace: a late consumer only shows it later) ...
        assert at >= captured[index] - 0.025 - 1e-6
        # ... so what is still queued is no more than this tick's voice and
        # those captured after it, within a tick.
        assert queued <= (n_captured - index) * 0.04 + 0.025 + 0.04
