"""What velmora.open adds to starting the engine, on the generated
lumeth2-light avatar, against the bare core start on the same directory
(le_create, le_utt_create and the wait for le_utt_ready through the ctypes
layer) timed in the same run.

    LE_BUILD_DIR=build .venv/bin/python bench/open_latency.py [--reps 7] [--dir DIR]

For the bundle directory, the packed file on first use (hash and unfold into
an empty cache) and the packed file on a cache hit:
- open's own work (argument checks, engine id, manifest, cache, adapter)
  timed with the engine start replaced by a stand-in, best of many runs,
  as a share of the bare start (target under 5% for the directory and the
  cache hit; the first use of a packed file also pays for its unfold);
- the whole open against the bare start, medians of runs taken in turn.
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

import velmora  # noqa: E402
from tests.fixtures import a2x_models, light_bundle  # noqa: E402
from velmora import _libquill, _open, _session  # noqa: E402


def bare_start(bundle: str) -> float:
    """Seconds from le_create to le_utt_ready == 1; frees both afterwards."""
    lib = _libquill.lib()
    raw = os.fsencode(bundle)
    t0 = time.perf_counter()
    ctx = lib.le_create(raw, _session._model_key(lib, raw).encode(), 0, None)
    if not ctx:
        raise SystemExit("le_create failed: " + lib.le_last_error().decode())
    utt = lib.le_utt_create(ctx, ctypes.byref(_libquill.le_utt_opts(motion_dir=raw)))
    if not utt:
        lib.le_destroy(ctx)
        raise SystemExit("le_utt_create failed: " + lib.le_utt_last_error().decode())
    while lib.le_utt_ready(utt) == 0:
        time.sleep(0.0005)
    t = time.perf_counter() - t0
    lib.le_utt_destroy(utt)
    lib.le_destroy(ctx)
    return t


def timed_open(source: str) -> float:
    t0 = time.perf_counter()
    avatar = velmora.open(source)
    t = time.perf_counter() - t0
    avatar._release()
    return t


class _NoEngine:
    """Stands for Session: takes the arguments and starts nothing."""

    borrow = None

    def __init__(self, bundle, manifest):
        pass

    def close(self):
        pass


def open_overhead(source: str, reps: int, before=None) -> float:
    """Best time of velmora.open with the engine start left out."""
    real = _session.Session
    _session.Session = _NoEngine
    try:
        best = float("inf")
        for _ in range(reps):
            if before is not None:
                before()
            best = min(best, timed_open(source))
        return best
    finally:
        _session.Session = real


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    try:
        _libquill.with_utterance()
    except OSError as e:
        raise SystemExit(f"needs libquill_core with the utterance engine (set LE_BUILD_DIR): {e}")
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        d = pathlib.Path(d)
        b = light_bundle.build(d / "light" / "bundle", imx=True)
        os.environ.pop("W2V_ONNX", None)
        os.environ["VELMORA_W2V_ONNX"] = str(b.w2v / a2x_models.FULL_NAME)
        cache = d / "cache"
        os.environ["VELMORA_CACHE_DIR"] = str(cache)
        directory, packed = str(b.dir), str(b.imx)

        def empty_cache():
            import shutil

            shutil.rmtree(cache, ignore_errors=True)
            _open._HELD.clear()

        bare, whole_dir, whole_hit = [], [], []
        timed_open(packed)  # warms the library and fills the cache
        for _ in range(args.reps):
            bare.append(bare_start(directory))
            whole_dir.append(timed_open(directory))
            whole_hit.append(timed_open(packed))
        start = statistics.median(bare)
        rows = [
            ("directory", open_overhead(directory, 50 * args.reps), statistics.median(whole_dir), True),
            ("packed, first use", open_overhead(packed, args.reps, before=empty_cache), None, False),
            ("packed, cache hit", open_overhead(packed, 50 * args.reps), statistics.median(whole_hit), True),
        ]
        print(f"bare core start (le_create + le_utt_create + ready), median of {args.reps}: {start * 1e3:.1f} ms")
        for name, own, whole, targeted in rows:
            share = own / start
            verdict = ("ok" if share < 0.05 else "ABOVE TARGET") if targeted else "no target"
            line = f"{name}: open's own work {own * 1e3:.3f} ms = {share * 100:.2f}% of the bare start ({verdict})"
            if whole is not None:
                line += f"; whole open {whole * 1e3:.1f} ms = {whole / start:.3f}x the bare start"
            print(line)


if __name__ == "__main__":
    main()
