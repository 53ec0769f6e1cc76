"""The whole-clip calls of libquill_core against named baselines measured in
the same run, on generated models and a generated bundle:

- le_fca_deltas against its numpy + onnxruntime replay (the same two model
  files, the same thread count) on 1 and 5 minutes of speech with pauses;
  target: at least 1.5x faster at 5 minutes, where the percentile gate of
  the replay sorts all norms so far for every frame;
- le_stream_run against the same crops rendered through le_render_kp_crop
  alone on a context of its own (2 renderer threads each); target: at most
  1.2x the render-only time, the pastes hidden behind the renders;
- le_a2x_deltas against its numpy + onnxruntime band replay.

    LE_BUILD_DIR=build .venv/bin/python bench/whole_clip.py [--threads 2] [--stream-seconds 10]

The bundle (crop 256, canvas 640x360, 25 source frames) and the models are
written to a temporary directory on each run.
"""

import argparse
import ctypes
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import numpy as np  # noqa: E402

from tests.fixtures import a2x_models as am, fca_models as fm, light_bundle as lb  # noqa: E402
from velmora import _libquill  # noqa: E402

F32 = ctypes.POINTER(ctypes.c_float)


def fptr(a):
    return a.ctypes.data_as(F32)


def best(fn, reps):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def bench_fca(lib, bundle, threads, minutes, reps):
    enc, dec = bundle.fca / fm.ENCODER_NAME, bundle.dir / fm.DECODER_NAME
    h = lib.le_fca_create(str(enc).encode(), str(dec).encode(), threads)
    if not h:
        raise SystemExit(lib.le_fca_last_error().decode())
    try:
        for m in minutes:
            pcm = fm.speech_with_pauses(60.0 * m)
            n = (len(pcm) + 639) // 640
            out = np.zeros((n, 63), np.float32)
            native = best(lambda: lib.le_fca_deltas(h, fptr(pcm), len(pcm), fptr(out), n), reps)
            ref_out = []
            replay = best(lambda: ref_out.append(fm.reference_deltas(enc, dec, pcm, threads=threads)), 1)
            err = float(np.abs(out - ref_out[-1]).max())
            ratio = replay / native
            target = "" if m < 5 else f"; target >= 1.5x: {'met' if ratio >= 1.5 else 'NOT met'}"
            print(f"le_fca_deltas, {m} min ({n} frames): {native:.3f} s; numpy + onnxruntime replay {replay:.3f} s; "
                  f"{ratio:.2f}x faster than the replay (max difference {err:.1e}){target}")
    finally:
        lib.le_fca_destroy(h)


def bench_stream(lib, bundle, threads, seconds, reps):
    pcm = fm.speech_with_pauses(seconds)
    n = (len(pcm) + 639) // 640
    enc = str(bundle.fca / fm.ENCODER_NAME).encode()
    s = lib.le_stream_create(str(bundle.dir).encode(), enc, threads, 0, 1.0)
    ctx = lib.le_create(str(bundle.dir).encode(), b"render", threads, b"")
    if not s or not ctx:
        raise SystemExit((lib.le_stream_last_error() or lib.le_last_error()).decode())
    try:
        no_callback = _libquill.le_stream_frame_fn()
        # The same keypoints the stream renders: targets moved by the deltas.
        fca = lib.le_fca_create(enc, str(bundle.dir / fm.DECODER_NAME).encode(), threads)
        deltas = np.zeros((n, 63), np.float32)
        assert lib.le_fca_deltas(fca, fptr(pcm), len(pcm), fptr(deltas), n) == n
        lib.le_fca_destroy(fca)
        nt = bundle.options.nt
        src = [i % nt for i in range(n)]
        ks = [np.ascontiguousarray(bundle.rest[k]) for k in src]
        kd = [np.ascontiguousarray(bundle.rest[k] + deltas[i]) for i, k in enumerate(src)]

        def render_only():
            for i in range(n):
                assert lib.le_render_kp_crop(ctx, src[i], fptr(ks[i]), fptr(kd[i]))

        def stream():
            assert lib.le_stream_run(s, fptr(pcm), len(pcm), no_callback, None) == n

        stream(), render_only()  # warm both sessions
        t_stream, t_render = best(stream, reps), best(render_only, reps)
        ratio = t_stream / t_render
        print(f"le_stream_run, {seconds:g} s ({n} frames, crop {bundle.options.crop}, canvas "
              f"{bundle.options.canvas[0]}x{bundle.options.canvas[1]}, {threads} threads): {t_stream * 1e3 / n:.2f} ms/frame; "
              f"le_render_kp_crop alone {t_render * 1e3 / n:.2f} ms/frame; {ratio:.2f}x the render-only time "
              f"(target <= 1.2x: {'met' if ratio <= 1.2 else 'NOT met'})")
    finally:
        lib.le_destroy(ctx)
        lib.le_stream_destroy(s)


def bench_a2x(lib, root, threads, seconds, reps):
    w2v = am.write_w2v(root / "w2v")
    model = am.write_a2x(root / "a2x", am.default_xs_target(am.REFERENCE_NT), silence_prime=5)
    os.environ["W2V_ONNX"] = str(w2v["full"])
    d = lib.le_a2x_create(str(root / "a2x").encode(), threads)
    if not d:
        raise SystemExit(lib.le_a2x_last_error().decode())
    try:
        pcm = am.speech(seconds)
        t = (len(pcm) + 639) // 640
        out = np.zeros((t, 63), np.float32)
        native = best(lambda: lib.le_a2x_deltas(d, fptr(pcm), len(pcm), fptr(out), t), reps)
        ref_out = []
        replay = best(lambda: ref_out.append(am.reference_clip_deltas(w2v["model"], model, pcm, prime=5)), 1)
        err = float(np.abs(out - ref_out[-1][0]).max())
        print(f"le_a2x_deltas, {seconds:g} s ({t} frames): {native:.3f} s; numpy + onnxruntime band replay "
              f"{replay:.3f} s; {replay / native:.2f}x faster than the replay (max difference {err:.1e})")
    finally:
        lib.le_a2x_destroy(d)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--stream-seconds", type=float, default=10.0)
    ap.add_argument("--a2x-seconds", type=float, default=60.0)
    args = ap.parse_args()
    lib = _libquill.lib()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    with tempfile.TemporaryDirectory() as d:
        root = pathlib.Path(d)
        bundle = lb.build(root / "bundle", crop=256, canvas=(640, 360), nt=25, frames=4, directors=("render",),
                          a2x=False)
        bench_fca(lib, bundle, args.threads, (1, 5), args.reps)
        bench_stream(lib, bundle, args.threads, args.stream_seconds, args.reps)
        bench_a2x(lib, root, args.threads, args.a2x_seconds, args.reps)


if __name__ == "__main__":
    main()
