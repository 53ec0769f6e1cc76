"""Building blocks of the lumeth2-unified engine.

The unified-engine driver creates these objects and calls them block by block
on its own thread: the model pack with its sessions, the identity archive with
its reference bank, the audio feature encoder, keypoint composition and the
face renderer, and the motion generators that feed them. Nothing here starts
a thread, reads the environment or logs; every failure reaches the caller.

ONNX Runtime, OpenCV and the full-body pose module are imported inside the
calls that need them, so the module loads with NumPy alone.
"""

import hashlib
import json
import math
import os

import numpy as np

from . import _npz

HOP = 640
C = 4
SWIN = 32000
TW = 200
SP8 = 8.030150753768844
GROUPS = ((0, 4), (4, 8), (8, 12))
TBINS = [0, 4, 8, 12, 16, 20, 25, 30, 38, 50, 63, 88, 125, 1000000000]
RAD2DEG = 180.0 / math.pi
BURN = 200
ROT = (63, 64, 65)


def _md5(s: str) -> int:
    return int(hashlib.md5(s.encode("utf-8")).hexdigest()[:8], 16)


def item_seed(key: str) -> int:
    return _md5(key) % 2147483648


def seed_of(tag: str, key: str) -> int:
    return _md5(f"{tag}:{key}")


def f16rt(x):
    return np.asarray(x, dtype=np.float32).astype(np.float16).astype(np.float32)


def zscore_native(buf):
    b64 = np.asarray(buf).astype(np.float64)
    mean = b64.mean()
    var = ((b64 - mean) ** 2).mean()
    inv = np.float32(1.0) / np.sqrt(np.float32(var) + np.float32(1e-7))
    return ((b64 - mean) * np.float64(inv)).astype(np.float32)


def _Np(x, p):
    x = np.asarray(x, dtype=np.float64)
    s = np.zeros_like(x)
    for k in range(p + 2):
        s += ((-1) ** k * math.comb(p + 1, k)) * np.maximum(x - k, 0) ** p
    return s / math.factorial(p)


def bweights(u, p=3):
    """Uniform B-spline weights of the p + 1 control points of a knot interval, oldest first."""
    u = np.asarray(u, dtype=np.float64)
    if p == 3:
        cols = [(1 - u) ** 3,
                ((3 * u ** 3) - (6 * u ** 2)) + 4,
                (((-3 * u ** 3) + (3 * u ** 2)) + (3 * u)) + 1,
                u ** 3]
        return np.stack(cols, axis=-1) / 6.0
    return np.stack([_Np((u + p) - i, p) for i in range(p + 1)], axis=-1)


def tau_feat(tau, started):
    """One-hot elapsed-time feature: bin k of TBINS, in the second half once started."""
    nb = len(TBINS) - 1
    x = np.zeros(2 * nb, dtype=np.float32)
    k = int(np.searchsorted(TBINS, tau, side="right")) - 1
    if not 0 <= k < nb:
        # Below the first edge, NaN or past the last one no bin holds tau.
        raise ValueError(f"tau_feat: elapsed time {tau} lies outside [{TBINS[0]}, {TBINS[-1]})")
    x[k + nb if started else k] = 1
    return x


def path_delta(p, d, c, u):
    """Rows of a piecewise-linear knot path at the keys p (one row per key)."""
    p = np.atleast_1d(np.asarray(p, dtype=np.float64))
    d, c = np.asarray(d), np.asarray(c)
    out = np.zeros((len(p), d.shape[1]), dtype=np.float64)
    last = len(c) - 1
    for i, q in enumerate(p):
        if q <= 0:
            out[i] = (q / max(c[1], 1e-9)) * d[1]
        elif q >= c[last]:
            out[i] = d[last] + (q - c[last]) * u
        else:
            j = int(np.searchsorted(c, q, side="left"))
            w = (q - c[j - 1]) / max(c[j] - c[j - 1], 1e-12)
            out[i] = d[j - 1] + w * (d[j] - d[j - 1])
    return out


def rotvec_to_rotmat(w):
    w = np.asarray(w, dtype=np.float64).reshape(-1, 3)
    theta = np.linalg.norm(w, axis=1)
    K = np.zeros((w.shape[0], 3, 3))
    K[:, 0, 1] = -w[:, 2]
    K[:, 0, 2] = w[:, 1]
    K[:, 1, 0] = w[:, 2]
    K[:, 1, 2] = -w[:, 0]
    K[:, 2, 0] = -w[:, 1]
    K[:, 2, 1] = w[:, 0]
    small = theta < 1e-8
    ts = np.where(small, 1.0, theta)
    A = np.where(small, 1.0, np.sin(ts) / ts)
    B = np.where(small, 0.5, (1.0 - np.cos(ts)) / (ts * ts))
    return np.eye(3) + A[:, None, None] * K + B[:, None, None] * (K @ K)


def ort_session(path, threads=1):
    import onnxruntime as ort

    opts = ort.SessionOptions()
    opts.intra_op_num_threads = int(threads)
    opts.inter_op_num_threads = 1
    opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    opts.add_session_config_entry("session.intra_op.allow_spinning", "0")
    opts.log_severity_level = 3
    return ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])


LEGACY_TRUNK_CROP_R = 5


def trunk_exact(trunk_crop_r, R, R0=None) -> bool:
    c = LEGACY_TRUNK_CROP_R if trunk_crop_r is None else int(trunk_crop_r)
    if R0 is None:
        R0 = R
    for r in (R, R0):
        if not (c < 0 or c == r):
            return False
    return True


def _unpack(outs, n):
    """The n outputs of a graph run, refused when there are more or fewer."""
    k = len(outs)
    if k > n:
        raise ValueError("too many values to unpack (expected %d)" % n)
    if k < n:
        raise ValueError("need more than %d value%.1s to unpack" % (k, "s" if k != 1 else ""))
    return tuple(outs)


class Pack:
    """One unified model pack: host.json, host.npz, e3fit.json and its graphs."""

    def __init__(self, root, threads=1):
        self.root = root
        with open(os.path.join(root, "host.json"), encoding="utf-8") as f:
            j = json.load(f)
        self.j = j
        crop = j["trunk_crop_r"] if "trunk_crop_r" in j else None
        if not trunk_exact(crop, int(j["R"])):
            raise ValueError(f"shared set: trunk crop R {crop} is not exact at host R {j['R']}")
        a = _npz.arrays(os.path.join(root, "host.npz"))
        self.a = a
        self.R = int(j["R"])
        self.F = int(j["det_F"])
        self.W_TOK = int(j["det_window"])
        self.det_dims = a["det_dims"].astype(np.int64)
        self.DRV = a["DRV"].astype(np.int64)
        self.EYE4 = a["EYE4"].astype(np.int64)
        self.DRIVEN = a["DRIVEN"].astype(np.int64)
        self.RKEY = a["RKEY"].astype(np.int64)
        self.EYE_DIMS = a["EYE_DIMS"].astype(np.int64)
        self.base69 = a["base69"].astype(np.float64)
        self.W = a["W"].astype(np.float64)
        P, d, c = (a[k].astype(np.float64) for k in ("P", "d", "c"))
        self.P, self.d, self.c = P, d, c
        mu, V = a["pca_mu"].astype(np.float32), a["pca_V"].astype(np.float32)
        self.pca_mu, self.pca_V = mu, V
        self.h = j["head"]
        self.stw = [(a[f"st_w{i}"].astype(np.float32), a[f"st_b{i}"].astype(np.float32))
                    for i in range(int(j["st_n"]))]
        with open(os.path.join(root, "e3fit.json"), encoding="utf-8") as f:
            fit = json.load(f)
        self.e3 = E3Params(fit, j["e3_cal"])
        t = int(threads)

        def g(role):
            return os.path.join(root, j["graphs"][role])

        self.s_trunk = ort_session(g("enc_trunk"), t)
        self.s_head = ort_session(g("enc_head"), t)
        self.s_det = ort_session(g("det"), t)
        self.s_hctx = ort_session(g("head_ctx"), t)
        self.s_hdraw = ort_session(g("head_draw"), t)
        self.flow_dims = a["det_flow_dims"].astype(np.int64)
        self.s_dflow = ort_session(g("det_flow"), t) if len(self.flow_dims) else None
        self.flow_D = int(j.get("det_flow_D", 0))
        self.motion_path = g("motion")
        self.lite_path = g("lite")
        self.trunk_in = self.s_trunk.get_inputs()[0].name
        self.trunk_out = self.s_trunk.get_outputs()[0].name

    def stitch(self, xs, xd):
        xs, xd = np.asarray(xs), np.asarray(xd)
        x = np.concatenate([xs.reshape(len(xs), -1), xd.reshape(len(xd), -1)], axis=1)
        x = x.astype(np.float32)
        last = len(self.stw) - 1
        for i, (w, b) in enumerate(self.stw):
            x = x @ w.T + b
            if i < last:
                x = np.maximum(x, 0)
        out = xd.reshape(-1, 21, 3).astype(np.float32)
        out += x[:, 0:63].reshape(-1, 21, 3)
        out[:, :, 0:2] += x[:, 63:65].reshape(-1, 1, 2)
        return out


class E3Params:
    """Blink and eye-openness model parameters of a pack's e3fit.json."""

    def __init__(self, r, cal="eo"):
        hz = r["hazard"]
        self.w = np.asarray(hz["w"])
        b = float(hz["b"])
        self.b = b + float(hz["cal"][cal]["delta"])
        self.mu_x = np.asarray(hz["mu_x"])
        self.sd_x = np.asarray(hz["sd_x"])
        lib = np.asarray(r["lib_rel"], dtype=np.float64)
        pre = np.asarray(r["lib_pre"], dtype=np.float64)
        flut = np.asarray(r["lib_flut"], dtype=bool)
        ok = np.abs(lib[:, -1]) <= 0.05
        lib, pre, flut = lib[ok], pre[ok], flut[ok]
        self.lib, self.pre, self.flut = lib, pre, flut
        self.q = float(r["q_flut_val"])
        self.k = 150
        self.u = np.asarray(r["u"])
        self.res = r["resid"]
        self.REF = int(r["REFRACT"])
        self.aw = [tuple(x) for x in r["causal"]["AWIN"]]


_RENDER_MEMBERS = ("g_src", "g_f32", "g_f128", "x_s_t", "b_rgb", "b_mask",
                   "b_x", "b_f32", "e_rgb", "e_mL", "e_mR", "e_x")


class Identity:
    """An avatar's identity archive: source pose, reference and eye banks, render arrays."""

    def __init__(self, npz, doc):
        a = _npz.arrays(npz)

        def f64(k):
            return a[k].astype(np.float64)

        def f32(k):
            return np.array(a[k], dtype=np.float32, order="C")

        def f64_or_none(k):
            return f64(k) if a[k].size else None

        def one(k):
            return float(a[k].item())

        self.doc = doc
        self.src = {"kp_c": f64("src_kp_c"), "R": f64("src_R"), "exp": f64("src_exp"),
                    "t": f64("src_t"), "scale": one("src_scale"), "x_s": f32("src_x_s")}
        self.idv = f64("idv")
        self.pose = f64("pose")
        self.shift = one("shift")
        self.e_img = f64("e_img")
        self.xcal_m = f64_or_none("xcal_m")
        self.bank_key = f64("bank_key")
        self.bank_sd = f64("bank_sd")
        self.bank_proj = f64_or_none("bank_proj")
        self.bank_mu = f64_or_none("bank_mu")
        self.roi_m = a["bank_roi"].astype(np.float32)
        self.roi_e = a["eb_roi"].astype(np.float32)
        self.r = {k: f32(k) for k in _RENDER_MEMBERS}
        self.planes = cone(self.r["g_src"])


def cone(P):
    """Planes followed by their edge-replicated second differences along x, y and xy."""
    P = np.asarray(P)
    q = np.pad(P, ((0, 0), (0, 0), (1, 1), (1, 1)), mode="edge")
    H, W = P.shape[2], P.shape[3]
    mid = q[:, :, 1:H + 1]
    d2x = mid[:, :, :, 0:W] - 2 * mid[:, :, :, 1:W + 1] + mid[:, :, :, 2:W + 2]
    d2y_full = q[:, :, 0:H] - 2 * mid + q[:, :, 2:H + 2]
    d2y = d2y_full[:, :, :, 1:W + 1]
    d2xy = d2y_full[:, :, :, 0:W] - 2 * d2y + d2y_full[:, :, :, 2:W + 2]
    out = np.concatenate([P, d2x, d2y, d2xy], axis=1)
    return np.ascontiguousarray(out.astype(np.float32))


class EyeMap:
    """Maps one openness track to an eye key per eye through the identity's openness table."""

    def __init__(self, e_img, P, a_ref=0.73):
        self.P = np.asarray(P, dtype=np.float64)
        e = np.asarray(e_img, dtype=np.float64)
        self.knots = []
        self.A = []
        self.rest = []
        for s in (0, 1):
            env = np.maximum.accumulate(e[:, s])
            # A knot wherever the running maximum rises by more than 0.001 over
            # the entry just before: the kept openness values strictly increase.
            keep = np.ones(len(env), dtype=bool)
            keep[1:] = np.diff(env) > 0.001
            self.knots.append((env[keep], self.P[keep]))
            self.rest.append(float(env[0]))
            self.A.append(float(env[-1]) if env[-1] < a_ref else float(a_ref))

    def key(self, f):
        f = np.clip(np.asarray(f, dtype=np.float64), 0.0, None)
        out = np.zeros((len(f), 2), dtype=np.float64)
        for s in (0, 1):
            y = self.rest[s] + f * (self.A[s] - self.rest[s])
            xo, xk = self.knots[s]
            if len(xo) > 1:
                out[:, s] = np.interp(y, xo, xk)
        return out


class XCal:
    """Ties the right eye's level to the left eye's by a calibration curve, keeping the mean."""

    def __init__(self, m, P):
        self.P = np.asarray(P, dtype=np.float64)
        E = len(self.P)
        m = np.asarray(m, dtype=np.float64)
        if m.shape != (E - 1,) or not np.isfinite(m).all():
            raise ValueError(f"xcal_m must hold {E - 1} finite floats")
        self.E = E
        self.a = np.concatenate([[0.0], np.arange(1.0, E)])
        self.b = np.concatenate([[0.0], m])
        self.s = 0.5 * (self.a + self.b)

    def lev(self, p):
        return np.interp(np.asarray(p, dtype=np.float64), self.P, self.a)

    def par(self, lv):
        return np.interp(np.asarray(lv, dtype=np.float64), self.a, self.P)

    def keys(self, kfl):
        kfl = np.asarray(kfl, dtype=np.float64)
        s_star = 0.5 * (self.lev(kfl[:, 0]) + self.lev(kfl[:, 1]))
        # Invert the midpoint curve where it rises; flat or falling points are left out.
        keep = np.ones(self.E, dtype=bool)
        keep[1:] = np.diff(self.s) > 1e-09
        lv_l = np.interp(s_star, self.s[keep], self.a[keep])
        lv_r = np.interp(lv_l, self.a, self.b)
        return np.stack([self.par(lv_l), self.par(lv_r)], axis=1)


def _owned(seq):
    """A list of the items of seq; array items are copied, so later writes to them stay out."""
    return [v.copy() if isinstance(v, np.ndarray) else v for v in seq]


class NumpyNoise:
    """Seeded codes, uniforms and normal rows, all from one generator in call order."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(int(seed))

    def code(self, pr):
        p = np.asarray(pr, dtype=np.float64)[0]
        p = p / p.sum()
        return int(self.rng.choice(len(p), p=p))

    def u(self):
        return np.array([self.rng.random()], dtype=np.float32)

    def x0(self, n):
        return self.rng.standard_normal((1, n)).astype(np.float32)


class RecNoise:
    """Replays a recording ("code", "u", "x0"), one cursor per kind of call."""

    def __init__(self, rec):
        self.codes = _owned(rec["code"])
        self.us = _owned(rec["u"])
        self.x0s = _owned(rec["x0"])
        self.ic = 0
        self.iu = 0
        self.ix = 0

    def code(self, pr):
        v = int(self.codes[self.ic])
        self.ic += 1
        return v

    def u(self):
        v = np.asarray(self.us[self.iu], dtype=np.float32).reshape(1)
        self.iu += 1
        return v

    def x0(self, n):
        v = np.asarray(self.x0s[self.ix], dtype=np.float32).reshape(1, n)
        self.ix += 1
        return v


class AR2Noise:
    """Independent AR(2) channels, one value per channel and frame, made in whole blocks."""

    BLOCK = 1024

    def __init__(self, res, seed):
        self.ar = [(float(a["a1"]), float(a["a2"]), float(a["sig"])) for a in res["ar"]]
        base = int(seed ^ 0x5A5A5A5A) % 2**32
        self.rng = [np.random.default_rng([base, j]) for j in range(len(self.ar))]
        self.state = []
        for (a1, a2, sig), rng in zip(self.ar, self.rng):
            e = (rng.standard_normal(BURN) * sig).tolist()
            x1 = x2 = 0.0
            for t in range(2, BURN):
                x1, x2 = (a1 * x1 + a2 * x2) + e[t], x1
            self.state.append([x1, x2])
        self.buf = np.zeros((0, len(self.ar)), dtype=np.float64)
        self.b0 = 0

    def _grow(self, upto):
        n = self.BLOCK
        while self.b0 + len(self.buf) < upto:
            blk = np.zeros((n, len(self.ar)), dtype=np.float64)
            for j, ((a1, a2, sig), rng) in enumerate(zip(self.ar, self.rng)):
                # Python floats, one rounding per operation in this order: a
                # vectorised filter would regroup the sums and change the bits.
                e = (rng.standard_normal(n) * sig).tolist()
                x1, x2 = self.state[j]
                col = [0.0] * n
                for t in range(n):
                    x1, x2 = (a1 * x1 + a2 * x2) + e[t], x1
                    col[t] = x1
                blk[:, j] = col
                self.state[j] = [x1, x2]
            self.buf = np.concatenate([self.buf, blk])

    def rows(self, t0, t1):
        if t0 < self.b0:
            raise IndexError("AR2Noise: rows already released")
        self._grow(t1)
        lo = t0 - self.b0
        out = self.buf[lo:max(t1 - self.b0, lo)].copy()
        if lo > 4 * self.BLOCK:
            # A copy, so the released rows' memory goes with the old buffer.
            self.buf = self.buf[lo:].copy()
            self.b0 += lo
        return out


class EncPair:
    """A second pair of encoder sessions over a pack's graphs, with its own thread count."""

    def __init__(self, pk, threads=1):
        graphs = pk.j["graphs"]
        self.s_trunk = ort_session(os.path.join(pk.root, graphs["enc_trunk"]), threads)
        self.s_head = ort_session(os.path.join(pk.root, graphs["enc_head"]), threads)
        self.trunk_in = pk.trunk_in
        self.trunk_out = pk.trunk_out


class Enc:
    """Per-frame audio features of a block of frames."""

    def __init__(self, pk):
        self.pk = pk

    def block(self, aud, b0, B, R):
        if B < 1:
            raise ValueError(f"Enc.block: a block needs at least one frame, got B = {B}")
        pk = self.pk
        end = int(b0 + B + R) * HOP
        start = end - SWIN
        buf = aud.window(start, end)
        z = zscore_native(buf)
        tr = pk.s_trunk.run([pk.trunk_out], {pk.trunk_in: z[None, :]})[0]
        tr = np.asarray(tr[0], dtype=np.float32)
        LT = tr.shape[1]
        x = np.zeros((B, 640), dtype=np.float32)
        half = TW // 2
        for j in range(B):
            gi = b0 + j
            f0 = 0 if gi < TW else (gi // half - 1) * half
            p = (f0 * HOP - start) / 80.0 + (gi - f0) * SP8
            i0 = math.floor(p)
            if i0 < 0:
                # A negative column would silently read the far end of the trunk.
                raise ValueError(f"Enc.block: frame {gi} falls before the audio window: "
                                 f"B + R = {B + R} exceeds {SWIN // HOP} frames")
            al = p - i0
            i1 = min(i0 + 1, LT - 1)
            v = (1.0 - al) * tr[:, i0].astype(np.float64) + al * tr[:, i1].astype(np.float64)
            x[j] = f16rt(v.astype(np.float32))
        emb = pk.s_head.run(["emb"], {"x": x})[0]
        e16 = f16rt(emb)
        means = [e16[:, a:b].mean(axis=1) for a, b in GROUPS]
        return np.stack(means, axis=1).astype(np.float16)


class DetS:
    """Face-motion rows of one step of C frames over a window of the last W_TOK steps."""

    def __init__(self, pk, idv126, noise=None):
        self.pk = pk
        a = pk.a
        self.mu = a["det_mu"]
        self.sd = a["det_sd"]
        iv = np.asarray(idv126)
        self.idt = ((iv - a["det_id_mu"]) / a["det_id_sd"]).astype(np.float32)[None]
        self.feats = []
        self.hist = []
        self.rec = None if noise is None else _owned(noise)
        self.rng = np.random.default_rng(0)

    def _x0(self):
        n = self.pk.flow_D
        if self.rec is not None:
            return np.asarray(self.rec.pop(0), dtype=np.float32).reshape(1, n)
        return self.rng.standard_normal((1, n)).astype(np.float32)

    def step(self, feat4):
        pk = self.pk
        W, F = pk.W_TOK, pk.F
        feats = self.feats
        feats.append(np.asarray(feat4, dtype=np.float32)[None])
        if len(feats) > W:
            del feats[0]
        K = len(feats)
        pad = W - K
        # Both windows are right-aligned: the newest block sits at position W - 1.
        fe = np.empty((1, W * C, 3, 768), dtype=np.float32)
        fe[:, :pad * C] = 0
        for i, blk in enumerate(feats):
            fe[:, (pad + i) * C:(pad + i + 1) * C] = blk
        hist = np.zeros((1, W, C * F), dtype=np.float32)
        valid = np.zeros((1, W), dtype=bool)
        hs = self.hist[-K:]
        at = W - len(hs)
        for j, row in enumerate(hs):
            hist[0, at + j] = row
        valid[0, at:] = True
        tokv = np.zeros((1, W), dtype=bool)
        tokv[0, pad:] = True
        outs = pk.s_det.run(None, {"feat": fe, "hist": hist, "valid": valid, "tokv": tokv,
                                   "idv": self.idt})
        xo, h = _unpack(outs, 2)
        x = np.zeros((C, F), dtype=np.float32)
        x[:, pk.det_dims] = xo[0]
        if pk.s_dflow is not None:
            x0 = self._x0()
            flow = pk.s_dflow.run(None, {"h": h, "x0": x0})[0]
            # Written after the det columns: a column in both takes the flow value.
            x[:, pk.flow_dims] = flow.reshape(-1, len(pk.flow_dims))[:C]
        self.hist.append(x.reshape(-1))
        if len(self.hist) > W:
            del self.hist[0]
        return x * self.sd + self.mu, h


class HeadL:
    """Head-pose rows of one token of C frames: two B-splines over drawn control points."""

    def __init__(self, pk, idv129, noise, cap_tokens=1024, keep_tokens=64):
        self.pk = pk
        self.noise = noise
        h = pk.h
        self.p = int(h["p"])
        self.nk = int(h["nk"])
        self.S = int(h["S"])
        self.D = int(h["D"])
        self.pf = int(h["pf"])
        self.nkf = int(h["nkf"])
        self.ncode = int(h["ncode"])
        self.Lc = int(h["Lc"])
        a = pk.a
        iv = np.asarray(idv129, dtype=np.float64)[None]
        idt = (iv.astype(np.float32) - np.asarray(a["h2l_id_mu"]).astype(np.float32)) \
            / np.asarray(a["h2l_id_sd"]).astype(np.float32)
        self.idt = idt.astype(np.float32)
        self.pose_deg = iv[:, 126:129].astype(np.float32)
        self.l_mu = np.asarray(a["h2l_l_mu"]).astype(np.float32)
        self.l_sd = np.asarray(a["h2l_l_sd"]).astype(np.float32)
        self.cap = int(cap_tokens)
        self.keep = int(keep_tokens)
        if not 0 <= self.keep < self.cap:
            raise ValueError(f"HeadL: keep_tokens ({self.keep}) must lie in 0 .. cap_tokens - 1 "
                             f"(cap_tokens {self.cap})")
        # Each token's C frames must span exactly its own new control points of
        # both splines; any other layout reads points of other tokens or unwritten ones.
        if not (self.p >= 1 and self.pf >= 1 and self.nk >= 1 and self.nk * self.D == C
                and 1 <= self.nkf <= C and C % self.nkf == 0):
            raise ValueError(f"HeadL: head configuration needs degrees p, pf >= 1, nk * D = {C} "
                             f"and nkf dividing {C}; got p {self.p}, nk {self.nk}, D {self.D}, "
                             f"pf {self.pf}, nkf {self.nkf}")
        self.cps = np.zeros((1, self.p + self.nk * self.cap + self.S, 3), dtype=np.float32)
        self.cpf = np.zeros((1, self.pf + self.nkf * self.cap + self.S, 3), dtype=np.float32)
        self.lprev = np.float32(math.log(float(h["eps"])))
        self.hid = np.zeros(tuple(h["hid_shape"]), dtype=np.float32)
        self.code = 0
        self.k = 0
        self.kb = 0
        self.nx0 = 1 + 3 * self.nkf + 3 * self.nk

    def step(self, feat4, h):
        if self.k - self.kb >= self.cap - 1:
            self._compact()
        nk, nkf, S, p, pf, k, kb = self.nk, self.nkf, self.S, self.p, self.pf, self.k, self.kb
        last = S + nk * (k - kb) + p - 1
        lastf = S + nkf * (k - kb) + pf - 1
        pk, noise = self.pk, self.noise
        feeds = {
            "f": np.asarray(feat4, dtype=np.float32).reshape(1, 1, C, 3, 768),
            "hh": np.asarray(h, dtype=np.float32).reshape(1, 1, -1),
            "shist": self.cps[:, None, last - S + 1:last + 1],
            "fhist": self.cpf[:, None, lastf - S + 1:lastf + 1],
            "lprev": np.full((1, 1), self.lprev, dtype=np.float32),
            "tok": np.full((1, 1), k, dtype=np.int64),
            "idt": self.idt,
            "hid": self.hid,
            "pose_deg": self.pose_deg,
            "k0": np.array([1.0 if k == 0 else 0.0], dtype=np.float32),
        }
        g, self.hid, pr = _unpack(pk.s_hctx.run(None, feeds), 3)
        if self.ncode != 0 and k % self.Lc == 0:
            self.code = noise.code(pr)
        u = noise.u()
        x0 = noise.x0(self.nx0)
        lpn = np.array([(self.lprev - self.l_mu) / self.l_sd], dtype=np.float32)
        outs = pk.s_hdraw.run(None, {"g": g, "code": np.array([self.code], dtype=np.int64),
                                     "u": u, "x0": x0, "lpn": lpn})
        dfa, dsl, lk = _unpack(outs, 3)
        # The running point stays apart from the cache: each stored row is its
        # float32 rounding and the next increment adds to the unrounded value.
        for buf, at, n, inc in ((self.cps, last, nk, dsl), (self.cpf, lastf, nkf, dfa)):
            run = buf[:, at].copy()
            for i in range(n):
                run = run + inc[:, i]
                buf[:, at + 1 + i] = run
        self.lprev = np.float32(np.asarray(lk).reshape(-1)[0])
        rows = self._rows(self.cps, nk, self.D, p) + self._rows(self.cpf, nkf, C // nkf, pf)
        self.k = k + 1
        return rows

    def _compact(self):
        drop = (self.k - self.kb) - self.keep
        if drop <= 0:
            return
        for buf, n, p in ((self.cps, self.nk, self.p), (self.cpf, self.nkf, self.pf)):
            off = n * drop
            last = self.S + n * (self.k - self.kb) + p - 1
            buf[:, 0:last - off + 1] = buf[:, off:last + 1].copy()
            buf[:, last + 1 - off:] = 0
        self.kb += drop

    def _rows(self, buf, n, D, p):
        t = C * self.k + np.arange(C, dtype=np.int64)
        j = t // D - n * self.kb
        j0, j1 = int(j.min()), int(j.max())
        cpn = buf[0, self.S + j0:self.S + j1 + p + 1].astype(np.float64)
        Wb = bweights((t % D) / D, p)
        jj = j - j0
        out = np.zeros((C, 3), dtype=np.float64)
        for i in range(p + 1):
            out += Wb[:, i:i + 1] * cpn[jj + i]
        return out


def _nearest(dist, prev, ehyst):
    """First nearest entry of dist, or prev while its distance is at most the nearest / ehyst."""
    b = int(np.argmin(dist))
    if prev is not None and dist[prev] <= dist[b] / ehyst:
        return prev
    return b


def _release(gen, states):
    """One pop of a blink generator, all or nothing: `states(out, Rr, f)` writes the
    eye block of the released rows and returns (left indices, right indices, prev).
    A failure puts the pending rows back and leaves done and prev alone, so a retry
    hands out what an uninterrupted run would."""
    pend = gen.pend
    try:
        b = gen._base()
        if b is None:
            return None
        out, Rr, f, t1 = b
        sL, sR, prev = states(out, Rr, f)
    except BaseException:
        gen.pend = pend
        raise
    gen.prev = prev
    gen.done = t1
    return out, sL, sR


class E3COpen:
    """Blink and eye-openness generator: takes motion rows in, hands them out with their
    eye block written and one eye-state index per frame and eye."""

    def __init__(self, g, emap, P, d, c, seed, shift, noise, ehyst=0.95, keep_onsets=64):
        self.g = g
        self.emap = emap
        self.P = np.asarray(P, dtype=np.float64)
        self.d = d
        self.c = c
        self.shift = shift
        self.ehyst = ehyst
        self.noise = noise
        self.rng = np.random.default_rng(int(seed) % 2**32)
        rest = 0.5 * (emap.rest[0] + emap.rest[1])
        # Stable, so shapes at equal distance keep library order on every processor.
        near = np.argsort(np.abs(np.asarray(g.pre) - rest), kind="stable")[:g.k]
        flut = np.asarray(g.flut, dtype=bool)[near]
        self.pool_f = near[flut].astype(np.int64)
        self.pool_s = near[~flut].astype(np.int64)
        if not len(near):
            raise ValueError(f"E3COpen: the blink library holds no shape to choose from "
                             f"({len(g.pre)} shapes, {g.k} kept)")
        self.NX = g.lib.shape[1]
        self.B = np.asarray(g.res["B"])
        self.V = np.asarray(g.res["V"])
        self.aw = g.aw
        self.amin = min(a for a, _ in self.aw)
        self.f = np.zeros(4096 + self.NX, dtype=np.float64)
        self.fb = 0
        self.on = []
        self.n_on = 0
        self.last = None
        self.th = 0
        self.keep_onsets = keep_onsets
        self.cs_last = None
        self.cs = None
        self.cb = 0
        self.pend = np.zeros((0, 69), dtype=np.float32)
        self.n = 0
        self.done = 0
        self.prev = None

    def add(self, rows, fp, fe):
        rows = np.asarray(rows)
        fp = np.asarray(fp, dtype=np.float64)
        fe = np.asarray(fe, dtype=np.float64)
        # Everything is checked and computed before the first attribute changes,
        # so a refused call leaves the drive sums and the pending rows in step.
        if rows.ndim != 2 or rows.shape[1] != 69:
            raise ValueError(f"E3COpen.add: motion rows must have shape (m, 69), "
                             f"got {rows.shape}")
        m = len(rows)
        if fp.ndim not in (1, 2) or len(fp) != m or fe.size != m:
            raise ValueError(f"E3COpen.add: rows, fp and fe must describe the same frames; "
                             f"got shapes {rows.shape}, {fp.shape} and {fe.shape}")
        drv = np.c_[fp, fe.reshape(-1, 1)]
        D = drv.shape[1]
        if self.cs_last is not None and D != self.cs_last.shape[1]:
            raise ValueError(f"E3COpen.add: drive rows have {D} columns; earlier calls "
                             f"gave {self.cs_last.shape[1]}")
        r32 = rows.astype(np.float32)
        last = np.zeros((1, D), dtype=np.float64) if self.cs_last is None else self.cs_last
        cs = last.copy() if self.cs is None else self.cs
        new = np.cumsum(drv, axis=0) + last
        cs = np.concatenate([cs, new])
        self.cs_last = cs[-1:].copy()
        self.cs = cs
        self.pend = np.concatenate([self.pend, r32])
        self.n += m

    def _f_need(self, hi):
        if hi - self.fb <= len(self.f):
            return
        keep = self.f[max(self.done - self.fb, 0):]
        self.fb = max(self.fb, self.done)
        f = np.zeros(max(2 * len(keep), hi - self.fb + 4096), dtype=np.float64)
        f[:len(keep)] = keep
        self.f = f

    def _hazard(self):
        g = self.g
        cs, cb = self.cs, self.cb
        while self.th < self.n:
            t = self.th
            self.th = t + 1
            if self.last is None:
                tau, started = t, False
            else:
                tau, started = t - self.last, True
                if tau < g.REF:
                    continue
            n = self.n
            x = [tau_feat(tau, started)]
            for a, b in self.aw:
                lo = min(max(t + a, 0), n)
                hi = min(max(t + b, 0), n)
                x.append((cs[hi - cb] - cs[lo - cb]) / max(hi - lo, 1))
            x = (np.concatenate(x) - g.mu_x) / g.sd_x
            # In double precision whatever type the shift came in.
            z = float(np.dot(x, g.w)) + float(g.b) + float(self.shift)
            try:
                h = 1.0 / (1.0 + math.exp(-z))
            except OverflowError:
                # e^-z beyond the double range: the hazard is 0 to double precision.
                h = 0.0
            if not self.rng.random() < h:
                continue
            pool = self.pool_s
            if g.q is not None and len(self.pool_f):
                if self.rng.random() < g.q:
                    pool = self.pool_f
            if not len(pool):
                pool = self.pool_f
            seg = g.lib[int(pool[self.rng.integers(len(pool))])]
            self._f_need(t + self.NX)
            a0 = t - self.fb
            span = self.f[a0:a0 + self.NX]
            np.maximum(span, seg, out=span)
            self.on.append(t)
            self.n_on += 1
            if len(self.on) > self.keep_onsets:
                del self.on[:len(self.on) - self.keep_onsets]
            self.last = t
        lo_keep = max(self.th + self.amin - 1, 0)
        if lo_keep - self.cb > 2048:
            self.cs = self.cs[lo_keep - self.cb:]
            self.cb = lo_keep

    def _base(self):
        self._hazard()
        t0, t1 = self.done, self.n
        if t1 <= t0:
            return None
        k = t1 - t0
        out = self.pend[:k].astype(np.float32)
        self.pend = self.pend[k:]
        pose = out[:, 63:66].astype(np.float64)
        Rr = pose @ self.B
        Rr = Rr + self.noise.rows(t0, t1) @ self.V
        self._f_need(t1)
        f = self.f[t0 - self.fb:t1 - self.fb].copy()
        return out, Rr, f, t1

    def _eyes(self, out, Rr, keys, EYE4):
        u = self.g.u
        dL = path_delta(keys[:, 0], self.d, self.c, u)[:, 0:6]
        dR = path_delta(keys[:, 1], self.d, self.c, u)[:, 6:12]
        out[:, EYE4] = (Rr + np.concatenate([dL, dR], axis=1)).astype(np.float32)

    def pop(self, EYE4):
        def states(out, Rr, f):
            keys = self.emap.key(f)
            self._eyes(out, Rr, keys, EYE4)
            P, ehyst, prev = self.P, self.ehyst, self.prev
            sL, sR = [], []
            for kl, kr in keys:
                bl = _nearest(np.abs(kl - P), None if prev is None else prev[0], ehyst)
                br = _nearest(np.abs(kr - P), None if prev is None else prev[1], ehyst)
                prev = (bl, br)
                sL.append(bl)
                sR.append(br)
            return np.array(sL, dtype=np.int64), np.array(sR, dtype=np.int64), prev

        return _release(self, states)


class E3XBOpen(E3COpen):
    """The blink generator with both eyes tied by a cross-calibration `xc` and one
    shared eye-state index per frame, chosen on the calibration's level scale."""

    def __init__(self, *a, xc, **kw):
        super().__init__(*a, **kw)
        self.xc = xc

    def pop(self, EYE4):
        def states(out, Rr, f):
            kfl = self.emap.key(f)
            xc = self.xc
            keys = xc.keys(kfl)
            sstar = 0.5 * (xc.lev(kfl[:, 0]) + xc.lev(kfl[:, 1]))
            self._eyes(out, Rr, keys, EYE4)
            levels = np.arange(len(self.P))
            ehyst, prev = self.ehyst, self.prev
            sel = []
            for s in sstar:
                bst = _nearest(np.abs(s - levels), None if prev is None else prev[0], ehyst)
                prev = (bst, bst)
                sel.append(bst)
            sel = np.array(sel, dtype=np.int64)
            return sel, sel.copy(), prev

        return _release(self, states)


class Retr:
    """Nearest reference-bank entry per frame, with hysteresis carried across calls."""

    def __init__(self, idn, hyst=0.85):
        Kb = idn.bank_key
        self.proj, self.mu = idn.bank_proj, idn.bank_mu
        if self.proj is not None:
            Kb = (Kb - self.mu) @ self.proj
        self.Kb = Kb
        self.sd = idn.bank_sd
        self.hyst = hyst
        self.prev = None

    def __call__(self, keys):
        Q = np.asarray(keys, dtype=np.float64)
        if len(Q) == 0:
            return np.zeros(0, dtype=np.int64)
        if self.proj is not None:
            Q = (Q - self.mu) @ self.proj
        D = np.linalg.norm((Q[:, None, :] - self.Kb[None, :, :]) / self.sd[None], axis=-1)
        out = np.empty(len(D), dtype=np.int64)
        prev = self.prev
        for t, row in enumerate(D):
            b = int(np.argmin(row))
            if prev is not None and row[prev] <= row[b] / self.hyst:
                b = prev
            out[t] = prev = b
        self.prev = prev
        return out


def compose(pk, src, m):
    """Driven keypoints (T x 21 x 3, float32) of a block of 69-column motion rows."""
    m = np.asarray(m)
    T = m.shape[0]
    rv = m[:, 63:66]
    if rv.shape[1] != 3:
        raise IndexError(f"compose: motion rows need columns 63 to 65, got {m.shape[1]} columns")
    Rn = rotvec_to_rotmat(rv) @ src["R"]
    delta = np.repeat(np.asarray(src["exp"], dtype=np.float64).reshape(1, 63), T, axis=0)
    dims = np.concatenate([pk.DRIVEN, pk.EYE_DIMS])
    delta[:, dims] += m[:, dims]
    delta = delta.reshape(T, 21, 3)
    t = src["t"]
    tt = np.array([t[0], t[1], 0.0], dtype=np.float64)
    xd = src["scale"] * (np.einsum("kc,tcd->tkd", src["kp_c"], Rn) + delta) + tt
    xs = np.repeat(src["x_s"][None], T, axis=0)
    return pk.stitch(xs, xd).astype(np.float32)


ROWS_L = (11, 13)
ROWS_R = (15, 16)


def _native(*arrays):
    """The renderer's native kernels (`_kernels`) when their library loads
    and every array is float32, else None: the NumPy forms below then run.
    Both give the same bits; the NumPy forms are the reference."""
    from . import _kernels

    return _kernels if _kernels.serves(*arrays) else None


class Renderer:
    """Warps, generates, composites and quantises the face of one pack and identity."""

    def __init__(self, pk, idn, threads=1):
        self.s_mot = ort_session(pk.motion_path, threads)
        self.s_lite = ort_session(pk.lite_path, threads)
        self.idn = idn
        r = idn.r
        hwc = np.ascontiguousarray(idn.planes[0].transpose(1, 2, 0))
        self.planes4 = [np.ascontiguousarray(hwc[:, :, k:k + 4]) for k in (0, 4, 8)]
        self.fixed = {"f32": r["g_f32"], "x_s": r["x_s_t"]}
        self.f128 = r["g_f128"]
        self.roi_m = tuple(float(v) for v in idn.roi_m)
        self.roi_e = tuple(float(v) for v in idn.roi_e)

    def inputs(self, xd, sel, sL, sR):
        sel, sL, sR = np.asarray(sel), np.asarray(sL), np.asarray(sR)
        r = self.idn.r
        xk = r["b_x"][sel]
        xe = r["e_x"][sL]
        for k in ROWS_R:
            xe[:, k] = r["e_x"][sR, k]
        act = (sL > 0) | (sR > 0)
        for k in ROWS_L + ROWS_R:
            xk[act, k] = xe[act, k]
        return {"x_d": np.ascontiguousarray(xd, dtype=np.float32), "xk": xk,
                "sel": sel, "sL": sL, "sR": sR, "eyes": bool(act.any())}

    def _warp_cone(self, g512):
        import cv2

        k = _native(g512, *self.planes4)
        if k is not None:
            return k.warp_cone(self.planes4, g512)
        # xs = ((gx + 1) * 512 - 1) * 0.5, ax = fx * (1 - fx) * 0.5 (ys, ay likewise),
        # each evaluated in place in that order.
        xs, ys = g512[..., 0] + 1, g512[..., 1] + 1
        for v in (xs, ys):
            v *= 512
            v -= 1
            v *= 0.5
        sm = [cv2.remap(p, xs, ys, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
              for p in self.planes4]
        ax, ay = np.floor(xs), np.floor(ys)
        for v, f in ((ax, xs), (ay, ys)):
            np.subtract(f, v, out=v)
            np.multiply(v, np.subtract(1, v), out=v)
            v *= 0.5
        axy = ax * ay
        # Channel k of the 12 sampled ones, read in place; each output plane is
        # written channel-first directly, with whole-plane loops throughout.
        ch = [sm[k // 4][..., k % 4] for k in range(12)]
        out = np.empty((3,) + xs.shape, dtype=np.float32)
        tmp = np.empty(xs.shape, dtype=np.float32)
        for c in range(3):
            np.multiply(ax, ch[3 + c], out=tmp)
            np.subtract(ch[c], tmp, out=out[c])
            np.multiply(ay, ch[6 + c], out=tmp)
            out[c] -= tmp
            np.multiply(axy, ch[9 + c], out=tmp)
            out[c] += tmp
        return out

    def run(self, feeds):
        import cv2

        # OpenCV's calls run on this thread, not on a pool of its own (the
        # setting is process-wide).
        cv2.setNumThreads(0)
        sel, sL, sR = feeds["sel"], feeds["sL"], feeds["sR"]
        n = len(sel)
        r = self.idn.r
        outs = self.s_mot.run(None, {"f32": self.fixed["f32"], "x_s": self.fixed["x_s"],
                                     "x_d": feeds["x_d"], "bf32": r["b_f32"][sel],
                                     "xk": feeds["xk"]})
        grid64, occ, z, y0, gm64 = _unpack(outs, 5)
        wrgb = np.empty((n, 3, 512, 512), dtype=np.float32)   # every frame is written whole
        for b in range(n):
            g = cv2.resize(grid64[b], (512, 512), interpolation=cv2.INTER_LINEAR)
            wrgb[b] = self._warp_cone(g)
        o = self.s_lite.run(None, {"wrgb": wrgb, "grid64": grid64, "occ": occ, "y0": y0,
                                   "z": z, "f128": self.f128})[0]
        for b in range(n):
            gm = cv2.resize(gm64[b], (512, 512), interpolation=cv2.INTER_LINEAR)
            _composite(o[b], gm, self.roi_m, r["b_rgb"][sel[b]], r["b_mask"][sel[b]])
            if feeds["eyes"]:
                _composite_eyes(o[b], gm, self.roi_e, (r["e_rgb"][sL[b]], r["e_mL"][sL[b]]),
                                (r["e_rgb"][sR[b]], r["e_mR"][sR[b]]))
        k = _native(o)
        if k is not None:
            return k.quantize(o)
        # (clip + 1) * 127.5 already lies in 0..255, so rounding needs no second clamp.
        q = np.clip(o, -1, 1)
        q += 1
        q *= 127.5
        u8 = np.rint(q, out=q).astype(np.uint8)
        out = np.empty((n, 512, 512, 3), dtype=np.uint8)
        for b in range(n):
            out[b] = cv2.merge([u8[b, 0], u8[b, 1], u8[b, 2]])
        return out


def _composite(o, gm, roi, rgb, mask):
    """Blends a crop warped by the grid gm over the face o (3 x 512 x 512), in place."""
    import cv2  # noqa: F401  (without OpenCV this fails before anything is read)

    _composite_apply(o, _composite_index(gm, roi, rgb.shape[-2:]), rgb, mask)


def _composite_eyes(o, gm, roi, left, right):
    """The two eye composites, left then right ((rgb, mask) pairs of one crop
    size over the region roi), sharing their index work."""
    index = _composite_index(gm, roi, left[0].shape[-2:])
    _composite_apply(o, index, *left)
    _composite_apply(o, index, *right)


def _composite_index(gm, roi, hw):
    """Where gm samples a crop of hw = (h, w) pixels over the region roi: None
    when no pixel samples strictly inside it, else the box of those that do
    (rows ra..rb-1, columns ca..cb-1) and their crop positions X, Y over it."""
    k = _native(gm)
    if k is not None:
        return k.composite_index(gm, roi, *hw)
    y0, y1, x0, x1 = (float(v) for v in roi)
    h, w = hw
    S = 512.0
    # ix = (gx * S/(x1-x0) + (S-2*x0)/(x1-x0) - 1 + 1) * w * 0.5 - 0.5, evaluated
    # left to right in place (iy likewise): the region-normalised position ux
    # and then the crop column with pixel centres at whole numbers. The
    # `v -= 1; v += 1` pair is no no-op: it rounds the region-normalised
    # position to float32 before 1 is added back, as the kernels do.
    ix = np.multiply(gm[..., 0], S / (x1 - x0))
    ix += (S - 2 * x0) / (x1 - x0)
    iy = np.multiply(gm[..., 1], S / (y1 - y0))
    iy += (S - 2 * y0) / (y1 - y0)
    for v, n in ((ix, w), (iy, h)):
        v -= 1
        v += 1
        v *= n
        v *= 0.5
        v -= 0.5
    inside = ix > -1
    inside &= ix < w
    inside &= iy > -1
    inside &= iy < h
    rows = inside.any(axis=1)
    if not rows.any():
        return None
    cols = inside.any(axis=0)
    ra, rb = int(np.argmax(rows)), len(rows) - int(np.argmax(rows[::-1]))
    ca, cb = int(np.argmax(cols)), len(cols) - int(np.argmax(cols[::-1]))
    X = np.ascontiguousarray(ix[ra:rb, ca:cb], dtype=np.float32)
    Y = np.ascontiguousarray(iy[ra:rb, ca:cb], dtype=np.float32)
    return ra, rb, ca, cb, X, Y


def _composite_apply(o, index, rgb, mask):
    """Blends the crop rgb (3 x h x w) with its mask (1 x h x w) over o where
    index (from _composite_index) places it, in place; nothing for None."""
    import cv2

    if index is None:
        return
    k = _native(o, rgb, mask)
    if k is not None:
        return k.composite_apply(o, index, rgb, mask)
    ra, rb, ca, cb, X, Y = index
    m = cv2.remap(np.ascontiguousarray(mask[0]), X, Y, cv2.INTER_LINEAR,
                  borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    wv = cv2.remap(np.ascontiguousarray(np.transpose(rgb, (1, 2, 0))), X, Y, cv2.INTER_LINEAR,
                   borderMode=cv2.BORDER_REPLICATE)
    wv = wv.reshape(wv.shape[0], wv.shape[1], -1).transpose(2, 0, 1)
    box = o[:, ra:rb, ca:cb]
    o[:, ra:rb, ca:cb] = m * wv + (1 - m) * box


def pose_track(pk, idn, rows_m):
    """Full-body pose of head-rotation-only keypoints of a block of motion rows."""
    from .fullbody import pose_T

    rows_m = np.asarray(rows_m)
    rig = np.zeros((rows_m.shape[0], 69), dtype=np.float64)
    rig[:, list(ROT)] = rows_m[:, list(ROT)].astype(np.float64)
    x_s = idn.src["x_s"]
    kp = compose(pk, idn.src, rig)
    return pose_T(x_s, kp)
