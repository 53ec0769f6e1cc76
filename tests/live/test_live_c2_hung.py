"""A cadrel-2 render-stream host that stops answering: wherever the
utterance is, a host that owes frames and sends none for 30 s is ended, and
the consumer and every later call get a HostError, as for a host that died;
a host that is only slow is never ended. A host that stops reading holds
the write under way for good, but no call of the session waits for it: the
watch ends that host, and so does every teardown. The hosts are stand-in
programs (`tests.live.c2_stand_in`, `fake_client("hung")`) or a scripted
runtime that reports its progress as the cadrel-2 runtime does."""

import asyncio
import gc
import math
import os
import re
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

from tests.fixtures.live_runtime import ScriptedRuntime, _logged, patch_engine_id
from tests.c2_raw_client import host_env
from tests.live.c2_stand_in import c2_session, ended, go_on, gone, host, paused, silent, stopped, until, \
    write_blocked  # noqa: F401 (a fixture)
from tests.live.conftest import VirtualExecutor
from tests.live.streams import Recorder, check_utterance, scripted_session, speech
from velmora import _avatar
from velmora._cadrel2._client import HostError


def noted_calls(rt, name, note):
    """A list to which each call of ``rt.<name>`` first adds ``note()``."""
    notes, method = [], getattr(rt, name)
    setattr(rt, name, lambda *args: (notes.append(note()), method(*args))[1])
    return notes


def ended_as_hung(seconds, host):
    """The error of a host ended as hung, with its log line once read."""
    return (rf"^the cadrel-2 render-stream host sent no frame for {seconds:g} s while it owed frames, and was ended "
            rf"as hung(: {host})?$")


HUNG = ended_as_hung(30, "fake host hung")


async def failed_for_good(s, rec, seed):
    """Waits for ``rec``'s iteration to end (with the host's error), then
    has the next utterance, in a new run, meet it again; cleans up. Returns
    the new run's recorder."""
    async with asyncio.timeout(60.0):
        await asyncio.gather(rec.task, return_exceptions=True)
    again = Recorder(s)
    await s.push_audio(speech(0.5, seed=seed).tobytes(), 16000)
    async with asyncio.timeout(60.0):
        await asyncio.gather(again.task, return_exceptions=True)
    s.cleanup()
    return again


def engine_threads():
    return [t for t in threading.enumerate() if t.name.startswith("velmora-engine")]


def test_a_host_that_never_finishes_an_utterance_is_ended(run, vloop, clock, host):
    s = c2_session(host("hung"), executor=VirtualExecutor(vloop))
    rt = s._runtime
    pid = rt._stream.client.pid
    ended_at = noted_calls(rt, "end_utterance", clock)

    async def play():
        rec = Recorder(s)
        await s.push_audio(speech(1.0, seed=60).tobytes(), 16000)
        async with asyncio.timeout(60.0):
            await asyncio.gather(rec.task, return_exceptions=True)
        failed_at = clock()
        return rec, await failed_for_good(s, rec, seed=61), failed_at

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


@pytest.mark.parametrize("output_size", [None, (16, 12)], ids=["streaming", "composed"])
def test_a_host_that_stops_answering_before_the_end_is_ended(run, vloop, clock, host, output_size):
    # 3 s of an answer whose end has not come yet: the host sends the first
    # chunk and never the second, which the audio makes due.
    s = c2_session(host("mute"), output_size=output_size, executor=VirtualExecutor(vloop))
    rt = s._runtime
    pid = rt._stream.client.pid
    ended_at = noted_calls(rt, "end_hung", clock)

    async def play():
        rec = Recorder(s)
        await s.push_audio(speech(3.0, seed=62).tobytes(), 16000, last_chunk=False)
        # Its first chunk in (waited for on a real thread, so the clock
        # stands still meanwhile), the host answers no more.
        assert await vloop.run_in_executor(None, until, lambda: rt.progress()[0] == 22 and silent(rt._stream.client))
        last_frame = clock()
        return rec, await failed_for_good(s, rec, seed=63), last_frame

    rec, again, last_frame = run(play())
    mute = ended_as_hung(30, "stand-in mute: no answer from now on")
    assert isinstance(rec.ended, HostError) and re.match(mute, str(rec.ended))
    assert isinstance(again.ended, HostError) and str(again.ended) == str(rec.ended)
    # Seen at the producer's passes (one a frame period streaming, one a
    # second composed): the last frame's arrival at one, the 30 s at another.
    pass_s = 0.05 if output_size is None else 1.0
    (t,) = ended_at
    assert 30.0 < t - last_frame <= 30.0 + 2 * pass_s + 1e-6
    for call in (rt.ticks_available, rt.progress, rt.reset_stream, rt.end_utterance):
        with pytest.raises(HostError, match=mute):
            call()
    assert gone(pid)


@pytest.mark.parametrize("output_size", [None, (16, 12)], ids=["streaming", "composed"])
def test_a_host_stopped_by_a_signal_in_the_tail_is_ended(run, vloop, clock, host, output_size):
    # A 20 s answer pushed whole and ended: the host sends its first chunk
    # and is stopped (SIGSTOP) for good while the producer drains the tail,
    # with the rest of the answer in its pipe and in the writer.
    s = c2_session(host("steps"), output_size=output_size, executor=VirtualExecutor(vloop))
    rt = s._runtime
    client = rt._stream.client
    ended_at = noted_calls(rt, "end_hung", clock)

    async def play():
        rec = Recorder(s)
        await s.push_audio(speech(20.0, seed=68).tobytes(), 16000)
        assert await vloop.run_in_executor(None, until, lambda: rt.progress()[0] == 22 and paused(client) == 22)
        last_frame = clock()
        return rec, await failed_for_good(s, rec, seed=69), last_frame

    rec, again, last_frame = run(play())
    stopped_host = ended_as_hung(30, "stand-in steps: paused after 22 records")
    assert isinstance(rec.ended, HostError) and re.match(stopped_host, str(rec.ended))
    assert isinstance(again.ended, HostError) and str(again.ended) == str(rec.ended)
    # Seen at the drain's passes, one a frame period.
    (t,) = ended_at
    assert 30.0 < t - last_frame <= 30.0 + 2 * 0.05 + 1e-6
    assert gone(client.pid)


class HostRuntime(ScriptedRuntime):
    """A scripted runtime over an engine host that makes a tick ready at most
    every ``interval`` seconds and, from tick ``stops_at`` on, none at all;
    it reports its progress and is ended as hung, as the cadrel-2 runtime
    is."""

    def __init__(self, fixture, *, interval=0.0, stops_at=None):
        self.interval, self.stops_at, self.made, self.hung = interval, stops_at, 0, None
        super().__init__(fixture)

    def _new_utterance(self):
        if hasattr(self, "ready_at"):
            self.made += sum(1 for t in self.ready_at if t <= self.clock())
        super()._new_utterance()

    def _schedule(self, upto, when):
        while len(self.ready_at) < upto:
            tick = len(self.ready_at)
            if self.stops_at is not None and tick >= self.stops_at:
                when = math.inf
            elif self.ready_at:
                when = max(when, self.ready_at[-1] + self.interval)
            self.ready_at.append(when)

    def _enter(self, name):
        if self.hung is not None:
            raise HostError(self.hung)
        super()._enter(name)

    @_logged
    def progress(self):
        now = self.clock()
        ready = sum(1 for t in self.ready_at if t <= now)
        return self.made + ready, ready < len(self.ready_at)

    @_logged
    def end_hung(self, seconds):
        self.hung = f"the stand-in host sent no frame for {seconds:g} s"
        self.ended_at = self.clock()
        raise HostError(self.hung)


@pytest.mark.parametrize("interval, stops_at", [(5.0, None), (29.9, None), (0.0, 10)],
                         ids=["a tick every 5 s", "a tick every 29.9 s", "no tick after tick 10"])
def test_only_a_host_that_stops_is_ended(run, vloop, clock, interval, stops_at):
    # The answer is pushed whole but not ended: while its ticks come in, the
    # producer waits for more audio, and only the watch looks at the host.
    s = scripted_session(vloop, clock, engine_id="cadrel2")
    s._runtime = rt = HostRuntime(s._fixture, interval=interval, stops_at=stops_at)
    pcm = speech(1.0, seed=64)

    async def play():
        rec = Recorder(s)
        await s.push_audio(pcm.tobytes(), 16000, last_chunk=False)
        done, _ = await asyncio.wait({rec.task}, timeout=25 * interval + 60.0)
        if done:
            failed_at = clock()
            await asyncio.gather(rec.task, return_exceptions=True)
            return rec, failed_at
        await s.flush()
        await rec.wait_for(lambda log: any(f.end_of_speech for _, _, f in log))
        return await rec.finish(), None

    rec, failed_at = run(play())
    if stops_at is None:
        assert rec.ended == "end" and rt.hung is None and rt.count("progress") > 25
        (items,) = rec.by_message().values()
        check_utterance(items, pcm, 640, second_generation=True)
        return
    assert isinstance(rec.ended, HostError) and str(rec.ended) == "the stand-in host sent no frame for 30 s"
    # Seen at the producer's next pass (25 a second); the consumer gets it
    # after the pictures handed on before it, played one a frame period.
    assert 30.0 < rt.ended_at - rt.ready_at[stops_at - 1] <= 30.0 + 2 * 0.04 + 1e-6
    ticks = [f for _, k, f in rec.log if k == "tick"]
    assert [f.frame_index for f in ticks] == list(range(stops_at))
    assert failed_at == pytest.approx(rt.ended_at + stops_at * 0.04, abs=0.1)


async def push_until_blocked(s, seconds=30.0):
    """Pushes an answer of ``seconds`` whole to a session over a host that
    stops reading after its first chunk, and returns once the write to the
    host waits for good."""
    rt = s._runtime
    await s.push_audio(speech(seconds, seed=65).tobytes(), 16000)
    async with asyncio.timeout(60.0):
        while not (silent(rt._stream.client) and write_blocked(rt._stream.client)):
            await asyncio.sleep(0.01)


@pytest.mark.parametrize("output_size, stopped", [(None, False), ((16, 12), False), (None, True)],
                         ids=["streaming", "composed", "in the next run after stop()"])
def test_a_write_the_host_never_takes_is_ended_by_the_watch(host, monkeypatch, output_size, stopped):
    # The host never reads again, so how long it is given only sets how
    # long this takes. stop() keeps the model: the next run's watch ends
    # the host.
    monkeypatch.setattr(_avatar, "_V2_RENDER_HOLD_S", 0.5)
    s = c2_session(host("stops"), output_size=output_size)
    rt = s._runtime
    pid = rt._stream.client.pid
    blocked = noted_calls(rt, "end_hung", lambda: write_blocked(rt._stream.client))

    async def play():
        rec = Recorder(s)
        await push_until_blocked(s)
        if stopped:
            await rec.finish()
            assert rec.ended == "end" and len(engine_threads()) == 1
            rec = Recorder(s)
        return rec, await failed_for_good(s, rec, seed=66)

    rec, again = asyncio.run(play())
    assert blocked == [True]
    stops = ended_as_hung(0.5, "stand-in stops: no answer from now on")
    assert isinstance(rec.ended, HostError) and re.match(stops, str(rec.ended))
    assert isinstance(again.ended, HostError) and str(again.ended) == str(rec.ended)
    assert engine_threads() == [] and gone(pid)


@pytest.mark.parametrize("teardown", ["cleanup", "shutdown", "set_model"])
def test_a_teardown_ends_a_host_that_stopped_reading(host, monkeypatch, tmp_path, teardown):
    # The watch would take 30 s; each teardown ends the host itself, at
    # once: cleanup() and shutdown() close the runtime, set_model() drops it
    # for the new model's. A teardown that blocks for good fails here
    # rather than hanging.
    patch_engine_id(monkeypatch, "cadrel2")
    s = c2_session(host("stops"))
    client = s._runtime._stream.client
    model = tmp_path / "answers"
    model.write_bytes(b"")
    rescued = threading.Event()
    guard = threading.Timer(60.0, lambda: (rescued.set(), client.kill()))

    async def play():
        rec = Recorder(s)
        await push_until_blocked(s)
        (worker,) = engine_threads()
        guard.start()
        try:
            if teardown == "cleanup":
                s.cleanup()
            elif teardown == "shutdown":
                await s.shutdown()
            else:
                await s.set_model(model)
        finally:
            guard.cancel()
        async with asyncio.timeout(60.0):
            await asyncio.gather(rec.task, return_exceptions=True)
        assert gone(client.pid)
        if teardown != "set_model":
            assert not worker.is_alive()
            return
        # The new model streams.
        pcm = speech(1.0, seed=67)
        after = Recorder(s)
        await s.push_audio(pcm.tobytes(), 16000)
        await after.wait_for(lambda log: any(f.end_of_speech and f.source_message_id for _, _, f in log))
        await after.finish()
        s.cleanup()
        assert [f.frame_index for _, k, f in after.log if k == "tick"] == list(range(20))

    asyncio.run(play())
    assert not rescued.is_set()
    assert engine_threads() == [] and s._fixture is None


class Watched:
    """A thread whose joins are noted in ``waits`` with the thread that
    makes them."""

    def __init__(self, thread, waits):
        self.thread, self.waits = thread, waits

    def join(self, timeout=None):
        self.waits.append(("join", threading.current_thread()))
        self.thread.join(timeout)

    def is_alive(self):
        return self.thread.is_alive()


@pytest.mark.parametrize("teardown, frozen", [("cleanup", "idle"), ("shutdown", "mid-answer"),
                                              ("finalizer", "idle"), ("cleanup", "mid-answer")])
def test_a_teardown_leaves_the_wait_for_a_frozen_host_to_the_stream(host, teardown, frozen):
    # The host is stopped (SIGSTOP) with no write to it pending: idle, or
    # mid-answer with the answer's audio in its input pipe. The wait for it
    # to exit, its kill and its reaping run on the stream's closing thread,
    # never on the thread that tears down (the event loop's); let go on, the
    # host exits there.
    s = c2_session(host("steps"))
    stream = s._runtime._stream
    client = stream.client
    waits = []
    stream._reader = Watched(stream._reader, waits)
    close = client.close
    client.close = lambda: (waits.append(("reap", threading.current_thread())), close())[1]

    async def play():
        rec = Recorder(s)
        loop = asyncio.get_running_loop()
        if frozen == "mid-answer":
            await s.push_audio(speech(2.0, seed=72).tobytes(), 16000)
            assert await loop.run_in_executor(None, until, lambda: paused(client) == 22 and stream._records == 22)
        else:
            await rec.wait_for(lambda log: log)
            os.kill(client.pid, signal.SIGSTOP)
            assert await loop.run_in_executor(None, until, lambda: stopped(client.pid))
        if teardown == "cleanup":
            s.cleanup()
        elif teardown == "shutdown":
            await s.shutdown()
        else:
            await rec.finish()
            s._runtime = s._fixture = None
            gc.collect()
        return list(waits)

    me = threading.current_thread()
    during = asyncio.run(play())
    assert all(thread is not me for _, thread in during)
    go_on(stream.client, freely=True)
    assert until(lambda: not stream.closer.is_alive(), 30.0)
    assert {what for what, _ in waits} == {"join", "reap"} and {thread for _, thread in waits} == {stream.closer}
    assert gone(client.pid)


AT_EXIT = r'''
import importlib.util, os, signal, sys
from tests.live.c2_stand_in import stand_in_client, stopped, until
from velmora._cadrel2 import _live
find_spec = importlib.util.find_spec
importlib.util.find_spec = lambda name, *a: object() if name == "ai_edge_litert" else find_spec(name, *a)
_live.HostClient = lambda path, threads=None, **options: stand_in_client("answers", **options)
fx = _live.Cadrel2Fixture("answers")
pid = fx._stream.client.pid
os.kill(pid, signal.SIGSTOP)
assert until(lambda: stopped(pid))
if sys.argv[1] == "closed":
    fx.close()
print(pid, flush=True)
'''


@pytest.mark.parametrize("closed", ["closed", "open"])
def test_a_host_left_at_exit_is_killed(closed):
    # A program ends while the host of its avatar is stopped: closed just
    # before (its closing thread waits for the host), or never closed.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = subprocess.run([sys.executable, "-c", AT_EXIT, closed], cwd=root, env=host_env(), capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    pid = int(out.stdout)
    try:
        assert until(lambda: ended(pid))
    finally:
        if not ended(pid):
            os.kill(pid, signal.SIGKILL)
