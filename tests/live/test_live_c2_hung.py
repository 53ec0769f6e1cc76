"""A cadrel-2 render-stream host that stays alive but never answers the
flush that ends an utterance: the session waits for it 30 s (virtual) with
no new frame, then ends it, and the consumer and every later call get a
HostError, as for a host that died. The host is a stand-in program that
renders its resting picture and then nothing (`fake_client("hung")`)."""

import asyncio
import importlib.util
import os
import re
import time

import numpy as np
import pytest

from tests.live.conftest import VirtualExecutor
from tests.live.streams import Recorder, speech
from tests.test_c2_engine import fake_client
from velmora import _avatar, _core
from velmora._cadrel2 import _live
from velmora._cadrel2._client import HostError

HUNG = (r"^the cadrel-2 render-stream host sent no frame for 30 s while it still owed the end of an utterance, "
        r"and was ended as hung(: fake host hung)?$")  # its log line, once read


@pytest.fixture
def hung_fixture(monkeypatch):
    """A cadrel-2 fixture over the stand-in host (no LiteRT needed)."""
    find_spec = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec",
                        lambda name, *a: object() if name == "ai_edge_litert" else find_spec(name, *a))
    monkeypatch.setattr(_live, "HostClient", lambda path, threads=None: fake_client("hung"))
    fx = _live.Cadrel2Fixture("hung")
    yield fx
    fx.close()


def gone(pid, limit_s=10.0):
    """True once the process ``pid`` has exited and been reaped."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.01)
    return False


def test_a_host_that_never_finishes_an_utterance_is_ended(run, vloop, clock, hung_fixture):
    s = _avatar.AsyncAvatar(output_size=None)
    s._engine_id = "cadrel2"
    s._fixture = hung_fixture
    s._runtime = rt = _core.Runtime(hung_fixture)
    s._engine_executor = VirtualExecutor(vloop)
    pid = rt._stream.client.pid
    ended_at = []
    end_utterance = rt.end_utterance
    rt.end_utterance = lambda: (ended_at.append(clock()), end_utterance())[1]

    async def play():
        rec = Recorder(s)
        await s.push_audio(speech(1.0, seed=60).tobytes(), 16000)
        async with asyncio.timeout(60.0):
            await asyncio.gather(rec.task, return_exceptions=True)
        failed_at = clock()
        # The next utterance, in a new run, meets the same error.
        again = Recorder(s)
        await s.push_audio(speech(0.5, seed=61).tobytes(), 16000)
        async with asyncio.timeout(5.0):
            await asyncio.gather(again.task, return_exceptions=True)
        s.cleanup()
        return rec, again, failed_at

    rec, again, failed_at = run(play())
    assert isinstance(rec.ended, HostError) and isinstance(again.ended, HostError)
    assert re.match(HUNG, str(rec.ended)) and str(again.ended) == str(rec.ended)
    assert [k for _, k, _ in rec.log if k != "idle"] == []  # no frame of the utterance came
    # Seen by the drain within a frame period, handed on by the playout
    # clock within another two.
    (t,) = ended_at
    assert 30.0 < failed_at - t <= 30.0 + 3 * 0.05 + 1e-6
    for call in (rt.ticks_available, lambda: rt.push_audio(np.zeros(800, np.float32)), rt.reset_stream,
                 rt.pull_frame, rt.end_utterance):
        with pytest.raises(HostError, match=HUNG):
            call()
    assert gone(pid)
