"""The motion driver over 60 s of speech on one intra-op thread, as the
utterance engine drives it: 640-sample pushes, each followed by avail and a
pull of what is ready, then finish and the rest.

Prints the real-time factor (driver wall time / audio time) in committed
mode and with automatic eagerness. In the same run, the outside baseline:
ONNX Runtime's own run time of the three fixture networks for the runs the
committed stream makes (one student run per 5 frames, one generator run per
chunk, one stitcher run per frame), read from onnxruntime's profiler (its
"model_run" events, so no Python overhead is counted), and its share of the
driver's time. The fixture networks are tiny, so that share is far below what
real networks give: the rest is the driver's own work.

    LE_BUILD_DIR=build .venv/bin/python bench/motion_stream.py
"""

import ctypes
import json
import os
import pathlib
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import onnxruntime as ort  # noqa: E402

from tests.fixtures import motion as mo  # noqa: E402

SECONDS = 60
FRAMES = SECONDS * 25
REPEAT = 3


def load_library():
    build = pathlib.Path(os.environ.get("LE_BUILD_DIR", ROOT / "build"))
    path = build / "engine/light/cpu/libquill_core.so"
    if not path.exists():
        sys.exit(f"motion_stream: {path} not found (build first, or set LE_BUILD_DIR)")
    lib = ctypes.CDLL(str(path))
    f32p, i32p = ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ctypes.c_int)
    lib.le_motion_create.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p]
    lib.le_motion_create.restype = ctypes.c_void_p
    lib.le_motion_destroy.argtypes = [ctypes.c_void_p]
    lib.le_motion_destroy.restype = None
    lib.le_motion_last_error.argtypes = []
    lib.le_motion_last_error.restype = ctypes.c_char_p
    lib.le_motion_reset.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    lib.le_motion_reset.restype = None
    lib.le_motion_set_eager.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.le_motion_set_eager.restype = None
    lib.le_motion_push.argtypes = [ctypes.c_void_p, f32p, ctypes.c_int]
    lib.le_motion_push.restype = ctypes.c_int
    lib.le_motion_finish.argtypes = [ctypes.c_void_p]
    lib.le_motion_finish.restype = None
    lib.le_motion_avail.argtypes = [ctypes.c_void_p]
    lib.le_motion_avail.restype = ctypes.c_int
    lib.le_motion_pull.argtypes = [ctypes.c_void_p, i32p, f32p, f32p, ctypes.c_int]
    lib.le_motion_pull.restype = ctypes.c_int
    return lib


def stream(lib, handle, pcm, eager):
    """Wall time of one utterance; the frame count must come out whole."""
    f32p, i32p = ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ctypes.c_int)
    idx = np.zeros(FRAMES, np.int32)
    src = np.zeros((FRAMES, 63), np.float32)
    drv = np.zeros((FRAMES, 63), np.float32)
    got = 0

    def pull():
        nonlocal got
        n = lib.le_motion_avail(handle)
        if n > 0:
            got += lib.le_motion_pull(
                handle,
                idx[got:].ctypes.data_as(i32p),
                src[got:].ctypes.data_as(f32p),
                drv[got:].ctypes.data_as(f32p),
                n,
            )

    lib.le_motion_set_eager(handle, eager)
    lib.le_motion_reset(handle, 0, 1, 0)
    t = time.perf_counter()
    for at in range(0, len(pcm), 640):
        piece = pcm[at : at + 640]
        lib.le_motion_push(handle, piece.ctypes.data_as(f32p), len(piece))
        pull()
    lib.le_motion_finish(handle)
    pull()
    wall = time.perf_counter() - t
    if got != FRAMES:
        sys.exit(f"motion_stream: {got} frames, expected {FRAMES}: {lib.le_motion_last_error().decode()}")
    return wall


def ort_run_seconds(model: mo.Motion, runs: dict) -> float:
    """onnxruntime's own time in `runs[name]` runs of each network (profiled)."""
    total = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        for name, count in runs.items():
            opts = ort.SessionOptions()
            opts.intra_op_num_threads = 1
            opts.inter_op_num_threads = 1
            opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
            opts.add_session_config_entry("session.intra_op.allow_spinning", "0")
            opts.enable_profiling = True
            opts.profile_file_prefix = str(pathlib.Path(tmp) / name)
            sess = ort.InferenceSession(
                getattr(model, f"{name}_model")().SerializeToString(), opts, providers=["CPUExecutionProvider"]
            )
            g = np.random.default_rng(1)
            feeds = {i.name: g.normal(0, 1, i.shape).astype(np.float32) for i in sess.get_inputs()}
            sess.run(None, feeds)  # the driver's own first run is not timed either
            for _ in range(count):
                sess.run(None, feeds)
            events = json.loads(pathlib.Path(sess.end_profiling()).read_text())
            durations = [e["dur"] for e in events if e.get("name") == "model_run"]
            total += sum(durations[1:]) * 1e-6
    return total


def main():
    lib = load_library()
    with tempfile.TemporaryDirectory() as tmp:
        model = mo.write_motion(pathlib.Path(tmp) / "motion")
        handle = lib.le_motion_create(str(pathlib.Path(tmp) / "motion").encode(), 1, b"")
        if not handle:
            sys.exit(f"motion_stream: {lib.le_motion_last_error().decode()}")
        pcm = mo.speech(SECONDS)
        print(f"motion driver, {SECONDS} s of speech ({FRAMES} frames), 1 thread, load {os.getloadavg()[0]:.2f}")
        try:
            walls = {}
            for label, eager in (("committed", 0), ("eager auto", -1)):
                stream(lib, handle, pcm, eager)  # warm-up
                walls[label] = min(stream(lib, handle, pcm, eager) for _ in range(REPEAT))
        finally:
            lib.le_motion_destroy(handle)

        chunks = len(range(0, FRAMES, 70))
        runs = {"hubert": (FRAMES + 4) // 5, "lmdm": chunks, "stitch": FRAMES}
        ort_s = min(ort_run_seconds(model, runs) for _ in range(REPEAT))

    for label, wall in walls.items():
        print(f"{label:11s} {wall * 1e3:8.1f} ms  real-time factor {wall / SECONDS:.5f}  "
              f"({wall / FRAMES * 1e3:.3f} ms per 40 ms frame)")
    share = ort_s / walls["committed"]
    print(f"onnxruntime {ort_s * 1e3:8.1f} ms in {sum(runs.values())} runs of the three networks "
          f"({runs['hubert']} student, {runs['lmdm']} generator, {runs['stitch']} stitcher): "
          f"{share:.1%} of the committed stream, the driver's own work {1 - share:.1%}")


if __name__ == "__main__":
    main()
