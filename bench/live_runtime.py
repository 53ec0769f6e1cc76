"""What the live runtime of the lumeth2 family (velmora._lumeth2) costs per
tick on top of the engine, against a bare ctypes le_utt_pull_frame loop on
the same engine in the same run.

    LE_BUILD_DIR=build .venv/bin/python bench/live_runtime.py [--canvas 640x360] [--rounds 5] [--seconds 3]

Each round speaks one utterance three times on one engine: pulled by the
bare loop (le_utt_pull_frame into one reused buffer), through the runtime's
stream calls (ticks_available and pull_frame: ring drain, copy, channel
flip), and through tick_compose_to_size fitted into 1280 x 720. Only the
time inside those calls counts (not the waits for the engine), summed per
utterance and divided by its ticks; medians over the rounds. Printed: each
road's cost per tick, its ratio to the bare loop and its share of the 40 ms
frame period.
"""

import argparse
import ctypes
import os
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import numpy as np  # noqa: E402

from tests.fixtures import a2x_models, light_bundle  # noqa: E402
from velmora import _core, _libquill, _loader  # noqa: E402

PERIOD_S = 0.04
SPT = 640


def speech(seconds, seed):
    rng = np.random.default_rng(seed)
    return (rng.integers(-20000, 20000, int(seconds * 16000)).astype(np.float32) / 32767.0)


def utterance(rt, seconds, seed):
    """Pushes one utterance with its padding and marks its end; returns
    its tick count."""
    pcm = np.concatenate([speech(seconds, seed), np.zeros(16 * SPT, np.float32)])
    rt.reset_stream()
    time.sleep(0.05)
    with rt._lock:
        rt._push(pcm)
    rt.end_utterance()
    return pcm.size // SPT, pcm


def bare(rt, seconds, seed):
    """Seconds per tick inside le_utt_pull_frame calls (polls that find
    nothing included, as in the other roads), bypassing the runtime."""
    n, _ = utterance(rt, seconds, seed)
    lib, utt = rt._lib, rt._utt
    info = _libquill.le_utt_frame_info()
    buf = np.empty(rt._shape, np.uint8)
    spent, got = 0.0, 0
    deadline = time.monotonic() + 60
    while got < n and time.monotonic() < deadline:
        t0 = time.perf_counter()
        ok = lib.le_utt_pull_frame(utt, buf.ctypes.data, buf.nbytes, ctypes.byref(info))
        spent += time.perf_counter() - t0
        if ok == 1:
            got += info.kind == 1
        else:
            time.sleep(0.002)
    return spent / max(got, 1)


def stream(rt, seconds, seed):
    """Seconds per tick inside ticks_available and pull_frame."""
    n, _ = utterance(rt, seconds, seed)
    spent, got = 0.0, 0
    deadline = time.monotonic() + 60
    while got < n and time.monotonic() < deadline:
        t0 = time.perf_counter()
        k = rt.ticks_available()
        for _ in range(k):
            rt.pull_frame(-1)
        spent += time.perf_counter() - t0
        got += k
        if not k:
            time.sleep(0.002)
    return spent / max(got, 1)


def composed(rt, seconds, seed):
    """Seconds per tick inside tick_compose_to_size at 1280 x 720 (the
    calls that say "not rendered yet" count too)."""
    rt.reset_stream()
    time.sleep(0.05)
    pcm = np.concatenate([speech(seconds, seed), np.zeros(16 * SPT, np.float32)])
    n = pcm.size // SPT
    spent, got, ended = 0.0, 0, False
    deadline = time.monotonic() + 60
    while got < n and time.monotonic() < deadline:
        t0 = time.perf_counter()
        try:
            rt.tick_compose_to_size(pcm, -1, 1280, 720)
            got += 1
            spent += time.perf_counter() - t0
        except ValueError:
            spent += time.perf_counter() - t0
            if not ended:
                rt.end_utterance()
                ended = True
            time.sleep(0.002)
    return spent / max(got, 1)


def open_engine(root, canvas):
    """(width, height, fixture, runtime) of the live runtime on a generated
    lumeth2-light bundle of ``canvas`` ("WxH") under ``root``, warmed up."""
    w, h = (int(v) for v in canvas.split("x"))
    b = light_bundle.build(root / "bundle", canvas=(w, h))
    os.environ.pop("W2V_ONNX", None)
    os.environ["VELMORA_W2V_ONNX"] = str(b.w2v / a2x_models.FULL_NAME)
    _loader.NativeFixtureLoaderMixin._register_default_audio_encoder()
    fx = _core.Fixture(str(b.dir))
    rt = _core.Runtime(fx)
    rt.wait_ready(120)
    return w, h, fx, rt


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--canvas", default="640x360")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--dir")
    args = ap.parse_args()
    tmp = tempfile.TemporaryDirectory()
    w, h, fx, rt = open_engine(pathlib.Path(args.dir or tmp.name), args.canvas)
    roads = {"bare le_utt_pull_frame": bare, "runtime stream": stream, "runtime composed 1280x720": composed}
    per = {name: [] for name in roads}
    try:
        for r in range(args.rounds):
            for name, fn in roads.items():
                per[name].append(fn(rt, args.seconds, seed=r))
    finally:
        rt.close()
        fx.close()
    base = statistics.median(per["bare le_utt_pull_frame"])
    print(f"live runtime cost per tick, {w}x{h} canvas, {args.rounds} rounds of {args.seconds:g} s "
          f"(load average {os.getloadavg()[0]:.1f})")
    for name, values in per.items():
        m = statistics.median(values)
        print(f"  {name:28s} {m * 1e3:8.3f} ms/tick  ratio vs bare {m / base:7.2f}x  "
              f"share of the 40 ms period {100 * m / PERIOD_S:6.2f}%")


if __name__ == "__main__":
    main()
