"""The engine worker thread and the routing of produced items."""

import asyncio
import threading

import numpy as np
import pytest

from tests.fixtures.live_runtime import ScriptedFailure, ScriptedFixture
from tests.live.conftest import VirtualExecutor
from velmora import _core
from velmora._avatar import _STREAM_END, AsyncAvatar


def engine_threads():
    return [t for t in threading.enumerate() if t.name.startswith("velmora-engine")]


@pytest.fixture
def session():
    s = AsyncAvatar(output_size=None)
    s._fixture = ScriptedFixture("model", fail={"end_utterance": 2})
    s._runtime = _core.Runtime(s._fixture)
    yield s
    if s._engine_executor is not None:
        s._engine_executor.shutdown(wait=True)


def test_one_worker_runs_calls_in_order(run, session):
    before = len(engine_threads())
    order = []

    def job(i):
        order.append((i, threading.current_thread().name))
        return i * i

    async def play():
        assert session._engine_executor is None
        first = await session._engine(job, 0)
        executor = session._engine_executor
        results = await asyncio.gather(*(session._engine(job, i) for i in range(1, 8)))
        assert session._engine_executor is executor
        return [first, *results]

    assert run(play()) == [i * i for i in range(8)]
    assert [i for i, _ in order] == list(range(8))
    names = {name for _, name in order}
    assert len(names) == 1 and names.pop().startswith("velmora-engine")
    assert len(engine_threads()) == before + 1
    assert threading.current_thread().name not in {name for _, name in order}


def test_a_failing_call_reaches_the_caller_and_the_worker_goes_on(run, session):
    rt = session._runtime

    async def play():
        await session._engine(rt.end_utterance)
        with pytest.raises(ScriptedFailure, match="call 2"):
            await session._engine(rt.end_utterance)
        boom = ValueError("exact object")

        def raise_it():
            raise boom

        with pytest.raises(ValueError) as e2:
            await session._engine(raise_it)
        assert e2.value is boom
        await session._engine(rt.end_utterance)

    run(play())
    assert rt.count("end_utterance") == 3
    assert len({name for _, name, _ in rt.calls}) == 1


def test_a_released_worker_is_made_again(run, session):
    async def worker():
        return await session._engine(threading.current_thread)

    first = run(worker())
    old, session._engine_executor = session._engine_executor, None
    old.shutdown(wait=True)
    second = run(worker())
    assert not first.is_alive() and second.is_alive() and second.name.startswith("velmora-engine")


def test_a_virtual_worker_charges_the_runtime_costs(run, vloop, clock):
    s = AsyncAvatar(output_size=None)
    fx = ScriptedFixture("model", clock=clock, cost_s={"pull_frame": 0.04, "push_audio": 0.01})
    rt = _core.Runtime(fx)
    s._engine_executor = VirtualExecutor(vloop)
    t0 = clock()

    async def play():
        await s._engine(rt.push_audio, np.zeros(640 * 3, np.float32))
        pulls = [asyncio.create_task(s._engine(rt.pull_frame, -1)) for _ in range(3)]
        return [p[0] for p in await asyncio.gather(*pulls)]

    assert run(play()) == [0, 1, 2]
    assert [round(t - t0, 6) for _, _, t in rt.calls] == [0.0, 0.01, 0.05, 0.09]
    assert clock() == pytest.approx(t0 + 0.13) and rt.max_in_flight == 1


def test_output_routing_and_back_pressure(run, clock):
    s = AsyncAvatar(output_buffer_size=2)
    t0 = clock()
    got = []

    async def consumer():
        await asyncio.sleep(3.0)
        got.append(await s._out_queue.get())

    async def play():
        await s._emit_out("a")
        await s._emit_out("b")
        task = asyncio.create_task(consumer())
        await s._emit_out("c")  # waits for the consumer
        assert clock() == pytest.approx(t0 + 3.0) and got == ["a"]
        await task
        s._playout = asyncio.Queue()
        for item in ("d", _STREAM_END):
            await s._emit_out(item)  # never waits, whatever the output queue holds
        assert clock() == pytest.approx(t0 + 3.0)
        s._playout, playout = None, s._playout
        await asyncio.sleep(1.0)
        done = asyncio.create_task(s._emit_out("e"))
        await asyncio.sleep(1.0)
        assert not done.done()  # the output queue again, which is full
        done.cancel()
        return [playout.get_nowait() for _ in range(playout.qsize())]

    assert run(play()) == ["d", _STREAM_END]
    assert [s._out_queue.get_nowait() for _ in range(s._out_queue.qsize())] == ["b", "c"]
