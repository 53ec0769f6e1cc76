"""A small driver of the unified-engine blocks for tests.

`Audio` is the audio source `Enc.block` reads (zeros outside the samples it
holds), `Recorder` stands in for a session and records every run (feeds and
outputs, optionally replacing the outputs), and `drive` takes a pack and an
identity through one block: audio to features, motion rows to keypoints,
keys to bank indices, and keypoints to frames. `Stream` is the whole loop of
one stream, from audio through the motion and blink generators to frames.
"""

import pathlib

import numpy as np

from tests.fixtures import l2u_pack
from velmora._l2u import host


class Audio:
    """16 kHz samples on a timeline starting at 0; zeros before 0 and after the end."""

    def __init__(self, samples):
        self.x = np.asarray(samples, dtype=np.float32)
        self.calls = []

    def window(self, start, end):
        self.calls.append((start, end))
        out = np.zeros(end - start, dtype=np.float32)
        lo, hi = max(start, 0), min(end, len(self.x))
        if hi > lo:
            out[lo - start:hi - start] = self.x[lo:hi]
        return out


def speech_like(seconds=3.0, rate=16000, seed=0):
    """A voiced-looking signal: a few harmonics with a slow envelope and a little noise."""
    t = np.arange(int(seconds * rate)) / rate
    env = 0.5 + 0.5 * np.sin(2 * np.pi * 3.0 * t)
    tone = sum(np.sin(2 * np.pi * f * t) / k for k, f in enumerate((140, 280, 420, 700), 1))
    noise = np.random.default_rng(seed).standard_normal(t.size) * 0.05
    return (0.3 * env * tone + noise).astype(np.float32)


class Recorder:
    """A session stand-in: runs `session` (or `replace(feeds)`) and records each call."""

    def __init__(self, session=None, replace=None):
        self.session = session
        self.replace = replace
        self.calls = []

    def run(self, output_names, feeds):
        if self.replace is not None:
            outs = list(self.replace(feeds))
        else:
            outs = self.session.run(output_names, feeds)
        self.calls.append({"names": output_names,
                           "feeds": {k: np.array(v, copy=True) for k, v in feeds.items()},
                           "outs": [np.array(o, copy=True) for o in outs]})
        return outs

    def get_inputs(self):
        return self.session.get_inputs()

    def get_outputs(self):
        return self.session.get_outputs()


def build(tmp: pathlib.Path, pack=None, identity=None):
    """Writes a pack and an identity under `tmp` (variants as keyword dicts) and loads both."""
    root = l2u_pack.write_pack(tmp / "pack", **(pack or {}))
    idp = l2u_pack.write_identity(tmp / "identity.npz", **(identity or {}))
    return host.Pack(str(root)), host.Identity(str(idp), {"name": "test"})


def motion_rows(T, rotations=None, seed=0):
    """T zero motion rows with small face offsets; `rotations` (T x 3) fills columns 63-65."""
    m = np.zeros((T, 69), dtype=np.float32)
    m[:, :63] = np.random.default_rng(seed).standard_normal((T, 63)) * 0.01
    if rotations is not None:
        m[:, 63:66] = rotations
    return m


def drive(pk, idn, audio, *, b0=0, B=4, R=None, rows=None, sL=None, sR=None):
    """One block through every block of the engine; returns each stage's result."""
    R = pk.R if R is None else R
    feats = host.Enc(pk).block(audio, b0, B, R)
    if rows is None:
        rows = motion_rows(B, np.outer(np.linspace(0.0, 0.2, B), [0.3, -0.5, 0.1]))
    kp = host.compose(pk, idn.src, rows)
    sel = host.Retr(idn)(rows[:, pk.RKEY])
    sL = np.zeros(B, np.int64) if sL is None else sL
    sR = np.zeros(B, np.int64) if sR is None else sR
    rd = host.Renderer(pk, idn)
    feeds = rd.inputs(kp, sel, sL, sR)
    frames = rd.run(feeds)
    return {"feats": feats, "kp": kp, "sel": sel, "feeds": feeds, "frames": frames}


class Tape:
    """A noise source passing every call to `src` and recording what it returned:
    `rec` is the replay mapping ("code", "u", "x0"), `log` the kinds in call order."""

    def __init__(self, src, log=None):
        self.src = src
        self.rec = {"code": [], "u": [], "x0": []}
        self.prs = []
        self.log = [] if log is None else log

    def code(self, pr):
        self.prs.append(np.array(pr, copy=True))
        return self._keep("code", self.src.code(pr))

    def u(self):
        return self._keep("u", self.src.u())

    def x0(self, n):
        return self._keep("x0", self.src.x0(n))

    def _keep(self, kind, v):
        self.rec[kind].append(np.array(v, copy=True) if isinstance(v, np.ndarray) else v)
        self.log.append(kind)
        return v


def features(pk, audio, steps, block=40):
    """Encoder features of the first `steps` steps, in blocks of `block` frames."""
    n = steps * host.C
    enc = host.Enc(pk)
    out = [enc.block(audio, b0, min(block, n - b0), pk.R) for b0 in range(0, n, block)]
    return np.concatenate(out).reshape(steps, host.C, 3, -1)


def motion(pk, idn, feats, *, det_noise=None, head_noise=None, seed=0, **head_kw):
    """Face-motion and head-pose rows of every step of `feats` through DetS and HeadL.

    head_noise defaults to a seeded source (`seed`) recorded by a Tape; returns
    (face rows, head rows, the head noise source, the DetS)."""
    det = host.DetS(pk, idn.idv, det_noise)
    noise = Tape(host.NumpyNoise(seed)) if head_noise is None else head_noise
    head = host.HeadL(pk, np.concatenate([idn.idv, idn.pose]), noise, **head_kw)
    face, pose = [], []
    for f4 in feats:
        rows, h = det.step(f4)
        face.append(rows)
        pose.append(head.step(f4, h))
    return np.concatenate(face), np.concatenate(pose), noise, det


def assemble(pk, face, pose):
    """69-column motion rows of a step: the pack's rest row `base69`, the face-motion
    values of the `DRV` columns (a face row keeps the motion row's column numbers)
    and the head rotation in columns 63-65."""
    m = np.repeat(pk.base69[None], len(face), axis=0)
    m[:, pk.DRV] = face[:, pk.DRV]
    m[:, 63:66] = pose
    return m.astype(np.float32)


def drive_features(feat, pose, before):
    """The blink generator's two drive features per frame: speech activity (mean
    |feature| of the frame's encoder output) and head speed (norm of the change of
    the head rotation from the frame before; `before` is the rotation preceding
    the first frame)."""
    fp = np.abs(np.asarray(feat, dtype=np.float64)).reshape(len(feat), -1).mean(axis=1)
    steps = np.diff(np.vstack([before[None], pose]), axis=0)
    return fp, np.linalg.norm(steps, axis=1)


class Stream:
    """One stream of the unified engine on the caller's thread, block by block:
    `Enc.block` -> `DetS.step` -> `HeadL.step` -> row assembly -> `add` -> `pop`
    -> `compose` -> `Retr` -> `Renderer`.

    Every seed derives from `seed`; `head_noise` (default: a seeded source
    recorded by a `Tape`, kept as `head_noise`) and `det_noise` (a list of the
    flow stage's initial noise vectors) replay a recorded run. `calibrated`
    picks `E3XBOpen` over the identity's cross-calibration. `block` frames
    (a multiple of C) go through each call of `next_block`; with `render` false
    its results carry no frames and `frames(result)` renders one on request."""

    def __init__(self, pk, idn, audio, *, seed=0, calibrated=False, head_noise=None,
                 det_noise=None, block=8, render=True, **head_kw):
        if block < host.C or block % host.C:
            raise ValueError(f"block must be a positive multiple of {host.C} frames, got {block}")
        if len(pk.DRV) and int(pk.DRV.max()) >= pk.F:
            raise ValueError(f"DRV column {int(pk.DRV.max())} lies outside face rows of "
                             f"{pk.F} columns")
        self.pk, self.idn, self.audio, self.block = pk, idn, audio, block
        key = str(seed)
        self.enc = host.Enc(pk)
        self.det = host.DetS(pk, idn.idv, det_noise)
        self.head_noise = (Tape(host.NumpyNoise(host.seed_of("head", key)))
                           if head_noise is None else head_noise)
        self.head = host.HeadL(pk, np.concatenate([idn.idv, idn.pose]), self.head_noise,
                               **head_kw)
        self.ar2 = host.AR2Noise(pk.e3.res, host.seed_of("ar2", key))
        emap = host.EyeMap(idn.e_img, pk.P)
        args = (pk.e3, emap, pk.P, pk.d, pk.c, host.seed_of("blink", key), idn.shift, self.ar2)
        if calibrated:
            self.eyes = host.E3XBOpen(*args, xc=host.XCal(idn.xcal_m, pk.P))
        else:
            self.eyes = host.E3COpen(*args)
        self.retr = host.Retr(idn)
        self.renderer = host.Renderer(pk, idn)
        self.render = render
        self.b0 = 0
        self.last_pose = np.zeros(3)

    def next_block(self):
        """The next `block` frames: rows (float32, 69 columns), eye states sL and sR,
        bank indices sel and, when rendering, the frames (B, 512, 512, 3) uint8."""
        pk, B = self.pk, self.block
        feats = self.enc.block(self.audio, self.b0, B, pk.R).reshape(B // host.C, host.C, 3, -1)
        for f4 in feats:
            face, h = self.det.step(f4)
            pose = self.head.step(f4, h)
            fp, fe = drive_features(f4, pose, self.last_pose)
            self.last_pose = pose[-1]
            self.eyes.add(assemble(pk, face, pose), fp, fe)
        out, sL, sR = self.eyes.pop(pk.EYE4)
        self.b0 += B
        res = {"rows": out, "sL": sL, "sR": sR, "sel": self.retr(out[:, pk.RKEY])}
        if self.render:
            res["frames"] = self.frames(res)
        return res

    def frames(self, res):
        """The frames of a block result: keypoints composed from its rows, then rendered."""
        kp = host.compose(self.pk, self.idn.src, res["rows"])
        rd = self.renderer
        return rd.run(rd.inputs(kp, res["sel"], res["sL"], res["sR"]))
