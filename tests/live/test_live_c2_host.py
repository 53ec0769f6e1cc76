"""Live cadrel-2 sessions on the real render-stream host and the tiny
generated bundle (real LiteRT, real threads, real time): recognition of
the bundle, the runtime over the host (records, ticks in order, resets that
never serve a frame of an abandoned stream), streaming and composing through
`AsyncAvatar`, a killed host, model swap and teardown."""

import asyncio
import gc
import os
import signal
import struct
import threading
import time

import numpy as np
import pytest

from tests.fixtures import cadrel2_bundles as cb
from tests.live.streams import check_utterance, slow, speak, speech
from velmora import _avatar, _core, _imx_engine
from velmora._cadrel2._client import HostError

pytestmark = pytest.mark.skipif(__import__("importlib").util.find_spec("ai_edge_litert") is None,
                                reason="LiteRT is not installed")

SPT = 800


@pytest.fixture(scope="module")
def forms(tmp_path_factory):
    return cb.write_forms(tmp_path_factory.mktemp("c2_live"), cb.combined_members())


@pytest.fixture(scope="module")
def bundle(forms):
    return str(forms["zip"])


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for key in list(os.environ):
        if key.startswith(("CADREL2_", "LIBSTREAM_THREADS")):
            monkeypatch.delenv(key)


def host_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def readers():
    return [t for t in threading.enumerate()
            if t.name in ("c2-live-reader", "c2-live-writer", "c2-live-closer", "c2-host-stderr")]


def closed(*pids):
    """Waits until the hosts ``pids`` have exited and been reaped, and the
    streams' threads have ended (a close returns before that); True then."""
    wait_until(lambda: not any(host_alive(pid) for pid in pids) and not readers())
    return True


def written(rt):
    """True once the stream's writer has written all that was sent."""
    stream = rt._stream
    with stream._lock:
        return not stream._outbox and not stream._writing


def wait_until(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out")
        time.sleep(0.005)


# ------------------------------------------------------------- recognition

def test_cadrel2_bundles_are_recognised_in_every_form(forms, tmp_path):
    for form in ("dir", "zip", "imx"):
        assert _imx_engine.read_manifest(forms[form]) == {"engine": "cadrel2"}, form
        assert _imx_engine.engine_id_for_path(forms[form]) == "cadrel2"
    # A manifest that names no engine keeps its members.
    with_manifest = cb.write_forms(tmp_path / "q8", cb.combined_members(q8gd="ungated"))["dir"]
    manifest = _imx_engine.read_manifest(with_manifest)
    assert manifest["engine"] == "cadrel2" and "litert_q8gd" in manifest
    # Others are left alone.
    (tmp_path / "plain").mkdir()
    (tmp_path / "plain" / "model.onnx").write_bytes(b"x")
    (tmp_path / "broken.zip").write_bytes(b"PK\x03\x04 not a zip")
    assert _imx_engine.read_manifest(tmp_path / "plain") is None
    assert _imx_engine.read_manifest(tmp_path / "broken.zip") is None


def test_open_sees_cadrel2(bundle):
    import velmora

    with velmora.open(bundle) as avatar:
        assert avatar._engine_id == "cadrel2"


# ------------------------------------------------------------- the runtime

@pytest.fixture(scope="module")
def fresh_frames(bundle):
    """Pictures a fresh stream gives for a 3 s utterance (flushed)."""
    fx = _core.Fixture(bundle)
    rt = _core.Runtime(fx)
    try:
        pcm = speech(3.0, seed=11).astype(np.float32) / 32767.0
        rt.push_audio(pcm)
        rt.end_utterance()
        wait_until(lambda: rt.ticks_available() >= 54)
        return pcm, [rt.pull_frame(-1) for _ in range(54)]
    finally:
        rt.close()


def test_runtime_over_the_host(bundle, fresh_frames):
    fx = _core.Fixture(bundle)
    assert (fx.audio_sample_rate, fx.audio_samples_per_tick, fx.frame_width, fx.frame_height) == (16000, 800, 416,
                                                                                                   720)
    rt = _core.Runtime(fx)
    sent = []
    send = rt._stream.client.send
    rt._stream.client.send = lambda data: (sent.append(bytes(data)), send(data))[1]
    try:
        with pytest.raises(RuntimeError, match="already has a live runtime"):
            _core.Runtime(fx)
        rest = rt.get_source_frame(-1)
        assert rest.shape == (720, 416, 3) and np.array_equal(rest, rt.get_source_frame(0))
        assert [rt.samples_for_chunk(k) for k in (0, 1, 2, 3)] == [25600, 44000, 69600, 95200]
        with pytest.raises(RuntimeError, match="no tick"):
            rt.pull_frame(-1)

        # 48000 new samples go out as two records; chunks 0 and 1 come back.
        pcm, fresh = fresh_frames
        rt.push_audio(pcm)
        wait_until(lambda: written(rt))
        assert [(struct.unpack_from("<I", r)[0], len(r)) for r in sent] == [(25600, 4 + 4 * 25600),
                                                                           (22400, 4 + 4 * 22400)]
        wait_until(lambda: rt.ticks_available() >= 54)
        got = [rt.pull_frame(-1) for _ in range(54)]
        assert [t for t, _ in got] == list(range(54))
        assert all(np.array_equal(a, b) for (_, a), (_, b) in zip(got, fresh))
        assert np.array_equal(got[0][1], got[1][1])  # the repeated first frame stays

        # A reset with frames of the old stream on their way (chunk 2 due),
        # a second reset with nothing new (skipped), then the utterance again.
        rt.push_audio(np.zeros(30000, np.float32))
        wait_until(lambda: written(rt))
        n_sent = len(sent)
        rt.reset_stream()
        rt.reset_stream()
        wait_until(lambda: written(rt))
        assert sent[n_sent:] == [struct.pack("<I", 0xFFFFFFFE)]
        # A stream that delivered nothing yet is cut at a flush marker.
        rt.push_audio(pcm[:10000])
        wait_until(lambda: written(rt))
        rt.reset_stream()
        wait_until(lambda: written(rt))
        assert sent[-2:] == [struct.pack("<I", 0xFFFFFFFF), struct.pack("<I", 0xFFFFFFFE)]
        rt.push_audio(pcm)
        rt.end_utterance()
        # Once the host has answered the flush, the whole tail is in.
        wait_until(lambda: not rt.rendering())
        assert rt.ticks_available() >= 54
        again = [rt.pull_frame(-1) for _ in range(rt.ticks_available())]
        assert [t for t, _ in again][:54] == list(range(54))
        assert all(np.array_equal(a, b) for (_, a), (_, b) in zip(again, fresh))
    finally:
        pid = rt._stream.client.pid
        rt.close()
        rt.close()
    assert closed(pid)
    with pytest.raises(RuntimeError, match="closed"):
        rt.ticks_available()


def test_a_killed_host_fails_the_next_call(bundle):
    rt = _core.Runtime(_core.Fixture(bundle))
    try:
        os.kill(rt._stream.client.pid, signal.SIGKILL)
        wait_until(lambda: rt._stream._error is not None)
        for call in (rt.ticks_available, lambda: rt.push_audio(np.zeros(800, np.float32)), rt.reset_stream):
            with pytest.raises(HostError, match=r"exit status -9"):
                call()
    finally:
        rt.close()
    assert closed()


@pytest.mark.parametrize("mode, what", [("skip", "sent frame 7 where frame 3 was due"),
                                        ("marker", "sent a flush marker nobody asked for")])
def test_a_malformed_record_fails_the_next_call(mode, what):
    from tests.test_c2_engine import fake_client
    from velmora._cadrel2._client import audio_record
    from velmora._cadrel2._live import _Stream

    stream = _Stream(fake_client(mode))
    stream.start()
    try:
        stream.send([audio_record(np.zeros(2, np.float32))])
        wait_until(lambda: stream._error is not None)
        for call in (stream.available, stream.take, stream.reset):
            with pytest.raises(HostError, match=f"{what} \\(exit status -9\\): fake host {mode}"):
                call()
    finally:
        stream.close()
    assert closed()


def test_a_refused_bundle_is_a_load_error(tmp_path):
    from velmora._exceptions import ModelLoadError

    bad = cb.write_forms(tmp_path, {"combined_litert.tflite": cb.combined_model()})["dir"]
    with pytest.raises(ModelLoadError, match="canon"):
        _core.Fixture(str(bad))
    assert closed()


# ------------------------------------------------------------- sessions

class Consumer:
    def __init__(self, session):
        self.session = session
        self.log = []
        self.error = None
        self.task = asyncio.get_running_loop().create_task(self._run())

    async def _run(self):
        try:
            async for frame in self.session.run():
                self.log.append((time.monotonic(), frame))
        except Exception as e:
            self.error = e

    def ticks(self, message=None):
        return [(t, f) for t, f in self.log if f.source_message_id is not None and f.bgr_image is not None
                and (message is None or f.source_message_id == message)]

    async def wait_for_eos(self, n=1, timeout=30.0):
        async with asyncio.timeout(timeout):
            while sum(1 for _, f in self.log if f.end_of_speech) < n and self.error is None:
                await asyncio.sleep(0.01)


def items_of(log, message):
    out = []
    for pos, (_, f) in enumerate(log):
        if f.source_message_id == message:
            kind = "eos" if f.bgr_image is None and f.audio_chunk is None else "tick"
            out.append((pos, kind, f))
    return out


def test_a_session_streams_one_picture_per_tick_of_audio(bundle):
    pcm = speech(3.0, seed=12)

    async def go():
        s = await _avatar.AsyncAvatar.create(model_path=bundle, output_size=None)
        assert (s.fps, s.frame_width, s.frame_height) == (20, 416, 720)
        c = Consumer(s)
        await speak(s, pcm, speed=1.0)
        await c.wait_for_eos()
        await asyncio.sleep(0.2)
        pid = s._runtime._stream.client.pid
        s.cleanup()
        await c.task
        await asyncio.sleep(0)
        assert [t for t in asyncio.all_tasks() if t is not asyncio.current_task() and not t.done()] == []
        return s, c, pid

    s, c, pid = asyncio.run(go())
    assert c.error is None
    (message,) = {f.source_message_id for _, f in c.log if f.source_message_id}
    check_utterance(items_of(c.log, message), pcm, SPT, second_generation=True, scripted=False)
    # From the first to the last picture of the utterance every picture
    # comes with one tick of audio, its own or the silence of an underrun's
    # repeat: one picture per period of the audio. (The pace itself is
    # pinned on the virtual clock, test_live_c2_clock.py.)
    first = next(i for i, (_, f) in enumerate(c.log) if f.source_message_id)
    last = max(i for i, (_, f) in enumerate(c.log) if f.source_message_id and f.bgr_image is not None)
    between = [f for _, f in c.log[first:last + 1]]
    assert all(f.bgr_image is not None and f.audio_chunk.data.size == SPT for f in between)
    assert all(f.source_message_id == message or not f.audio_chunk.data.any() for f in between)
    assert any(getattr(f, "_vm_resting", False) for _, f in c.log[:first])
    # Teardown: host exited, reader joined, no task.
    assert closed(pid)
    assert s._runtime is None and s._emitter_task is None and s._producer_task is None


@pytest.mark.parametrize("rounds", [4, pytest.param(40, marks=slow)])
def test_barge_in_storm_leaks_no_frame_of_an_abandoned_stream(bundle, rounds):
    final = speech(2.2, seed=13)

    async def utterance(s, pcm):
        c = Consumer(s)
        await speak(s, pcm, speed=4.0)
        await c.wait_for_eos()
        await s.stop()
        await c.task
        return c

    async def go():
        fresh = await _avatar.AsyncAvatar.create(model_path=bundle, output_size=None)
        reference = await utterance(fresh, final)
        await fresh.shutdown()

        s = await _avatar.AsyncAvatar.create(model_path=bundle, output_size=None)
        c = Consumer(s)
        rng = np.random.default_rng(5)
        for k in range(rounds):
            # Cut mid-chunk: before, at and after the first chunk's frames.
            await speak(s, speech(float(rng.uniform(0.3, 2.0)), seed=100 + k), speed=8.0, flush=False)
            await asyncio.sleep(float(rng.uniform(0.0, 0.4)))
            s.interrupt()
            if k % 2:
                s.interrupt()
        # The host renders every record it was given, abandoned ones too:
        # let it work through them (it keeps serving), then speak.
        stream = s._runtime._stream
        async with asyncio.timeout(60.0):
            while stream._cuts:
                await asyncio.sleep(0.05)
        await speak(s, final, speed=4.0)
        await c.wait_for_eos()
        await s.stop()
        await c.task
        await s.shutdown()
        return reference, c

    reference, c = asyncio.run(go())
    assert c.error is None and reference.error is None
    want = [f for _, f in reference.ticks()]
    messages = [m for m in dict.fromkeys(f.source_message_id for _, f in c.log if f.source_message_id)]
    got = [f for _, f in c.ticks(messages[-1])]
    assert [f.frame_index for f in got] == list(range(len(want)))
    assert all(np.array_equal(a.bgr_image, b.bgr_image) for a, b in zip(got, want))


@pytest.mark.parametrize("form", ["zip", "imx"])
def test_a_composed_session(forms, form):
    pcm = speech(1.5, seed=14)

    async def go():
        s = await _avatar.AsyncAvatar.create(model_path=str(forms[form]), output_size=(208, 240))
        c = Consumer(s)
        await s.push_audio(pcm.tobytes(), 16000, last_chunk=True)
        await c.wait_for_eos()
        await s.stop()
        await c.task
        await s.shutdown()
        return c

    c = asyncio.run(go())
    assert c.error is None
    (message,) = {f.source_message_id for _, f in c.log if f.source_message_id}
    items = items_of(c.log, message)
    check_utterance(items, pcm, SPT, second_generation=True, scripted=False)
    assert all(f.bgr_image.shape == (240, 208, 3) for _, k, f in items if k == "tick")


def test_a_killed_host_reaches_the_consumer(bundle):
    async def go():
        s = await _avatar.AsyncAvatar.create(model_path=bundle, output_size=None)
        c = Consumer(s)
        await asyncio.sleep(0.2)
        os.kill(s._runtime._stream.client.pid, signal.SIGKILL)
        try:
            await speak(s, speech(2.0, seed=15), speed=4.0)
        except Exception:
            pass
        async with asyncio.timeout(10.0):
            await c.task
        await s.shutdown()
        return c

    c = asyncio.run(go())
    assert isinstance(c.error, HostError) and "exit status -9" in str(c.error)
    assert closed()


def test_a_model_swap_leaves_no_process_behind(bundle, forms):
    async def go():
        s = await _avatar.AsyncAvatar.create(model_path=bundle, output_size=None)
        old = s._runtime._stream.client.pid
        await s.set_model(str(forms["dir"]))
        gc.collect()
        new = s._runtime._stream.client.pid
        await s.shutdown()
        return old, new

    old, new = asyncio.run(go())
    assert old != new and closed(old, new)
