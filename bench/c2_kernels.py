"""Speed of the cadrel-2 render core's kernels, each as a ratio against a
baseline timed in the same run (best of the repetitions, ours and the
baseline alternated; above 1.0x means faster than the baseline).

    .venv/bin/python bench/c2_kernels.py [--reps 7] [--chunks 6]

- tempo_wsola on the host's 44000-sample window against the numpy reference
  of tests/c2_reference.py (outputs checked bit for bit in the run);
- px_to_rgb888_chunk on 32 frames, plain, with a table and with gain and
  bias, on 1 and 2 threads, against the same conversion written in numpy and
  (for speed only: it rounds instead of truncating) against OpenCV's
  convertScaleAbs, merge and LUT;
- the host work of one steady chunk (window, stretch, decoder rows, RGB,
  records) with runners that cost nothing, as a share of the 1.6 s of
  video the chunk holds, on 2 RGB threads.

The kernel library comes from LE_BUILD_DIR (default: build/).
"""

import argparse
import os
import pathlib
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
os.environ.setdefault("LE_BUILD_DIR", str(ROOT / "build"))

import cv2  # noqa: E402

from tests.c2_reference import signal, wsola_reference  # noqa: E402
from tests.fixtures import tflite_models as tm  # noqa: E402
from velmora._cadrel2._tflite_host import _chain, _state  # noqa: E402
from velmora._cadrel2._tflite_host import (  # noqa: E402
    ColorCorrect,
    LitertChain,
    Renderer,
    px_to_rgb888_chunk,
    tempo_wsola,
)

FH, FW = 720, 416


def best_pair(ours, baseline, reps, prepare=None):
    """Best times of ``ours`` and ``baseline``, run alternately; ``prepare``
    runs untimed before each."""
    t_ours, t_base = [], []
    for _ in range(reps):
        for fn, times in ((ours, t_ours), (baseline, t_base)):
            if prepare:
                prepare()
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
    return min(t_ours), min(t_base)


def report(what, ours, base, baseline, target=None):
    ratio = base / ours
    goal = "" if target is None else f"; target >= {target}x: {'ok' if ratio >= target else 'BELOW TARGET'}"
    print(f"{what:<40} {ratio:6.2f}x {baseline} (ours {ours * 1e3:8.2f} ms, baseline {base * 1e3:8.2f} ms{goal})")


def numpy_chunk(px, cc):
    """The chunk conversion written plainly in numpy."""
    u8 = np.empty((len(px), FH, FW, 3), np.uint8)
    for k, f in enumerate(px):
        s = np.fmin(np.fmax(f * np.float32(255), 0), 255).astype(np.uint8)
        if cc is not None and cc.kind == "lut":
            s = np.stack([cc.lut[c][s[c]] for c in range(3)])
        u8[k] = s.transpose(1, 2, 0)
        if cc is not None and cc.kind != "lut":
            u8[k] = cc.apply(u8[k])
    return u8


def opencv_chunk(px, cc):
    u8 = np.empty((len(px), FH, FW, 3), np.uint8)
    table = None if cc is None or cc.kind != "lut" else np.ascontiguousarray(cc.lut.T.reshape(1, 256, 3))
    for k, f in enumerate(px):
        planes = [cv2.convertScaleAbs(f[c], alpha=255.0) for c in range(3)]
        if cc is not None and cc.kind != "lut":
            planes = [cv2.convertScaleAbs(p, alpha=float(cc.gain[c]), beta=float(cc.bias[c]))
                      for c, p in enumerate(planes)]
        merged = cv2.merge(planes)
        u8[k] = merged if table is None else cv2.LUT(merged, table)
    return u8


def bench_wsola(reps):
    x = signal("noise", 44000, seed=1)
    got = tempo_wsola(x)
    want = wsola_reference(x)
    assert got.tobytes() == want.tobytes(), "kernel and reference differ"
    ours, base = best_pair(lambda: tempo_wsola(x), lambda: wsola_reference(x), reps)
    report("tempo_wsola 44000 samples", ours, base, "numpy reference", 5)


def bench_rgb(reps):
    rng = np.random.default_rng(0)
    template = [rng.uniform(-0.2, 1.2, (3, FH, FW)).astype(np.float32) for _ in range(32)]
    frames = [f.copy() for f in template]

    def refill():
        for f, t in zip(frames, template):
            np.copyto(f, t)

    lut = ColorCorrect("lut", lut=np.stack([np.roll(np.arange(256), k) for k in (1, 5, 9)]).astype(np.uint8))
    gain_bias = ColorCorrect("gain_bias", gain=np.array([1.05, 0.98, 1.0], np.float32),
                             bias=np.array([-2.5, 0.0, 3.25], np.float32))
    for name, cc in (("none", None), ("lut", lut), ("gain_bias", gain_bias)):
        refill()
        assert np.array_equal(px_to_rgb888_chunk(frames, cc, 1), numpy_chunk(template, cc)), name
        for threads in (1, 2):
            target = 5 if cc is None or cc.kind == "lut" else None
            ours, base = best_pair(lambda: px_to_rgb888_chunk(frames, cc, threads), lambda: numpy_chunk(template, cc),
                                   reps, refill)
            report(f"px_to_rgb888_chunk 32 frames {name} t={threads}", ours, base, "numpy", target)
            ours, base = best_pair(lambda: px_to_rgb888_chunk(frames, cc, threads),
                                   lambda: opencv_chunk(template, cc), reps, refill)
            report(f"px_to_rgb888_chunk 32 frames {name} t={threads}", ours, base, "OpenCV (speed only)")


class ZeroCost(tm.NumpyInterpreter):
    """Runners that hand out outputs made beforehand: the encoder, token and
    step results are fixed arrays, each decoder block a fresh array taken
    from ``blocks`` (filled before the timed call, as a runtime would have
    written it)."""

    log = []
    blocks = []
    _canned = {}

    def get_signature_runner(self, key):
        sig = self._sigs[key]
        canned = ZeroCost._canned
        if sig.kind == "dec":
            return lambda args_0: {"output_0": ZeroCost.blocks.pop(0)}
        if key not in canned:
            canned[key] = {"enc": np.zeros((1, 86016), np.float32), "tok": np.zeros((14, 16, 384), np.float32),
                           "step": tm.canon().reshape(16, 90, 52)}[sig.kind]
        out = canned[key]
        runner = lambda **inputs: {"output_0": out}  # noqa: E731
        runner.get_input_details = tm._Runner(self, key, sig).get_input_details
        return runner


def bench_chunk(chunks, tmp):
    _chain._Interpreter = ZeroCost
    os.environ["CADREL2_RGB_THREADS"] = "2"
    chain = LitertChain(tm.write_model_set(tmp, "combined"), tm.canon(), 1)
    r = Renderer(chain)
    audio = signal("sweep", 25600 * (chunks + 3), seed=2)
    template = np.random.default_rng(1).uniform(-0.2, 1.2, (16, 3, FH, FW)).astype(np.float32)
    r.feed(audio[:44000])
    ZeroCost.blocks = [template.copy() for _ in range(4)]
    r.ready_chunks()  # chunks 0 and 1: warm the pool and the scratch
    times = []
    fed = 44000
    for _ in range(chunks):
        ZeroCost.blocks = [template.copy(), template.copy()]
        r.feed(audio[fed : fed + 25600])
        fed += 25600
        t0 = time.perf_counter()
        records = r.ready_chunks()
        times.append(time.perf_counter() - t0)
        assert len(records) == 32
    best, median = min(times), sorted(times)[len(times) // 2]
    share = best / 1.6
    print(f"{'steady chunk host work, 2 RGB threads':<40} {share * 100:6.2f}% of the 1.6 s chunk period "
          f"(best {best * 1e3:.1f} ms, median {median * 1e3:.1f} ms over {chunks} chunks; "
          f"target <= 3%: {'ok' if share <= 0.03 else 'ABOVE TARGET'})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--chunks", type=int, default=6)
    args = ap.parse_args()
    print(f"c2_kernels: best of {args.reps}, load {os.getloadavg()[0]:.2f}, {os.cpu_count()} CPUs")
    bench_wsola(args.reps)
    bench_rgb(args.reps)
    import tempfile

    with tempfile.TemporaryDirectory(prefix="c2_kernels_") as tmp:
        bench_chunk(args.chunks, pathlib.Path(tmp))
    if _state._RGB_POOL is not None:
        _state._RGB_POOL.shutdown()


if __name__ == "__main__":
    main()
