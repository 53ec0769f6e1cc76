"""velmora._imx_engine: the manifest of a bundle directory or a packed
avatar file, and the engine identifier it names."""

import json
import os
import pathlib
import subprocess
import sys
import threading

import pytest

from tests.fixtures import cadrel2_bundles, imx_bundles, light_bundle, lumeth1_avatar
from velmora._imx_engine import (UNKNOWN, ManifestError, engine_id_for_path, read_manifest,
                                 resolve_engine)

MANIFEST = {"format": "le-bundle-v0", "agent": "anna", "NT": 6}


def directory(tmp_path, manifest=None):
    d = tmp_path / "dir"
    d.mkdir()
    if manifest is not None:
        (d / "manifest.json").write_bytes(manifest)
    return d


def packed(tmp_path, members, **kw):
    p = tmp_path / "avatar.imx"
    p.write_bytes(imx_bundles.pack(members, **kw))
    return p


@pytest.mark.parametrize("make, want", [
    (lambda t: directory(t, json.dumps(MANIFEST).encode()), MANIFEST),
    (lambda t: directory(t), None),
    (lambda t: packed(t, [("a.bin", b"12"), ("manifest.json", json.dumps(MANIFEST).encode())]), MANIFEST),
    (lambda t: packed(t, [("a.bin", b"12"), ("sub/manifest.json", b"{}")]), None),
    (lambda t: packed(t, []), None),
    (lambda t: (t / "notes.txt").write_text("hello") and t / "notes.txt", None),
    (lambda t: (t / "short").write_bytes(b"IM") and t / "short", None),
    (lambda t: t / "missing", None),
], ids=["directory", "directory without", "packed", "packed without", "empty container", "text file",
        "two bytes", "missing"])
def test_manifests_read(tmp_path, make, want):
    assert read_manifest(str(make(tmp_path))) == want


def test_a_fifo_is_not_waited_on(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    d = directory(tmp_path)
    os.mkfifo(d / "manifest.json")
    done = []
    t = threading.Thread(target=lambda: done.append((_raises(fifo), _raises(d))), daemon=True)
    t.start()
    t.join(5)
    assert done == [(True, True)]


@pytest.mark.parametrize("special, kind", [("fifo", "a FIFO"), ("/dev/null", "a character device")])
def test_a_path_that_is_neither_a_folder_nor_a_file_is_refused_as_such(tmp_path, special, kind):
    # Not a manifest-less (lumeth1) avatar to be refused as "not a directory".
    path = tmp_path / "avatar.imx"
    if special == "fifo":
        os.mkfifo(path)
    else:
        path.symlink_to(special)
    with pytest.raises(OSError) as e:
        read_manifest(str(path))
    assert str(e.value) == f"[Errno 22] neither an avatar folder nor an avatar file ({kind}): '{path}'"


def with_names(members, *names):
    return sorted(members.items()) + [(name, b"x") for name in names]


@pytest.mark.parametrize("members, want", [
    (with_names(cadrel2_bundles.combined_members()), "cadrel2"),
    (with_names(cadrel2_bundles.combined_members(), "extra-\u00e9.bin"), "cadrel2"),
    (with_names(cadrel2_bundles.combined_members(), b"extra-\xff.bin"), "member name 'extra-\\xff.bin'"),
    (with_names({}, b"\xfe"), "member name '\\xfe'"),
    (with_names({"a.bin": b"1"}), "lumeth1"),
    (with_names({"manifest.json": json.dumps(MANIFEST).encode()}, b"\xff.bin"), "lumeth2-light"),
], ids=["cadrel-2", "cadrel-2, a name beyond ASCII", "cadrel-2, a name not UTF-8", "only a name not UTF-8",
        "no manifest", "a manifest naming its engine"])
def test_a_container_name_that_is_not_utf8_is_named(tmp_path, members, want):
    # No engine reads such a container unless its manifest names one; it is
    # no manifest-less (lumeth1) avatar either.
    path = packed(tmp_path, members)
    if want.startswith("member name"):
        with pytest.raises(ManifestError) as e:
            engine_id_for_path(str(path))
        assert str(e.value) == f"[Errno 22] {want} is not valid UTF-8: '{path}'"
    else:
        assert engine_id_for_path(str(path)) == want


def _raises(d):
    try:
        read_manifest(str(d))
    except OSError:
        return True
    return False


@pytest.mark.parametrize("form, where", [
    ("bad json", "dir"), ("a list", "dir"), ("not utf-8", "dir"), ("a folder", "dir"),
    ("bad json", "packed"), ("a list", "packed"), ("damaged index", "packed"), ("version 3", "packed"),
    ("member past the end", "packed"),
])
def test_unusable_manifests_raise_oserror_naming_the_file(tmp_path, form, where):
    raw = {"bad json": b'{"engine": ', "a list": b"[1]", "not utf-8": b'{"engine": "\xff"}'}.get(form)
    if where == "dir":
        d = directory(tmp_path, raw)
        if form == "a folder":
            (d / "manifest.json").mkdir()
        path, named = d, d / "manifest.json"
    else:
        if form == "damaged index":
            path = packed(tmp_path, [("manifest.json", b"{}")], cut=14)
        elif form == "version 3":
            path = packed(tmp_path, [("manifest.json", b"{}")], version=3)
        elif form == "member past the end":
            path = packed(tmp_path, [imx_bundles.Member("manifest.json", b"{}", size=1 << 20)])
        else:
            path = packed(tmp_path, [("manifest.json", raw)])
        named = path
    with pytest.raises(OSError) as e:
        read_manifest(str(path))
    assert str(named) in str(e.value)
    assert isinstance(e.value, ManifestError) or form == "a folder"


@pytest.mark.parametrize("manifest, want", [
    ({"engine": "cadrel2"}, "cadrel2"),
    ({"engine": "lumeth2-golden", "format": "le-bundle-v0"}, "lumeth2-golden"),
    ({"format": "le-bundle-v0"}, "lumeth2-light"),
    ({"format": "le-bundle-v0", "engine": None}, "lumeth2-light"),
    ({"format": "lumeth2-unified-avatar-v0", "name": "mira"}, "lumeth2-unified"),
    ({"format": "lumeth2-unified-avatar-v1"}, UNKNOWN),
    ({"engine": ""}, ""),
    ({"engine": 5, "format": "le-bundle-v0"}, UNKNOWN),
    ({"engine": ["lumeth1"]}, UNKNOWN),
    ({"format": "le-bundle-v1"}, UNKNOWN),
    ({"format": ["le-bundle-v0"]}, UNKNOWN),
    ({}, UNKNOWN),
])
def test_engine_named_by_a_manifest(manifest, want):
    assert resolve_engine(manifest) == want


def test_engine_of_the_generated_avatars(tmp_path):
    light = light_bundle.build(tmp_path / "light" / "bundle", directors=("b1_fp32",), a2x=False, imx=True)
    assert engine_id_for_path(str(light.dir)) == "lumeth2-light"
    assert engine_id_for_path(str(light.imx)) == "lumeth2-light"
    assert engine_id_for_path(str(lumeth1_avatar.build(tmp_path / "one").dir)) == "lumeth1"


def test_reading_manifests_starts_none_of_the_cadrel2_host(tmp_path):
    # A manifest that names no engine makes the reader list the bundle's
    # members; that must not load the host's tool nor register its exit hook.
    forms = cadrel2_bundles.write_forms(tmp_path / "c2", cadrel2_bundles.combined_members())
    avatars = [lumeth1_avatar.build(tmp_path / "one").dir, *forms.values()]
    code = ("import atexit, json, sys, zipfile\n"
            "from velmora import _imx_engine, _offline\n"
            "hooks = atexit._ncallbacks()\n"
            "engines = [_imx_engine.engine_id_for_path(p) for p in sys.argv[1:]]\n"
            "print(json.dumps([engines, 'shared_enc_dep' in sys.modules, atexit._ncallbacks() - hooks,\n"
            "                  'velmora._cadrel2._tflite_host._staging' in sys.modules]))\n")
    run = subprocess.run([sys.executable, "-c", code, *map(str, avatars)], capture_output=True, text=True,
                         cwd=pathlib.Path(__file__).resolve().parents[1], timeout=120)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == [["lumeth1", "cadrel2", "cadrel2", "cadrel2"], False, 0, False]

