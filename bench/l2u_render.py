"""End-to-end render of the lumeth2-unified engine on two threads.

A 20 s speech clip rendered by `L2UEngine` on the generated avatar of
tests/fixtures/l2u_avatar.py (graph sessions with two intra-op threads,
OpenCV on two threads). Printed, with the baselines measured in the same run:
- frames per second and their ratio to real time (FPS);
- the same graph runs (every session run of a render, recorded with its feeds)
  timed directly through ONNX Runtime: the engine's time per frame beyond
  them, as a share of the 40 ms frame period (target: under 10%); this
  includes the renderer's own warp and composites, which are block work;
- the driver's own time per frame outside every block call (encoder, flow
  stage, head pose, blink intake and release, retrieval, keypoints,
  renderer), as a share of the frame period.

    .venv/bin/python bench/l2u_render.py [--seconds 20]
"""

import os

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import argparse  # noqa: E402
import pathlib  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import cv2  # noqa: E402
import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from tests.fixtures import l2u_avatar, speech_audio  # noqa: E402
from velmora._l2u import engine as l2u_engine  # noqa: E402
from velmora._l2u import host  # noqa: E402

THREADS = 2
PERIOD_S = 1.0 / l2u_engine.FPS


class Taped:
    """A session that records each run's output names and a copy of its feeds."""

    def __init__(self, session, tape):
        self.session, self.tape = session, tape

    def run(self, names, feeds):
        self.tape.append((self.session, names, {k: np.array(v, copy=True) for k, v in feeds.items()}))
        return self.session.run(names, feeds)

    def __getattr__(self, name):
        return getattr(self.session, name)


def render(eng, pcm):
    t = time.perf_counter()
    n = sum(1 for _ in eng.frames(iter([pcm])))
    return n, time.perf_counter() - t


def timed_blocks(spent):
    """Wraps every block call the driver makes so its time adds to spent[0]."""
    def wrap(fn):
        def timed(*a, **kw):
            t = time.perf_counter()
            try:
                return fn(*a, **kw)
            finally:
                spent[0] += time.perf_counter() - t
        return timed

    saved = []
    for owner, name in ((host.Enc, "block"), (host.DetS, "step"), (host.HeadL, "step"),
                        (host.E3COpen, "add"), (host.E3COpen, "pop"), (host.E3XBOpen, "pop"),
                        (host.Retr, "__call__"), (host, "compose"), (host.Renderer, "inputs"),
                        (host.Renderer, "run")):
        fn = owner.__dict__[name] if isinstance(owner, type) else getattr(owner, name)
        saved.append((owner, name, fn))
        setattr(owner, name, wrap(fn))
    return saved


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args()
    cv2.setNumThreads(THREADS)
    clip = speech_audio.tone(args.seconds)
    pcm = speech_audio.pcm16(clip)
    with tempfile.TemporaryDirectory() as d:
        root = l2u_avatar.build(pathlib.Path(d) / "mira")
        eng = l2u_engine.L2UEngine(str(root), threads=THREADS)
        runs = [render(eng, pcm) for _ in range(args.repeat)]
        frames, secs = min(runs, key=lambda r: r[1])

        spent = [0.0]
        saved = timed_blocks(spent)
        try:
            _, secs_b = render(eng, pcm)
        finally:
            for owner, name, fn in saved:
                setattr(owner, name, fn)

        tape = []
        pk, rd = eng._pk, eng._renderer
        for obj, names in ((pk, ("s_trunk", "s_head", "s_det", "s_dflow", "s_hctx", "s_hdraw")),
                           (rd, ("s_mot", "s_lite"))):
            for name in names:
                if getattr(obj, name) is not None:
                    setattr(obj, name, Taped(getattr(obj, name), tape))
        render(eng, pcm)
        graph = float("inf")
        for _ in range(args.repeat):
            t = time.perf_counter()
            for session, names, feeds in tape:
                session.run(names, feeds)
            graph = min(graph, time.perf_counter() - t)

    fps = frames / secs
    print(f"l2u render: {frames} frames of {args.seconds:g} s speech in {secs:.2f} s on {THREADS} threads "
          f"(load {os.getloadavg()[0]:.1f}): {fps:.1f} fps = {fps / l2u_engine.FPS:.2f} x real time")
    per, per_graph = secs / frames, graph / frames
    print(f"graph runs alone (the same {len(tape)} runs direct through onnxruntime): "
          f"{per_graph * 1e3:.2f} ms/frame; the engine {per * 1e3:.2f} ms/frame = "
          f"{per / per_graph:.2f} x; beyond the graphs {(per - per_graph) * 1e3:.2f} ms/frame = "
          f"{(per - per_graph) / PERIOD_S:.3f} of the 40 ms period (target < 0.10)")
    own = (secs_b - spent[0]) / frames
    print(f"driver's own work outside the blocks: {own * 1e3:.3f} ms/frame = "
          f"{own / PERIOD_S:.4f} of the 40 ms period (blocks {spent[0] / frames * 1e3:.2f} ms/frame)")


if __name__ == "__main__":
    main()
