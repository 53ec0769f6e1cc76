"""End-to-end render of the lumeth2-unified engine, graph sessions on two
threads, the renderer on the caller's thread.

A 20 s speech clip rendered by `L2UEngine` on the generated avatar of
tests/fixtures/l2u_avatar.py. Printed, with the baselines measured in the
same run:
- frames per second and their ratio to real time (FPS);
- the same graph runs (every session run of a render, recorded with its
  feeds) timed directly through ONNX Runtime: the engine's time per frame
  beyond them, as a share of the 40 ms frame period (target: under 10%);
- the renderer block (`Renderer.run` with its two graph runs replayed from
  the recording) per frame, with the native kernels against its NumPy form
  (the library made absent; target: at least 3 x faster) and against the
  estimated floor, OpenCV's three remaps of the source planes alone; and
  whether both forms gave the same bytes;
- the driver's own time per frame outside every block call.

OpenCV's thread setting is left as the renderer makes it (its own pool off).

    .venv/bin/python bench/l2u_render.py [--seconds 20] [--repeat 2]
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
from velmora._l2u import _kernels  # noqa: E402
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


class Replay:
    """A session stand-in that hands back the outputs it is given."""

    def __init__(self):
        self.outs = None

    def run(self, names, feeds):
        return self.outs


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


class Kept:
    """A session that keeps a copy of each run's outputs in block[key]."""

    def __init__(self, session, block, key):
        self.session, self.block, self.key = session, block, key

    def run(self, names, feeds):
        outs = self.session.run(names, feeds)
        self.block[self.key] = [np.array(a, copy=True) for a in outs]
        return outs


def renderer_blocks(eng, pcm):
    """Each `Renderer.run` of a render: its feeds and both graphs' outputs."""
    rd, blocks = eng._renderer, []
    real_run, mot, lite = rd.run, rd.s_mot, rd.s_lite

    def run(feeds):
        blocks.append({"feeds": feeds})
        rd.s_mot, rd.s_lite = Kept(mot, blocks[-1], "mot"), Kept(lite, blocks[-1], "lite")
        return real_run(feeds)

    rd.run = run
    try:
        render(eng, pcm)
    finally:
        del rd.run
        rd.s_mot, rd.s_lite = mot, lite
    return blocks


def time_renderer(rd, blocks):
    """Seconds of `Renderer.run` over the blocks with replayed graphs, and the frames."""
    mot, lite = rd.s_mot, rd.s_lite
    rd.s_mot, rd.s_lite = Replay(), Replay()
    spent, frames = 0.0, []
    try:
        for b in blocks:
            rd.s_mot.outs = b["mot"]
            rd.s_lite.outs = [a.copy() for a in b["lite"]]   # the composites write into it
            t = time.perf_counter()
            frames.append(rd.run(b["feeds"]))
            spent += time.perf_counter() - t
    finally:
        rd.s_mot, rd.s_lite = mot, lite
    return spent, frames


def time_remaps(rd, blocks):
    """Seconds of the three remaps of the source planes alone, every frame."""
    spent = 0.0
    for b in blocks:
        for g64 in b["mot"][0]:
            g = cv2.resize(g64, (512, 512), interpolation=cv2.INTER_LINEAR)
            xs = ((g[..., 0] + 1) * 512 - 1) * 0.5
            ys = ((g[..., 1] + 1) * 512 - 1) * 0.5
            t = time.perf_counter()
            for p in rd.planes4:
                cv2.remap(p, xs, ys, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
            spent += time.perf_counter() - t
    return spent


def numpy_form():
    """The renderer's NumPy form from here on: the kernel library counts as absent."""
    _kernels._lib = False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args()
    clip = speech_audio.tone(args.seconds)
    pcm = speech_audio.pcm16(clip)
    with tempfile.TemporaryDirectory() as d:
        root = l2u_avatar.build(pathlib.Path(d) / "mira")
        eng = l2u_engine.L2UEngine(str(root), threads=THREADS)
        kernels = _kernels.available()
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
        for obj in (pk, rd):
            for name, value in list(vars(obj).items()):
                if isinstance(value, Taped):
                    setattr(obj, name, value.session)

        blocks = renderer_blocks(eng, pcm)
        n_rd = sum(len(b["feeds"]["sel"]) for b in blocks)
        ours, got = min((time_renderer(rd, blocks) for _ in range(args.repeat)), key=lambda r: r[0])
        floor = min(time_remaps(rd, blocks) for _ in range(args.repeat))
        numpy_form()
        ref, want = min((time_renderer(rd, blocks) for _ in range(args.repeat)), key=lambda r: r[0])
        identical = all(np.array_equal(a, b) for a, b in zip(got, want))

    fps = frames / secs
    print(f"l2u render: {frames} frames of {args.seconds:g} s speech in {secs:.2f} s, graph sessions on "
          f"{THREADS} threads, renderer on the caller's (native kernels: {'yes' if kernels else 'ABSENT'}; "
          f"load {os.getloadavg()[0]:.1f}, {os.cpu_count()} CPUs): {fps:.1f} fps = "
          f"{fps / l2u_engine.FPS:.2f} x real time")
    per, per_graph = secs / frames, graph / frames
    print(f"graph runs alone (the same {len(tape)} runs direct through onnxruntime): "
          f"{per_graph * 1e3:.2f} ms/frame; the engine {per * 1e3:.2f} ms/frame = "
          f"{per / per_graph:.2f} x; beyond the graphs {(per - per_graph) * 1e3:.2f} ms/frame = "
          f"{(per - per_graph) / PERIOD_S:.3f} of the 40 ms period (target < 0.10)")
    print(f"renderer block outside its graphs ({n_rd} frames): {ours / n_rd * 1e3:.2f} ms/frame; "
          f"its NumPy form {ref / n_rd * 1e3:.2f} ms/frame = {ref / ours:.2f} x slower (target >= 3); "
          f"the three remaps alone {floor / n_rd * 1e3:.2f} ms/frame, the block = {ours / floor:.2f} x that "
          f"floor; same bytes from both forms: {'yes' if identical else 'NO'}")
    own = (secs_b - spent[0]) / frames
    print(f"driver's own work outside the blocks: {own * 1e3:.3f} ms/frame = "
          f"{own / PERIOD_S:.4f} of the 40 ms period (blocks {spent[0] / frames * 1e3:.2f} ms/frame)")


if __name__ == "__main__":
    main()
