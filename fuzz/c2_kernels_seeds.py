"""Seeds of the c2_kernels target (fuzz/seeds.py runs ``fuzz_seeds``), in the
harness's layout: a mode byte (0 stretch of float32, 1 of float64, 2 RGB),
then for a stretch a geometry byte (even: the host's 1312/192/235; odd: two
more bytes pick a small one), a factor byte (below 128: a table entry,
else 8 bytes of a double follow) and samples; for RGB a table flag, 768
table bytes and float samples, three planes' worth."""

import math
import pathlib
import struct

import numpy as np


def _tone(n, dtype="<f4"):
    t = np.arange(n)
    return (0.6 * np.sin(t * 0.05) * np.sin(t * 0.0031)).astype(dtype).tobytes()


def stretch_input(samples: bytes, *, f64=False, factor_index=0, factor=None, geometry=None) -> bytes:
    head = bytes([1 if f64 else 0])
    head += bytes([0]) if geometry is None else bytes([1 | (geometry[0] << 1), geometry[1], geometry[2]])
    head += bytes([factor_index]) if factor is None else b"\x80" + struct.pack("<d", factor)
    return head + samples


def rgb_input(values, lut=True) -> bytes:
    return bytes([2, 1 if lut else 0]) + bytes((i * 7) & 0xFF for i in range(768)) + \
        np.asarray(values, "<f4").tobytes()


def fuzz_seeds(out: pathlib.Path) -> None:
    specials = [0.5, -0.2, 1.7, math.inf, -math.inf, math.nan, 0.999, 1e-40]
    seeds = {
        "host_geometry": stretch_input(_tone(3000)),
        "host_geometry_f64": stretch_input(_tone(1500, "<f8"), f64=True, factor_index=2),
        "lengthen": stretch_input(_tone(2500), factor_index=1),
        "small_geometry": stretch_input(_tone(400), geometry=(10, 3, 9), factor_index=4),
        "raw_factor": stretch_input(_tone(2000), factor=1.9),
        "nan_factor": stretch_input(_tone(50), factor_index=10),
        "wild_samples": stretch_input(np.array(specials * 200, "<f4").tobytes()),
        "rgb_lut": rgb_input((specials * 40)[:300]),
        "rgb_plain": rgb_input(np.linspace(-0.5, 1.5, 3 * 97), lut=False),
    }
    d = out / "c2_kernels"
    d.mkdir(parents=True, exist_ok=True)
    for name, blob in seeds.items():
        (d / name).write_bytes(blob)
