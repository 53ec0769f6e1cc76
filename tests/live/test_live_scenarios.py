"""Speech pushed in real time comes out of `run()` as frames with their
audio: every engine kind, both modes, plain, with a barge-in and with
voice-synced delivery."""

import asyncio

import numpy as np
import pytest

from tests.fixtures.live_runtime import REST_TICK, SPT, read_stamp
from tests.live.streams import Recorder, check_utterance, scripted_session, speak, speech
from velmora._avatar import _i16_to_f32, _resample_linear

ENGINES = {"first generation": "lumeth1", "second generation": "lumeth2-light"}
MODES = {"streaming": None, "composed": (16, 12)}
BARGE_AT = 7


@pytest.mark.parametrize("variant", ["plain", "barge-in", "voice sync"])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("engine", ENGINES)
def test_speech_in_frames_out(run, vloop, clock, engine, mode, variant):
    v2 = engine == "second generation"
    # A second-generation runtime renders asynchronously (ready a little
    # after the audio is in); a first-generation one has each tick ready
    # once its audio and look-ahead are in.
    s = scripted_session(vloop, clock, engine_id=ENGINES[engine], output_size=MODES[mode], latency_ticks=2,
                         render_cost_s=0.03 if v2 else 0.0, cost_s={"pull_frame": 0.004})
    if variant == "voice sync":
        s.sync_to(lambda: 0.12)
    first, second = speech(1.31, seed=1), speech(0.77, seed=2)
    barged = {}

    def hook(frame):
        if (variant == "barge-in" and not barged and frame.frame_index == BARGE_AT
                and frame.audio_chunk is not None and frame.source_message_id is not None):
            s.interrupt()
            barged["at"] = len(rec.log) + 1  # this frame is logged next
            barged["id"] = frame.source_message_id
            pusher.cancel()

    async def play():
        nonlocal rec, pusher
        rec = Recorder(s, hook=hook)
        pusher = asyncio.ensure_future(speak(s, first))
        try:
            await pusher
        except asyncio.CancelledError:
            assert variant == "barge-in"
        await asyncio.sleep(1.0)
        await speak(s, second)
        await asyncio.sleep(3.0)
        await rec.finish()

    rec = pusher = None
    run(play())
    assert rec.ended == "end"
    utterances = rec.by_message()
    ids = list(utterances)
    assert len(ids) == 2
    serials = {read_stamp(f.bgr_image)[1] for m in ids for _, k, f in utterances[m] if k in ("tick", "picture")}
    # A barge-in gives a first-generation engine a fresh runtime; otherwise
    # the one runtime is reset between utterances.
    assert len(serials) == (2 if variant == "barge-in" and not v2 else 1)
    if variant == "barge-in":
        assert ids[0] == barged["id"]
        seen = check_utterance(utterances[ids[0]], first, SPT, second_generation=v2, complete=False)
        assert BARGE_AT in seen
        late = [f.frame_index for pos, k, f in utterances[ids[0]] if pos > barged["at"] and k in ("tick", "voice")]
        assert late == [], late
    else:
        check_utterance(utterances[ids[0]], first, SPT, second_generation=v2)
    check_utterance(utterances[ids[1]], second, SPT, second_generation=v2)

    kinds = rec.kinds()
    if mode == "composed":
        assert "idle" not in kinds
    else:
        assert kinds.count("idle") > 0
        for m in ids:
            spoken = [pos for pos, k, _ in utterances[m] if k in ("tick", "voice")]
            assert "idle" not in kinds[spoken[0]:spoken[-1]]
        idle = [f for _, k, f in rec.log if k == "idle"]
        assert all(read_stamp(f.bgr_image)[0] == REST_TICK for f in idle if f.bgr_image is not None)
        assert all(f.audio_chunk.data.size == SPT and not f.audio_chunk.data.any() and not f.audio_chunk.last_chunk
                   for f in idle if f.audio_chunk is not None)
    if variant == "voice sync":
        assert "tick" not in kinds and kinds.count("voice") == kinds.count("picture")
    else:
        assert "voice" not in kinds and "picture" not in kinds


@pytest.mark.parametrize("mode", MODES)
def test_speech_at_another_rate_is_resampled_and_requantised(run, vloop, clock, mode):
    s = scripted_session(vloop, clock, output_size=MODES[mode])
    pcm = speech(0.5, seed=3, rate=44100)
    step = 882  # 20 ms

    async def play():
        rec = Recorder(s)
        await speak(s, pcm, rate=44100)
        await asyncio.sleep(1.0)
        return await rec.finish()

    rec = run(play())
    # Each chunk is brought to 16 kHz by itself and truncated to 16 bits.
    expected = np.concatenate([(_resample_linear(_i16_to_f32(pcm[i:i + step]), 44100, 16000) * 32767)
                               .astype(np.int16) for i in range(0, pcm.size, step)])
    assert expected.size == 8000
    (items,) = rec.by_message().values()
    check_utterance(items, expected, SPT, second_generation=False)
    assert not np.array_equal(expected[:320], pcm[:320])
