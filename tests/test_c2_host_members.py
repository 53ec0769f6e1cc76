"""Bundle members read from a directory, a zip archive and an IMX container,
and the container's table of contents."""

import os
import struct
import tracemalloc
import zipfile
import zlib

import pytest

from tests.fixtures import bundle_forms, imx_bundles
from tests.fixtures.bundle_forms import FOLDER, ZipEntry, zip_bytes
from velmora._cadrel2._tflite_host import ZipMemberRefused, _crc, _imx_toc, _listing, _member_bytes, _members

MEMBERS = bundle_forms.sample_members()


@pytest.fixture
def write(tmp_path):
    def write(name, blob):
        p = tmp_path / name
        p.write_bytes(blob)
        return str(p)
    return write


@pytest.fixture
def forms(tmp_path, write):
    """The sample members in every form the reader must treat alike."""
    out = {k: str(v) for k, v in bundle_forms.write_forms(tmp_path / "forms", MEMBERS).items()}
    cases = bundle_forms.zip_cases(MEMBERS)
    out["zip_deflated"] = write("deflated.zip", cases["deflated"])
    for v in (1, 3):
        out[f"imx_v{v}"] = write(f"v{v}.imx", bundle_forms.imx_container(MEMBERS, version=v))
    return out


FORM_IDS = ["dir", "zip", "imx", "zip_deflated", "imx_v1", "imx_v3"]


@pytest.mark.parametrize("form", FORM_IDS)
def test_every_form_gives_the_same_members(forms, form):
    bundle = forms[form]
    for name, data in MEMBERS.items():
        assert _member_bytes(bundle, [name]) == (name, data)
    assert _member_bytes(bundle, ["canon.f32", "canon.bin"]) == ("canon.bin", MEMBERS["canon.bin"])
    assert _member_bytes(bundle, ["canon.f32", "x.tflite"]) == (None, None)
    assert _member_bytes(bundle, []) == (None, None)
    # Archive members answer to their final name only.
    assert _member_bytes(bundle, [FOLDER + "canon.bin"]) == (None, None)
    names = [n for n in _listing(bundle) if n]  # a zip's folder entry lists as ""
    assert sorted(names) == sorted(MEMBERS)


def test_directory_skips_subdirectories_and_lists_everything(tmp_path):
    b = tmp_path / "b"
    (b / "canon.bin").mkdir(parents=True)
    (b / "canon.f32").write_bytes(b"f32")
    (b / ".hidden").write_bytes(b"")
    assert _member_bytes(str(b), ["canon.bin", "canon.f32"]) == ("canon.f32", b"f32")
    assert sorted(_listing(str(b))) == [".hidden", "canon.bin", "canon.f32"]
    assert _listing(str(b)) == os.listdir(b)


def test_later_duplicates_win_and_both_are_listed(write):
    z = write("dup.zip", bundle_forms.zip_cases(MEMBERS)["duplicates"])
    first = next(iter(MEMBERS))
    assert _member_bytes(z, [first]) == (first, MEMBERS[first])
    assert _listing(z) == ["", first, first]
    imx = write("dup.imx", imx_bundles.pack([("a/canon.bin", b"old"), ("canon.bin", b"mid"),
                                             ("b/c/canon.bin", b"new")]))
    assert _member_bytes(imx, ["canon.bin"]) == ("canon.bin", b"new")
    assert _listing(imx) == ["canon.bin"] * 3


@pytest.mark.parametrize("case, cause", [
    ("crc_corrupt", None),
    ("encrypted", RuntimeError),
    ("future_version", NotImplementedError),
    ("bad_utf8_name", UnicodeDecodeError),
    ("bad_deflate", zlib.error),
])
def test_damaged_zip_raises_bad_zip_naming_the_bundle(write, case, cause):
    z = write(case + ".zip", bundle_forms.zip_cases(MEMBERS)[case])
    with pytest.raises(zipfile.BadZipFile) as err:
        _member_bytes(z, list(MEMBERS))
    if cause is None:
        assert "Bad CRC-32" in str(err.value)
    else:
        assert isinstance(err.value.__cause__, cause) and str(err.value).startswith(z + ": ")


@pytest.mark.parametrize("case, member, sizes", [
    ("zip64_huge", "huge.bin", "declares 1099511627776 bytes from 16 compressed"),
    ("ratio_bomb", "bomb.bin", "declares 8388608 bytes from"),
    ("bzip2", "bz.bin", "compression method 12"),
])
def test_zip_members_beyond_the_guard_are_refused_before_inflating(write, case, member, sizes):
    z = write(case + ".zip", bundle_forms.zip_cases(MEMBERS)[case])
    tracemalloc.start()
    try:
        with pytest.raises(ZipMemberRefused) as err:
            _member_bytes(z, [member])
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20
    assert str(err.value).startswith(f"{z}: member '{member}' ") and sizes in str(err.value)
    assert isinstance(err.value, zipfile.BadZipFile)
    assert _listing(z) == [member]


def test_a_zip_member_declaring_more_than_the_archive_holds_is_refused(write):
    z = write("liar.zip", zip_bytes([ZipEntry("m.bin", b"abc", compress_size=1 << 20, file_size=1 << 20)]))
    with pytest.raises(ZipMemberRefused, match="more than the archive's"):
        _member_bytes(z, ["m.bin"])


def test_empty_zip_member_with_a_wrong_crc_is_refused(write):
    z = write("empty.zip", zip_bytes([ZipEntry("e.bin", b"", crc=1)]))
    with pytest.raises(zipfile.BadZipFile, match="Bad CRC-32"):
        _member_bytes(z, ["e.bin"])


def test_imx_entries_past_the_end_give_what_exists(write):
    cases = bundle_forms.imx_cases(MEMBERS)
    far = write("far.imx", cases["offset_past_end"])
    tail = write("tail.imx", cases["size_past_end"])
    tracemalloc.start()
    try:
        assert _member_bytes(far, ["far.bin"]) == ("far.bin", b"")
        assert _member_bytes(tail, ["tail.bin"]) == ("tail.bin", b"tail")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20
    assert _member_bytes(tail, ["canon.bin"]) == ("canon.bin", MEMBERS["canon.bin"])


def test_an_imx_table_is_final_even_when_the_file_is_also_a_zip(write):
    cases = bundle_forms.imx_cases(MEMBERS)
    poly = write("poly.imx", cases["imx_then_zip"])
    with zipfile.ZipFile(poly) as zf:  # the zip side is readable on its own
        assert zf.read("only_in_zip.bin") == b"zip side"
    first = next(iter(MEMBERS))
    assert _member_bytes(poly, ["only_in_zip.bin"]) == (None, None)
    assert _listing(poly) == [first]
    zero_then_zip = write("zero_poly.imx", cases["zero"] + bundle_forms.zip_archive(MEMBERS))
    assert _member_bytes(zero_then_zip, ["canon.bin"]) == (None, None)
    assert _listing(zero_then_zip) == []


@pytest.mark.parametrize("case", ["table_cut", "non_utf8_name"])
def test_unreadable_imx_table_means_no_container(write, case):
    p = write(case + ".imx", bundle_forms.imx_cases(MEMBERS)[case])
    assert _imx_toc(p) is None
    assert _member_bytes(p, list(MEMBERS)) == (None, None) and _listing(p) == []


def test_neither_container_nor_archive(tmp_path, write):
    for p in [write("noise.bin", bytes(range(256)) * 3), write("empty", b""), str(tmp_path / "missing")]:
        assert _member_bytes(p, ["canon.bin"]) == (None, None)
        assert _listing(p) == []


def _head(count, version=2):
    return b"IMX\0" + struct.pack("<HH", version, count)


def _entry(name: bytes, offset, size):
    return struct.pack("<H", len(name)) + name + struct.pack("<QQ", offset, size)


TOC_CASES = [
    ("zero members", _head(0), []),
    ("version 1", _head(1, 1) + _entry(b"a", 1, 2), [("a", 1, 2)]),
    ("version 3", _head(1, 3) + _entry(b"a", 1, 2), [("a", 1, 2)]),
    ("duplicates kept in order", _head(2) + _entry(b"canon.bin", 0, 1) + _entry(b"canon.bin", 5, 6),
     [("canon.bin", 0, 1), ("canon.bin", 5, 6)]),
    ("folders kept", _head(1) + _entry(b"x/y/canon.bin", 9, 9), [("x/y/canon.bin", 9, 9)]),
    ("past the end as stored", _head(1) + _entry(b"m", 2**64 - 1, 2**64 - 1), [("m", 2**64 - 1, 2**64 - 1)]),
    ("empty name", _head(1) + _entry(b"", 3, 4), [("", 3, 4)]),
    ("utf-8 name", _head(1) + _entry("é/ü.bin".encode(), 0, 0), [("é/ü.bin", 0, 0)]),
    ("bytes after the table ignored", _head(1) + _entry(b"m", 0, 0) + b"trailing", [("m", 0, 0)]),
    ("count 3, two entries", _head(3) + _entry(b"a", 0, 0) + _entry(b"b", 0, 0), None),
    ("name cut short", _head(1) + struct.pack("<H", 40) + b"abc", None),
    ("sizes cut short", _head(1) + _entry(b"a", 0, 0)[:-1], None),
    ("one bad name", _head(2) + _entry(b"good", 0, 0) + _entry(b"\xc3(", 0, 0), None),
    ("bad magic", b"IMY\0" + _head(0)[4:], None),
    ("short head", _head(0)[:7], None),
    ("empty file", b"", None),
    ("zip archive", bundle_forms.zip_archive(MEMBERS), None),
]


@pytest.mark.parametrize("blob, toc", [c[1:] for c in TOC_CASES], ids=[c[0] for c in TOC_CASES])
def test_imx_toc(write, blob, toc):
    assert _imx_toc(write("c.imx", blob)) == toc


def test_imx_toc_of_no_file(tmp_path):
    assert _imx_toc(str(tmp_path)) is None
    assert _imx_toc(str(tmp_path / "missing")) is None


@pytest.mark.parametrize("len_a, len_b", [(0, 0), (0, 5), (5, 0), (1, 1), (3, 1000), (4096, 77777)])
def test_crc32_combine_equals_the_crc_of_the_joined_bytes(len_a, len_b):
    a = bytes((i * 7 + 3) & 0xFF for i in range(len_a))
    b = bytes((i * 13 + 1) & 0xFF for i in range(len_b))
    assert _crc.crc32_combine(zlib.crc32(a), zlib.crc32(b), len(b)) == zlib.crc32(a + b)


@pytest.fixture
def small_slices(monkeypatch):
    """Sums in slices of 1 KiB on four threads, and zip members of 2 KiB or
    more take the parallel check."""
    monkeypatch.setattr(_crc, "CRC_SLICE", 1024)
    monkeypatch.setattr(_crc, "effective_cpu_count", lambda: 4)
    monkeypatch.setattr(_members, "CRC_SLICE", 1024)


@pytest.mark.parametrize("size", [0, 1023, 2048, 4097, 10000])
def test_sliced_crc32_equals_zlib(small_slices, size):
    data = bytes((i * 31 + 7) & 0xFF for i in range(size))
    assert _crc.crc32(data) == zlib.crc32(data)


def test_large_stored_members_are_checked_in_slices(small_slices, write):
    data = bytes((i * 31 + 7) & 0xFF for i in range(5000))
    good = write("good.zip", zip_bytes([ZipEntry("m.bin", data)]))
    bad = write("bad.zip", zip_bytes([ZipEntry("m.bin", data, crc=zlib.crc32(data) ^ 0x80)]))
    short = write("short.zip", zip_bytes([ZipEntry("m.bin", data, file_size=5100, compress_size=5100)]))
    assert _member_bytes(good, ["m.bin"]) == ("m.bin", data)
    with pytest.raises(zipfile.BadZipFile, match="Bad CRC-32 for file 'm.bin'"):
        _member_bytes(bad, ["m.bin"])
    with pytest.raises(zipfile.BadZipFile, match="EOFError"):
        _member_bytes(short, ["m.bin"])
