"""Per-frame cost of the unified engine's motion generators, on one thread.

A step of DetS and HeadL covers 4 frames. Their own work (window assembly,
noise, control points, spline rows) is the step's wall time minus the time
spent inside the four graph runs, measured by a proxy around each session in
the same run; it is printed per frame as a ratio to the 40 ms frame period and
to the sessions' own run time (the generated pack's tiny graphs, so that ratio
is pessimistic against real graphs). DetS.step with its sessions replayed at
no cost is set against a plain NumPy reference that builds only the same
window feeds with np.concatenate and np.pad. Target: generator work within
2.5% of the frame period (1 ms per frame).

    .venv/bin/python bench/l2u_motion.py
"""

import os

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import pathlib  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from tests import l2u_driver  # noqa: E402
from velmora._l2u import host  # noqa: E402

PERIOD_MS = 40.0
STEPS = 100


class Timed:
    """A session proxy adding up the wall time spent inside `run`."""

    def __init__(self, session):
        self.session = session
        self.spent = 0.0

    def run(self, names, feeds):
        t = time.perf_counter()
        try:
            return self.session.run(names, feeds)
        finally:
            self.spent += time.perf_counter() - t


class Replay:
    """A session stand-in that hands back fixed outputs at no cost."""

    def __init__(self, outs):
        self.outs = outs

    def run(self, names, feeds):
        return self.outs


def motion_run(pk, idn, feats, proxies):
    """Wall time and time inside the sessions of one DetS + HeadL run, in seconds."""
    for p in proxies:
        p.spent = 0.0
    det = host.DetS(pk, idn.idv)
    head = host.HeadL(pk, np.concatenate([idn.idv, idn.pose]), host.NumpyNoise(1))
    t = time.perf_counter()
    for f4 in feats:
        _, h = det.step(f4)
        head.step(f4, h)
    return time.perf_counter() - t, sum(p.spent for p in proxies)


def reference_window(feats, hist, W, F):
    """The window feeds of one step from the kept blocks, by concatenate and pad."""
    K = len(feats)
    fe = np.pad(np.concatenate(feats, axis=1), ((0, 0), ((W - K) * host.C, 0), (0, 0), (0, 0)))
    hs = hist[-K:]
    rows = (np.stack(hs)[None] if hs else np.zeros((1, 0, host.C * F), np.float32))
    hi = np.pad(rows, ((0, 0), (W - len(hs), 0), (0, 0)))
    valid = np.pad(np.ones((1, len(hs)), bool), ((0, 0), (W - len(hs), 0)))
    tokv = np.pad(np.ones((1, K), bool), ((0, 0), (W - K, 0)))
    return fe, hi, valid, tokv


def best(fn, repeat):
    out = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        out = min(out, time.perf_counter() - t)
    return out


def main():
    tmp = pathlib.Path(tempfile.mkdtemp())
    pk, idn = l2u_driver.build(tmp)
    print(f"l2u motion, one thread, numpy {np.__version__}, load {os.getloadavg()[0]:.2f}")
    feats = l2u_driver.features(pk, l2u_driver.Audio(l2u_driver.speech_like(18.0)), STEPS)
    frames = STEPS * host.C

    proxies = []
    for name in ("s_det", "s_dflow", "s_hctx", "s_hdraw"):
        p = Timed(getattr(pk, name))
        setattr(pk, name, p)
        proxies.append(p)
    motion_run(pk, idn, feats[:8], proxies)  # warm-up
    runs = [motion_run(pk, idn, feats, proxies) for _ in range(7)]
    wall, inside = min(runs, key=lambda r: r[0] - r[1])
    own = (wall - inside) / frames * 1e3
    sess = inside / frames * 1e3
    print(f"DetS+HeadL {own:8.3f} ms/frame outside the sessions  {own / PERIOD_MS:6.4f} of the "
          f"40 ms period  {own / sess:6.3f} x the sessions' own run time ({sess:.3f} ms/frame)")

    # DetS alone with its sessions replayed, against the reference window.
    for name in ("s_det", "s_dflow"):
        setattr(pk, name, getattr(pk, name).session)
    xo, h = pk.s_det.run(None, {
        "feat": np.zeros((1, pk.W_TOK * host.C, 3, 768), np.float32),
        "hist": np.zeros((1, pk.W_TOK, host.C * pk.F), np.float32),
        "valid": np.zeros((1, pk.W_TOK), bool), "tokv": np.zeros((1, pk.W_TOK), bool),
        "idv": np.zeros((1, 126), np.float32)})
    flow = pk.s_dflow.run(None, {"h": h, "x0": np.zeros((1, pk.flow_D), np.float32)})
    pk.s_det, pk.s_dflow = Replay([xo, h]), Replay(flow)
    det = host.DetS(pk, idn.idv)
    for f4 in feats[:pk.W_TOK]:
        det.step(f4)
    steady = feats[pk.W_TOK:pk.W_TOK + 40]

    def ours():
        for f4 in steady:
            det.step(f4)

    kept = [np.asarray(f4, np.float32)[None] for f4 in feats[:pk.W_TOK]]
    hist = list(det.hist)

    def ref():
        for _ in steady:
            reference_window(kept, hist, pk.W_TOK, pk.F)

    t_ours, t_ref = best(ours, 7) / 40 * 1e3, best(ref, 7) / 40 * 1e3
    print(f"DetS.step  {t_ours:8.3f} ms/step with sessions replayed  {t_ours / t_ref:6.3f} x "
          f"numpy concatenate+pad of the window feeds alone ({t_ref:.3f} ms/step)")


if __name__ == "__main__":
    main()
