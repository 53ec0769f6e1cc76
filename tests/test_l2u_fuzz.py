"""Property tests: damaged identity archives and pack files fail cleanly.

Loading either succeeds or raises one of the errors its callers handle; it
never runs out of memory, and its traced peak stays a small multiple of the
input size. CI runs a few examples; HYPOTHESIS_PROFILE=fuzz runs many.
"""

import json
import os
import pathlib
import tempfile
import tracemalloc
import zipfile

import numpy as np
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from onnxruntime.capi import onnxruntime_pybind11_state as ort_errors

from tests.fixtures import l2u_pack
from velmora._l2u import host

FUZZ = os.environ.get("HYPOTHESIS_PROFILE") == "fuzz"
PROFILE = settings(max_examples=int(os.environ.get("L2U_FUZZ_EXAMPLES", 3000)) if FUZZ else 40,
                   deadline=None,
                   suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

ARCHIVE_ERRORS = (KeyError, ValueError, TypeError, OSError, EOFError, zipfile.BadZipFile)
# The pack also converts JSON values (int() of an infinite float overflows), indexes
# the blink library by axes, and opens graphs whose paths the damaged JSON may name.
PACK_ERRORS = ARCHIVE_ERRORS + (IndexError, OverflowError, ort_errors.Fail,
                                ort_errors.InvalidArgument, ort_errors.NoSuchFile,
                                ort_errors.InvalidProtobuf, ort_errors.RuntimeException)


def small_identity() -> dict:
    """The identity fixture with every large member shrunk."""
    r = np.random.default_rng(9)
    m = l2u_pack.identity_members()
    m.update(g_src=r.standard_normal((1, 3, 16, 16)).astype(np.float32),
             b_rgb=np.zeros((4, 3, 6, 4), np.float32), b_mask=np.ones((4, 1, 6, 4), np.float32),
             e_rgb=np.zeros((5, 3, 4, 6), np.float32), e_mL=np.ones((5, 1, 4, 6), np.float32),
             e_mR=np.ones((5, 1, 4, 6), np.float32),
             g_f32=np.zeros((1, 2, 2, 2), np.float32), b_f32=np.zeros((4, 2, 2, 2), np.float32),
             g_f128=np.zeros((1, 2, 2, 2), np.float32))
    return m


IDENTITY = small_identity()

byte_edits = st.lists(st.one_of(
    st.tuples(st.just("flip"), st.integers(0, 1 << 30), st.integers(1, 255)),
    st.tuples(st.just("cut"), st.integers(0, 1 << 30)),
    st.tuples(st.just("insert"), st.integers(0, 1 << 30), st.binary(min_size=1, max_size=8)),
), max_size=4)

header_edits = st.none() | st.tuples(
    st.sampled_from(sorted(IDENTITY)),
    st.fixed_dictionaries({}, optional={
        "shape": st.lists(st.one_of(st.integers(0, 8), st.integers(0, 1 << 40)), max_size=5)
        .map(tuple),
        "descr": st.sampled_from(["<f4", "<f8", "|u1", "O", "<U3", ">i8", "|V4", "|b1", "<c8",
                                  "<M8[s]", "|S0", "<f2"]),
        "fortran_order": st.booleans()}))


# Flips inside one member's .npy bytes (mostly its header), the archive kept intact.
member_edits = st.lists(st.tuples(st.sampled_from(sorted(IDENTITY)), st.integers(0, 159),
                                  st.integers(1, 255)), max_size=3)


def apply_edits(data: bytes, edits) -> bytes:
    b = bytearray(data)
    for e in edits:
        if not b:
            break
        at = e[1] % len(b)
        if e[0] == "flip":
            b[at] ^= e[2]
        elif e[0] == "cut":
            del b[at:]
        else:
            b[at:at] = e[2]
    return bytes(b)


def npz_bytes(members, header, compress, inner=()) -> bytes:
    members = dict(members)
    for name, at, bit in inner:
        raw = bytearray(l2u_pack.npy_bytes(members[name]) if not isinstance(members[name], bytes)
                        else members[name])
        raw[at % len(raw)] ^= bit
        members[name] = bytes(raw)
    with tempfile.TemporaryDirectory() as d:
        headers = {header[0]: header[1]} if header else None
        return l2u_pack.write_npz(pathlib.Path(d) / "a.npz", members, headers=headers,
                                  compress=compress).read_bytes()


def load_traced(fn, errors):
    """Runs fn under tracemalloc; returns the traced peak. Allowed errors pass."""
    tracemalloc.start()
    try:
        fn()
        event("loaded")
    except errors as e:
        event(f"refused: {type(e).__name__}")
    finally:
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    return peak


@PROFILE
@given(header=header_edits, inner=member_edits, edits=byte_edits, compress=st.booleans())
def test_fuzz_identity_archive(header, inner, edits, compress):
    data = apply_edits(npz_bytes(IDENTITY, header, compress, inner), edits)
    with tempfile.TemporaryDirectory() as d:
        p = pathlib.Path(d) / "identity.npz"
        p.write_bytes(data)
        peak = load_traced(lambda: host.Identity(str(p), None), ARCHIVE_ERRORS)
    assert peak < 16 * len(data) + (4 << 20)


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=6),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner,
                                                                max_size=3),
    max_leaves=6)

PACK_KEYS = sorted(l2u_pack.host_doc())
FIT_KEYS = sorted(l2u_pack.e3fit_doc())


@st.composite
def pack_damage(draw):
    target = draw(st.sampled_from(["host.json", "e3fit.json", "host.npz"]))
    if target == "host.npz":
        header = draw(st.none() | st.tuples(st.sampled_from(sorted(l2u_pack.host_members())),
                                            header_edits.filter(bool).map(lambda h: h[1])))
        return target, ("npz", header, draw(st.booleans()), draw(byte_edits))
    keys = PACK_KEYS if target == "host.json" else FIT_KEYS
    how = draw(st.sampled_from(["bytes", "value", "drop"]))
    if how == "bytes":
        return target, ("bytes", draw(byte_edits))
    return target, (how, draw(st.sampled_from(keys)), draw(json_values))


_BASE = {}


def base_pack() -> pathlib.Path:
    """One generated pack, written once; damaged copies link to its graphs."""
    if not _BASE:
        _BASE["dir"] = tempfile.TemporaryDirectory()
        _BASE["root"] = l2u_pack.write_pack(pathlib.Path(_BASE["dir"].name) / "pack")
    return _BASE["root"]


def damaged_copy(base: pathlib.Path, dst: pathlib.Path, target, damage) -> int:
    for f in base.iterdir():
        if f.suffix == ".onnx":
            (dst / f.name).symlink_to(f)
        elif f.name != target:
            (dst / f.name).write_bytes(f.read_bytes())
    kind = damage[0]
    if kind == "npz":
        _, header, compress, edits = damage
        data = apply_edits(npz_bytes(l2u_pack.host_members(), header, compress), edits)
    elif kind == "bytes":
        data = apply_edits((base / target).read_bytes(), damage[1])
    else:
        doc = json.loads((base / target).read_text())
        if kind == "drop":
            doc.pop(damage[1], None)
        else:
            doc[damage[1]] = damage[2]
        data = json.dumps(doc).encode()
    (dst / target).write_bytes(data)
    return sum((dst / f).stat().st_size for f in ("host.json", "e3fit.json", "host.npz"))


@PROFILE
@given(damage=pack_damage())
def test_fuzz_pack_files(damage):
    base = base_pack()
    with tempfile.TemporaryDirectory() as d:
        size = damaged_copy(base, pathlib.Path(d), *damage)
        peak = load_traced(lambda: host.Pack(d), PACK_ERRORS)
    assert peak < 16 * size + (4 << 20)
