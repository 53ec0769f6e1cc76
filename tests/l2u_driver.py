"""A small driver of the unified-engine blocks for tests.

`Audio` is the audio source `Enc.block` reads (zeros outside the samples it
holds), `Recorder` stands in for a session and records every run (feeds and
outputs, optionally replacing the outputs), and `drive` takes a pack and an
identity through one block: audio to features, motion rows to keypoints,
keys to bank indices, and keypoints to frames.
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
