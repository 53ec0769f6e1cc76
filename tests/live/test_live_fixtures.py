"""The virtual-time loop and the scripted runtime the live tests stand on."""

import asyncio

import numpy as np
import pytest

from tests.fixtures.live_runtime import REST_TICK, SPT, ScriptedFailure, ScriptedFixture, read_stamp
from tests.live.conftest import Deadlock
from velmora import _core


def test_virtual_time_moves_only_when_nothing_is_ready(run, clock):
    t0 = clock()

    async def nap():
        await asyncio.sleep(3600)
        return clock()

    assert run(nap()) == pytest.approx(t0 + 3600)
    with pytest.raises(Deadlock, match="wait forever"):
        run(asyncio.Queue().get())


def push_ticks(rt, ticks):
    rt.push_audio(np.zeros(int(ticks * SPT), np.float32))


# (knobs, steps of (seconds later, action, ticks of audio), ticks available after each step)
READINESS = {
    "latency": (dict(latency_ticks=2), [(0, "push", 3), (0, "push", 2.5), (0, "end", 0)], [1, 3, 6]),
    "chunks after a render cost": (
        dict(chunks=(21, 32), render_cost_s=0.5),
        [(0, "push", 30), (0.4, "none", 0), (0.1, "none", 0), (0, "push", 23), (0.5, "none", 0), (0, "end", 0),
         (0.5, "none", 0)],
        [0, 0, 21, 21, 53, 53, 53]),
    "slow tail": (dict(latency_ticks=2, tail_interval_s=1.5),
                  [(0, "push", 5.5), (0, "end", 0), (1.4, "none", 0), (0.1, "none", 0), (1.5, "none", 0),
                   (1.5, "none", 0)],
                  [3, 3, 3, 4, 5, 6]),
}


@pytest.mark.parametrize("knobs, steps, want", READINESS.values(), ids=READINESS.keys())
def test_readiness_rules(clock, knobs, steps, want):
    rt = _core.Runtime(ScriptedFixture("m", clock=clock, **knobs))
    got = []
    for wait, action, ticks in steps:
        clock.advance(wait)
        if action == "push":
            push_ticks(rt, ticks)
        elif action == "end":
            rt.end_utterance()
        got.append(rt.ticks_available())
    assert got == want


def test_pictures_calls_and_resets(clock):
    fx = ScriptedFixture("m", clock=clock, compose_limit=2, fail={"pull_frame": 2}, talking=True)
    a, b = _core.Runtime(fx), _core.Runtime(fx)
    assert a.serial != b.serial
    push_ticks(a, 3)
    assert read_stamp(a.pull_frame(-1)[1]) == (0, a.serial) and a.last_pull_talking
    with pytest.raises(ScriptedFailure, match="call 2"):
        a.pull_frame(-1)
    assert a.pull_frame(-1)[0] == 1 and a.ticks_available() == 1
    a.reset_stream()
    push_ticks(a, 1)
    assert a.pull_frame(-1)[0] == 0  # the next utterance starts at tick 0
    pcm = np.zeros(5 * SPT, np.float32)
    assert [a.tick_compose_to_size(pcm, -1, 4, 2)[1].shape for _ in range(2)] == [(2, 4, 3)] * 2
    with pytest.raises(ValueError, match="cursor past end"):
        a.tick_compose_to_size(pcm, -1, 4, 2)
    assert read_stamp(a.get_source_frame(-1)) == (REST_TICK, a.serial)
    a.close()
    with pytest.raises(ScriptedFailure, match="closed"):
        a.ticks_available()
    assert [c[0] for c in a.calls[:3]] == ["push_audio", "pull_frame", "pull_frame"]
    assert a.in_flight == 0 and a.max_in_flight == 1
