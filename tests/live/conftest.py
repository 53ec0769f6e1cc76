"""Live-session tests run on a virtual clock.

`VirtualTimeLoop` is an asyncio loop whose ``time()`` is a counter: when
nothing is ready it advances the counter by the selector's time-out instead
of waiting, so an hour of pacing runs in milliseconds and every reading is
exact. A wait with nothing scheduled and nothing running fails as a
deadlock. Work handed to real threads (the default executor, a real engine
worker) is waited for in real time (bounded) before the clock moves, so it
counts as instantaneous. The module clock of `velmora._avatar` (``monotonic``
and the blocking ``sleep``) reads and advances the same counter.

`VirtualExecutor` stands in for the engine worker: calls run one at a time
on the loop thread, each taking the virtual seconds its runtime charges.
"""

import asyncio
import concurrent.futures
import math
import selectors
import threading

import pytest

from velmora import _avatar

REAL_WAIT_S = 10.0
# A test whose loop keeps ticking this long waits for something that never comes.
VIRTUAL_LIMIT_S = 6 * 3600.0


class Deadlock(AssertionError):
    """The loop would wait forever, or real work did not finish in time."""


class VirtualClock:
    def __init__(self, start=1000.0):
        self._now = start
        self._lock = threading.Lock()

    def __call__(self):
        with self._lock:
            return self._now

    def advance(self, seconds):
        with self._lock:
            self._now += max(seconds, 0.0)

    def sleep(self, seconds):
        """The blocking sleep: moves the clock and returns at once."""
        self.advance(seconds)


class _VirtualSelector(selectors.BaseSelector):
    def __init__(self, loop, clock):
        self._loop, self._clock = loop, clock
        self._real = selectors.DefaultSelector()

    def register(self, fileobj, events, data=None):
        return self._real.register(fileobj, events, data)

    def unregister(self, fileobj):
        return self._real.unregister(fileobj)

    def modify(self, fileobj, events, data=None):
        return self._real.modify(fileobj, events, data)

    def get_map(self):
        return self._real.get_map()

    def close(self):
        self._real.close()

    def select(self, timeout=None):
        events = self._real.select(0)
        if events or timeout == 0:
            return events
        if self._loop.real_work:
            events = self._real.select(REAL_WAIT_S)
            if not events:
                raise Deadlock(f"work on a real thread did not finish within {REAL_WAIT_S} s")
            return events
        if timeout is None:
            raise Deadlock("nothing is scheduled and nothing is ready: the loop would wait forever")
        if self._clock() - self._loop.started > VIRTUAL_LIMIT_S:
            raise Deadlock(f"more than {VIRTUAL_LIMIT_S} virtual seconds went by: something waits for ever")
        self._clock.advance(timeout)
        return []


class VirtualTimeLoop(asyncio.SelectorEventLoop):
    def __init__(self, clock):
        self.clock = clock
        self.started = clock()
        self.real_work = 0
        super().__init__(selector=_VirtualSelector(self, clock))

    def time(self):
        return self.clock()

    def run_in_executor(self, executor, func, *args):
        fut = super().run_in_executor(executor, func, *args)
        if not isinstance(executor, VirtualExecutor):
            self.real_work += 1
            fut.add_done_callback(self._real_done)
        return fut

    def _real_done(self, _fut):
        self.real_work -= 1

    async def shutdown_default_executor(self):
        # The executor is shut down on a thread of its own.
        self.real_work += 1
        try:
            await super().shutdown_default_executor()
        finally:
            self.real_work -= 1


def _cost_of(fn):
    owner = getattr(fn, "__self__", None)
    return getattr(owner, "cost_s", {}).get(getattr(fn, "__name__", ""), 0.0)


class VirtualExecutor(concurrent.futures.Executor):
    """Runs calls one after another on the loop thread: a call starts when
    the one before it has finished and its result comes ``cost(fn)`` virtual
    seconds later (by default the runtime's ``cost_s`` for that method)."""

    def __init__(self, loop, cost=_cost_of):
        self._loop, self._cost = loop, cost
        self._free_at = -math.inf
        self._shutdown = False
        self.submitted = []

    def submit(self, fn, /, *args, **kwargs):
        if self._shutdown:
            raise RuntimeError("cannot schedule new futures after shutdown")
        fut = concurrent.futures.Future()
        start = max(self._loop.time(), self._free_at)
        cost = float(self._cost(fn))
        self._free_at = start + cost
        self.submitted.append(getattr(fn, "__name__", repr(fn)))

        def run():
            if not fut.set_running_or_notify_cancel():
                return
            try:
                result = fn(*args, **kwargs)
            except BaseException as e:
                self._loop.call_at(start + cost, fut.set_exception, e)
            else:
                self._loop.call_at(start + cost, fut.set_result, result)

        self._loop.call_at(start, run)
        return fut

    def shutdown(self, wait=True, *, cancel_futures=False):
        self._shutdown = True


@pytest.fixture
def clock(monkeypatch):
    """A virtual clock, with `velmora._avatar` reading it."""
    c = VirtualClock()
    monkeypatch.setattr(_avatar, "monotonic", c)
    monkeypatch.setattr(_avatar, "sleep", c.sleep)
    return c


@pytest.fixture
def vloop(clock):
    """A virtual-time loop on the module's clock."""
    loop = VirtualTimeLoop(clock)
    asyncio.set_event_loop(loop)
    try:
        yield loop
    finally:
        pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
        for t in pending:
            t.cancel()
        if pending:
            loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.run_until_complete(loop.shutdown_default_executor())
        asyncio.set_event_loop(None)
        loop.close()


@pytest.fixture
def run(vloop):
    """Runs a coroutine to its end on the virtual-time loop."""
    return vloop.run_until_complete


@pytest.fixture(scope="session")
def light(tmp_path_factory):
    """The generated lumeth2-light bundle, with its packed form beside it
    (``imx``); skips on a library without the utterance engine."""
    from tests.fixtures import light_bundle
    from velmora import _libquill

    try:
        _libquill.with_utterance()
    except OSError as e:
        pytest.skip(f"libquill_core without the utterance engine: {e}")
    return light_bundle.build(tmp_path_factory.mktemp("light") / "bundle", imx=True)


@pytest.fixture
def encoder(light, monkeypatch):
    """The bundle's speech encoder, found the way the loader finds it."""
    from tests.fixtures import a2x_models

    for name in ("W2V_ONNX", "LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("VELMORA_W2V_ONNX", str(light.w2v / a2x_models.FULL_NAME))
