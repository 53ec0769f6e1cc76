"""Staging bundle members as private model files, their release, the exit
hook, and the member-name rule."""

import os
import pathlib
import stat
import subprocess
import sys
import tempfile

import pytest

from tests.fixtures import bundle_forms
from velmora._cadrel2._tflite_host import (
    _drop_staged, _member_bytes, _release_staged, _stage_dir, _stage_tflite, _staging, _state,
    _unexpected_models,
)

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODEL = "combined_litert.tflite"


@pytest.fixture
def staged(monkeypatch, tmp_path):
    """A fresh staged list and a private default temporary directory."""
    lst = []
    monkeypatch.setattr(_state, "_STAGED", lst)
    default = tmp_path / "default_tmp"
    default.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(default))
    monkeypatch.delenv("CADREL2_STAGE_DIR", raising=False)
    yield lst
    _drop_staged()


@pytest.fixture
def forms(tmp_path):
    return bundle_forms.write_forms(tmp_path / "forms", bundle_forms.sample_members())


def test_directory_member_is_used_in_place_and_survives_release(staged, forms):
    bundle = str(forms["dir"])
    path = _stage_tflite(bundle, MODEL, b"unused")
    assert path == os.path.join(bundle, MODEL)
    assert staged == [] and os.listdir(tempfile.gettempdir()) == []
    _release_staged([path])
    assert os.path.isfile(path)


@pytest.mark.parametrize("form", ["zip", "imx"])
def test_archive_members_become_private_files_until_released(staged, forms, form):
    bundle = str(forms[form])
    nm, data = _member_bytes(bundle, [MODEL])
    path = _stage_tflite(bundle, nm, data)
    assert os.path.dirname(path) == tempfile.gettempdir()
    assert os.path.basename(path).endswith("_" + MODEL)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert pathlib.Path(path).read_bytes() == bundle_forms.sample_members()[MODEL]
    assert staged == [path]
    # Compared by string form: a path object releases the same file.
    _release_staged([pathlib.Path(path)])
    assert staged == [] and not os.path.exists(path)


def test_directory_bundle_without_the_file_stages_the_bytes(staged, tmp_path):
    bundle = tmp_path / "b"
    (bundle / "sub" / MODEL).mkdir(parents=True)  # a directory, not a file
    path = _stage_tflite(str(bundle), "sub/" + MODEL, b"bytes")
    assert staged == [path] and path.endswith("_" + MODEL)
    assert pathlib.Path(path).read_bytes() == b"bytes"


def test_stage_dir_choices(staged, tmp_path, monkeypatch, capsys):
    blocker = tmp_path / "it's a file"
    blocker.write_text("x")
    nested = tmp_path / "a" / "b" / "c"
    cases = [
        ("", None, ""),
        ("   \t", None, ""),
        (f"  {nested}  ", str(nested), ""),
        (str(blocker), None,
         f"[render-stream-host-tflite] CADREL2_STAGE_DIR='{tmp_path}/it\\'s a file' unusable ("),
    ]
    for value, want, log in cases:
        monkeypatch.setenv("CADREL2_STAGE_DIR", value)
        assert _stage_dir() == want, value
        err = capsys.readouterr().err
        assert err.startswith(log) and (log or err == "")
        if log:
            assert err.endswith(") — staging in the default temp dir instead\n") and err.count("\n") == 1
    assert nested.is_dir()

    monkeypatch.setenv("CADREL2_STAGE_DIR", str(nested))
    assert os.path.dirname(_stage_tflite("/no/bundle", "x/enc.tflite", b"e")) == str(nested)
    monkeypatch.setenv("CADREL2_STAGE_DIR", str(blocker))
    assert os.path.dirname(_stage_tflite("/no/bundle", "enc.tflite", b"e")) == tempfile.gettempdir()


def test_failed_deletion_stays_listed_until_the_exit_hook(staged):
    gone = _stage_tflite("/no/bundle", "a.tflite", b"a")
    kept = _stage_tflite("/no/bundle", "b.tflite", b"b")
    os.unlink(gone)
    _release_staged(iter([gone, kept, "/never/staged.tflite"]))
    assert staged == [gone]
    _drop_staged()
    assert staged == []


def test_exit_hook_deletes_newest_first(staged, monkeypatch):
    paths = [_stage_tflite("/no/bundle", f"m{i}.tflite", b"m") for i in range(3)]
    order = []
    real_unlink = os.unlink

    def unlink(p):
        order.append(p)
        real_unlink(p)

    monkeypatch.setattr(_staging.os, "unlink", unlink)
    _drop_staged()
    assert order == paths[::-1] and staged == []
    assert not any(os.path.exists(p) for p in paths)


def test_a_failed_write_leaves_no_partial_copy(staged):
    # The file exists by the time write() refuses the data.
    with pytest.raises(TypeError):
        _stage_tflite("/no/bundle", "m.tflite", object())
    assert staged == [] and os.listdir(tempfile.gettempdir()) == []


def test_process_exit_removes_what_is_still_staged(tmp_path):
    stage = tmp_path / "stage"
    code = ("import sys\n"
            "from velmora._cadrel2._tflite_host import _stage_tflite\n"
            "for i in range(3): _stage_tflite('/no/bundle', f'm{i}.tflite', b'x' * 100)\n"
            "sys.exit(3)\n")
    env = {**os.environ, "CADREL2_STAGE_DIR": str(stage)}
    r = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=env, capture_output=True, text=True)
    assert r.returncode == 3, r.stderr
    assert stage.is_dir() and list(stage.iterdir()) == []


@pytest.mark.parametrize("listing, unexpected", [
    (["canon.bin", "model.tflite"], ["model.tflite"]),
    (["identity.TFLITE"], []),
    (["shared-enc.tflite", "combined_litert_q8gd.tflite"], ["combined_litert_q8gd.tflite"]),
    (["zeta.tflite", "combined_litert.tflite", "Alpha.tflite", "identity.tflite", "beta.tflite"],
     ["Alpha.tflite", "beta.tflite", "zeta.tflite"]),
    (["model.tflite.bak", "tflite", ".tflite", "manifest.json"], [".tflite"]),
    ([], []),
])
def test_member_name_rule(listing, unexpected):
    assert _unexpected_models(listing) == unexpected
