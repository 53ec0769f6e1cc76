"""Model swap, shutdown and cleanup: the stream ends before the engine is
handed back, the engine is released once, and a swapped model streams."""

import asyncio
import logging
import threading
import time

import pytest

from tests.fixtures.live_runtime import ScriptedAvatar, ScriptedFixture, patch_engine_id
from tests.live.streams import Recorder, record, scripted_session, speech
from velmora import _core
from velmora._avatar import _STREAM_END
from velmora._exceptions import ModelLoadError, ModelNotFoundError, RuntimeNotReadyError


def engine_threads():
    return [t for t in threading.enumerate() if t.name.startswith("velmora-engine")]


def test_cleanup_mid_iteration_waits_for_the_engine_call_then_closes():
    # Real time and a real engine thread: the teardown must wait for it.
    s = scripted_session(None, time.monotonic, virtual_worker=False, latency_ticks=0)
    rt = s._runtime
    started, release = threading.Event(), threading.Event()
    plain = rt.pull_frame

    def slow_pull(which):
        started.set()
        release.wait(5.0)
        time.sleep(0.05)
        return plain(which)

    rt.pull_frame = slow_pull

    async def play():
        rec = Recorder(s)
        await s.push_audio(speech(0.5, seed=30).tobytes(), 16000)
        while not started.is_set():
            await asyncio.sleep(0.01)
        s._out_queue.put_nowait("queued before the teardown")
        threading.Timer(0.2, release.set).start()
        t0 = time.monotonic()
        s.cleanup()
        assert time.monotonic() - t0 >= 0.2  # the call in flight finished first
        assert rt.closed and rt.in_flight_at_close == 0 and rt.in_flight == 0
        assert list(s._out_queue._queue) == [_STREAM_END]
        assert (s._fixture, s._runtime, s._engine_executor, s._running) == (None, None, None, False)
        assert s._stop_event.is_set()
        await rec.task
        await asyncio.sleep(0)
        assert [t for t in asyncio.all_tasks() if t is not asyncio.current_task()] == []
        return rec

    rec = asyncio.run(play())
    assert rec.ended == "end" and "queued before the teardown" not in [f for _, _, f in rec.log]
    assert engine_threads() == [] and rt.count("close") == 1
    # The consumer ended with its run; the cancelled producer added nothing.
    assert list(s._out_queue._queue) == [_STREAM_END]


@pytest.mark.parametrize("calls", [
    ("cleanup", "cleanup"),
    ("shutdown", "shutdown"),
    ("cleanup", "shutdown"),
    ("shutdown", "cleanup"),
])
@pytest.mark.parametrize("iterated", [True, False])
def test_the_engine_is_released_once(run, vloop, clock, calls, iterated):
    s = scripted_session(vloop, clock)
    rt = s._runtime

    async def play():
        rec = Recorder(s) if iterated else None
        await asyncio.sleep(0.2)
        for name in calls:
            result = getattr(s, name)()
            if asyncio.iscoroutine(result):
                await result
        if rec is not None:
            await rec.task
            assert rec.ended == "end"
        else:
            assert s._out_queue.empty()  # nothing was running: no end marker
        with pytest.raises(RuntimeNotReadyError):
            async for _ in s.run():
                pass

    run(play())
    assert rt.count("close") == 1 and (s._fixture, s._runtime) == (None, None)


@pytest.mark.parametrize("how", ["cleanup", "shutdown"])
def test_a_failing_close_logs_one_warning(run, vloop, clock, caplog, how):
    s = scripted_session(vloop, clock)
    s._runtime.close = lambda: (_ for _ in ()).throw(OSError("device busy"))

    async def play():
        with caplog.at_level(logging.WARNING, logger="velmora"):
            result = getattr(s, how)()
            if asyncio.iscoroutine(result):
                await result

    run(play())
    assert [r.getMessage() for r in caplog.records] == ["velmora: releasing the engine failed (OSError: device busy)"]
    assert (s._fixture, s._runtime) == (None, None)


def test_close_runtime_without_a_runtime(run, vloop, clock):
    s = scripted_session(vloop, clock)
    s._runtime = None
    s._close_runtime()
    s.cleanup()
    assert s._fixture is None


class TwoModels(ScriptedAvatar):
    """Loads the scripted model named by the file's name: "slow" runs at
    20 frames per second."""

    def _load_fixture_blocking(self, path):
        self._fixture = ScriptedFixture(path, spt=800 if path.endswith("slow") else 640, clock=self.clock)
        self._runtime = _core.Runtime(self._fixture)


@pytest.fixture
def models(tmp_path, monkeypatch):
    patch_engine_id(monkeypatch, lambda path: "lumeth2-light" if path.endswith("slow") else "lumeth1")
    for name in ("fast", "slow"):
        (tmp_path / name).write_bytes(b"")
    return tmp_path


def test_set_model_swaps_the_model(run, vloop, clock, models):
    s = scripted_session(vloop, clock, session_class=TwoModels)
    s.clock = clock
    old = s._runtime

    async def play():
        rec = Recorder(s)
        await asyncio.sleep(1.0)
        assert s.fps == 25
        await s.set_model(str(models / "slow"))
        await rec.task
        assert rec.ended == "end" and not s._running
        assert s.fps == 20 and s.settings.FPS == 20 and s._engine_id == "lumeth2-light"
        assert s._runtime is not old and old.count("close") == 0  # the old one is dropped, not closed
        rec = Recorder(s)
        await asyncio.sleep(1.0)
        return await rec.finish()

    rec = run(play())
    times = [t for t, k, _ in rec.log if k == "idle"]
    assert 19 <= len(times) <= 21 and times[1] - times[0] == pytest.approx(0.05)


def test_set_model_refuses_a_missing_path_and_keeps_streaming(run, vloop, clock, models):
    s = scripted_session(vloop, clock, session_class=TwoModels)
    s.clock = clock

    async def play():
        rec = Recorder(s)
        await asyncio.sleep(0.2)
        with pytest.raises(ModelNotFoundError, match="^Lumeth model not found: .*/missing$"):
            await s.set_model(str(models / "missing"))
        with pytest.raises(TypeError):
            await s.set_model(None)
        assert s._running and not s._stop_event.is_set()
        n = len(rec.log)
        await asyncio.sleep(0.2)
        assert len(rec.log) > n
        await rec.finish()

    run(play())


def test_cleanup_then_set_model_streams_again(run, vloop, clock, models):
    s = scripted_session(vloop, clock, session_class=TwoModels, output_size=(16, 12))
    s.clock = clock
    pcm = speech(0.2, seed=31)

    async def play():
        rec = Recorder(s)
        await asyncio.sleep(0.2)
        s.cleanup()
        await rec.task
        with pytest.raises(RuntimeNotReadyError):
            await s.run().__anext__()
        await s.set_model(models / "fast")
        return await record(s, pcm)

    assert run(play()).kinds() == ["tick"] * 5


class HeldLoad(TwoModels):
    """A load that waits for ``release`` once it has begun (``loading``);
    ``built`` lists the runtimes it made."""

    def _load_fixture_blocking(self, path):
        self.loading.set()
        assert self.release.wait(10.0)
        super()._load_fixture_blocking(path)
        self.built.append(self._runtime)


@pytest.mark.parametrize("cancelled", [False, True])
@pytest.mark.parametrize("teardown", ["shutdown", "cleanup"])
def test_a_teardown_while_set_model_loads_releases_that_model(run, vloop, clock, models, teardown, cancelled):
    s = scripted_session(vloop, clock, session_class=HeldLoad, output_size=(16, 12))
    s.clock = clock
    s.loading, s.release, s.built = threading.Event(), threading.Event(), []
    old = s._runtime
    pcm = speech(0.2, seed=32)

    async def play():
        loading = asyncio.ensure_future(s.set_model(str(models / "fast")))
        while not s.loading.is_set():
            await asyncio.sleep(0)
        if cancelled:
            loading.cancel()  # the load itself goes on
        result = getattr(s, teardown)()
        if asyncio.iscoroutine(result):
            await result
        s.release.set()
        if cancelled:
            async with asyncio.timeout(10.0):
                while not s.built or s.built[0].count("close") == 0:
                    await asyncio.sleep(0.01)
        else:
            with pytest.raises(ModelLoadError, match=r"/fast: the session was shut down while this model loaded, "
                                                     r"so the model was released again$"):
                await loading
        (built,) = s.built
        assert built.count("close") == 1 and old.count("close") == 1
        assert (s._fixture, s._runtime) == (None, None)
        with pytest.raises(RuntimeNotReadyError):
            await s.run().__anext__()
        # Loaded after the teardown, a model streams.
        await s.set_model(str(models / "fast"))
        assert s._runtime is s.built[1]
        return await record(s, pcm)

    assert run(play()).kinds() == ["tick"] * 5
