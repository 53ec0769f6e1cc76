"""Seeds of the l2u_kernels target (fuzz/seeds.py runs ``fuzz_seeds``), in
the harness's layout: a mode byte (0 positions, 1 correction, 2 composite,
3 quantise), its size bytes, for the composite a region byte (even: a table
region, odd: six coefficient floats follow) and a grid byte (even: the
canvas grid nudged by the data, odd: raw floats), then float data."""

import pathlib

import numpy as np

SPECIALS = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-45, -1.0, 1.0, -0.5, 0.5, 8388608.0, 3e38]


def _floats(values) -> bytes:
    return np.asarray(values, "<f4").tobytes()


def _mixed(n, seed, lo=-1.5, hi=1.5) -> bytes:
    v = np.random.default_rng(seed).uniform(lo, hi, n)
    v[::7] = np.resize(SPECIALS, v[::7].size)
    return _floats(v)


def composite_input(rows, cols, region=0, raw_grid=False, coef=None, data=b"") -> bytes:
    head = bytes([2, rows - 1, cols - 1])
    head += bytes([2 * region]) if coef is None else b"\x01" + _floats(coef)
    return head + bytes([1 if raw_grid else 0]) + data


def fuzz_seeds(out: pathlib.Path) -> None:
    seeds = {
        "positions": bytes([0, 37, 0]) + _mixed(74, 1),
        "positions_long": bytes([0, 255, 7]) + _mixed(4000, 2),
        "correction": bytes([1, 41, 0]) + _mixed(14 * 41, 3, -3.0, 515.0),
        "correction_signed_zeros": bytes([1, 9, 0]) + _floats([-0.0, 0.5] * 200),
        "correction_empty": bytes([1, 0, 0]),
        "composite_bank_region": composite_input(40, 64, 0, data=_mixed(600, 4, -0.01, 0.01)),
        "composite_eye_region": composite_input(30, 70, 1, data=_mixed(900, 5, -0.02, 0.02)),
        "composite_over_the_edges": composite_input(17, 33, 2, data=_mixed(300, 6)),
        "composite_whole_canvas": composite_input(9, 65, 3, data=_mixed(200, 7, -0.001, 0.001)),
        "composite_from_the_centre": composite_input(12, 20, 4, data=_floats([2.0 ** -14 + 2.0 ** -30] * 64)),
        "composite_raw": composite_input(8, 8, raw_grid=True, coef=[8.0, 0.0, 64.0, 8.0, 0.0, 64.0],
                                         data=_mixed(500, 8)),
        "composite_box_outside": composite_input(5, 6, 0, data=bytes([200, 3, 250, 100]) + _mixed(100, 9)),
        "quantise": bytes([3, 2, 100, 1]) + _mixed(3000, 10),
        "quantise_halves": bytes([3, 1, 9, 0]) + _floats([float.fromhex("-0x1.f9f9f8p-2"),
                                                          float.fromhex("-0x1.f1f1f0p-2"), np.nan] * 9),
    }
    d = out / "l2u_kernels"
    d.mkdir(parents=True, exist_ok=True)
    for name, blob in seeds.items():
        (d / name).write_bytes(blob)
