"""Fixed-point WSOLA tempo stretch of 16 kHz speech.

Samples become integer codes of 2^-24 full scale; blocks of ``hop`` output
samples are taken from the best of 235 candidate input positions around
their nominal position and cross-faded over 192 samples; the codes are then
rounded back to samples. The stretch runs in the native kernel; the code
conversions and ``take`` below are its numpy forms.
"""

import math

import numpy as np

from . import _kernels
from ._geometry import SR_WSOLA_OVERLAP, SR_WSOLA_SEARCH, SR_WSOLA_SEGMENT

_FULL = 2147483648.0  # 2^31
_INT32_MIN, _INT32_MAX = -2147483648.0, 2147483647.0
# The longest output, in samples (the kernel's C2_WSOLA_MAX_OUT): about 17
# minutes of 16 kHz speech, where a chunk of the render core asks for 35200.
_MAX_OUT = 1 << 24


def _wsola_to_buf(d):
    """Samples to integer codes (float32, same shape): truncate d * 2^31
    toward zero, clamp into int32, then shift right by 7 rounding halves
    upward. NaN gives code 0."""
    with np.errstate(over="ignore"):
        s = np.trunc(np.asarray(d, dtype=np.float64) * _FULL)
    s = np.clip(np.where(np.isnan(s), 0.0, s), _INT32_MIN, _INT32_MAX)
    return np.floor((s + 64.0) / 128.0).astype(np.float32)


def _wsola_from_buf(v):
    """Codes back to samples (float32, same shape): nearest code (halves
    upward) times 128, clamped into int32, over 2^31."""
    c = np.floor(np.asarray(v, dtype=np.float64) + 0.5) * 128.0
    return (np.clip(c, _INT32_MIN, _INT32_MAX) / _FULL).astype(np.float32)


def take(buf, a, cnt):
    """``cnt`` codes of ``buf`` from position ``a`` (float32), zeros for the
    positions before its start or past its end."""
    n = len(buf)
    out = np.zeros(cnt, dtype=np.float32)
    lo, hi = max(0, a), min(a + cnt, n)
    if hi > lo:
        out[lo - a : hi - a] = buf[lo:hi]
    return out


def _max_factor():
    """The largest factor whose candidate windows all stay inside the padded
    input: 2 x hop + 1."""
    return 2 * (SR_WSOLA_SEGMENT - SR_WSOLA_OVERLAP) + 1


def tempo_wsola(x, factor=1.25):
    """``x`` (any numeric samples) with its tempo changed by ``factor``: a new
    float32 array of max(0, floor(n / factor + 0.5)) samples. A factor of 0
    raises ZeroDivisionError; NaN, a positive factor below 1 / (2 x hop + 1)
    (an output more than that many times as long as the input), a factor
    above 2 x hop + 1 or an output of more than 2^24 samples raises
    ValueError, before anything is allocated for the output; a negative
    factor gives an empty array."""
    factor = float(factor)
    most = _max_factor()
    if math.isnan(factor) or factor > most or 0 < factor < 1 / most:
        raise ValueError(f"tempo factor must be a number from 1/{most} to {most}, not {factor!r}")
    a = np.asarray(x)
    n_out = max(0, math.floor(a.size / factor + 0.5))
    if n_out > _MAX_OUT:
        raise ValueError(f"tempo_wsola: an output of {n_out} samples ({a.size} in, factor {factor!r}) is more "
                         f"than the {_MAX_OUT} a stretch may make")
    if a.dtype != np.float32:
        a = a.astype(np.float64)
    a = np.ascontiguousarray(a).reshape(-1)
    out = np.empty(n_out, dtype=np.float32)
    if n_out:
        _kernels.wsola(a, factor, SR_WSOLA_SEGMENT, SR_WSOLA_OVERLAP, SR_WSOLA_SEARCH, out)
    return out
