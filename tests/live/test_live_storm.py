"""Hundreds of barge-ins at random ticks, then a teardown: no tick lost or
repeated within an utterance, at most one frame of an utterance after its
barge-in, and nothing left running."""

import asyncio
import gc
import threading

import numpy as np
import pytest

from tests.fixtures.live_runtime import SPT
from tests.live.streams import Recorder, check_utterance, kind, scripted_session, slow, speak, speech
from tests.live.test_live_real import threads_now, threads_settle_to
from velmora._avatar import AsyncAvatar
from velmora._models import VideoControl

ROUNDS = 240
# Seconds after which a round that has not ended is taken as hung.
ROUND_HANG_S = 60.0


async def storm(s, rounds, seed, speed=1.0):
    """Plays ``rounds`` utterances of random length, barging in on most of
    them at a random tick; returns the recorder and per round its speech,
    the log position of its barge-in (or None) and the message id seen.
    A round begins once the one before it has ended (its end of speech or
    its barge-in reached the consumer), so every frame of the stream is
    told to the round it belongs to however late the engine runs."""
    rng = np.random.default_rng(seed)
    plan = []
    state = {"round": None}

    def hook(frame):
        r = state["round"]
        if r is None or frame.source_message_id is None:
            return
        entry = plan[r]
        if entry["id"] is None and frame.audio_chunk is not None:
            entry["id"] = frame.source_message_id
        if frame.source_message_id != entry["id"]:
            return
        if frame.end_of_speech:
            entry["ended"].set()
        if (entry["barge_at"] is not None and entry["barged"] is None and frame.audio_chunk is not None
                and frame.frame_index == entry["barge_at"]):
            s.interrupt()
            entry["barged"] = len(rec.log) + 1  # after this frame
            entry["pusher"].cancel()
            entry["ended"].set()

    rec = Recorder(s, hook=hook)
    for r in range(rounds):
        pcm = speech(rng.uniform(0.15, 1.0), seed=seed * 1000 + r)
        n_ticks = -(-pcm.size // SPT)
        barge_at = int(rng.integers(0, n_ticks)) if rng.random() < 0.85 else None
        entry = dict(pcm=pcm, barge_at=barge_at, barged=None, id=None, ended=asyncio.Event())
        plan.append(entry)
        state["round"] = r
        entry["pusher"] = asyncio.ensure_future(speak(s, pcm, speed=speed))
        try:
            await entry["pusher"]
        except asyncio.CancelledError:
            pass
        # A guard against a hang, not a pace: a round ends in about its length.
        async with asyncio.timeout(ROUND_HANG_S):
            await entry["ended"].wait()
        await asyncio.sleep(float(rng.uniform(0.0, 0.2)))
    return rec, plan


def check_storm(rec, plan, *, second_generation, scripted=True):
    """Every round's utterance is told apart; one without a barge-in came
    out whole (also one whose planned barge-in never came: it would lack
    the tick it was planned at); after each barge-in that came no frame of
    its utterance follows. At least one barge-in must have come; their
    share is not held to a figure, which would measure the machine."""
    by_id = rec.by_message()
    ids = [entry["id"] for entry in plan]
    assert None not in ids and len(set(ids)) == len(ids), "rounds told to the wrong utterance"
    barged = 0
    for entry in plan:
        items = by_id.get(entry["id"], [])
        if entry["barged"] is None:
            check_utterance(items, entry["pcm"], SPT, second_generation=second_generation, scripted=scripted)
            continue
        barged += 1
        seen = check_utterance(items, entry["pcm"], SPT, second_generation=second_generation, complete=False,
                               scripted=scripted)
        assert entry["barge_at"] in seen
        # A frame already on its way when the barge-in came is dropped too.
        late = [pos for pos, k, _ in items if pos > entry["barged"] and k in ("tick", "voice")]
        assert late == [], f"{len(late)} frames after the barge-in"
    assert barged >= 1, "no planned barge-in came"


@pytest.mark.parametrize("output_size", [None, (16, 12)])
@pytest.mark.parametrize("engine_id", ["lumeth1", "lumeth2-light"])
def test_interrupt_storm(run, vloop, clock, engine_id, output_size):
    v2 = engine_id != "lumeth1"
    s = scripted_session(vloop, clock, engine_id=engine_id, output_size=output_size, latency_ticks=2,
                         render_cost_s=0.03 if v2 else 0.0, cost_s={"pull_frame": 0.01, "push_audio": 0.002})
    runtimes = []
    plain_fresh = s._fresh_runtime

    def fresh(fx):
        rt = plain_fresh(fx)
        runtimes.append(rt)
        return rt

    s._fresh_runtime = fresh

    async def play():
        rec, plan = await storm(s, ROUNDS, seed=7 + (2 if v2 else 0) + (1 if output_size else 0))
        last = s._runtime
        s.cleanup()
        await rec.task
        await asyncio.sleep(0)
        assert [t for t in asyncio.all_tasks() if t is not asyncio.current_task()] == []
        return rec, plan, last

    rec, plan, last = run(play())
    assert rec.ended == "end"
    check_storm(rec, plan, second_generation=v2)
    if v2:
        assert {id(rt) for rt in runtimes} == {id(last)}
    assert last.count("close") == 1 and last.in_flight_at_close == 0 and last.max_in_flight == 1
    assert not any(rt.count("close") for rt in runtimes if rt is not last)


def test_interrupt_storm_on_an_engine_thread(run, vloop, clock):
    """The same with the session's real engine worker thread."""
    s = scripted_session(vloop, clock, engine_id="lumeth2-light", virtual_worker=False, latency_ticks=2)
    before = {t.ident for t in threading.enumerate()}
    s.sync_to(lambda: 0.1)

    async def play():
        rec, plan = await storm(s, 120, seed=99)
        rt = s._runtime
        s.cleanup()
        await rec.task
        await asyncio.sleep(0)
        return rec, plan, rt

    rec, plan, rt = run(play())
    by_kind = {kind(f) for _, _, f in rec.log}
    assert by_kind <= {"voice", "picture", "idle", "eos"}
    check_storm(rec, plan, second_generation=True)
    assert rt.count("close") == 1 and rt.in_flight_at_close == 0
    assert {name for _, name, _ in rt.calls if _ in ("pull_frame", "push_audio")} <= {
        n for n in {c[1] for c in rt.calls} if n.startswith("velmora-engine")}
    assert [t for t in threading.enumerate() if t.ident not in before] == []


def real_storm(light, rounds, seed):
    """The storm on the real lumeth2-light engine in real time, speech
    pushed at twice its pace; then the teardown leaves no task and no
    thread of the session."""
    async def play(rounds):
        s = await AsyncAvatar.create(model_path=light.dir, output_size=None)
        s.sync_to(lambda: 0.05)
        rt = s._runtime
        rec, plan = await storm(s, rounds, seed=seed, speed=2.0)
        s.cleanup()
        await rec.task
        await asyncio.sleep(0)
        assert [t for t in asyncio.all_tasks() if t is not asyncio.current_task()] == []
        return rec, plan, rt

    asyncio.run(play(1))  # the process-wide pools start with the first engine
    settled = threads_now()
    rec, plan, rt = asyncio.run(play(rounds))
    check_storm(rec, plan, second_generation=True, scripted=False)
    assert rt._utt is None and rt._fx._ctx is not None  # released by the session; the avatar by its owner
    del rt
    gc.collect()
    assert threads_settle_to(settled)


def test_interrupt_storm_on_the_real_engine(light, encoder):
    real_storm(light, 24, seed=5)


@slow
def test_hundreds_of_barge_ins_on_the_real_engine(light, encoder):
    real_storm(light, 300, seed=6)


async def pushers_stoppers_and_barge_ins(s, seed, seconds=8.0):
    """Three tasks push 0.3 s speech buffers (each the last chunk with
    probability 1/2, 0-50 ms apart), four barge in every 0-20 ms, three
    await stop() every 0-200 ms and a consumer starts a fresh run() 0-50 ms
    after the last one ended, for ``seconds``; then each task ends at its
    next step (storm audio may be left queued). Returns the consumer task."""
    done = asyncio.Event()

    def every(k, low, high):
        rng = np.random.default_rng([seed, k])
        return lambda: asyncio.sleep(float(rng.uniform(low, high)))

    async def consume():
        pause = every(0, 0.0, 0.05)
        while not done.is_set():
            async for _ in s.run():
                pass
            await pause()

    async def push(k):
        rng, pause = np.random.default_rng([seed, k, 1]), every(k, 0.0, 0.05)
        while not done.is_set():
            pcm = speech(0.3, seed=int(rng.integers(1 << 30)))
            await s.push_audio(pcm.tobytes(), 16000, last_chunk=bool(rng.random() < 0.5))
            await pause()

    async def barge_in(k):
        pause = every(10 + k, 0.0, 0.02)
        while not done.is_set():
            s.interrupt()
            await pause()

    async def stop(k):
        pause = every(20 + k, 0.0, 0.2)
        while not done.is_set():
            await s.stop()
            await pause()

    consumer = asyncio.ensure_future(consume())
    tasks = [push(k) for k in range(3)] + [barge_in(k) for k in range(4)] + [stop(k) for k in range(3)]
    tasks = [asyncio.ensure_future(t) for t in tasks]
    await asyncio.sleep(seconds)
    done.set()
    await asyncio.gather(*tasks)
    return consumer


@pytest.mark.parametrize("seed", [2, 11, 16])
@pytest.mark.parametrize("engine_id", ["lumeth1", "lumeth2-light"])
def test_after_a_storm_a_new_utterance_comes_out_whole_under_its_own_id(run, vloop, clock, engine_id, seed):
    v2 = engine_id != "lumeth1"
    s = scripted_session(vloop, clock, engine_id=engine_id, latency_ticks=2, render_cost_s=0.03 if v2 else 0.0,
                         cost_s={"pull_frame": 0.01, "push_audio": 0.002})
    pcm = speech(2.0, seed=999)
    control = VideoControl.from_audio(pcm.tobytes(), 16000, True)

    async def play():
        consumer = await pushers_stoppers_and_barge_ins(s, seed)
        await s.stop()
        await consumer
        rec = Recorder(s)
        await s.push(control)
        async with asyncio.timeout(30.0):
            while not any(f.end_of_speech and f.source_message_id == control.message_id for _, _, f in rec.log):
                await asyncio.sleep(0.01)
        producers = [t for t in asyncio.all_tasks() if t.get_name() == "velmora-lumeth-async-producer"]
        assert len(producers) == 1
        return await rec.finish()

    rec = run(play())
    by_id = rec.by_message()
    check_utterance(by_id[control.message_id], pcm, SPT, second_generation=v2)
    # Storm audio left queued comes out before it, under its own ids (what
    # an utterance never ended had buffered is dropped).
    first = by_id[control.message_id][0][0]
    assert all(items[-1][0] < first for m, items in by_id.items() if m != control.message_id)
