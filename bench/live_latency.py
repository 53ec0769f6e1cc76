"""Latency from speech to picture in a live session on the demo avatar:
espeak-ng speech pushed in 20 ms chunks in real time, and how long after
the push of a tick's last sample its picture reaches the consumer of
`AsyncAvatar.run()`, against a bare baseline in the same run: the same
engine driven by direct le_utt_push_audio / le_utt_pull_frame calls at the
same pace.

    LE_BUILD_DIR=build .venv/bin/python bench/live_latency.py [--seconds 10] [--threads 2] [--rounds 2]
        [--mode streaming|composed] [--packed] [--hybrid]

Each round runs the bare road, then the session road (each with a warm-up
utterance first). Printed, over the ticks of all rounds: p50 and p99 of the
latency on both roads with their ratio, the first tick's latency, and the
median share of each stage of a session tick, the stages following one
another from the push to the consumer:

- input: from the push to the sample's arrival in the engine
  (le_utt_push_audio), the session's input queue and its engine worker;
- a2x horizon: from there until the audio pushed lets the a2x driver offer
  the tick: whole blocks of 8 frames (320 ms) and the frames its speech
  encoder must hear after a frame (20 with the short-window encoder, 12 with
  the full window), the engine's rule; split into the block rounding and
  the look-ahead frames;
- engine: from then until the picture is in the engine's ring (driver
  run, rendering one frame at a time, paste, ring), as a watcher polling
  the ring every millisecond finds it;
- look-back hold: how long the session then waited for `_LOOKBACK_TICKS`
  more ticks of audio to be pushed before it may let the tick go;
- next push: from then until the next push reaches the producer, which
  emits ready ticks only when a control arrives (and in the tail drain
  once per frame period);
- session out: the rest, from that emission call to the consumer (the
  pull on the engine worker, the output queue, the consumer).

The engine's playout clock skips frames only from a playout position the
host reports; the live session reports none, so it costs nothing here.
"""

import argparse
import asyncio
import ctypes
import json
import os
import pathlib
import sys
import tempfile
import threading
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from bench.offline_render import speech  # noqa: E402
from tests.fixtures import a2x_models, light_bundle  # noqa: E402

CHUNK = 320
SPT = 640
BLOCK = 5120
WARM_S = 0.6
PAD_TICKS = 16


def horizon_samples(tick, ahead):
    """Samples the a2x driver must hold before it offers ``tick`` (from 0):
    it counts audio in whole blocks of 8 frames, a block once its last
    frame has begun, and offers the frames of that audio less ``ahead``."""
    frames = tick + 1 + ahead
    block = -(-frames * SPT // BLOCK)
    return block * BLOCK - SPT + 1


class Road:
    """Times of one utterance on one road: per 20 ms chunk its push, per
    sample count its arrival in the engine, per tick when it was seen in
    the ring and when it reached the consumer."""

    def __init__(self, pcm):
        self.pcm = pcm
        self.ticks = -(-pcm.size // SPT)
        self.pushed = []    # (time, chunk index)
        self.engine = []    # (time, samples in the engine so far)
        self.seen = {}      # tick -> time first found in the ring
        self.out = {}       # tick -> time at the consumer
        self.frame_ms = float("nan")  # the engine's time per speech frame (bare road)

    def push_time(self, sample):
        return self.pushed[sample // CHUNK][0]

    def engine_time(self, samples):
        for t, n in self.engine:
            if n >= samples:
                return t
        return float("nan")

    def latency(self, tick):
        return self.out[tick] - self.push_time(min((tick + 1) * SPT, self.pcm.size) - 1)


def driver_ahead(bundle, models):
    """(frames, how they are made up) the driver waits for after a frame:
    the encoder's right context (LE_A2X_W2V_RIGHT, 12, plus 8 head frames
    with the short-window encoder) or the streaming encoder's look-ahead."""
    meta = json.loads((bundle.dir / "a2x_meta.json").read_text())
    right = max(0, int(os.environ.get("LE_A2X_W2V_RIGHT", "12")))
    parts = f"right context {right}"
    if all((models / name).exists() for name in a2x_models.TRUNK_NAMES):
        parts += f" + head {a2x_models.HEAD_FRAMES}"
        right += a2x_models.HEAD_FRAMES
    window = meta["layers"] * meta["window"]
    if window > right:
        return window, f"encoder look-ahead {window}"
    return right, parts


# ---- the bare road ---------------------------------------------------------------


def bare_road(path, threads, hybrid, pcm, warm):
    """The engine alone: one thread pushes the chunks at their time and pulls
    every frame the ring holds (polling each millisecond)."""
    from velmora import _core, _libquill
    from velmora._lumeth2 import _SPEECH

    fx = _core.Fixture(path, intra_op_threads=threads)
    lib = fx._lib
    opts = _libquill.le_utt_opts(motion_dir=os.fsencode(fx.bundle_dir), threads=threads, end_silence_s=-1.0,
                                 eager=-2 if hybrid else 0)
    utt = lib.le_utt_create(fx._ctx, ctypes.byref(opts))
    if not utt:
        raise RuntimeError(lib.le_utt_last_error())
    try:
        while lib.le_utt_ready(utt) == 0:
            time.sleep(0.005)
        frame = np.empty((fx.frame_height, fx.frame_width, 3), np.uint8)
        info = _libquill.le_utt_frame_info()
        for clip, keep in ((warm, False), (pcm, True)):
            road = Road(clip)
            i16 = (clip.astype(np.float32) * 32767).astype(np.int16)
            lib.le_utt_interrupt(utt)
            time.sleep(0.1)
            while lib.le_utt_pull_frame(utt, frame.ctypes.data, frame.nbytes, ctypes.byref(info)) == 1:
                pass
            chunks = -(-i16.size // CHUNK)
            t0 = time.perf_counter()
            k = 0
            deadline = t0 + clip.size / 16000 + 30
            while len(road.out) < road.ticks and time.perf_counter() < deadline:
                while k < chunks and time.perf_counter() >= t0 + k * CHUNK / 16000:
                    part = np.ascontiguousarray(i16[k * CHUNK:(k + 1) * CHUNK])
                    lib.le_utt_push_audio(utt, part.ctypes.data, part.size)
                    now = time.perf_counter()
                    road.pushed.append((now, k))
                    road.engine.append((now, min((k + 1) * CHUNK, i16.size)))
                    k += 1
                    if k == chunks:
                        pad = np.zeros(PAD_TICKS * SPT, np.int16)
                        lib.le_utt_push_audio(utt, pad.ctypes.data, pad.size)
                        lib.le_utt_end_utterance(utt)
                while lib.le_utt_pull_frame(utt, frame.ctypes.data, frame.nbytes, ctypes.byref(info)) == 1:
                    if info.kind == _SPEECH and 0 <= info.ordinal < road.ticks:
                        now = time.perf_counter()
                        road.seen.setdefault(info.ordinal, now)
                        road.out.setdefault(info.ordinal, now)
                time.sleep(0.001)
            if keep:
                stats = _libquill.le_utt_stats()
                lib.le_utt_get_stats(utt, ctypes.byref(stats))
                road.frame_ms = stats.frame_ms_avg
                return road
    finally:
        lib.le_utt_destroy(utt)
        fx.close()


# ---- the session road -------------------------------------------------------------


def instrument(rt, road):
    """Notes, inside the runtime, when samples reach the engine, and starts
    a watcher that empties the engine's ring into the runtime every
    millisecond, noting when each tick is first there. Returns a callable
    that stops the watcher."""
    push = rt._push
    stop = threading.Event()

    def noted_push(samples):
        push(samples)
        road.engine.append((time.perf_counter(), rt._pushed))

    def watch():
        while not stop.wait(0.001):
            with rt._lock:
                try:
                    rt._drain()
                except Exception:
                    continue
                now = time.perf_counter()
                for tick in rt._ticks:
                    road.seen.setdefault(tick, now)

    rt._push = noted_push
    watcher = threading.Thread(target=watch, name="ring-watcher", daemon=True)
    watcher.start()

    def done():
        stop.set()
        watcher.join()
        del rt._push
    return done


async def session_road(path, threads, size, pcm, warm):
    from velmora._avatar import AsyncAvatar

    s = await AsyncAvatar.create(model_path=path, output_size=size, num_threads=threads)
    try:
        for clip, keep in ((warm, False), (pcm, True)):
            road = Road(clip)
            unwatch = instrument(s._runtime, road)
            done = asyncio.Event()

            async def consume():
                async for f in s.run():
                    if f.source_message_id is None:
                        continue
                    if f.bgr_image is not None and f.frame_index < road.ticks:
                        road.out.setdefault(f.frame_index, time.perf_counter())
                    if f.end_of_speech:
                        done.set()

            consumer = asyncio.ensure_future(consume())
            i16 = (clip.astype(np.float32) * 32767).astype(np.int16)
            t0 = time.perf_counter()
            for k, at in enumerate(range(0, i16.size, CHUNK)):
                await asyncio.sleep(max(0.0, t0 + k * CHUNK / 16000 - time.perf_counter()))
                await s.push_audio(i16[at:at + CHUNK].tobytes(), 16000, last_chunk=False)
                road.pushed.append((time.perf_counter(), k))
            await s.flush()
            await asyncio.wait_for(done.wait(), 60)
            await s.stop()
            await consumer
            unwatch()
            if keep:
                return road
    finally:
        s.cleanup()


# ---- the breakdown --------------------------------------------------------------------


def stages(road, ahead, hold):
    """Per tick: (input, block rounding, look-ahead frames, engine, hold,
    next push, session out) in seconds; they add up to its latency."""
    rows = []
    for tick in sorted(road.out):
        last = min((tick + 1) * SPT, road.pcm.size) - 1
        pushed = road.push_time(last)
        arrived = road.engine_time(last + 1)
        need = horizon_samples(tick, ahead)
        # The look-ahead alone: the driver offers the tick once its audio and
        # `ahead` frames after it are in; the rest of the wait is the block.
        ahead_at = road.engine_time(min((tick + 1 + ahead) * SPT, road.pcm.size))
        ready = road.engine_time(min(need, road.pcm.size))
        if np.isnan(ready):  # the tail: offered once the end is marked
            ready = road.engine_time(road.pcm.size)
        if np.isnan(ahead_at):
            ahead_at = ready
        out = road.out[tick]
        seen = min(max(road.seen.get(tick, out), ready), out)
        free = seen
        if hold:
            allowed = road.push_time(min((tick + 1 + hold) * SPT, road.pcm.size) - 1)
            free = min(max(seen, allowed), out)
        # The control that lets it go: the first push after it is free (none
        # in the tail, where the drain's own poll takes it).
        emit = free
        if hold:
            emit = next((t for t, _ in road.engine if t >= free), out)
            emit = min(emit, out)
        rows.append((arrived - pushed, ready - ahead_at, ahead_at - arrived, seen - ready, free - seen,
                     emit - free, out - emit))
    return np.array(rows)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--mode", choices=("streaming", "composed"), default="streaming")
    p.add_argument("--packed", action="store_true", help="open the packed avatar file, not its folder")
    p.add_argument("--hybrid", action="store_true", help="the engine's hybrid eagerness (LE_UTT_HYBRID=1)")
    p.add_argument("--dir", type=pathlib.Path, help="work folder (default: a temporary one)")
    a = p.parse_args()

    work = pathlib.Path(a.dir or tempfile.mkdtemp(prefix="live_latency."))
    bundle = light_bundle.build(work / "avatar", demo=True, imx=True, **light_bundle.DEMO_OPTIONS)
    for name in ("W2V_ONNX", "LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX", "VELMORA_W2V_ONNX"):
        os.environ.pop(name, None)
    os.environ.update(VELMORA_MODELS_ROOT=str(bundle.w2v), VELMORA_CACHE_DIR=str(work / "cache"),
                      VELMORA_ENGINE_QUIET="1", LE_DRIVER_HWDEC="0")
    if a.hybrid:
        os.environ["LE_UTT_HYBRID"] = "1"
    from velmora import _loader
    from velmora._avatar import _LOOKBACK_TICKS

    _loader.NativeFixtureLoaderMixin._register_default_audio_encoder()
    path = str(bundle.imx if a.packed else bundle.dir)
    size = None if a.mode == "streaming" else (1280, 720)
    talk = speech(a.seconds + WARM_S)
    pcm, warm = talk[int(WARM_S * 16000):], talk[:int(WARM_S * 16000)]
    ahead, ahead_parts = driver_ahead(bundle, bundle.w2v)

    bare, session = [], []
    for _ in range(a.rounds):
        bare.append(bare_road(path, a.threads, a.hybrid, pcm, warm))
        session.append(asyncio.run(session_road(path, a.threads, size, pcm, warm)))

    def lat(roads):
        return np.array([r.latency(t) for r in roads for t in sorted(r.out)]) * 1000

    s_ms, b_ms = lat(session), lat(bare)
    missing = sum(r.ticks - len(r.out) for r in session + bare)
    print(f"live latency on the demo avatar ({'packed file' if a.packed else 'folder'}), {a.mode} mode"
          f"{', hybrid eagerness' if a.hybrid else ''}, {a.seconds:g} s of espeak-ng speech in 20 ms chunks, "
          f"{a.threads} threads, {a.rounds} rounds, load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    if missing:
        print(f"note: {missing} ticks never reached the consumer")
    for name, ms in (("session", s_ms), ("bare le_utt loop", b_ms)):
        print(f"  {name}: p50 {np.percentile(ms, 50):.0f} ms, p99 {np.percentile(ms, 99):.0f} ms, "
              f"first tick {np.mean([r.latency(min(r.out)) for r in (session if name == 'session' else bare)]) * 1000:.0f} ms")
    print(f"  p50 ratio session/bare: {np.percentile(s_ms, 50) / np.percentile(b_ms, 50):.2f}x, "
          f"p99 ratio: {np.percentile(s_ms, 99) / np.percentile(b_ms, 99):.2f}x (target: session p50 <= 400 ms)")
    names = ("input (queue, worker)", "a2x block rounding", f"a2x look-ahead ({ahead} frames: {ahead_parts})",
             "engine (driver, render, paste, ring)", f"look-back hold ({_LOOKBACK_TICKS} ticks)",
             "next push (emission per control)", "session out (pull, queue, consumer)")
    for label, roads, hold in (("session", session, _LOOKBACK_TICKS), ("bare", bare, 0)):
        rows = np.concatenate([stages(r, ahead, hold) for r in roads]) * 1000
        med = np.median(rows, axis=0)
        total = np.median(rows.sum(axis=1))
        print(f"  {label} stages, median ms (median total {total:.0f} ms):")
        for n, v in zip(names, med):
            if label == "bare" and n.startswith(("look-back", "next push", "session out", "input")):
                continue
            print(f"    {n:58s} {v:7.1f}")
    frame_ms = np.mean([r.frame_ms for r in bare])
    print(f"  the engine renders one speech frame in {frame_ms:.1f} ms (smoothed, le_utt_get_stats); the driver "
          f"offers 8 at a time, rendered one by one")
    print("  the engine's playout clock: 0 ms (the session reports no playout position)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
