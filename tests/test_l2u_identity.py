"""Unified-engine identity archive, its safe reader, source planes and bank retrieval."""

import functools
import io
import sys
import tracemalloc
import types
import zipfile
import zlib

import numpy as np
import pytest

from tests.fixtures import hostile_archives, l2u_pack
from velmora._l2u import _npz, host


@pytest.fixture(scope="module")
def id_path(tmp_path_factory):
    return l2u_pack.write_identity(tmp_path_factory.mktemp("l2u") / "identity.npz")


@pytest.fixture(scope="module")
def idn(id_path):
    return host.Identity(str(id_path), {"who": "fixture"})


def test_identity_attributes(idn):
    m = l2u_pack.identity_members()
    assert list(vars(idn)) == ["doc", "src", "idv", "pose", "shift", "e_img", "xcal_m",
                               "bank_key", "bank_sd", "bank_proj", "bank_mu", "roi_m", "roi_e",
                               "r", "planes"]
    assert idn.doc == {"who": "fixture"}
    assert list(idn.src) == ["kp_c", "R", "exp", "t", "scale", "x_s"]
    for k, member in (("kp_c", "src_kp_c"), ("R", "src_R"), ("exp", "src_exp"), ("t", "src_t")):
        assert idn.src[k].dtype == np.float64
        np.testing.assert_array_equal(idn.src[k], m[member])
    assert idn.src["scale"] == 1.25 and type(idn.src["scale"]) is float
    assert idn.src["x_s"].dtype == np.float32 and idn.src["x_s"].flags.c_contiguous
    assert idn.shift == 0.125 and type(idn.shift) is float
    for k in ("idv", "pose", "e_img", "xcal_m", "bank_key", "bank_sd", "bank_proj", "bank_mu"):
        assert getattr(idn, k).dtype == np.float64, k
    assert idn.roi_m.dtype == idn.roi_e.dtype == np.float32
    assert tuple(idn.roi_m) == l2u_pack.BANK_ROI
    assert list(idn.r) == list(host._RENDER_MEMBERS)
    for k, v in idn.r.items():
        assert v.dtype == np.float32 and v.flags.c_contiguous, k
        np.testing.assert_array_equal(v, m[k])
    assert idn.planes.shape == (1, 12, 512, 512) and idn.planes.dtype == np.float32
    np.testing.assert_array_equal(idn.planes, host.cone(idn.r["g_src"]))


def test_identity_conversions(tmp_path):
    # Integer single-element members become one double; layouts are kept by f64 and the rois.
    fortran = np.asfortranarray(np.arange(12.0).reshape(3, 4))
    p = l2u_pack.write_identity(tmp_path / "i.npz", members={
        "src_scale": np.array([3], np.int32), "shift": np.int64(-2), "e_img": fortran,
        "g_f32": np.asfortranarray(np.ones((1, 2, 3, 4), np.float64)), "extra": np.arange(3)})
    idn = host.Identity(p, None)
    assert idn.src["scale"] == 3.0 and type(idn.src["scale"]) is float
    assert idn.shift == -2.0 and type(idn.shift) is float
    assert idn.e_img.flags.f_contiguous
    np.testing.assert_array_equal(idn.e_img, fortran)
    assert idn.r["g_f32"].flags.c_contiguous and idn.r["g_f32"].dtype == np.float32
    bad = l2u_pack.write_identity(tmp_path / "b.npz", members={"shift": np.zeros(2)})
    with pytest.raises(ValueError):
        host.Identity(bad, None)


def test_identity_from_open_file_and_compressed_archive(tmp_path, idn):
    p = l2u_pack.write_identity(tmp_path / "z.npz", compress=True)
    with open(p, "rb") as f:
        z = host.Identity(f, None)
        assert not f.closed
    np.testing.assert_array_equal(z.planes, idn.planes)
    np.testing.assert_array_equal(z.bank_key, idn.bank_key)


def test_empty_members_give_none(tmp_path):
    p = l2u_pack.write_identity(tmp_path / "e.npz", empty=("xcal_m", "bank_proj", "bank_mu"))
    idn = host.Identity(p, None)
    assert idn.xcal_m is None and idn.bank_proj is None and idn.bank_mu is None
    r = host.Retr(idn)
    assert r.Kb is idn.bank_key and r.proj is None and r.mu is None
    # Raw keys, divided by bank_sd, nothing subtracted.
    keys = idn.bank_key[[2, 0, 3]] + 0.01
    np.testing.assert_array_equal(r(keys), [2, 0, 3])


@pytest.mark.parametrize("variant, error, match", [
    ({"members": {"bank_mu": None}, "empty": ("bank_proj",)}, KeyError, "bank_mu"),
    ({"members": {"e_x": None}}, KeyError, "e_x"),
    ({"pickled": "idv"}, ValueError, r"identity\.npz: member 'idv\.npy'.*allow_pickle=False"),
    ({"members": {"g_src": np.zeros((3, 8, 8), np.float32)}}, ValueError, "pad|shape"),
])
def test_identity_refusals(tmp_path, variant, error, match):
    p = l2u_pack.write_identity(tmp_path / "identity.npz", **variant)
    with pytest.raises(error, match=match):
        host.Identity(str(p), None)


def _peak_while(fn):
    tracemalloc.start()
    try:
        fn()
    finally:
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    return peak


def _refusal_and_peak(p, read=lambda p: host.Identity(str(p), None), error=ValueError):
    """The text of the ``error`` that ``read(p)`` (loading the identity at
    ``p``) raises (None without one), and the traced peak of the attempt."""
    errors = []

    def load():
        try:
            read(p)
        except error as e:
            errors.append(str(e))

    peak = _peak_while(load)
    return (errors or [None])[0], peak


@pytest.mark.parametrize("compress", [False, True])
def test_oversized_header_refused_before_allocation(tmp_path, compress):
    # g_src holds 3 MiB but its header claims 48 GiB.
    p = l2u_pack.write_identity(tmp_path / "identity.npz", oversized="g_src", compress=compress)
    error, peak = _refusal_and_peak(p)
    assert error and "identity.npz: member 'g_src.npy'" in error
    assert "51539607552 bytes" in error
    assert peak < 32 << 20


@pytest.mark.parametrize("claim", [(1, 3, 512, 511), (1, 3, 512, 513), (2, 3, 512, 512)])
def test_header_must_match_member_size(tmp_path, claim):
    members = {"a": np.zeros((1, 3, 512, 512), np.float32)}
    p = l2u_pack.write_npz(tmp_path / "x.npz", members, headers={"a": claim})
    with pytest.raises(ValueError, match="member 'a.npy'"):
        _npz.arrays(p)


def test_reader_matches_numpy_on_every_layout(tmp_path):
    members = {"f": np.asfortranarray(np.arange(24.0).reshape(2, 3, 4)),
               "be": np.arange(5, dtype=">i4"), "s": np.float16(2.5), "e": np.zeros((0, 3)),
               "u": np.array(["ab", "c"]), "rec": np.zeros(2, dtype=[("x", "<f4"), ("y", "u1")]),
               "b": np.array([True, False])}
    for compress in (False, True):
        p = l2u_pack.write_npz(tmp_path / f"{compress}.npz", members, compress=compress)
        got = _npz.arrays(p)
        with np.load(p) as ref:
            assert list(got) == list(ref.files)
            for k in ref.files:
                assert got[k].dtype == ref[k].dtype and got[k].shape == ref[k].shape
                np.testing.assert_array_equal(got[k], ref[k])
                assert got[k].flags.writeable


def test_reader_errors_name_the_archive(tmp_path):
    p = tmp_path / "broken.npz"
    p.write_bytes(b"not a zip at all")
    with pytest.raises(zipfile.BadZipFile):
        _npz.arrays(p)
    # An unsupported compression method is reported as a bad archive naming the file.
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        zf.writestr("a.npy", l2u_pack.npy_bytes(np.arange(3)))
    raw = bytearray(buf.getvalue())
    for sig in (b"PK\x03\x04", b"PK\x01\x02"):
        at = raw.find(sig)
        off = 8 if sig == b"PK\x03\x04" else 10
        raw[at + off:at + off + 2] = (99).to_bytes(2, "little")
    p.write_bytes(bytes(raw))
    with pytest.raises(zipfile.BadZipFile, match="broken.npz"):
        _npz.arrays(p)
    # So is a zip version past what the reader knows (11.0 needed to extract).
    raw = bytearray(buf.getvalue())
    at = raw.find(b"PK\x01\x02")
    raw[at + 6:at + 8] = (110).to_bytes(2, "little")
    p.write_bytes(bytes(raw))
    with pytest.raises(zipfile.BadZipFile, match="broken.npz: zip file version 11.0"):
        _npz.arrays(p)
    # Flipped data fails the member's CRC.
    good = l2u_pack.write_npz(tmp_path / "crc.npz", {"a": np.arange(64.0)})
    raw = bytearray(good.read_bytes())
    raw[raw.find(b"PK\x01\x02") - 9] ^= 0x40
    good.write_bytes(bytes(raw))
    with pytest.raises(zipfile.BadZipFile):
        _npz.arrays(good)


# ---------------------------------------------------------------- cone

def test_cone_of_quadratic_and_constant():
    H, W = 9, 11
    y, x = np.mgrid[0:H, 0:W].astype(np.float64)
    a, b, c, e = 0.5, -1.5, 0.25, 0.125
    quad = a * x**2 + b * y**2 + c * x * y + e * x**2 * y**2
    P = np.stack([quad, 3 - quad])[None].astype(np.float32)      # (1, 2, H, W)
    out = host.cone(P)
    assert out.shape == (1, 8, H, W) and out.dtype == np.float32 and out.flags.c_contiguous
    np.testing.assert_array_equal(out[:, :2], P)
    inner = (slice(None), 0, slice(1, H - 1), slice(1, W - 1))
    d2x, d2y, d2xy = out[:, 2], out[:, 4], out[:, 6]
    np.testing.assert_array_equal(d2x[inner[0], inner[2], inner[3]],
                                  (2 * a + 2 * e * y**2)[1:-1, 1:-1].astype(np.float32)[None])
    np.testing.assert_array_equal(d2y[inner[0], inner[2], inner[3]],
                                  (2 * b + 2 * e * x**2)[1:-1, 1:-1].astype(np.float32)[None])
    np.testing.assert_array_equal(d2xy[inner[0], inner[2], inner[3]], np.full((1, H - 2, W - 2), 4 * e))
    # Channel c of block j sits at j * C + c: the second plane's differences are negated.
    np.testing.assert_array_equal(out[:, 3], -out[:, 2])
    flat = host.cone(np.full((2, 3, 5, 4), 7.0, np.float32))
    np.testing.assert_array_equal(flat[:, 3:], 0)
    np.testing.assert_array_equal(flat[:, :3], 7.0)


def test_cone_of_one_row():
    row = np.array([[[[1.0, 4.0, 9.0, 16.0, 20.0]]]], np.float32)
    out = host.cone(row)
    np.testing.assert_array_equal(out[0, 1, 0], [3.0, 2.0, 2.0, -3.0, -4.0])
    np.testing.assert_array_equal(out[0, 2:], 0)


def test_cone_needs_four_axes():
    with pytest.raises(ValueError):
        host.cone(np.zeros((3, 4, 4)))


# ---------------------------------------------------------------- retrieval

def _bank(points, sd=1.0):
    pts = np.asarray(points, np.float64).reshape(len(points), -1)
    return types.SimpleNamespace(bank_key=pts, bank_sd=np.full(pts.shape[1], sd),
                                 bank_proj=None, bank_mu=None)


@pytest.mark.parametrize("d_prev, kept", [(1.17, True), (1.18, False), (1.0 / 0.85, True),
                                          (1.0, True), (2.0, False)])
def test_hysteresis(d_prev, kept):
    # Entry 0 sits at d_prev from the origin, entry 1 at exactly 1.0: distances are exact.
    r = host.Retr(_bank([[d_prev], [-1.0]]))
    first = r([[d_prev]])
    assert first.tolist() == [0] and r.prev == 0
    assert r([[0.0]]).tolist() == [0 if kept else 1]


def test_ties_take_the_lower_index_and_empty_blocks_keep_prev():
    r = host.Retr(_bank([[5.0], [-1.0], [1.0], [-1.0]]))
    assert r([[0.0]]).tolist() == [1]
    empty = r(np.zeros((0, 1)))
    assert empty.dtype == np.int64 and empty.shape == (0,) and r.prev == 1
    assert r([]).dtype == np.int64
    wide = host.Retr(_bank([[0.0, 0.0], [1.0, 1.0]]))
    wide([[1.0, 1.0]])
    with pytest.raises(ValueError):
        wide(np.zeros((2, 3)))
    assert wide.prev == 1


def test_retrieval_continues_across_calls(idn):
    keys = np.random.default_rng(1).standard_normal((40, l2u_pack.K_KEY)) * 2
    whole = host.Retr(idn)(keys)
    split = host.Retr(idn)
    parts = np.concatenate([split(keys[:13]), split(keys[13:14]), split(keys[14:])])
    np.testing.assert_array_equal(parts, whole)
    assert whole.dtype == np.int64 and len(set(whole.tolist())) > 1
    # Hysteresis changes the result: a plain nearest search switches more often.
    plain = host.Retr(idn, hyst=1.0)
    assert np.count_nonzero(np.diff(plain(keys))) >= np.count_nonzero(np.diff(whole))


def test_projection_applies_to_bank_and_frame_keys_alike(idn):
    keys = np.random.default_rng(2).standard_normal((25, l2u_pack.K_KEY))
    pre = types.SimpleNamespace(bank_key=(idn.bank_key - idn.bank_mu) @ idn.bank_proj,
                                bank_sd=idn.bank_sd, bank_proj=None, bank_mu=None)
    r = host.Retr(idn)
    np.testing.assert_allclose(r.Kb, pre.bank_key)
    np.testing.assert_array_equal(r(keys), host.Retr(pre)((keys - idn.bank_mu) @ idn.bank_proj))


def test_per_entry_divisor():
    bank = _bank([[0.0, 0.0], [3.0, 0.0]])
    bank.bank_sd = np.array([[1.0, 1.0], [10.0, 1.0]])        # entry 1 is far less strict in x
    assert host.Retr(bank)([[2.0, 0.0]]).tolist() == [1]
    bank.bank_sd = np.ones(2)
    assert host.Retr(bank)([[1.0, 0.0]]).tolist() == [0]


def test_projection_without_mean_fails(tmp_path):
    p = l2u_pack.write_identity(tmp_path / "i.npz", empty=("bank_mu",))
    idn = host.Identity(p, None)
    with pytest.raises(TypeError):
        host.Retr(idn)


def test_members_larger_than_memory_are_refused(tmp_path, monkeypatch):
    p = l2u_pack.write_npz(tmp_path / "big.npz", {"small": np.zeros(8), "big": np.zeros(4096)})
    monkeypatch.setattr(_npz, "_physical_memory", lambda: 1024)
    with pytest.raises(ValueError, match=r"big\.npz: member 'big\.npy': array of 32768 bytes exceeds"):
        _npz.arrays(p)


@pytest.mark.parametrize("payload, match", [
    (b"\x93NUMPY", "not an array"),
    (b"\x93NUMPY\x01\x00\x10\x00{'descr': '<f8'}   \n", "member 'a.npy'"),
    (b"\x93NUMPY\x07\x00\x10\x00", "unsupported array format version"),
    (l2u_pack.npy_bytes(np.arange(3)).replace(b"(3,)", b"(3,("), "unreadable array header"),
])
def test_bad_members_are_named(tmp_path, payload, match):
    p = tmp_path / "m.npz"
    with zipfile.ZipFile(p, "w") as zf:
        zf.writestr("a.npy", payload)
    with pytest.raises(ValueError, match=match) as e:
        _npz.arrays(p)
    assert "m.npz: member 'a.npy'" in str(e.value)


def _with_members(src, dst, extra):
    """The archive ``src`` with ``extra`` members (bytes or deflated streams) after its own."""
    with zipfile.ZipFile(src) as zf:
        members = {i.filename: zf.read(i) for i in zf.infolist()}
    return hostile_archives.write_zip(dst, {**members, **extra})


def test_members_that_are_no_array_are_read_and_ignored(tmp_path, id_path):
    p = _with_members(id_path, tmp_path / "i.npz", {"notes.txt": b"made by hand", "x.npy": b"not numpy",
                                                    "short.npy": b"\x93NU", "empty.npy": b""})
    idn = host.Identity(p, None)
    assert set(_npz.arrays(p)) == set(l2u_pack.identity_members())
    np.testing.assert_array_equal(idn.r["g_src"], l2u_pack.identity_members()["g_src"])
    # Read through all the same: a damaged one is refused.
    raw = bytearray(p.read_bytes())
    at = raw.find(b"notes.txt") + len(b"notes.txt")  # the local header's name; its data follows
    raw[at + 2] ^= 0x40
    p.write_bytes(bytes(raw))
    with pytest.raises(zipfile.BadZipFile, match="notes.txt"):
        _npz.arrays(p)


@pytest.mark.parametrize("compress", [False, True])
def test_archives_read_without_lzma(tmp_path, monkeypatch, compress):
    # A Python built without lzma still reads stored and deflated archives,
    # and refuses lzma members naming the cause.
    lzma_archive = l2u_pack.write_npz(tmp_path / "x.npz", {"a": np.arange(6.0)}, compress=zipfile.ZIP_LZMA)
    monkeypatch.setitem(sys.modules, "lzma", None)
    with pytest.raises(zipfile.BadZipFile, match="x.npz: member 'a.npy': it is compressed by lzma, which this "
                                                 "Python lacks"):
        _npz.arrays(lzma_archive)
    p = l2u_pack.write_npz(tmp_path / "a.npz", {"a": np.arange(6.0)}, compress=compress)
    np.testing.assert_array_equal(_npz.arrays(p)["a"], np.arange(6.0))
    broken = bytearray(p.read_bytes())
    broken[broken.find(b"PK\x01\x02") - 9] ^= 0x40
    p.write_bytes(bytes(broken))
    with pytest.raises(zipfile.BadZipFile):
        _npz.arrays(p)


def _bombs(size, counts):
    """``counts`` members of ``size`` bytes: .npy arrays of zeros, or zeros that are no array."""
    return {f"pad{i}.npy": hostile_archives.npy_bomb(size) if i % 2 == 0 else hostile_archives.bomb(size)
            for i in range(counts)}


@pytest.mark.parametrize("size, count, refused", [
    (2 << 30, 1, "pad0.npy"),    # one member of 2 GiB of zeros
    (2 << 30, 4, "pad0.npy"),    # four of them
    (0.4, 3, "pad2.npy"),        # each within the ceiling, the third past it in all
])
def test_members_past_the_ceiling_are_refused_unread(tmp_path, id_path, size, count, refused):
    each = size if isinstance(size, int) else int(size * _npz.MAX_TOTAL)
    p = _with_members(id_path, tmp_path / "i.npz", _bombs(each, count))
    assert p.stat().st_size < id_path.stat().st_size + count * each // 1000
    error, peak = _refusal_and_peak(p)
    assert error and (f"i.npz: member {refused!r} declares {each} bytes, which takes the compressed members "
                      f"past {_npz.MAX_TOTAL} bytes in all") in error
    assert peak < 4 << 20


@pytest.mark.parametrize("over", [0, 1])
def test_members_up_to_the_ceiling_are_read(tmp_path, monkeypatch, over):
    monkeypatch.setattr(_npz, "MAX_TOTAL", 4 << 20)
    p = hostile_archives.write_zip(tmp_path / "z.npz", {"pad0.npy": hostile_archives.npy_bomb(2 << 20),
                                                        "pad1.npy": hostile_archives.bomb((2 << 20) + over)})
    if over:
        with pytest.raises(ValueError, match=f"member 'pad1.npy' declares {(2 << 20) + 1} bytes, which takes"):
            _npz.arrays(p)
        return
    arrays = _npz.arrays(p)
    assert list(arrays) == ["pad0"] and (2 << 20) - 256 < arrays["pad0"].nbytes and not arrays["pad0"].any()


def _mixed(path, members):
    """An archive of ``members``: name -> (array, zipfile method)."""
    with zipfile.ZipFile(path, "w") as zf:
        for name, (arr, method) in members.items():
            zf.writestr(name + ".npy", l2u_pack.npy_bytes(arr), compress_type=method)
    return path


@pytest.mark.parametrize("members", [
    {"a": (np.arange(3 << 17, dtype=np.float64), zipfile.ZIP_STORED),     # 3 MiB each
     "b": (np.arange(3 << 17, dtype=np.float64)[::-1], zipfile.ZIP_STORED)},
    {"a": (np.arange(3 << 17, dtype=np.float64), zipfile.ZIP_STORED),
     "z": (np.zeros(120 << 10), zipfile.ZIP_DEFLATED),                    # 960 KiB, under the total
     "b": (np.ones(3 << 17), zipfile.ZIP_STORED)},
], ids=["stored", "stored beside deflated"])
def test_stored_members_past_the_total_are_read(tmp_path, monkeypatch, members):
    # A stored member is its own bytes, which the file holds: only compressed
    # members count towards the total.
    monkeypatch.setattr(_npz, "MAX_TOTAL", 1 << 20)
    p = _mixed(tmp_path / "a.npz", members)
    got = _npz.arrays(p)
    assert list(got) == list(members)
    for k, (arr, _) in members.items():
        np.testing.assert_array_equal(got[k], arr)
    # The compressed members still count, whatever is stored beside them.
    big = _mixed(tmp_path / "b.npz", {**members, "y": (np.zeros(1 << 17), zipfile.ZIP_DEFLATED)})
    with pytest.raises(ValueError, match="member 'y.npy' declares 1048704 bytes, which takes the compressed "
                                         "members past 1048576 bytes in all"):
        _npz.arrays(big)


def test_an_identity_stored_past_the_total_opens(id_path, monkeypatch):
    monkeypatch.setattr(_npz, "MAX_TOTAL", 1 << 20)
    with zipfile.ZipFile(id_path) as zf:
        assert sum(i.file_size for i in zf.infolist()) > 3 * _npz.MAX_TOTAL
    idn = host.Identity(id_path, None)
    np.testing.assert_array_equal(idn.r["g_src"], l2u_pack.identity_members()["g_src"])


def _local_part(members):
    """The local headers and data of ``members`` as zip_bytes writes them."""
    data = hostile_archives.zip_bytes(members)
    return data[:data.find(b"PK\x01\x02")]


def _stored_deflate(data):
    """``data`` as a deflate stream of stored blocks (a 5-byte header before it)."""
    c = zlib.compressobj(0, zlib.DEFLATED, -15)
    stream = c.compress(data) + c.flush()
    assert stream[5:5 + len(data)] == data
    return hostile_archives.Deflated(stream, len(data), zlib.crc32(data))


_NPY = l2u_pack.npy_bytes(np.arange(1 << 19, dtype=np.float64))  # 4 MiB
_SMALL = l2u_pack.npy_bytes(np.arange(8.0))
_DEFLATED = hostile_archives.packed(_SMALL, zipfile.ZIP_DEFLATED)
_DATA_AT = 30 + len("a.npy")  # where the first member's data begins


def _moved(members, moves):
    """An archive of ``members`` whose directory entries named in ``moves`` point at other bytes."""
    return hostile_archives.pointed(hostile_archives.zip_bytes(members), moves)


# name: (the archive, the two members named, the first and last byte they share)
SHARED = {
    # Three entries over one 4 MiB member read 12 MiB of arrays.
    "entries over one stored member": (
        _moved({"a.npy": _NPY, "b.npy": _NPY, "c.npy": _NPY}, {"b.npy": 0, "c.npy": 0}),
        "a.npy", "b.npy", (0, _DATA_AT + len(_NPY) - 1)),
    "an entry inside a stored member": (
        _moved({"a.npy": _local_part({"b.npy": _SMALL}), "b.npy": _SMALL}, {"b.npy": _DATA_AT}),
        "a.npy", "b.npy", (_DATA_AT, 2 * _DATA_AT + len(_SMALL) - 1)),
    "a deflated entry inside a stored member": (
        _moved({"a.npy": _local_part({"b.npy": _DEFLATED}), "b.npy": _DEFLATED}, {"b.npy": _DATA_AT}),
        "a.npy", "b.npy", (_DATA_AT, 2 * _DATA_AT + len(_DEFLATED.stream) - 1)),
    "a stored entry inside a deflated member": (
        _moved({"a.npy": _stored_deflate(_local_part({"b.npy": _SMALL})), "b.npy": _SMALL}, {"b.npy": _DATA_AT + 5}),
        "a.npy", "b.npy", (_DATA_AT + 5, 2 * _DATA_AT + 5 + len(_SMALL) - 1)),
    # Their data is empty; their local headers are one.
    "entries over one empty member": (
        _moved({"a.npy": b"", "b.npy": b""}, {"b.npy": 0}), "a.npy", "b.npy", (0, _DATA_AT - 1)),
}


@pytest.mark.parametrize("case", SHARED)
def test_members_that_share_bytes_are_refused_unread(tmp_path, case):
    data, first, second, (lo, hi) = SHARED[case]
    p = tmp_path / "s.npz"
    p.write_bytes(data)
    error, peak = _refusal_and_peak(p, _npz.arrays, zipfile.BadZipFile)
    assert error == f"{p}: members {first!r} and {second!r} share the archive's bytes {lo} to {hi}"
    assert peak < 1 << 20


METHODS = [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA]


@functools.cache
def _packed(data_size, method, npy=True):
    data = l2u_pack.npy_bytes(np.zeros(data_size, np.uint8)) if npy else bytes(data_size)
    return hostile_archives.packed(data, method)


@pytest.mark.parametrize("method", METHODS)
def test_a_member_as_dense_as_its_method_allows_is_read(tmp_path, method):
    # 16 MiB of zeros: about 1000 times smaller deflated, 7000 times by lzma, 100,000 by bz2.
    m = _packed(16 << 20, method)
    p = hostile_archives.write_zip(tmp_path / "z.npz", {"z.npy": m})
    got = []
    peak = _peak_while(lambda: got.append(_npz.arrays(p)["z"]))
    assert got[0].size == 16 << 20 and not got[0].any()
    # Inflated in pieces: the array, lzma's dictionary (8 MiB as zipfile writes it) and a few MiB.
    assert peak < (16 << 20) + (8 << 20 if method == zipfile.ZIP_LZMA else 0) + (4 << 20)
    # One byte more than the member's compressed bytes can give is refused unread.
    most = _npz.INFLATE_MAX[method] * len(m.stream)
    p = hostile_archives.write_zip(tmp_path / "over.npz", {"z.npy": m._replace(size=most + 1)})
    why = " but holds" if method == zipfile.ZIP_STORED else ", more than its"
    with pytest.raises(ValueError, match=f"member 'z.npy' declares {most + 1} bytes{why} {len(m.stream)}"):
        _npz.arrays(p)


@pytest.mark.parametrize("method, size", [(zipfile.ZIP_DEFLATED, 64 << 20), (zipfile.ZIP_BZIP2, 64 << 20),
                                          (zipfile.ZIP_LZMA, 16 << 20)])
def test_a_member_is_inflated_no_further_than_it_declares(tmp_path, method, size):
    # Zeros that declare 1000 bytes: inflated in pieces, stopped past the 1000th.
    m = _packed(size, method, npy=False)
    liar = m._replace(size=1000, crc=zlib.crc32(bytes(1000)))
    p = hostile_archives.write_zip(tmp_path / "liar.npz", {"a.npy": liar})
    errors = []

    def load():
        try:
            _npz.arrays(p)
        except zipfile.BadZipFile as e:
            errors.append(str(e))

    peak = _peak_while(load)
    assert errors and "liar.npz: member 'a.npy': inflates past the 1000 bytes it declares" in errors[0]
    assert peak < 4 << 20


@pytest.mark.parametrize("method", METHODS[1:])
def test_a_corrupt_member_is_refused_naming_it(tmp_path, method):
    m = hostile_archives.packed(l2u_pack.npy_bytes(np.arange(4096.0)), method)
    stream = bytearray(m.stream)
    stream[len(stream) * 3 // 4] ^= 0x55
    p = hostile_archives.write_zip(tmp_path / "m.npz", {"a.npy": m._replace(stream=bytes(stream))})
    with pytest.raises(zipfile.BadZipFile, match="m.npz: member 'a.npy'"):
        _npz.arrays(p)


def test_a_bz2_stream_that_is_no_bz2_is_refused(tmp_path):
    m = _packed(1 << 16, zipfile.ZIP_BZIP2)
    p = hostile_archives.write_zip(tmp_path / "m.npz", {"a.npy": m._replace(stream=b"BZh9" + bytes(60))})
    with pytest.raises(zipfile.BadZipFile, match=r"m.npz: member 'a.npy': OSError: Invalid data stream"):
        _npz.arrays(p)


@pytest.mark.parametrize("method", METHODS[1:])
def test_a_plain_identity_compressed_far_past_eight_times_opens(tmp_path, method):
    plain = l2u_pack.plain_pictures()
    p = l2u_pack.write_identity(tmp_path / "identity.npz", members=plain, compress=method)
    with zipfile.ZipFile(p) as zf:
        assert sum(i.file_size for i in zf.infolist()) > 20 * p.stat().st_size
    idn = host.Identity(p, None)
    for k, v in plain.items():
        np.testing.assert_array_equal(idn.r[k], v)


@pytest.mark.parametrize("load, member", [
    (lambda d: host.Identity(l2u_pack.write_identity(d / "identity.npz", members={"g_src": b"garbage"}), None),
     "identity.npz: member 'g_src.npy'"),
    (lambda d: host.Pack(str(l2u_pack.write_pack(d / "pack", members={"W": b"garbage"}))),
     "host.npz: member 'W.npy'"),
])
def test_a_required_member_that_is_no_array_is_refused_naming_it(tmp_path, load, member):
    # Members that are no array are read and ignored (above); one that is looked up is refused.
    with pytest.raises(ValueError, match=f"{member}: not an array: it begins with b'garbag', not "):
        load(tmp_path)
