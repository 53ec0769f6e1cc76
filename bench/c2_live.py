"""The live cadrel-2 road, as ratios against outside baselines timed in the
same run.

    LE_BUILD_DIR=build .venv/bin/python bench/c2_live.py [--seconds 30] [--reps 3]

- Playout clock: release times of the session's playout clock (pictures
  handed to it in the host's bursts, 21 then 32 every 1.6 s; a picture is
  released when the clock puts it on the output queue, from which a
  consumer takes it) against t0 + k x 50 ms, with a
  busy side task on the same event loop (3 ms of work every 10 ms); the
  baseline is a bare `loop.call_at` schedule at 50 ms with the same side
  task, in the same run. Printed: p50, p99, max lateness of both and the p99
  ratio (target <= 1.5).
- Host client: frames of a host program whose renderer costs nothing (one
  zero frame, `bench/c2_host.py --serve-fake`), turned into BGR ticks by the
  live runtime's reader (read, copy, channel flip), against a bare read of
  the same records from the pipe; the difference per frame as a share of the
  50 ms period.
"""

import argparse
import asyncio
import pathlib
import sys
import time
from types import SimpleNamespace

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import numpy as np  # noqa: E402

from bench import c2_host  # noqa: E402
from velmora import _avatar  # noqa: E402
from velmora._models import AudioChunk, VideoFrame  # noqa: E402

PERIOD_S = 0.05
SPT = 800


async def side_task(stop):
    """Busy work on the loop: 3 ms of computation every 10 ms."""
    while not stop.is_set():
        end = time.perf_counter() + 0.003
        while time.perf_counter() < end:
            pass
        await asyncio.sleep(0.007)


def lateness(times):
    """p50, p99, max of the lateness against a 50 ms grid placed at the
    earliest release (neither schedule releases before its due time)."""
    t = np.asarray(times) - PERIOD_S * np.arange(len(times))
    late = t - t.min()
    return np.percentile(late, 50), np.percentile(late, 99), late.max()


async def clock_road(frames):
    picture = np.zeros((720, 416, 3), np.uint8)
    released = []

    class Output(asyncio.Queue):
        def put_nowait(self, item):
            if getattr(item, "source_message_id", None) == "m":
                released.append(time.monotonic())
            super().put_nowait(item)

    s = _avatar.AsyncAvatar(output_size=None, output_buffer_size=6)
    s._out_queue = Output(maxsize=6)
    s._engine_id = "cadrel2"
    s._fixture = SimpleNamespace(audio_samples_per_tick=SPT, audio_sample_rate=16000, frame_width=416,
                                 frame_height=720)
    s._runtime = SimpleNamespace(get_source_frame=lambda index: picture)
    s._running = True
    s._playout = asyncio.Queue()
    stop = asyncio.Event()
    side = asyncio.create_task(side_task(stop))
    clock = asyncio.create_task(s._emit_clock())
    s._emitter_task = clock
    silence = np.zeros(SPT, np.int16)

    async def feed():
        made = 0
        for size in [21] + [32] * ((frames - 21) // 32 + 1):
            for _ in range(size):
                s._playout.put_nowait(VideoFrame(bgr_image=picture, audio_chunk=AudioChunk(data=silence),
                                                 frame_index=made, source_message_id="m"))
                made += 1
            await asyncio.sleep(32 * PERIOD_S)

    feeder = asyncio.create_task(feed())
    while len(released) < frames:
        await s._out_queue.get()
    stop.set()
    for t in (feeder, clock):
        t.cancel()
    await asyncio.gather(side, feeder, clock, return_exceptions=True)
    return released


async def bare_road(frames):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    side = asyncio.create_task(side_task(stop))
    done = loop.create_future()
    released = []

    def tick():
        released.append(time.monotonic())
        if len(released) == frames:
            done.set_result(None)

    t0 = loop.time() + 0.1
    for k in range(frames):
        loop.call_at(t0 + k * PERIOD_S, tick)
    await done
    stop.set()
    await side
    return released


def host_roads(seconds, reps):
    from velmora._cadrel2._client import FLUSH, HostClient, audio_record
    from velmora._cadrel2._live import _Stream

    pcm = np.zeros(int(seconds * 16000), np.float32)
    records = [audio_record(pcm[i:i + 25600]) for i in range(0, pcm.size, 25600)]
    data = b"".join(records) + FLUSH
    ours, bare = [], []
    for _ in range(reps):
        t, n_bare = c2_host.time_host_bare(data)
        bare.append(t)
        stream = _Stream(HostClient("unused", program=[sys.executable, c2_host.__file__, "--serve-fake"],
                                    env=c2_host.env()))
        try:
            stream.start()
            t0 = time.perf_counter()
            stream.send(records, samples=pcm.size)
            stream.send([FLUSH])
            got = 0
            while got < n_bare:
                while stream.take() is not None:
                    got += 1
                time.sleep(0.0005)
            ours.append(time.perf_counter() - t0)
        finally:
            stream.close()
    return min(ours), min(bare), n_bare


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--reps", type=int, default=3)
    a = ap.parse_args()
    frames = int(a.seconds / PERIOD_S)
    clock = asyncio.run(clock_road(frames))
    bare = asyncio.run(bare_road(frames))
    (c50, c99, cmax), (b50, b99, bmax) = lateness(clock), lateness(bare)
    ratio = c99 / b99 if b99 > 0 else float("inf")
    print(f"playout clock lateness vs k x 50 ms   p50 {c50 * 1e3:6.2f}  p99 {c99 * 1e3:6.2f}  max {cmax * 1e3:6.2f} ms "
          f"({len(clock)} pictures, busy side task)")
    print(f"bare loop.call_at lateness            p50 {b50 * 1e3:6.2f}  p99 {b99 * 1e3:6.2f}  max {bmax * 1e3:6.2f} ms")
    print(f"p99 ratio clock / bare call_at        {ratio:5.2f}x (target <= 1.5: {'ok' if ratio <= 1.5 else 'ABOVE'})")
    ours, base, n = host_roads(a.seconds, a.reps)
    per, per_bare = ours / n, base / n
    print(f"host records -> BGR ticks (reader)    {ours * 1e3:8.1f} ms for {n} frames, {per * 1e3:.3f} ms/frame")
    print(f"bare read of the same records         {base * 1e3:8.1f} ms, {per_bare * 1e3:.3f} ms/frame; "
          f"ratio {ours / base:.2f}x; added cost {(per - per_bare) * 1e3:.3f} ms/frame = "
          f"{100 * (per - per_bare) / PERIOD_S:.2f}% of the 50 ms period")


if __name__ == "__main__":
    main()
