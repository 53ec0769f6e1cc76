"""The Python reader of packed avatar containers: the index reader and the
unfold the avatar cache runs, on fixed cases and on generated containers.

Every content fault is a ValueError naming the container, found before
anything is written; only real input/output trouble is an OSError. CI runs
a few hundred generated containers; HYPOTHESIS_PROFILE=fuzz runs many."""

import errno
import os
import pathlib
import re
import struct
import tempfile

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from tests.avatar_cache_support import tree
from tests.fixtures import imx_bundles
from tests.fixtures.imx_bundles import Member, pack
from velmora import _offline

FUZZ = os.environ.get("HYPOTHESIS_PROFILE") == "fuzz"
PROFILE = settings(max_examples=int(os.environ.get("UNFOLD_FUZZ_EXAMPLES", 20000)) if FUZZ else 300,
                   deadline=None, suppress_health_check=[HealthCheck.too_slow])

CASES = imx_bundles.container_cases()


def unfold(tmp_path, blob):
    src = tmp_path / "c.imx"
    src.write_bytes(blob)
    out = tmp_path / "out"
    out.mkdir()
    _offline.unfold_imx(str(src), str(out))
    return tree(out), sorted(p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_dir())


@pytest.mark.parametrize("stem, files, folders", [
    ("good", {"a.bin": b"alpha", "b.bin": b"bravo"}, []),
    ("nested", {"a/b/c.bin": b"deep", "a/d.bin": b"shallow", "top.bin": b"top"}, ["a", "a/b"]),
    ("zero", {}, []),
    ("empty_member", {"empty.bin": b"", "a.bin": b"alpha"}, []),
    ("synthetic_small", {"manifest.json": b'{"_imx_synthetic_manifest": true}', "a.bin": b"alpha"}, []),
])
def test_unfold_cases(tmp_path, stem, files, folders):
    assert unfold(tmp_path, CASES[stem]) == (files, folders)


def test_overlapping_members_up_to_four_times(tmp_path):
    got, _ = unfold(tmp_path, CASES["overlap_4x"])
    assert len(got) == 4 and all(v == CASES["overlap_4x"] for v in got.values())


@pytest.mark.parametrize("blob, text", [
    (CASES["version1"], "unsupported IMX container version 1"),
    (CASES["version3"], "unsupported IMX container version 3"),
    (CASES["bad_magic"], "not an IMX container"),
    (CASES["short_header"], "not an IMX container"),
    (b"", "not an IMX container"),
    (CASES["truncated_toc"], "truncated index"),
    (CASES["truncated_name"], "truncated index"),
    (CASES["truncated_offsets"], "truncated index"),
    (CASES["payload_past_end"], "member 'big.bin' lies past the end"),
    (CASES["offset_past_end"], "member 'far.bin' lies past the end"),
    (CASES["one_past_end"], "member 'tail.bin' lies past the end"),
    (CASES["overlap_over_4x"], "more than 4 times"),
    (pack([("a", b"1")], count=65535), "truncated index (65535 members"),
] + [(CASES[stem], "refusing unsafe member name") for stem in CASES if stem.startswith("unsafe_")] + [
    (pack([(name, b"x")]), "refusing unsafe member name")
    for name in ("./a", "a/./b", "a/", "a//b", "x" * 256, "d/" + "y" * 256, b"\xff/..", b"a/\0")
] + [
    (pack([("a", b"1"), ("a/b", b"2")]), "member 'a/b' is both a file and a folder"),
    (pack([("a/b/c", b"1"), ("a/b", b"2")]), "member 'a/b' is both a file and a folder"),
    (pack([("a", b"1"), ("a", b"2")]), "member 'a' is named twice"),
])
def test_content_faults_are_value_errors_before_writing(tmp_path, blob, text):
    with pytest.raises(ValueError) as e:
        unfold(tmp_path, blob)
    assert str(e.value).startswith(str(tmp_path / "c.imx") + ": ") and text in str(e.value)
    assert list((tmp_path / "out").iterdir()) == []


def test_large_members_copy_in_buffer_sized_pieces(tmp_path, monkeypatch):
    monkeypatch.setattr(_offline, "COPY_BUFFER", 7)
    data = imx_bundles.counting_bytes(1000)
    blob = pack([("m/one.bin", data), Member("tail.bin", offset=8, size=53), ("z.bin", b"")])
    got, _ = unfold(tmp_path, blob)
    assert got == {"m/one.bin": data, "tail.bin": blob[8:61], "z.bin": b""}


def test_twenty_mebibytes(tmp_path):
    data = imx_bundles.counting_bytes(20 * 1024 * 1024)
    got, _ = unfold(tmp_path, pack([("big/twenty.bin", data), ("after.bin", b"after")]))
    assert got["big/twenty.bin"] == data and got["after.bin"] == b"after"


def test_input_output_trouble_is_an_oserror(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(FileNotFoundError):
        _offline.unfold_imx(str(tmp_path / "none.imx"), str(out))
    for not_a_file in (tmp_path, tmp_path / "fifo"):
        if not_a_file.name == "fifo":
            os.mkfifo(not_a_file)  # refused at once, without waiting for a writer
        with pytest.raises(OSError) as e:
            _offline.unfold_imx(str(not_a_file), str(out))
        assert e.value.errno == errno.EINVAL and "not a regular file" in str(e.value)
    (tmp_path / "c.imx").write_bytes(CASES["good"])
    with pytest.raises(FileNotFoundError):
        _offline.unfold_imx(str(tmp_path / "c.imx"), str(tmp_path / "missing"))


def test_index_reader_and_header_test(tmp_path):
    blob = CASES["nested"]
    (tmp_path / "n.imx").write_bytes(blob)
    with _offline.open_container(tmp_path / "n.imx") as f:
        assert _offline.is_container(f)
        entries = _offline.read_index(f, "n.imx")
    assert [e.name for e in entries] == ["a/b/c.bin", "a/d.bin", "top.bin"]
    assert [blob[e.offset:e.offset + e.size] for e in entries] == [b"deep", b"shallow", b"top"]
    for stem in ("version3", "bad_magic", "short_header"):
        (tmp_path / "x").write_bytes(CASES[stem])
        with _offline.open_container(tmp_path / "x") as f:
            assert not _offline.is_container(f)


# ---- generated containers ----------------------------------------------------

SAFE_PART = st.sampled_from(["a", "b", "m.bin", "manifest.json", "é", "a\\b", ".x", "C"])
PART = st.one_of(
    SAFE_PART, SAFE_PART, SAFE_PART,
    st.sampled_from([".", "..", "", "x..y", "C:"]),
    st.text(alphabet="ab.:\\\0/", min_size=1, max_size=4),
    st.just("p" * 256),
)
NAME = st.one_of(
    st.lists(SAFE_PART, min_size=1, max_size=3).map("/".join),
    st.lists(SAFE_PART, min_size=1, max_size=3).map("/".join),
    st.lists(PART, min_size=1, max_size=4).map("/".join),
    st.builds(lambda pre, rest: pre + rest, st.sampled_from(["/", "\\", "C:", "./", "../"]),
              st.lists(PART, min_size=1, max_size=3).map("/".join)),
    st.binary(min_size=0, max_size=6),
)


@st.composite
def containers(draw):
    members = []
    for _ in range(draw(st.integers(0, 6))):
        name = draw(NAME)
        data = draw(st.binary(max_size=40))
        m = Member(name, data)
        if draw(st.integers(0, 7)) == 3:
            m.offset = draw(st.integers(0, 400))
            m.size = draw(st.integers(0, 400))
        if draw(st.integers(0, 20)) == 7:
            m.name_len = draw(st.integers(0, 70))
        members.append(m)
    count = draw(st.one_of(st.none(), st.none(), st.none(), st.integers(0, 9)))
    version = draw(st.sampled_from([2] * 8 + [1, 3]))
    blob = pack(members, count=count, version=version)
    if draw(st.integers(0, 9)) == 4:
        blob = blob[:draw(st.integers(0, len(blob)))]
    return blob


def expected_tree(blob):
    """What a good unfold writes: by name, the member's bytes."""
    version, count = struct.unpack_from("<HH", blob, 4)
    at, files = 8, {}
    for _ in range(count):
        (n,) = struct.unpack_from("<H", blob, at)
        name = os.fsdecode(blob[at + 2:at + 2 + n])
        off, size = struct.unpack_from("<QQ", blob, at + 2 + n)
        files[name] = blob[off:off + size]
        at += 2 + n + 16
    return files


@PROFILE
@given(containers())
def test_generated_containers(blob):
    with tempfile.TemporaryDirectory() as sandbox:
        box = pathlib.Path(sandbox)
        src = box / "c.imx"
        src.write_bytes(blob)
        out = box / "out"
        out.mkdir()
        try:
            _offline.unfold_imx(str(src), str(out))
            ok = True
        except ValueError as e:
            assert str(e).startswith(str(src) + ": ")
            why = re.sub(r"'[^']*'|\([^)]*\)|[0-9]+", "", str(e)[len(str(src)) + 2:])
            event("refused: " + " ".join(why.split()))
            ok = False
        # Nothing lands outside the output folder, and nothing at all on a refusal.
        outside = [p for p in box.rglob("*") if p != src and out not in p.parents and p != out]
        assert outside == []
        written = tree(out)
        assert sum(len(v) for v in written.values()) <= 4 * len(blob)
        if ok:
            event("unfolded")
            assert written == expected_tree(blob)
        else:
            assert list(out.iterdir()) == []
