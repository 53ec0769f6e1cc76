"""Driving a live session the way an application does, and checking what
comes out of it.

`Recorder` iterates ``session.run()`` in a task of its own and sorts every
frame it gets; a hook may act on a frame (a barge-in at tick K). `speak`
pushes speech as 20 ms chunks paced in (virtual) real time and marks its end
with `flush()`. `check_utterance` holds one utterance's frames against the
speech that was pushed.
"""

import asyncio
import os
from collections import defaultdict

import numpy as np
import pytest

from tests.fixtures.live_runtime import ScriptedFixture, read_stamp
from tests.live.conftest import VirtualExecutor
from velmora import _avatar, _core

CHUNK_S = 0.02

# Runs of more than a minute; VELMORA_SLOW_TESTS=1 runs them.
slow = pytest.mark.skipif(os.environ.get("VELMORA_SLOW_TESTS") != "1", reason="slow: set VELMORA_SLOW_TESTS=1")


def scripted_session(loop, clock, *, engine_id="lumeth1", output_size=None, output_buffer_size=6,
                     virtual_worker=True, session_class=_avatar.AsyncAvatar, **knobs):
    """A session on a scripted runtime whose clock is ``clock``; its engine
    worker is the virtual executor unless ``virtual_worker`` is false."""
    s = session_class(output_size=output_size, output_buffer_size=output_buffer_size)
    s._engine_id = engine_id
    s._fixture = ScriptedFixture("model", clock=clock, **knobs)
    s._runtime = _core.Runtime(s._fixture)
    if virtual_worker:
        s._engine_executor = VirtualExecutor(loop)
    return s


def speech(seconds, seed, rate=16000):
    """Loud noise-like int16 speech (no two utterances alike)."""
    rng = np.random.default_rng(seed)
    return rng.integers(-30000, 30000, size=int(round(seconds * rate)), dtype=np.int16)


async def speak(session, pcm, rate=16000, chunk_s=CHUNK_S, flush=True, pace=True, speed=1.0):
    """Pushes ``pcm`` in chunks of ``chunk_s`` with ``last_chunk`` false,
    waiting a chunk's length (over ``speed``) between pushes, then
    flushes."""
    step = int(round(rate * chunk_s))
    for i in range(0, pcm.size, step):
        await session.push_audio(pcm[i:i + step].tobytes(), rate, last_chunk=False)
        if pace:
            await asyncio.sleep(chunk_s / speed)
    if flush:
        await session.flush()


async def record(session, pcm, seconds=1.0):
    """Iterates the session while ``pcm`` (16 kHz) is pushed as one
    utterance, for ``seconds``; then stops it. Returns the `Recorder`."""
    rec = Recorder(session)
    await session.push_audio(pcm.tobytes(), 16000)
    await asyncio.sleep(seconds)
    return await rec.finish()


def kind(frame):
    """tick, voice (audio only), picture (picture only), idle (a resting
    frame or either half of one) or eos."""
    if frame.bgr_image is None and frame.audio_chunk is None:
        return "eos"
    if frame.source_message_id is None:
        return "idle"
    if frame.bgr_image is None:
        return "voice"
    if frame.audio_chunk is None:
        return "picture"
    return "tick"


class Recorder:
    """Consumes ``session.run()`` in a task; ``log`` holds (clock, kind,
    frame) in arrival order. ``hook(frame)`` runs on every frame before it
    is logged."""

    def __init__(self, session, clock=None, hook=None):
        self.session = session
        self.clock = clock or _avatar.monotonic
        self.hook = hook
        self.log = []
        self.ended = None
        self.task = asyncio.get_running_loop().create_task(self._consume())

    async def _consume(self):
        try:
            async for frame in self.session.run():
                if self.hook is not None:
                    self.hook(frame)
                self.log.append((self.clock(), kind(frame), frame))
        except BaseException as e:
            self.ended = e
            raise
        else:
            self.ended = "end"

    async def finish(self):
        """Stops the session and waits for the iteration to end."""
        await self.session.stop()
        await self.task
        return self

    def by_message(self):
        """message id -> [(position in the log, kind, frame)] of everything
        carrying that id."""
        out = defaultdict(list)
        for pos, (_, k, f) in enumerate(self.log):
            if f.source_message_id is not None:
                out[f.source_message_id].append((pos, k, f))
        return out

    def kinds(self):
        return [k for _, k, _ in self.log]

    async def wait_for(self, predicate, timeout=60.0):
        """Waits until ``predicate(log)`` holds (virtual seconds)."""
        async with asyncio.timeout(timeout):
            while not predicate(self.log):
                await asyncio.sleep(0.01)


def expected_ticks(pcm16, spt):
    """The utterance's ticks: its 16 kHz samples cut into ``spt``, the last
    one completed with zeros."""
    n = -(-pcm16.size // spt)
    padded = np.zeros(n * spt, dtype=np.int16)
    padded[:pcm16.size] = pcm16
    return padded.reshape(n, spt)


def check_utterance(items, pcm16, spt, *, second_generation, complete=True, scripted=True):
    """Checks one utterance's frames (``items`` from `Recorder.by_message`)
    against the 16 kHz speech pushed for it: tick indices 0.. contiguous and
    unrepeated, each tick's audio bit for bit (padding never emitted), each
    scripted picture stamped with its index, voice and picture halves of a
    split frame matching (an utterance cut short may lack pictures that were
    held when it was dropped), and the end of speech marked where it
    belongs.
    Returns the indices of the tick frames seen."""
    ticks = expected_ticks(pcm16, spt)
    voices = [(f.frame_index, f) for _, k, f in items if k in ("tick", "voice")]
    pictures = [(f.frame_index, f) for _, k, f in items if k in ("tick", "picture")]
    indices = [i for i, _ in voices]
    assert indices == list(range(len(indices))), f"tick indices {indices}"
    shown = [i for i, _ in pictures]
    if complete:
        assert shown == indices, "pictures and voices differ"
    else:
        # A barge-in drops the pictures voice-synced delivery still held.
        assert shown == sorted(set(shown)) and set(shown) <= set(indices), "pictures and voices differ"
    if complete:
        assert len(indices) == len(ticks), f"{len(indices)} ticks for {len(ticks)} ticks of speech"
    for i, f in voices:
        assert f.audio_chunk.sample_rate == 16000 and f.audio_chunk.data.dtype == np.int16
        assert np.array_equal(f.audio_chunk.data, ticks[i]), f"audio of tick {i}"
    for i, f in pictures:
        if scripted:
            assert read_stamp(f.bgr_image)[0] == i, f"picture of tick {i}"
        assert f.bgr_image.dtype == np.uint8 and f.bgr_image.ndim == 3
    marked = [(k, f.frame_index) for _, k, f in items if f.end_of_speech]
    assert all(not f.end_of_speech for _, k, f in items if k == "picture")
    if not complete:
        return indices
    n = len(ticks)
    if second_generation:
        assert marked == [("eos", n)], f"end marks {marked}"
    elif marked and marked[0][0] == "eos":
        assert marked == [("eos", n)], f"end marks {marked}"
    else:
        assert [i for _, i in marked] == [n - 1] and len(marked) == 1, f"end marks {marked}"
        assert all(f.audio_chunk.last_chunk == f.end_of_speech for _, f in voices)
    assert items[-1][2].end_of_speech or items[-1][1] == "picture"
    return indices
