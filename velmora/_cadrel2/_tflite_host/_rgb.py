"""Decoded frame planes to RGB888, with the bundle's colour correction, one
frame at a time or a chunk at a time on the "c2-rgb" worker pool.

Each sample is multiplied by 255 (single precision for float32 frames),
clipped into [0, 255] (NaN counts as 0) and truncated to a byte; colour
correction works on those bytes. Writable float32 frames of the output
size are converted in place: they are left scaled and clipped.
"""

import os
import re
from concurrent.futures import ThreadPoolExecutor, wait

import numpy as np

from . import _kernels, _state
from ._cpu import effective_cpu_count
from ._geometry import FH, FW
from ._names import RGB_THREADS_ENV
from ._stream import _elog, _single_quoted

FRAME_BYTES = FH * FW * 3
_F32_255 = np.float32(255.0)
_DECIMAL = re.compile(r"[+-]?[0-9]+")
_MAX_DEFAULT_THREADS = 8


def _scale_clip(s, out=None):
    """Clip products into [0, 255] with NaN going to 0 (np.clip keeps NaN,
    and NaN has no byte)."""
    s = np.fmax(s, 0, out=out)
    return np.fmin(s, 255, out=s)


def px_to_rgb888(px_chw, cc=None):
    """One (3, H, W) frame as H*W*3 bytes of interleaved RGB; the frame is
    not changed. float32 frames are scaled in single precision, others in
    double."""
    px = np.asarray(px_chw)
    if px.dtype == np.float32:
        s = px * _F32_255
    else:
        s = np.asarray(px, dtype=np.float64) * 255.0
    rgb = np.ascontiguousarray(_scale_clip(s, out=s).astype(np.uint8).transpose(1, 2, 0))
    if cc is not None:
        rgb = cc.apply(rgb)
    return rgb.tobytes()


def rgb_threads():
    """Workers for chunk conversion: CADREL2_RGB_THREADS when it is a decimal
    integer (at least 1, no upper bound), else a third of the usable CPUs
    between 1 and 8. A value that is not an integer is logged."""
    v = os.environ.get(RGB_THREADS_ENV, "").strip()
    if v:
        if _DECIMAL.fullmatch(v):
            return max(int(v), 1)
        _elog(f"{RGB_THREADS_ENV}={_single_quoted(v)} is not an integer — using the default")
    return max(1, min(_MAX_DEFAULT_THREADS, effective_cpu_count() // 3))


def _rgb_pool(n):
    """The process-wide conversion pool, made with at most ``n`` workers by
    the first call; later calls return it whatever ``n`` is."""
    with _state._RGB_POOL_LOCK:
        if _state._RGB_POOL is None:
            _state._RGB_POOL = ThreadPoolExecutor(max_workers=n, thread_name_prefix="c2-rgb")
        return _state._RGB_POOL


def _planar_scratch():
    """This thread's (3, FH, FW) byte scratch, made at its first use."""
    p = getattr(_state._RGB_TLS, "planar", None)
    if p is None:
        p = _state._RGB_TLS.planar = np.empty((3, FH, FW), dtype=np.uint8)
    return p


def _in_place(v, p, lut, row):
    """Scale and clip frame ``v`` where it lies, truncate it into ``p``, apply
    ``lut`` per plane and interleave into ``row``."""
    if v.flags.c_contiguous and row.flags.c_contiguous:
        _kernels.planes_to_rgb888(v, lut, p, row)
        return
    np.multiply(v, _F32_255, out=v)
    _scale_clip(v, out=v)
    np.copyto(p, v, casting="unsafe")
    if lut is not None:
        for c in range(3):
            p[c] = lut[c][p[c]]
    row[...] = p.transpose(1, 2, 0)


def _rgb_convert_range(px, u8, lo, hi, cc):
    """Frames lo .. hi-1 of ``px`` into the same rows of ``u8`` (n, FH, FW, 3),
    in order. Writable float32 frames of shape (3, FH, FW) take the in-place
    path; any other frame is copied through px_to_rgb888."""
    p = _planar_scratch()
    lut = np.ascontiguousarray(cc.lut, dtype=np.uint8) if cc is not None and cc.kind == "lut" else None
    for k in range(lo, hi):
        v = px[k]
        if not (isinstance(v, np.ndarray) and v.dtype == np.float32 and v.shape == (3, FH, FW)
                and v.flags.writeable):
            b = px_to_rgb888(v, cc)
            if len(b) != FRAME_BYTES:
                raise ValueError(f"frame {k} converts to {len(b)} bytes, not {FH}x{FW}x3 = {FRAME_BYTES}")
            u8[k] = np.frombuffer(b, dtype=np.uint8).reshape(FH, FW, 3)
            continue
        _in_place(v, p, lut, u8[k])
        if cc is not None and lut is None:
            u8[k] = cc.apply(u8[k])


def px_to_rgb888_chunk(px, cc=None, threads=1):
    """The n frames of ``px`` as a new (n, FH, FW, 3) uint8 array. With two or
    more workers (at most n) the frames are cut into contiguous ranges, one
    pool task each; the caller waits for all of them and raises the first
    failure in range order."""
    n = len(px)
    u8 = np.empty((n, FH, FW, 3), dtype=np.uint8)
    nt = min(max(threads, 1), n)
    if nt <= 1:
        _rgb_convert_range(px, u8, 0, n, cc)
        return u8
    pool = _rgb_pool(nt)
    step = (n + nt - 1) // nt
    tasks = [pool.submit(_rgb_convert_range, px, u8, lo, min(lo + step, n), cc) for lo in range(0, n, step)]
    wait(tasks)
    for t in tasks:
        err = t.exception()
        if err is not None:
            raise err
    return u8
