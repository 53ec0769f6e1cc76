"""Per-frame cost of the unified engine's host work, on one thread.

Each line gives milliseconds per frame of one block outside its ONNX sessions
(their outputs are recorded once and replayed), as a ratio to the 40 ms frame
period and to a plain NumPy reference of the same formula measured in the
same run (per-frame loops; NumPy bilinear sampling plus the second-difference
correction for the warp). Targets: renderer work within 25% of the period,
warp no slower than its reference.

    .venv/bin/python bench/l2u_host.py
"""

import os

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import pathlib  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import types  # noqa: E402

import cv2  # noqa: E402
import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from tests import l2u_driver  # noqa: E402
from velmora._l2u import host  # noqa: E402

PERIOD_MS = 40.0


def best_ms(fn, repeat=7):
    """Best wall time of `repeat` runs, in milliseconds."""
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best * 1e3


class Replay:
    """A session stand-in that hands back fixed outputs at no cost."""

    def __init__(self, outs):
        self.outs = outs

    def run(self, names, feeds):
        return self.outs


def report(name, frames, ours, ref, ref_name):
    per, per_ref = ours / frames, ref / frames
    print(f"{name:<10} {per:8.3f} ms/frame  {per / PERIOD_MS:6.3f} of the 40 ms period  "
          f"{per / per_ref:6.3f} x {ref_name} ({per_ref:.3f} ms/frame)")


# ---------------------------------------------------------------- references

def np_bilinear(img, xs, ys):
    """Bilinear sampling of an H x W x C image at (xs, ys), edges replicated."""
    H, W = img.shape[:2]
    x0 = np.floor(xs).astype(np.int64)
    y0 = np.floor(ys).astype(np.int64)
    fx = (xs - x0)[..., None]
    fy = (ys - y0)[..., None]
    xa, xb = np.clip(x0, 0, W - 1), np.clip(x0 + 1, 0, W - 1)
    ya, yb = np.clip(y0, 0, H - 1), np.clip(y0 + 1, 0, H - 1)
    top = img[ya, xa] * (1 - fx) + img[ya, xb] * fx
    bot = img[yb, xa] * (1 - fx) + img[yb, xb] * fx
    return top * (1 - fy) + bot * fy


def np_warp(planes12, g):
    xs = ((g[..., 0] + 1) * 512 - 1) * 0.5
    ys = ((g[..., 1] + 1) * 512 - 1) * 0.5
    sm = np_bilinear(planes12, xs, ys)
    fx, fy = xs - np.floor(xs), ys - np.floor(ys)
    ax = (fx * (1 - fx) * 0.5)[..., None]
    ay = (fy * (1 - fy) * 0.5)[..., None]
    return (sm[..., 0:3] - ax * sm[..., 3:6] - ay * sm[..., 6:9]
            + ax * ay * sm[..., 9:12]).transpose(2, 0, 1)


def np_compose(pk, src, m):
    out = []
    dims = np.concatenate([pk.DRIVEN, pk.EYE_DIMS])
    for row in np.asarray(m, np.float64):
        w = row[63:66]
        th = np.sqrt(w @ w)
        K = np.array([[0, -w[2], w[1]], [w[2], 0, -w[0]], [-w[1], w[0], 0]])
        A, B = (1.0, 0.5) if th < 1e-8 else (np.sin(th) / th, (1 - np.cos(th)) / th**2)
        rot = (np.eye(3) + A * K + B * K @ K) @ src["R"]
        off = src["exp"].copy()
        off[dims] += row[dims]
        xd = src["scale"] * (src["kp_c"] @ rot + off.reshape(21, 3))
        xd[:, :2] += src["t"][:2]
        out.append(pk.stitch(src["x_s"][None], xd[None])[0])
    return np.stack(out)


def np_retr(Kb, sd, proj, mu, keys, hyst):
    prev, out = None, []
    for k in keys:
        q = (k - mu) @ proj
        d = np.sqrt((((q - Kb) / sd) ** 2).sum(axis=1))
        b = int(np.argmin(d))
        if prev is not None and d[prev] <= d[b] / hyst:
            b = prev
        out.append(b)
        prev = b
    return out


def np_enc_tail(tr, emb, b0, B, start):
    x = np.zeros((B, 640), np.float32)
    for j in range(B):
        gi = b0 + j
        f0 = 0 if gi < 200 else (gi // 100 - 1) * 100
        p = (f0 * 640 - start) / 80.0 + (gi - f0) * host.SP8
        i0 = int(np.floor(p))
        al = p - i0
        v = (1 - al) * tr[:, i0].astype(np.float64) + al * tr[:, min(i0 + 1, tr.shape[1] - 1)]
        x[j] = v.astype(np.float32).astype(np.float16).astype(np.float32)
    res = []
    for e in emb:
        e16 = e.astype(np.float16).astype(np.float32)
        res.append(np.stack([e16[a:b].mean(axis=0) for a, b in host.GROUPS]))
    return x, np.stack(res).astype(np.float16)


# ---------------------------------------------------------------- runs

def main():
    cv2.setNumThreads(1)
    tmp = pathlib.Path(tempfile.mkdtemp())
    pk, idn = l2u_driver.build(tmp)
    print(f"l2u host, one thread, numpy {np.__version__}, OpenCV {cv2.__version__}, "
          f"load {os.getloadavg()[0]:.2f}")

    # Audio encoder outside its sessions.
    B = 4
    audio = l2u_driver.Audio(l2u_driver.speech_like(20.0))
    start = (300 + B + pk.R) * 640 - 32000
    tr = pk.s_trunk.run([pk.trunk_out], {pk.trunk_in: np.zeros((1, 32000), np.float32)})[0]
    emb = pk.s_head.run(["emb"], {"x": np.zeros((B, 640), np.float32)})[0]
    src = types.SimpleNamespace(s_trunk=Replay([tr]), s_head=Replay([emb]),
                                trunk_in=pk.trunk_in, trunk_out=pk.trunk_out)
    enc = host.Enc(src)
    ours = best_ms(lambda: enc.block(audio, 300, B, pk.R))
    ref = best_ms(lambda: (host.zscore_native(audio.window(start, start + 32000)),
                           np_enc_tail(tr[0], emb, 300, B, start)))
    report("Enc.block", B, ours, ref, "per-frame numpy")

    # Keypoint composition.
    T = 50
    rows = l2u_driver.motion_rows(T, np.random.default_rng(1).standard_normal((T, 3)) * 0.2)
    ours = best_ms(lambda: host.compose(pk, idn.src, rows))
    ref = best_ms(lambda: np_compose(pk, idn.src, rows))
    report("compose", T, ours, ref, "per-frame numpy")

    # Retrieval, T 50, Nb 1000, K 64.
    r = np.random.default_rng(2)
    Nb, K, Kp = 1000, 64, 32
    bank = types.SimpleNamespace(bank_key=r.standard_normal((Nb, K)), bank_sd=r.uniform(0.5, 2, Kp),
                                 bank_proj=r.standard_normal((K, Kp)) / 8, bank_mu=r.standard_normal(K))
    keys = r.standard_normal((T, K))
    ours = best_ms(lambda: host.Retr(bank)(keys))
    rt = host.Retr(bank)
    ref = best_ms(lambda: np_retr(rt.Kb, rt.sd, rt.proj, rt.mu, keys, 0.85))
    report("Retr", T, ours, ref, "per-frame numpy")

    # Renderer outside its sessions, and its warp alone.
    n = 4
    rd = host.Renderer(pk, idn)
    kp = host.compose(pk, idn.src, rows[:n])
    feeds = rd.inputs(kp, np.arange(n) % 4, [0, 1, 0, 2], [0, 0, 3, 0])
    mot = rd.s_mot.run(None, {"f32": rd.fixed["f32"], "x_s": rd.fixed["x_s"], "x_d": feeds["x_d"],
                              "bf32": idn.r["b_f32"][feeds["sel"]], "xk": feeds["xk"]})
    face = np.zeros((n, 3, 512, 512), np.float32)
    rd.s_mot = Replay(mot)
    rd.s_lite = Replay([face])
    ours = best_ms(lambda: rd.run(feeds), repeat=5)
    grids = [cv2.resize(mot[0][b], (512, 512), interpolation=cv2.INTER_LINEAR) for b in range(n)]
    planes12 = np.ascontiguousarray(idn.planes[0].transpose(1, 2, 0))
    ref = best_ms(lambda: [np_warp(planes12, g) for g in grids], repeat=3)
    report("Renderer", n, ours, ref, "numpy warp alone")
    warp = best_ms(lambda: [rd._warp_cone(g) for g in grids], repeat=5)
    report("warp", n, warp, ref, "numpy warp")


if __name__ == "__main__":
    main()
