"""Property tests: damaged identity archives and pack files fail cleanly.

Loading either succeeds or raises one of the errors its callers handle; it
never runs out of memory, and its traced peak stays a small multiple of the
input size, also when host.json's numbers lie, and within what the members
may declare in all besides, when they inflate to gigabytes. CI runs a few
examples; HYPOTHESIS_PROFILE=fuzz runs many.
"""

import functools
import json
import os
import pathlib
import shutil
import tempfile
import tracemalloc
import zipfile
from unittest import mock

import numpy as np
from hypothesis import HealthCheck, event, example, given, settings
from hypothesis import strategies as st
from onnxruntime.capi import onnxruntime_pybind11_state as ort_errors

from tests.fixtures import hostile_archives, l2u_avatar, l2u_pack
from velmora._l2u import _npz, host
from velmora._l2u.engine import L2UEngine, L2UInvalid

FUZZ = os.environ.get("HYPOTHESIS_PROFILE") == "fuzz"
PROFILE = settings(max_examples=int(os.environ.get("L2U_FUZZ_EXAMPLES", 3000)) if FUZZ else 40,
                   deadline=None,
                   suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

ARCHIVE_ERRORS = (KeyError, ValueError, TypeError, EOFError, zipfile.BadZipFile)
# The pack also converts JSON values (int() of an infinite float overflows), indexes
# the blink library by axes, and opens graphs and files whose paths the damaged JSON may name.
PACK_ERRORS = ARCHIVE_ERRORS + (OSError, IndexError, OverflowError, ort_errors.Fail,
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


# Stored, deflated (True), or compressed by bz2 or lzma.
compressions = st.sampled_from([False, True, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA])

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
@given(header=header_edits, inner=member_edits, edits=byte_edits, compress=compressions)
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
        return target, ("npz", header, draw(compressions), draw(byte_edits))
    keys = PACK_KEYS if target == "host.json" else FIT_KEYS
    how = draw(st.sampled_from(["bytes", "value", "drop"]))
    if how == "bytes":
        return target, ("bytes", draw(byte_edits))
    return target, (how, draw(st.sampled_from(keys)), draw(json_values))


_BUILT = {}


def _built_once(name, build):
    """``build(folder)`` run once, in a temporary folder kept for the session."""
    if name not in _BUILT:
        d = tempfile.TemporaryDirectory()
        _BUILT[name] = (d, build(pathlib.Path(d.name)))
    return _BUILT[name][1]


def base_pack() -> pathlib.Path:
    """One generated pack, written once; damaged copies link to its graphs."""
    return _built_once("pack", lambda d: l2u_pack.write_pack(d / "pack"))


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


# Members that inflate from nothing to far past the archive, some lying
# about their size or CRC: arrays of zeros, or zeros that are no array.
# What the members may declare in all is held to BOMB_TOTAL here, so that
# members of every size meet the ceiling and some are read.
BOMB_SIZES = [0, 1 << 10, 1 << 18, 1 << 20, 4 << 20, 256 << 20]
BOMB_TOTAL = 8 << 20


@functools.cache
def _bomb(kind, size):
    return hostile_archives.npy_bomb(size) if kind == "npy" and size > 256 else hostile_archives.bomb(size)


bombs = st.lists(st.tuples(st.sampled_from(["npy", "raw"]), st.sampled_from(BOMB_SIZES),
                           st.sampled_from([0, 0, 0, 1, -1, 1 << 20, None]), st.booleans()),
                 min_size=1, max_size=3)


@PROFILE
@given(extra=bombs, at=st.integers(0, len(IDENTITY)))
@example(extra=[("npy", 256 << 20, 0, False)], at=0)
@example(extra=[("raw", 256 << 20, 0, False)], at=len(IDENTITY))
def test_fuzz_identity_bombs(extra, at):
    members = [(k + ".npy", l2u_pack.npy_bytes(v)) for k, v in IDENTITY.items()]
    for i, (kind, size, lie, bad_crc) in enumerate(extra):
        b = _bomb(kind, size)
        members.insert(at, (f"x{i}.npy", b._replace(size=0 if lie is None else max(0, b.size + lie),
                                                       crc=b.crc ^ bad_crc)))
    data = hostile_archives.zip_bytes(dict(members))
    with tempfile.TemporaryDirectory() as d, mock.patch.object(_npz, "MAX_TOTAL", BOMB_TOTAL):
        p = pathlib.Path(d) / "identity.npz"
        p.write_bytes(data)
        peak = load_traced(lambda: host.Identity(str(p), None), ARCHIVE_ERRORS)
    assert peak < BOMB_TOTAL + 16 * len(data) + (4 << 20)


def base_avatar() -> pathlib.Path:
    return _built_once("avatar", lambda d: l2u_avatar.build(d / "mira"))


lying_numbers = st.one_of(
    st.sampled_from([0, 1, -1, 3, 2 ** 31, 2 ** 63, 1e9, 1e12, 1e300, -1e9, 0.5, float("inf"), float("nan"), None,
                     "8", True]),
    st.integers(-(2 ** 70), 2 ** 70))
SIZE_KEYS = ["det_window", "det_F", "det_flow_D", "st_n", "R"]
HEAD_KEYS = ["p", "pf", "S", "nk", "D", "nkf", "ncode", "Lc"]


@settings(PROFILE, max_examples=PROFILE.max_examples if FUZZ else 25)
@given(top=st.dictionaries(st.sampled_from(SIZE_KEYS), lying_numbers, max_size=2),
       head=st.dictionaries(st.sampled_from(HEAD_KEYS + ["hid_shape"]), lying_numbers, max_size=2),
       hid=st.none() | st.lists(lying_numbers, max_size=3))
@example(top={"det_window": 10 ** 5}, head={}, hid=None)
@example(top={"st_n": 10 ** 9}, head={}, hid=None)
@example(top={}, head={"S": 10 ** 12}, hid=[10 ** 5, 10 ** 5])
@example(top={}, head={"nk": float("inf")}, hid=None)
def test_fuzz_host_numbers(top, head, hid):
    """Whatever the size-like numbers of host.json, the engine loads or
    refuses the avatar as L2UInvalid, its traced peak far below what the
    numbers ask for."""
    base = base_avatar()
    with tempfile.TemporaryDirectory() as d:
        root = pathlib.Path(d) / "mira"
        shutil.copytree(base, root, copy_function=os.link)
        doc = json.loads((base / "pack" / "host.json").read_text())
        doc.update(top)
        doc["head"].update(head)
        if hid is not None:
            doc["head"]["hid_shape"] = hid
        (root / "pack" / "host.json").unlink()
        (root / "pack" / "host.json").write_text(json.dumps(doc))
        peak = load_traced(lambda: L2UEngine(root, threads=1), (L2UInvalid,))
    assert peak < 128 << 20

