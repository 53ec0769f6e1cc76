"""A barge-in or a stop on a long cadrel-2 answer pushed whole, as a fast
speech synthesiser hands it out: the records of the cut answer that the
stream's writer has not begun are never sent, so the host has little of it
left to render before the next answer; the host keeps answering meanwhile
and is never ended; the next answer comes out whole. The host is the
stand-in (`tests.live.c2_stand_in`) in its "steps" mode, which the test lets
render one chunk at a time, on the virtual clock."""

import asyncio
import struct

import pytest

from tests.live.c2_stand_in import c2_session, go_on, host, paused, resets, until, write_blocked  # noqa: F401
from tests.live.conftest import VirtualExecutor
from tests.live.streams import Recorder, check_utterance, speech
from velmora._cadrel2._client import FLUSH, RESET

SPT = 800


def record(data):
    """What a record sent to the host is: "flush", "reset" or its number of
    audio samples."""
    return {FLUSH: "flush", RESET: "reset"}.get(data) or struct.unpack_from("<I", data)[0]


@pytest.mark.parametrize("cut", ["interrupt", "stop"])
@pytest.mark.parametrize("output_size", [None, (16, 12)], ids=["streaming", "composed"])
def test_a_cut_sends_nothing_more_of_the_answer_and_the_next_comes_whole(run, vloop, host, output_size, cut):
    s = c2_session(host("steps"), output_size=output_size, executor=VirtualExecutor(vloop))
    rt = s._runtime
    stream, client = rt._stream, rt._stream.client
    begun = []  # each record (`record`) as the writer begins it
    send = client.send
    client.send = lambda data: (begun.append(record(bytes(data))), send(data))[1]
    first, second = speech(20.0, seed=70), speech(2.0, seed=71)

    async def real(condition):
        # Waited for on a real thread: the virtual clock stands still.
        assert await vloop.run_in_executor(None, until, condition), stream._error

    async def play():
        rec = Recorder(s)
        await s.push_audio(first.tobytes(), 16000)
        # Its first chunk sent, the host stops; the rest of the answer
        # waits in its input pipe and in the writer.
        await real(lambda: paused(client) == 22 and stream._records == 22 and write_blocked(client))
        cut_at = len(begun)
        if cut == "interrupt":
            s.interrupt()
            cut_log = len(rec.log)
        else:
            await s.stop()
            await rec.task
            cut_log, rec = None, Recorder(s)
        await s.push_audio(second.tobytes(), 16000)
        # The host renders what it took of the cut answer a chunk every
        # 20 s; the next answer's tail waits for it all that time.
        steps = 0
        while len(resets(client)) < 2:
            await asyncio.sleep(20.0)
            sent = stream._records
            go_on(client)
            await real(lambda: (paused(client) or 0) > sent and stream._records == paused(client))
            steps += 1
        go_on(client, freely=True)
        await real(lambda: not stream.rendering())
        await rec.wait_for(lambda log: any(f.end_of_speech and f.source_message_id for _, _, f in log))
        return cut_at, cut_log, steps, await rec.finish()

    cut_at, cut_log, steps, rec = run(play())
    # Nothing of the cut answer was begun after the cut: the reset went
    # next, and the host read of that answer exactly the records begun
    # before it: the one it read first, what its pipe held and the one
    # being written.
    after = begun[cut_at:]
    assert after[:after.index("reset") + 1] in (["reset"], ["flush", "reset"])
    assert resets(client)[1] == sum(n for n in begun[:cut_at] if n not in ("flush", "reset")) and cut_at <= 3
    assert steps >= 2  # the next answer's tail waited 40 s and more
    assert rec.ended == "end" and stream._error is None
    ids = [m for m in dict.fromkeys(f.source_message_id for _, _, f in rec.log) if m is not None]
    if cut == "interrupt":
        assert {f.source_message_id for _, _, f in rec.log[cut_log:]} - {None} == {ids[-1]}
    else:
        assert len(ids) == 1
    check_utterance(rec.by_message()[ids[-1]], second, SPT, second_generation=True, scripted=False)
