"""numpy references of the cadrel-2 kernels, written step by step from their
definitions, and the test signals they are checked on."""

import math

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from velmora._cadrel2._tflite_host import _wsola
from velmora._cadrel2._tflite_host._geometry import SR_WSOLA_OVERLAP, SR_WSOLA_SEARCH, SR_WSOLA_SEGMENT


def wsola_reference(x, factor=1.25, picks=None):
    """The tempo stretch in numpy: the 235 candidate windows are a strided
    view of the zero-padded codes, and each SSD is a running sum in order of
    i (cumsum), never numpy's pairwise sum. Appends each block's pick to
    ``picks`` when given."""
    ov = SR_WSOLA_OVERLAP
    hop = SR_WSOLA_SEGMENT - ov
    half = (SR_WSOLA_SEARCH - 1) // 2
    skip = factor * hop
    buf = _wsola._wsola_to_buf(np.ravel(x))
    n = buf.size
    n_out = max(0, math.floor(n / factor + 0.5))
    inv = np.float32(1.0) / np.float32(ov)
    w = np.arange(ov, dtype=np.float32) * inv
    u = np.float32(1.0) - w
    out = np.zeros(n_out, dtype=np.float32)
    pad = half + SR_WSOLA_SEGMENT + 1
    pbuf = np.concatenate([np.zeros(pad, np.float32), buf, np.zeros(pad, np.float32)])
    win = sliding_window_view(pbuf, ov)
    prev = 0
    q = 0
    while q * hop < n_out:
        o0 = q * hop
        blk = min(n_out - o0, hop)
        if q == 0:
            block = _wsola.take(buf, 0, hop)
        else:
            tail = _wsola.take(buf, prev + hop, ov)
            nom = math.floor(q * skip + 0.5)
            lo = nom - half + pad
            diff = win[lo : lo + 2 * half + 1].astype(np.float64) - tail.astype(np.float64)
            ssd = np.cumsum(diff * diff, axis=1)[:, -1]
            qj = nom - half + int(np.argmin(ssd))
            head = _wsola.take(buf, qj, ov)
            mix = tail * u + head * w
            block = np.concatenate([mix, _wsola.take(buf, qj + ov, hop - ov)])
            prev = qj
            if picks is not None:
                picks.append((nom, qj))
        out[o0 : o0 + blk] = block[:blk]
        q += 1
    return _wsola._wsola_from_buf(out)


def signal(kind, n, seed=0):
    """float32 test audio: "noise", "sweep", "silence", "square" (full scale,
    so the SSDs pass 2^53), or "wild" (noise with NaN and infinities)."""
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=np.float64)
    if kind == "noise":
        x = rng.normal(0.0, 0.2, n)
    elif kind == "sweep":
        x = 0.8 * np.sin(2 * np.pi * (100.0 + 0.05 * t) * t / 16000.0)
    elif kind == "silence":
        x = np.zeros(n)
    elif kind == "square":
        x = np.where((t // 53) % 2 == 0, 1.0, -1.0)
    elif kind == "wild":
        x = rng.normal(0.0, 0.5, n)
        x[rng.integers(0, max(n, 1), size=min(n, 40))] = rng.choice([np.nan, np.inf, -np.inf, 3.0], size=min(n, 40))
    else:
        raise ValueError(kind)
    return x.astype(np.float32)
