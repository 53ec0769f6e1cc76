"""Seeds of the paste target (fuzz/seeds.py runs ``fuzz_seeds``), in the
harness's layout: side + 1, ksize, amount and sigma flags (each followed by a
float when odd), the 2x3 crop-to-frame transform, frame width and height,
filter mode, mask choice, gain choice, then bytes cycled into mask, planes
and frame."""

import math
import pathlib
import struct

SIDE = 16
PATTERN = bytes((i * 37 + 11) & 0xFF for i in range(97))


def paste_input(M, *, W=40, H=32, mode=0, ksize=5, amount=None, sigma=None, zero_mask=False) -> bytes:
    head = bytes([SIDE + 1, ksize])
    for value in (amount, sigma):
        head += b"\x00" if value is None else b"\x01" + struct.pack("<f", value)
    head += struct.pack("<6f", *M)
    head += bytes([W, H, mode, 0 if zero_mask else 1, 1])
    return head + PATTERN


def fuzz_seeds(out: pathlib.Path) -> None:
    c, s = math.cos(0.3), math.sin(0.3)
    seeds = {
        "inside_lanczos": paste_input([1, 0, 12, 0, 1, 8]),
        "scaled_bicubic": paste_input([1.5, 0, 2, 0, 1.5, 1], mode=1, amount=0.8, sigma=1.5),
        "rotated_bilinear": paste_input([c, -s, 20, s, c, 2], mode=2, ksize=3),
        "edge_overlap": paste_input([1, 0, -6, 0, 1, 20], mode=3, W=24, H=30),
        "zero_mask": paste_input([1, 0, 12, 0, 1, 8], zero_mask=True),
    }
    d = out / "paste"
    d.mkdir(parents=True, exist_ok=True)
    for name, blob in seeds.items():
        (d / name).write_bytes(blob)
