"""Speech pushed in real time comes out of `run()` as frames with their
audio: every engine kind (scripted first and second generation on the
virtual clock, the lumeth1 family with a real engine thread, the real
lumeth2-light utterance engine in real time), both modes, plain, with a
barge-in and with voice-synced delivery."""

import asyncio

import numpy as np
import pytest

from tests.fixtures import lumeth1_avatar
from tests.fixtures.live_runtime import REST_TICK, SPT, read_stamp
from tests.live.streams import Recorder, check_utterance, expected_ticks, scripted_session, speak, speech
from velmora import _lumeth1
from velmora._avatar import AsyncAvatar, _i16_to_f32, _resample_linear

MODES = {"streaming": None, "composed": (16, 12)}
VARIANTS = ["plain", "barge-in", "voice sync"]
BARGE_AT = 7


async def play_scenario(s, variant, first, second, timeout=60.0):
    """Two utterances pushed in 20 ms chunks; with "barge-in" the consumer
    interrupts the first at its tick `BARGE_AT` and the pushing stops there.
    Returns the recorder, the barge-in's place in the log (or None) and the
    runtimes that made frames."""
    barged = {}
    runtimes = set()
    if variant == "voice sync":
        s.sync_to(lambda: 0.12)

    def hook(frame):
        if frame.source_message_id is not None:
            runtimes.add(id(s._runtime))
        if (variant == "barge-in" and not barged and frame.frame_index == BARGE_AT
                and frame.audio_chunk is not None and frame.source_message_id is not None):
            s.interrupt()
            barged["at"] = len(rec.log) + 1  # this frame is logged next
            pusher.cancel()

    def ended(n):
        def check(log):
            return sum(1 for _, _, f in log if f.end_of_speech and f.source_message_id is not None) >= n
        return check

    rec = Recorder(s, hook=hook)
    pusher = asyncio.ensure_future(speak(s, first))
    try:
        await pusher
        # Barged in on after its end was pushed, it gives no end mark.
        await rec.wait_for(lambda log: barged or ended(1)(log), timeout)
    except asyncio.CancelledError:
        assert variant == "barge-in"
    await asyncio.sleep(0.5)
    await speak(s, second)
    await rec.wait_for(ended(1 if barged else 2), timeout)
    await asyncio.sleep(0.3)
    await rec.finish()
    return rec, barged.get("at"), runtimes


def check_scenario(rec, barge_at, runtimes, *, variant, streaming, second_generation, first, second,
                   scripted=True, picture=None):
    """The two utterances, the idle frames and the split frames; ``picture``
    (tick index, picture, tick samples) checks a real engine's pictures."""
    assert rec.ended == "end"
    utterances = rec.by_message()
    ids = list(utterances)
    assert len(ids) == 2
    # A barge-in gives a first-generation engine a fresh runtime; otherwise
    # the one runtime is reset between utterances.
    assert len(runtimes) == (2 if variant == "barge-in" and not second_generation else 1)
    if variant == "barge-in":
        seen = check_utterance(utterances[ids[0]], first, SPT, second_generation=second_generation, complete=False,
                               scripted=scripted)
        assert BARGE_AT in seen
        # A frame on its way at the barge-in is dropped too.
        late = [f.frame_index for pos, k, f in utterances[ids[0]] if pos > barge_at and k in ("tick", "voice")]
        assert late == [], late
    else:
        check_utterance(utterances[ids[0]], first, SPT, second_generation=second_generation, scripted=scripted)
    check_utterance(utterances[ids[1]], second, SPT, second_generation=second_generation, scripted=scripted)
    if picture is not None:
        for m, pcm in zip(ids, (first, second)):
            ticks = expected_ticks(pcm, SPT)
            for _, k, f in utterances[m]:
                if k in ("tick", "picture"):
                    picture(f.frame_index, f.bgr_image, ticks[f.frame_index])

    kinds = rec.kinds()
    if not streaming:
        assert "idle" not in kinds
    else:
        assert kinds.count("idle") > 0
        for m in ids:
            spoken = [pos for pos, k, _ in utterances[m] if k in ("tick", "voice")]
            assert "idle" not in kinds[spoken[0]:spoken[-1]]
        idle = [f for _, k, f in rec.log if k == "idle"]
        if scripted:
            assert all(read_stamp(f.bgr_image)[0] == REST_TICK for f in idle if f.bgr_image is not None)
        assert all(f.audio_chunk.data.size == SPT and not f.audio_chunk.data.any() and not f.audio_chunk.last_chunk
                   for f in idle if f.audio_chunk is not None)
    if variant == "voice sync":
        assert "tick" not in kinds
    else:
        assert "voice" not in kinds and "picture" not in kinds


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("engine_id", ["lumeth1", "lumeth2-light"])
def test_scripted_engines(run, vloop, clock, engine_id, mode, variant):
    v2 = engine_id != "lumeth1"
    # A second-generation runtime renders asynchronously (ready a little
    # after the audio is in); a first-generation one has each tick ready
    # once its audio and look-ahead are in.
    s = scripted_session(vloop, clock, engine_id=engine_id, output_size=MODES[mode], latency_ticks=2,
                         render_cost_s=0.03 if v2 else 0.0, cost_s={"pull_frame": 0.004})
    first, second = speech(1.31, seed=1), speech(0.77, seed=2)
    result = run(play_scenario(s, variant, first, second))
    check_scenario(*result, variant=variant, streaming=mode == "streaming", second_generation=v2, first=first,
                   second=second)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("mode", MODES)
def test_lumeth1_engine(run, vloop, clock, tmp_path, mode, variant):
    avatar = lumeth1_avatar.build(tmp_path / "avatar", width=20, height=14)
    s = run(AsyncAvatar.create(model_path=avatar.dir, output_size=MODES[mode]))
    assert type(s._runtime) is _lumeth1.Lumeth1Runtime and s._engine_id == "lumeth1"
    first, second = speech(0.93, seed=3), speech(0.61, seed=4)
    result = run(play_scenario(s, variant, first, second))
    fx = s._fixture

    def picture(index, img, samples):
        want = fx.render(_i16_to_f32(samples))
        if mode == "composed":
            want = _lumeth1._resize(want, *MODES[mode])
        assert np.array_equal(img, want), f"picture of tick {index}"

    check_scenario(*result, variant=variant, streaming=mode == "streaming", second_generation=False, first=first,
                   second=second, scripted=False, picture=picture)
    s.cleanup()


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("mode", ["streaming", "composed"])
@pytest.mark.parametrize("form", ["folder", "packed"])
def test_lumeth2_light_engine(light, encoder, form, mode, variant):
    """Real time: the engine renders on its own threads; the avatar as its
    folder and as the packed file the offline render takes."""
    size = None if mode == "streaming" else (160, 90)
    w, h = light.options.canvas

    async def play():
        s = await AsyncAvatar.create(model_path=light.dir if form == "folder" else light.imx, output_size=size)
        try:
            first, second = speech(0.7, seed=5), speech(0.42, seed=6)
            return first, second, await play_scenario(s, variant, first, second)
        finally:
            s.cleanup()

    first, second, result = asyncio.run(play())

    def picture(index, img, samples):
        if size is None:
            assert img.shape == (h, w, 3)
        else:
            # 96 x 64 fitted into 160 x 90: 135 x 90 between black bars.
            assert img.shape == (90, 160, 3) and not img[:, :12].any() and not img[:, 148:].any()
            assert img[:, 12:148].any()

    check_scenario(*result, variant=variant, streaming=size is None, second_generation=True, first=first,
                   second=second, scripted=False, picture=picture)


@pytest.mark.parametrize("mode", MODES)
def test_speech_at_another_rate_is_resampled_and_requantised(run, vloop, clock, mode):
    s = scripted_session(vloop, clock, output_size=MODES[mode])
    pcm = speech(0.5, seed=7, rate=44100)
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
