"""The live session on the real lumeth2-light engine: speech pushed in real
time comes out of `AsyncAvatar.run()`; what its event loop and engine worker
spend per delivered frame, and when frames are delivered, against a bare
synchronous loop driving the same runtime with the same pushes and pulls in
the same run.

    LE_BUILD_DIR=build .venv/bin/python bench/live_stream.py [--seconds 60] [--cpus 2] [--canvas 640x360]

Both roads run pinned to the same CPUs (the engine's own threads too).
Speech goes in as 20 ms chunks on a real-time schedule, then its end is
marked. The session road iterates `run()` in streaming mode (idle frames
while nothing is ready); the bare road, one plain thread, pushes the same
chunks and every 40 ms hands out the next ready tick or else a resting
picture, then drains the tail the same way. Printed: CPU time of the
session's loop and worker threads per delivered frame as a share of the
40 ms period (target at most 10%) and the bare loop's, their ratio; delivery
lateness against t0 + k x 40 ms (p50, p99, max) for both, and the p99 ratio.
The engine's own rendering threads are not counted on either road.
"""

import argparse
import asyncio
import os
import pathlib
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import numpy as np  # noqa: E402

from bench.live_runtime import open_engine  # noqa: E402
from velmora._avatar import AsyncAvatar  # noqa: E402

PERIOD_S = 0.04
CHUNK = 320
SPT = 640


def speech(seconds, seed=1):
    rng = np.random.default_rng(seed)
    return rng.integers(-20000, 20000, int(seconds * 16000), dtype=np.int16)


def lateness(times):
    t = np.asarray(times)
    late = t - (t[0] + PERIOD_S * np.arange(t.size))
    return np.percentile(late, 50), np.percentile(late, 99), late.max()


async def session_road(fx, rt, pcm):
    s = AsyncAvatar(output_size=None)
    s._engine_id = "lumeth2-light"
    s._fixture, s._runtime = fx, rt
    delivered = []
    ended = asyncio.Event()
    loop_cpu0 = time.thread_time()
    worker_cpu0 = await s._engine(time.thread_time)

    async def consume():
        async for f in s.run():
            delivered.append(time.perf_counter())
            if f.end_of_speech and f.source_message_id is not None:
                ended.set()

    consumer = asyncio.ensure_future(consume())
    t0 = time.perf_counter()
    for i, at in enumerate(range(0, pcm.size, CHUNK)):
        await asyncio.sleep(max(0.0, t0 + i * CHUNK / 16000 - time.perf_counter()))
        await s.push_audio(pcm[at:at + CHUNK].tobytes(), 16000, last_chunk=False)
    await s.flush()
    await asyncio.wait_for(ended.wait(), 120)
    worker_cpu = await s._engine(time.thread_time) - worker_cpu0
    loop_cpu = time.thread_time() - loop_cpu0
    await s.stop()
    await consumer
    s._engine_executor.shutdown(wait=True)
    return loop_cpu + worker_cpu, delivered


def bare_road(rt, pcm):
    """One synchronous thread: the same pushes, a frame every 40 ms."""
    out = {}

    def run():
        cpu0 = time.thread_time()
        delivered = []
        f32 = pcm.astype(np.float32) / 32767.0
        rt.reset_stream()
        t0 = time.perf_counter()
        n_chunks = -(-pcm.size // CHUNK)
        total = -(-pcm.size // SPT)
        got = 0
        k = 0
        ended = False
        while got < total:
            now = time.perf_counter()
            i = int((now - t0) * 16000 // CHUNK)
            while k <= min(i, n_chunks - 1):
                rt.push_audio(f32[k * CHUNK:(k + 1) * CHUNK])
                k += 1
            if k == n_chunks and not ended:
                rt.push_audio(np.zeros(16 * SPT, np.float32))
                rt.end_utterance()
                ended = True
            if now >= t0 + len(delivered) * PERIOD_S:
                if rt.ticks_available():
                    rt.pull_frame(-1)
                    got += 1
                    delivered.append(time.perf_counter())
                elif rt.get_source_frame(-1) is not None:
                    delivered.append(time.perf_counter())
            nxt = t0 + len(delivered) * PERIOD_S
            time.sleep(max(0.0, min(nxt, t0 + (k + 1) * CHUNK / 16000) - time.perf_counter()))
            if time.perf_counter() - t0 > pcm.size / 16000 + 120:
                break
        out["cpu"] = time.thread_time() - cpu0
        out["delivered"] = delivered

    t = threading.Thread(target=run, name="bare-loop")
    t.start()
    t.join()
    return out["cpu"], out["delivered"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--cpus", type=int, default=2)
    ap.add_argument("--canvas", default="640x360")
    args = ap.parse_args()
    cpus = sorted(os.sched_getaffinity(0))[:args.cpus]
    os.sched_setaffinity(0, cpus)
    tmp = tempfile.TemporaryDirectory()
    w, h, fx, rt = open_engine(pathlib.Path(tmp.name), args.canvas)
    pcm = speech(args.seconds)
    try:
        s_cpu, s_times = asyncio.run(session_road(fx, rt, pcm))
        b_cpu, b_times = bare_road(rt, pcm)
    finally:
        rt.close()
        fx.close()
    s_share = s_cpu / len(s_times) / PERIOD_S
    b_share = b_cpu / len(b_times) / PERIOD_S
    print(f"live stream, {args.seconds:g} s of speech in real time, {w}x{h}, CPUs {cpus} "
          f"(load average {os.getloadavg()[0]:.1f})")
    print(f"  session: {len(s_times)} frames, loop+worker CPU {s_cpu:.2f} s = {100 * s_share:.2f}% of the "
          f"40 ms period per frame (target <= 10%)")
    print(f"  bare synchronous loop: {len(b_times)} frames, CPU {b_cpu:.2f} s = {100 * b_share:.2f}% per frame")
    print(f"  CPU per frame ratio session/bare: {s_share / b_share:.2f}x")
    sp, bp = lateness(s_times), lateness(b_times)
    for name, (p50, p99, mx) in (("session", sp), ("bare", bp)):
        print(f"  delivery lateness vs t0 + k x 40 ms, {name}: p50 {p50 * 1e3:.1f} ms, p99 {p99 * 1e3:.1f} ms, "
              f"max {mx * 1e3:.1f} ms")
    print(f"  p99 lateness ratio session/bare: {sp[1] / bp[1]:.2f}x" if bp[1] > 0 else
          f"  p99 lateness: session {sp[1] * 1e3:.1f} ms, bare {bp[1] * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
