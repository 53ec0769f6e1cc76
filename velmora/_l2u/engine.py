"""The lumeth2-unified engine: drives the blocks of `velmora._l2u.host` from
speech to frames.

A unified avatar is a folder (an avatar file is unfolded into one by the
avatar cache first):

    manifest.json   {"format": "lumeth2-unified-avatar-v0", "name": <text>, ...}
    pack/           the model pack: host.json, host.npz, e3fit.json and the
                    graph files that host.json names, all inside the avatar
    identity.npz    the identity archive

`L2UEngine(bundle)` loads both, checks that their arrays fit each other and
runs one silent step through every block, so a broken avatar is refused when
it is opened (`L2UInvalid`, naming the member) and not half-way through a
render. It is an avatar engine of the offline API: ``frames(chunks)`` turns
16 kHz mono s16le PCM into 512 x 512 RGB frames (uint8, C-contiguous) at
`FPS`, one frame per 640 samples (a last partial frame of audio gets a frame).

Each ``frames`` run is one utterance with generators of its own, all seeded
from the engine's `seed`: the same audio renders the same frames on every
run. The seed is fixed per avatar (from its manifest's "name", else its
identity vector) unless the environment variable VELMORA_L2U_SEED, read when
the engine is built, gives another integer.

Per block of frames, on the caller's thread: the audio encoder (`Enc.block`,
a window reaching the pack's R frames past the block), then per step of `C`
frames the face-motion flow stage (`DetS.step`) and the head-pose model
(`HeadL.step`, given the flow stage's hidden output), the step's motion rows
assembled (the pack's rest row `base69`, the face-motion values of the `DRV`
columns, the head rotation in columns 63-65) and taken in by the blink
generator (`add`, with the drive features: mean absolute audio feature and
head speed per frame); then one `pop` writes the eye block and picks the eye
states, `Retr` picks a reference entry per frame from the rows' `RKEY`
columns, `compose` makes the driven keypoints and the `Renderer` draws them,
a few frames at a time, as they are asked for.
"""

import hashlib
import importlib
import json
import math
import os
import zipfile

import numpy as np

from . import host

__all__ = ["FPS", "FORMAT", "L2UEngine", "L2UInvalid", "L2UUnavailable"]

FPS = 25
SAMPLE_RATE = 16000
FORMAT = "lumeth2-unified-avatar-v0"
MANIFEST = "manifest.json"
PACK = "pack"
IDENTITY = "identity.npz"
SEED_ENV = "VELMORA_L2U_SEED"
# Frames per renderer run: each frame's warp input and generated face take
# 3 MiB apiece while the batch runs.
RENDER_BATCH = 8
# Frames of motion made per encoder run at most; the encoder's 2 s window
# holds the block and the pack's look-ahead.
WINDOW_FRAMES = host.SWIN // host.HOP
_INT16_SCALE = 1.0 / 32768.0
# A manifest is a small text; one larger than this is refused unread.
_MANIFEST_MAX = 1 << 20

# What the blocks read of a pack and an identity, checked before loading.
_HOST_KEYS = ("R", "det_F", "det_window", "head", "st_n", "e3_cal", "graphs")
_ROLES = ("enc_trunk", "enc_head", "det", "head_ctx", "head_draw", "motion", "lite")
_PACK_MEMBERS = ("det_dims", "DRV", "EYE4", "DRIVEN", "RKEY", "EYE_DIMS", "base69", "W", "P", "d",
                 "c", "pca_mu", "pca_V", "det_flow_dims", "det_mu", "det_sd", "det_id_mu",
                 "det_id_sd", "h2l_id_mu", "h2l_id_sd", "h2l_l_mu", "h2l_l_sd")
_IDENTITY_MEMBERS = ("src_kp_c", "src_R", "src_exp", "src_t", "src_scale", "src_x_s", "idv", "pose",
                     "shift", "e_img", "xcal_m", "bank_key", "bank_sd", "bank_proj", "bank_mu",
                     "bank_roi", "eb_roi", "g_src", "g_f32", "g_f128", "x_s_t", "b_rgb", "b_mask",
                     "b_x", "b_f32", "e_rgb", "e_mL", "e_mR", "e_x")
# Ceilings of the pack's size-like numbers, far above any real pack's, so
# that no number drives an allocation beyond a few tens of MiB.
MAX_WINDOW_TOKENS = 1024      # det_window: feature tokens of the face-motion window
MAX_MOTION_COLUMNS = 4096     # det_F: columns of a face-motion row
MAX_FLOW_NOISE = 1 << 16      # det_flow_D: noise values fed to the flow graph per step
MAX_SPLINE_DEGREE = 16        # head p, pf
MAX_HEAD_HISTORY = 4096       # head S: control points the head-pose graph sees
MAX_HEAD_STATE = 1 << 20      # head hid_shape: values of the head-pose graph's state
# The feeds each graph is run with.
_FEEDS = {
    "enc_head": {"x"},
    "det": {"feat", "hist", "valid", "tokv", "idv"},
    "det_flow": {"h", "x0"},
    "head_ctx": {"f", "hh", "shist", "fhist", "lprev", "tok", "idt", "hid", "pose_deg", "k0"},
    "head_draw": {"g", "code", "u", "x0", "lpn"},
    "motion": {"f32", "x_s", "x_d", "bf32", "xk"},
    "lite": {"wrgb", "grid64", "occ", "y0", "z", "f128"},
}
# Errors of the loaders and blocks that mean the avatar's content is unusable.
_CONTENT_ERRORS = (ValueError, KeyError, IndexError, TypeError, EOFError, ZeroDivisionError, OverflowError,
                   zipfile.BadZipFile, RecursionError)


class L2UUnavailable(Exception):
    """The unified engine cannot run on this machine: a library it needs
    cannot be imported. The cause is the import error."""


class L2UInvalid(Exception):
    """The folder is not a usable unified avatar; the message names the
    member at fault, the cause is the underlying error when there is one."""


def _require(name):
    try:
        importlib.import_module(name)
    except ImportError as e:
        raise L2UUnavailable(f"the lumeth2-unified engine needs the Python module {name}, "
                             f"which cannot be imported here") from e


def _read_seed():
    text = os.environ.get(SEED_ENV, "").strip()
    if not text:
        return None
    try:
        return int(text, 10)
    except ValueError:
        raise ValueError(f"{SEED_ENV} must be an integer; got {text!r}") from None


def _frames_of(samples):
    """Frames an utterance of ``samples`` samples gets: one per hop begun."""
    return -(-samples // host.HOP)


def _is_content_error(e):
    if isinstance(e, _CONTENT_ERRORS):
        return True
    # ONNX Runtime's and OpenCV's exception classes derive from Exception alone.
    return type(e).__module__.split(".")[0] in ("onnxruntime", "cv2")


class _Avatar:
    """Where the members of the avatar at `root` are, and the error texts that name them."""

    def __init__(self, root):
        self.root = os.path.realpath(root)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def inside(self, path):
        real = os.path.realpath(path)
        return real == self.root or real.startswith(self.root + os.sep)

    def shown(self, e):
        """The text of `e` with the avatar's own folder left out of the paths in it."""
        text = str(e.args[0]) if isinstance(e, KeyError) and e.args else str(e)
        text = text.replace(self.root + os.sep, "")
        return f"{type(e).__name__}: {text}" if text else type(e).__name__

    def need(self, ok, member, what):
        if not ok:
            raise L2UInvalid(f"unified avatar member {member} {what}")

    def file(self, *parts):
        """The member's path; L2UInvalid when it is missing or lies outside the avatar."""
        p = self.path(*parts)
        member = "/".join(parts)
        if not os.path.lexists(p):
            raise L2UInvalid(f"unified avatar member {member} is missing")
        if not self.inside(p):
            raise L2UInvalid(f"unified avatar member {member} lies outside the avatar")
        if not os.path.isfile(p):
            raise L2UInvalid(f"unified avatar member {member} is not a file")
        return p

    def json(self, *parts, limit=None):
        p = self.file(*parts)
        member = "/".join(parts)
        with open(p, "rb") as f:
            raw = f.read() if limit is None else f.read(limit + 1)
        if limit is not None and len(raw) > limit:
            raise L2UInvalid(f"unified avatar member {member} is larger than {limit} bytes")
        try:
            doc = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError) as e:
            raise L2UInvalid(f"unified avatar member {member} is not valid JSON ({e})") from e
        self.need(isinstance(doc, dict), member, "is not a JSON object")
        return doc

    def members(self, *parts):
        """The array names of an .npz member."""
        p = self.file(*parts)
        member = "/".join(parts)
        try:
            with zipfile.ZipFile(p) as zf:
                names = zf.namelist()
        except (zipfile.BadZipFile, ValueError, EOFError, NotImplementedError) as e:
            # NotImplementedError: a zip version past what zipfile reads.
            raise L2UInvalid(f"unified avatar member {member} is not an array archive ({e})") from e
        return {n[:-4] if n.endswith(".npy") else n for n in names}


def _int(doc, key, member, av, shown=None):
    try:
        return int(doc[key])
    except (TypeError, ValueError, OverflowError) as e:
        raise L2UInvalid(f"unified avatar member {member}: {(shown or key)!r} is not an integer "
                         f"({doc[key]!r})") from e


def _within(value, lo, hi, member, field, why=""):
    if not lo <= value <= hi:
        raise L2UInvalid(f"unified avatar member {member}: {field!r} is {value}; it must lie in "
                         f"{lo} .. {hi}{why}")
    return value


def _check_sizes(doc, names, av):
    """Every size-like number of host.json within what the pack's arrays
    allow and a ceiling, before anything is allocated by it."""
    member = f"{PACK}/host.json"
    _within(_int(doc, "det_window", member, av), 1, MAX_WINDOW_TOKENS, member, "det_window")
    _within(_int(doc, "det_F", member, av), 1, MAX_MOTION_COLUMNS, member, "det_F")
    if "det_flow_D" in doc:
        _within(_int(doc, "det_flow_D", member, av), 0, MAX_FLOW_NOISE, member, "det_flow_D")
    # Each stitching layer is two arrays of host.npz: the layers it names
    # are looked up one by one below, so their number is bounded first.
    _within(_int(doc, "st_n", member, av), 0, len(names) // 2, member, "st_n",
            f" ({PACK}/host.npz holds {len(names)} arrays)")
    head = doc["head"]
    for key, lo, hi in (("p", 1, MAX_SPLINE_DEGREE), ("pf", 1, MAX_SPLINE_DEGREE), ("S", 0, MAX_HEAD_HISTORY)):
        av.need(key in head, member, f"has a \"head\" without {key!r}")
        _within(_int(head, key, member, av, f"head.{key}"), lo, hi, member, f"head.{key}")
    av.need("hid_shape" in head, member, "has a \"head\" without 'hid_shape'")
    shape = head["hid_shape"]
    av.need(isinstance(shape, list) and all(type(n) is int and n >= 0 for n in shape), member,
            f"has 'head.hid_shape' {shape!r}; it must be a list of sizes")
    av.need(math.prod(shape) <= MAX_HEAD_STATE, member,
            f"has 'head.hid_shape' {shape!r} of {math.prod(shape)} values; at most {MAX_HEAD_STATE}")


def _check_pack_files(av):
    """host.json, host.npz and e3fit.json hold what the pack's loader looks up,
    and every graph it opens is a file inside the avatar."""
    doc = av.json(PACK, "host.json")
    member = f"{PACK}/host.json"
    for key in _HOST_KEYS:
        av.need(key in doc, member, f"lacks {key!r}")
    _int(doc, "R", member, av)
    av.need(isinstance(doc["head"], dict), member, "has a \"head\" that is not an object")
    graphs = doc["graphs"]
    av.need(isinstance(graphs, dict), member, "has \"graphs\" that is not an object")
    for role in _ROLES:
        av.need(role in graphs, member, f"names no graph {role!r}")
    for role, rel in graphs.items():
        av.need(isinstance(rel, str) and rel and "\0" not in rel, member,
                f"names graph {role!r} by {rel!r}, not a path")
        p = os.path.join(av.path(PACK), rel)
        if role in _ROLES or role == "det_flow":
            if not av.inside(p):
                raise L2UInvalid(f"unified avatar member {member}: graph {role!r} ({rel}) lies "
                                 f"outside the avatar")
            av.file(*os.path.relpath(p, av.root).split(os.sep))
    names = av.members(PACK, "host.npz")
    _check_sizes(doc, names, av)
    st = [f"st_{k}{i}" for i in range(_int(doc, "st_n", member, av)) for k in "wb"]
    for m in _PACK_MEMBERS + tuple(st):
        av.need(m in names, f"{PACK}/host.npz", f"lacks the array {m!r}")
    fit = av.json(PACK, "e3fit.json")
    try:
        host.E3Params(fit, doc["e3_cal"])
    except Exception as e:
        if not _is_content_error(e):
            raise
        raise L2UInvalid(f"unified avatar member {PACK}/e3fit.json cannot be used "
                         f"({av.shown(e)})") from e


def _check_fit(pk, idn, av):
    """The shapes the blocks and this driver rely on, between the pack and the identity."""
    hp, ip = f"{PACK}/host.npz", IDENTITY
    hj = f"{PACK}/host.json"

    def within(arr, hi, member, what):
        a = np.asarray(arr)
        av.need(a.ndim == 1 and (a.size == 0 or (a.min() >= 0 and a.max() < hi)), member,
                f"must list {what} from 0 to {hi - 1}")

    av.need(0 <= pk.R <= WINDOW_FRAMES - host.C, hj,
            f"has a look-ahead R of {pk.R} frames; it must lie in 0 .. {WINDOW_FRAMES - host.C}")
    av.need(pk.F >= 1 and pk.W_TOK >= 1, hj, "needs det_F and det_window of at least 1")
    within(pk.det_dims, pk.F, f"{hp} det_dims", "face-motion columns")
    within(pk.flow_dims, pk.F, f"{hp} det_flow_dims", "face-motion columns")
    within(pk.DRV, min(pk.F, 69), f"{hp} DRV", "face-motion columns")
    within(pk.DRIVEN, 63, f"{hp} DRIVEN", "face-offset columns")
    within(pk.EYE_DIMS, 63, f"{hp} EYE_DIMS", "face-offset columns")
    within(pk.EYE4, 69, f"{hp} EYE4", "motion-row columns")
    av.need(pk.EYE4.shape == (12,), f"{hp} EYE4", "must hold 12 columns")
    within(pk.RKEY, 69, f"{hp} RKEY", "motion-row columns")
    av.need(pk.base69.size == 69, f"{hp} base69", "must hold 69 values")
    for k in ("det_mu", "det_sd"):
        av.need(np.asarray(pk.a[k]).size in (1, pk.F), f"{hp} {k}", f"must hold {pk.F} values")
    for k, n in (("det_id_mu", 126), ("det_id_sd", 126), ("h2l_id_mu", 129), ("h2l_id_sd", 129)):
        av.need(np.asarray(pk.a[k]).size in (1, n), f"{hp} {k}", f"must hold {n} values")
    for k in ("h2l_l_mu", "h2l_l_sd"):
        av.need(np.asarray(pk.a[k]).size == 1, f"{hp} {k}", "must hold one value")
    P = pk.P
    av.need(P.ndim == 1 and P.size >= 2 and np.isfinite(P).all(), f"{hp} P",
            "must hold at least two finite keys")
    av.need(pk.d.ndim == 2 and pk.d.shape[0] >= 2 and pk.d.shape[1] >= 12, f"{hp} d",
            "must hold at least two rows of 12 path values")
    av.need(pk.c.shape == (pk.d.shape[0],) and bool(np.all(np.diff(pk.c) >= 0)), f"{hp} c",
            "must hold one ascending knot key per row of d")
    width = 126
    for i, (w, b) in enumerate(pk.stw):
        av.need(w.ndim == 2 and w.shape[1] == width and b.shape == (w.shape[0],),
                f"{hp} st_w{i}", f"must be a layer of {width} inputs with its bias st_b{i}")
        width = w.shape[0]
    av.need(not pk.stw or width >= 65, f"{hp} st_w{len(pk.stw) - 1}",
            "must give at least 65 outputs")

    e3 = pk.e3
    ef = f"{PACK}/e3fit.json"
    nx = 2 * (len(host.TBINS) - 1) + 2 * len(e3.aw)
    for k in ("w", "mu_x", "sd_x"):
        av.need(np.shape(getattr(e3, k)) == (nx,), ef,
                f"has hazard {k!r} of shape {np.shape(getattr(e3, k))}; the drive features "
                f"and windows need {nx} values")
    try:
        ar = e3.res["ar"]
        chans = len(ar)
        for a in ar:
            float(a["a1"]), float(a["a2"]), float(a["sig"])
        B, V = np.asarray(e3.res["B"], dtype=np.float64), np.asarray(e3.res["V"], dtype=np.float64)
    except (KeyError, TypeError, ValueError) as e:
        raise L2UInvalid(f"unified avatar member {ef} has an unusable \"resid\" ({av.shown(e)})") from e
    av.need(B.shape == (3, 12) and V.shape == (chans, 12), ef,
            f"needs resid B of 3 x 12 and V of {chans} x 12 values (one row per noise channel)")

    src = idn.src
    for k, shape in (("kp_c", (21, 3)), ("R", (3, 3))):
        av.need(src[k].shape == shape, f"{ip} src_{k}", f"must be {shape[0]} x {shape[1]}")
    av.need(src["exp"].size == 63 and src["x_s"].size == 63, f"{ip} src_exp/src_x_s",
            "must hold 63 values each")
    av.need(src["t"].ndim == 1 and src["t"].size >= 2, f"{ip} src_t", "must hold 2 or 3 values")
    av.need(idn.idv.size == 126, f"{ip} idv", "must hold 126 values")
    av.need(idn.pose.size == 3, f"{ip} pose", "must hold 3 values")
    av.need(idn.e_img.shape == (P.size, 2), f"{ip} e_img",
            f"must hold an openness pair for each of the pack's {P.size} eye keys")
    K = idn.bank_key.shape[1] if idn.bank_key.ndim == 2 else -1
    av.need(idn.bank_key.ndim == 2 and idn.bank_key.shape[0] >= 1, f"{ip} bank_key",
            "must hold one or more rows of keys")
    av.need(pk.RKEY.size == K, f"{hp} RKEY",
            f"names {pk.RKEY.size} key columns; the identity's bank keys have {K}")
    kp = K
    if idn.bank_proj is not None:
        av.need(idn.bank_proj.ndim == 2 and idn.bank_proj.shape[0] == K, f"{ip} bank_proj",
                f"must project {K} key values")
        av.need(idn.bank_mu is not None and idn.bank_mu.size == K, f"{ip} bank_mu",
                f"must hold {K} values")
        kp = idn.bank_proj.shape[1]
    av.need(idn.bank_sd.shape in ((kp,), (idn.bank_key.shape[0], kp)), f"{ip} bank_sd",
            f"must hold {kp} divisors, or {kp} for each bank entry")
    r = idn.r
    av.need(r["g_src"].ndim == 4 and r["g_src"].shape[1:] == (3, 512, 512), f"{ip} g_src",
            "must hold 3 x 512 x 512 source planes")
    nb, ne = idn.bank_key.shape[0], P.size
    for k, n, lead in (("b_rgb", nb, 3), ("b_mask", nb, 1), ("e_rgb", ne, 3), ("e_mL", ne, 1),
                       ("e_mR", ne, 1)):
        av.need(r[k].ndim == 4 and r[k].shape[:2] == (n, lead) and min(r[k].shape[2:]) >= 1,
                f"{ip} {k}", f"must hold {n} planes of {lead} x h x w")
    av.need(r["b_mask"].shape[2:] == r["b_rgb"].shape[2:], f"{ip} b_mask", "must match b_rgb in size")
    av.need(r["e_mL"].shape[2:] == r["e_rgb"].shape[2:] == r["e_mR"].shape[2:], f"{ip} e_mL/e_mR",
            "must match e_rgb in size")
    for k, n in (("b_x", nb), ("e_x", ne)):
        av.need(r[k].shape == (n, 21, 3), f"{ip} {k}", f"must hold {n} keypoint sets of 21 x 3")
    av.need(r["b_f32"].ndim >= 1 and r["b_f32"].shape[0] == nb, f"{ip} b_f32",
            f"must hold {nb} entries")
    for k, roi in (("bank_roi", idn.roi_m), ("eb_roi", idn.roi_e)):
        v = np.asarray(roi, dtype=np.float64)
        av.need(v.shape == (4,) and np.isfinite(v).all() and v[1] > v[0] and v[3] > v[2],
                f"{ip} {k}", "must be a region y0, y1, x0, x1 with y1 > y0 and x1 > x0")


def _check_feeds(pk, renderer, av):
    """Each graph takes exactly the feeds its block gives it."""
    sessions = {"enc_head": pk.s_head, "det": pk.s_det, "det_flow": pk.s_dflow,
                "head_ctx": pk.s_hctx, "head_draw": pk.s_hdraw, "motion": renderer.s_mot,
                "lite": renderer.s_lite}
    for role, s in sessions.items():
        if s is None:
            continue
        got = {i.name for i in s.get_inputs()}
        av.need(got == _FEEDS[role], f"{PACK}/{pk.j['graphs'][role]}",
                f"(graph {role!r}) takes the inputs {sorted(got)}; it is fed {sorted(_FEEDS[role])}")
    av.need(len(pk.s_trunk.get_inputs()) == 1, f"{PACK}/{pk.j['graphs']['enc_trunk']}",
            "(graph 'enc_trunk') must take one input, the audio window")
    names = [o.name for o in pk.s_head.get_outputs()]
    av.need("emb" in names, f"{PACK}/{pk.j['graphs']['enc_head']}",
            "(graph 'enc_head') has no output 'emb'")
    av.need(len(renderer.s_mot.get_outputs()) == 5, f"{PACK}/{pk.j['graphs']['motion']}",
            "(graph 'motion') must give five outputs")


class _Audio:
    """The utterance's speech on a timeline from sample 0: zeros before it and
    past what has come in. Samples older than any window still to be read are
    dropped."""

    def __init__(self):
        self.buf = np.zeros(1 << 16, dtype=np.float32)
        self.base = 0   # timeline position of buf[0]
        self.n = 0      # samples received
        self.carry = b""

    def push(self, chunk):
        data = self.carry + bytes(chunk)
        whole = len(data) & ~1
        self.carry = data[whole:]
        x = np.frombuffer(data, dtype="<i2", count=whole // 2)
        used = self.n - self.base
        if used + x.size > self.buf.size:
            grown = np.zeros(max(2 * self.buf.size, used + x.size), dtype=np.float32)
            grown[:used] = self.buf[:used]
            self.buf = grown
        np.multiply(x, np.float32(_INT16_SCALE), out=self.buf[used:used + x.size], casting="unsafe")
        self.n += x.size

    def window(self, start, end):
        if max(start, 0) < self.base:
            raise IndexError(f"audio before sample {self.base} was released; "
                             f"a window from {start} cannot be read")
        out = np.zeros(end - start, dtype=np.float32)
        lo, hi = max(start, self.base), min(end, self.n)
        if hi > lo:
            out[lo - start:hi - start] = self.buf[lo - self.base:hi - self.base]
        return out

    def release(self, before):
        drop = min(before, self.n) - self.base
        if drop > 0:
            keep = self.n - self.base - drop
            self.buf[:keep] = self.buf[drop:drop + keep]
            self.base += drop


class _Stream:
    """One utterance: the generators and their position. `start` makes the
    generators; `stage` names the block at work while one runs."""

    def __init__(self, pk, idn):
        self.pk, self.idn = pk, idn
        self.stage = None

    def start(self, seed):
        pk, idn = self.pk, self.idn
        key = str(seed)
        self.stage = "face motion (graphs det, det_flow)"
        self.det = host.DetS(pk, idn.idv)
        self.stage = "head pose (graphs head_ctx, head_draw)"
        self.head = host.HeadL(pk, np.concatenate([idn.idv.reshape(-1), idn.pose.reshape(-1)]),
                               host.NumpyNoise(host.seed_of("head", key)))
        self.stage = "eyes"
        noise = host.AR2Noise(pk.e3.res, host.seed_of("ar2", key))
        emap = host.EyeMap(idn.e_img, pk.P)
        args = (pk.e3, emap, pk.P, pk.d, pk.c, host.seed_of("blink", key), idn.shift, noise)
        if idn.xcal_m is None:
            self.eyes = host.E3COpen(*args)
        else:
            self.eyes = host.E3XBOpen(*args, xc=host.XCal(idn.xcal_m, pk.P))
        self.stage = "reference bank"
        self.retr = host.Retr(idn)
        self.audio = _Audio()
        self.b0 = 0
        self.pose = np.zeros(3)
        self.stage = None
        return self

    def motion(self, enc, B):
        """Keypoints and selections of the next B frames (B a multiple of C):
        (kp, sel, sL, sR)."""
        pk, C = self.pk, host.C
        self.stage = "audio encoder (graphs enc_trunk, enc_head)"
        feats = enc.block(self.audio, self.b0, B, pk.R)
        feats = feats.reshape(B // C, C, *feats.shape[1:])
        for f4 in feats:
            self.stage = "face motion (graphs det, det_flow)"
            face, h = self.det.step(f4)
            self.stage = "head pose (graphs head_ctx, head_draw)"
            pose = self.head.step(f4, h)
            self.stage = "eyes"
            rows = np.repeat(pk.base69.reshape(1, 69), C, axis=0)
            rows[:, pk.DRV] = face[:, pk.DRV]
            rows[:, 63:66] = pose
            fp = np.abs(f4.astype(np.float64)).reshape(C, -1).mean(axis=1)
            fe = np.linalg.norm(np.diff(np.vstack([self.pose[None], pose]), axis=0), axis=1)
            self.pose = pose[-1]
            self.eyes.add(rows.astype(np.float32), fp, fe)
        rows, sL, sR = self.eyes.pop(pk.EYE4)
        self.stage = "reference bank"
        sel = self.retr(rows[:, pk.RKEY])
        self.stage = "keypoints (stitching layers)"
        kp = host.compose(pk, self.idn.src, rows)
        self.b0 += B
        # The smallest block still to come starts its window here.
        self.audio.release((self.b0 + host.C + pk.R) * host.HOP - host.SWIN)
        self.stage = None
        return kp, sel, sL, sR


class L2UEngine:
    """The engine of one unified avatar folder `bundle`, for the offline API.

    `threads` is the intra-op thread count of every graph session (default:
    the usable CPUs, at most 4). Raises `L2UUnavailable` when ONNX Runtime or
    OpenCV cannot be imported, `L2UInvalid` when the folder is not a usable
    unified avatar, ValueError for an unusable VELMORA_L2U_SEED, and OSError
    when a member cannot be read."""

    frames_per_second = FPS

    def __init__(self, bundle, threads=None):
        _require("onnxruntime")
        _require("cv2")
        if threads is None:
            from velmora._threads import LUMETH2_UNIFIED, default_threads

            threads = default_threads(LUMETH2_UNIFIED)
        av = _Avatar(os.fspath(bundle))
        self.stop_reason = "no render yet"
        self._closed = False
        self._stream = None
        manifest = av.json(MANIFEST, limit=_MANIFEST_MAX)
        _check_pack_files(av)
        names = av.members(IDENTITY)
        for m in _IDENTITY_MEMBERS:
            av.need(m in names, IDENTITY, f"lacks the array {m!r}")
        pk = self._load(av, f"model pack ({PACK}/)", lambda: host.Pack(av.path(PACK), threads))
        idn = self._load(av, f"identity ({IDENTITY})",
                         lambda: host.Identity(av.path(IDENTITY), manifest))
        _check_fit(pk, idn, av)
        renderer = self._load(av, "renderer graphs ('motion' and 'lite')",
                              lambda: host.Renderer(pk, idn, threads))
        _check_feeds(pk, renderer, av)
        self._pk, self._idn, self._renderer = pk, idn, renderer
        self._enc = host.Enc(pk)
        # Frames per encoder run: as many whole steps as the window holds with the look-ahead.
        self._block = (WINDOW_FRAMES - pk.R) // host.C * host.C
        seed = _read_seed()
        if seed is None:
            name = manifest.get("name")
            key = name if isinstance(name, str) and name else \
                hashlib.sha256(idn.idv.astype("<f8").tobytes()).hexdigest()
            seed = host.item_seed(key)
        self.seed = seed
        self._trial(av)

    @staticmethod
    def _load(av, what, build):
        try:
            return build()
        except Exception as e:
            if not _is_content_error(e) and not isinstance(e, FileNotFoundError):
                raise
            raise L2UInvalid(f"that unified avatar's {what} cannot be loaded ({av.shown(e)})") from e

    def _trial(self, av):
        """One silent step through every block and one frame rendered."""
        st = _Stream(self._pk, self._idn)
        try:
            st.start(self.seed)
            kp, sel, sL, sR = st.motion(self._enc, host.C)
            st.stage = "renderer (graphs motion, lite)"
            rd = self._renderer
            frame = rd.run(rd.inputs(kp[:1], sel[:1], sL[:1], sR[:1]))
            if frame.shape != (1, 512, 512, 3):
                raise ValueError(f"the renderer gave frames of shape {frame.shape[1:]}")
        except Exception as e:
            if not _is_content_error(e):
                raise
            stage = st.stage or "motion generators"
            raise L2UInvalid(f"unified avatar members do not fit together: {stage} failed "
                             f"({av.shown(e)})") from e

    def frames(self, chunks):
        """A generator of the frames of `chunks` (an iterator of 16 kHz mono
        s16le PCM byte strings), taken as needed; one utterance per call."""
        return self._run(chunks)

    def _run(self, chunks):
        if self._closed:
            from velmora._session import EngineFailed

            raise EngineFailed("this unified engine is closed")
        pk = self._pk
        st = _Stream(pk, self._idn).start(self.seed)
        self._stream = st
        self.stop_reason = "rendering"
        B, lead = self._block, pk.R
        try:
            for chunk in chunks:
                st.audio.push(chunk)
                while st.audio.n >= (st.b0 + B + lead) * host.HOP:
                    for frame in self._render(st, B, B):
                        yield frame
                        if self._stream is not st:
                            return
            total = _frames_of(st.audio.n)
            while st.b0 < total:
                n = min(B, total - st.b0)
                for frame in self._render(st, -(-n // host.C) * host.C, n):
                    yield frame
                    if self._stream is not st:
                        return
            if self._stream is st:
                self.stop_reason = "end of audio"
        except Exception as e:
            if self._stream is st:
                self.stop_reason = f"{type(e).__name__}: {e}"
            raise
        finally:
            if self._stream is st:
                self._stream = None

    def _render(self, st, B, keep):
        """The first `keep` frames of the next B, rendered a batch at a time."""
        kp, sel, sL, sR = st.motion(self._enc, B)
        rd = self._renderer
        for a in range(0, keep, RENDER_BATCH):
            b = min(a + RENDER_BATCH, keep)
            out = rd.run(rd.inputs(kp[a:b], sel[a:b], sL[a:b], sR[a:b]))
            for i in range(b - a):
                yield out[i]

    def frames_for(self, clip):
        """The frames a run over ``clip`` (s16le PCM bytes, a last odd byte
        dropped) gives."""
        return _frames_of(len(clip) // 2)

    def interrupt(self):
        """Drops the unfinished utterance; the next `frames` starts afresh."""
        if self._stream is not None:
            self._stream = None
            self.stop_reason = "interrupted"

    def close(self):
        """Releases the pack, the identity and every graph session. Safe twice."""
        self._closed = True
        self._stream = None
        self._enc = self._renderer = self._idn = self._pk = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
