"""Bundle loading in process: the canon latent, the renderer shapes and
every refusal; the shared encoder's declared base, its search and the
base-verification tool's search."""

import functools
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import tracemalloc
import types

import numpy as np
import pytest

from tests.fixtures import cadrel2_bundles as cb
from tests.fixtures import hostile_archives, imx_bundles
from velmora._cadrel2._tflite_host import (
    _bundle, _declared_base_sha, _drop_staged, _q8gd, _resolve_shared_enc, _select_q8gd, _shared_enc, _state,
    load_bundle,
)

ROOT = pathlib.Path(__file__).resolve().parents[1]
PREFIX = "[render-stream-host-tflite] "
TOOL = cb.tool()
ENC, IDN = cb.split_models()[cb.SHARED_ENC], cb.split_models()[cb.IDENTITY]
ENC_SHA = cb.sha256(ENC)
WRONG = cb.other_shared_enc()
ENV = ("CADREL2_SHARED_ENC", "CADREL2_ENGINE_DIR", "CADREL2_ANE_ENGINE", "VELMORA_DEPS_DIR", "CADREL2_Q8GD",
       "CADREL2_STAGE_DIR")


class SpyTool(types.SimpleNamespace):
    """The real tool, recording the files it verifies."""

    def __init__(self, **changes):
        super().__init__(SHARED_ENC_ID=TOOL.SHARED_ENC_ID, base_sha256_of=TOOL.base_sha256_of,
                         dependency_store_dirs=TOOL.dependency_store_dirs, store_candidates=TOOL.store_candidates,
                         verified=[], **changes)

    def verify_base(self, path, want):
        self.verified.append(str(path))
        return TOOL.verify_base(path, want)


@pytest.fixture
def host(monkeypatch, tmp_path):
    """A clean environment: HOME in tmp_path, none of the host's variables,
    a fresh staged list in a private temporary folder, the spy tool."""
    for var in ENV:
        monkeypatch.delenv(var, raising=False)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    staged = []
    monkeypatch.setattr(_state, "_STAGED", staged)
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    tool = SpyTool()
    monkeypatch.setattr(_state, "_SED", tool)
    monkeypatch.setattr(_state, "_SED_WHY", str(ROOT / "tools"))
    yield types.SimpleNamespace(home=home, staged=staged, tmp=tmp, tool=tool, root=tmp_path)
    _drop_staged()


def log_lines(capsys):
    out, err = capsys.readouterr()
    assert out == ""
    lines = err.splitlines()
    assert all(line.startswith(PREFIX) for line in lines)
    return [line[len(PREFIX):] for line in lines]


# ------------------------------------------------------------------ refusals

def fatal_cases(root):
    """(name, bundle path, FATAL text) per refusal."""
    def forms(name, members):
        return cb.write_forms(root / name, members)

    cases = []
    no_canon = forms("no_canon", {cb.COMBINED: cb.combined_model()})
    for form, path in no_canon.items():
        cases.append((f"no canon ({form})", path, f"no canon.bin in {path} (per-identity canon latent required)"))
    for n in (74879, 0, 74881):
        path = forms(f"canon{n}", {"canon.bin": cb.canon_bin(n), cb.COMBINED: cb.combined_model()})["zip"]
        cases.append((f"canon of {n} floats", path, f"canon.bin has {n} floats, expected 74880"))
    path = forms("canon_f32_short", {"canon.f32": cb.canon_bin(12), cb.COMBINED: cb.combined_model()})["imx"]
    cases.append(("short canon.f32 still says canon.bin", path, "canon.bin has 12 floats, expected 74880"))
    path = forms("both_canons", {"canon.bin": cb.canon_bin(5), "canon.f32": cb.canon_bin(),
                                 cb.COMBINED: cb.combined_model()})["dir"]
    cases.append(("canon.bin wins over a good canon.f32", path, "canon.bin has 5 floats, expected 74880"))
    path = forms("undeclared", cb.split_members(own_enc=False, declare=False))["dir"]
    cases.append(("split without base or own encoder", path,
                  f"{path} carries identity.tflite (the two-artifact split's DELTA half) and declares no"
                  f" {TOOL.SHARED_ENC_ID!r} base in its manifest dependencies[], and carries no shared-enc.tflite of"
                  " its own. There is no way to tell which shared-enc.tflite it was cut against, and the wrong one"
                  " renders a DIFFERENT FACE with no error (measured 2026-09-01: 181 of 181 frames wrong, silently)."
                  " Re-emit the container with tools/imx_from_bundle, which stamps the base content address."))
    path = forms("unresolved", cb.split_members(own_enc=WRONG))["zip"]
    cases.append(("declared base found nowhere", path,
                  f"{path} was cut against shared-enc.tflite sha256={ENC_SHA} and that base is NOT on this machine."
                  " Resolution: {staged} (co-located in the bundle): sha mismatch. Put it in the content store"
                  f" (${{VELMORA_DEPS_DIR}} or ~/.velmora/deps, as <store>/{ENC_SHA} or <store>/{ENC_SHA[:2]}/{ENC_SHA}),"
                  " or pass --engine <dir|.engine> holding exactly that base. A base with the right NAME and the"
                  " wrong CONTENT is refused here on purpose."))
    path = forms("only_q8gd", {"canon.bin": cb.canon_bin(), cb.Q8GD: cb.q8gd_model()})["dir"]
    cases.append(("int8 variant without its base", path,
                  f"{path} carries UNEXPECTED tflite member(s) ['combined_litert_q8gd.tflite'] and none of the"
                  " contract renderers. cadrel-2 names exactly two renderer shapes: combined_litert.tflite, OR"
                  " identity.tflite + an engine shared-enc.tflite. Other .tflite names are not loaded: re-pack the"
                  " member under its contract name."))
    path = forms("odd_names", {"canon.bin": cb.canon_bin(), "model.tflite": b"x", "a\nb.tflite": b"y",
                               "Combined_litert.tflite": b"z", "notes.txt": b""})["zip"]
    cases.append(("stored names print in list notation", path,
                  f"{path} carries UNEXPECTED tflite member(s) ['Combined_litert.tflite', 'a\\nb.tflite',"
                  " 'model.tflite'] and none of the contract renderers. cadrel-2 names exactly two renderer shapes:"
                  " combined_litert.tflite, OR identity.tflite + an engine shared-enc.tflite. Other .tflite names are"
                  " not loaded: re-pack the member under its contract name."))
    path = forms("no_models", {"canon.bin": cb.canon_bin(), "manifest.json": b"{}"})["imx"]
    cases.append(("no model at all", path,
                  f"no LiteRT tflite member in {path} (expected combined_litert.tflite, OR identity.tflite + an engine"
                  " shared-enc.tflite; convert-on-first-run from onnx/ckpt is not wired in v1)"))
    return cases


def test_every_refusal_is_one_fatal_line_and_status_3(host, capsys):
    for name, path, text in fatal_cases(host.root / "bundles"):
        host.staged.clear()
        with pytest.raises(SystemExit) as e:
            load_bundle(str(path))
        assert e.value.code == 3, name
        lines = log_lines(capsys)
        staged = host.staged[0] if host.staged else ""
        assert lines[-1] == "FATAL: " + text.replace("{staged}", staged), name


def test_split_without_the_tool_is_refused_even_with_its_own_encoder(host, monkeypatch, capsys):
    path = cb.write_forms(host.root, cb.split_members())["dir"]
    monkeypatch.setattr(_state, "_SED", None)
    monkeypatch.setattr(_state, "_SED_WHY", "No module named 'shared_enc_dep'")
    with pytest.raises(SystemExit) as e:
        load_bundle(str(path))
    assert e.value.code == 3
    assert log_lines(capsys) == [
        f"FATAL: {path} is a two-artifact split, but this engine has no shared_enc_dep (the base-verification policy)"
        " — searched the repo tools/ dir and this host's own directory (No module named 'shared_enc_dep'). Without it"
        " the base pairing cannot be verified, and an unverified pairing renders a different face with no error."
        " Vendor tools/shared_enc_dep beside this host in the engine artifact. (The combined-member path does not"
        " need it and is unaffected.)"]


def test_an_empty_declared_base_that_resolves_nowhere(host, monkeypatch, capsys):
    path = cb.write_forms(host.root, cb.split_members(own_enc=False))["dir"]
    host.tool.base_sha256_of = lambda deps: ""
    with pytest.raises(SystemExit):
        load_bundle(str(path))
    assert log_lines(capsys)[-1] == (
        f"FATAL: {path} carries identity.tflite (two-artifact split) but no engine shared-enc.tflite was found. Provide"
        " it via --engine <dir|.engine>, CADREL2_SHARED_ENC=<file>, or install the linux engine (`velmora engine"
        " install linux`) into ~/.velmora/engines/.")


def test_a_canon_of_partial_floats_is_an_error_not_a_refusal(host):
    path = cb.write_forms(host.root, {"canon.bin": cb.canon_bin()[:-1], cb.COMBINED: cb.combined_model()})["dir"]
    with pytest.raises(ValueError):
        load_bundle(str(path))


BIG_CANON = 64 << 20


def _big_canon(root, form, size):
    """A bundle whose canon.bin holds ``size`` bytes: a file, an IMX entry,
    or a zip member that inflates 85 times (under the ratio guard)."""
    if form == "zip":
        canon = hostile_archives.bomb(size, density=330)
        return hostile_archives.write_zip(root / "b.zip", {"canon.bin": canon, cb.COMBINED: cb.combined_model()})
    if form == "imx":
        p = root / "b.imx"
        p.write_bytes(imx_bundles.pack([(cb.COMBINED, cb.combined_model()), ("canon.bin", bytes(size))]))
        return p
    (root / "b").mkdir()
    (root / "b" / cb.COMBINED).write_bytes(cb.combined_model())
    with open(root / "b" / "canon.bin", "wb") as f:
        f.truncate(size)
    return root / "b"


@pytest.mark.parametrize("form", ["dir", "imx", "zip"])
@pytest.mark.parametrize("size, refusal", [
    (BIG_CANON, f"FATAL: canon.bin has {BIG_CANON // 4} floats, expected 74880"),
    (BIG_CANON + 1, "member 'canon.bin' holds 67108865 bytes, more than the 299520 it may"),
])
def test_an_oversized_canon_is_refused_unread(host, capsys, form, size, refusal):
    # Its size is known before it is read: neither inflated nor copied.
    path = _big_canon(host.root, form, size)
    tracemalloc.start()
    try:
        with pytest.raises((SystemExit, ValueError)) as e:
            load_bundle(str(path))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    if isinstance(e.value, SystemExit):
        assert e.value.code == 3 and log_lines(capsys)[-1] == refusal
    else:
        assert refusal in str(e.value)
    assert peak < 4 << 20


# ------------------------------------------------------------------- results

def test_combined_shape_in_every_form(host, monkeypatch, capsys):
    # An identity half beside the combined model is ignored: no tool needed.
    forms = cb.write_forms(host.root, cb.combined_members(**{cb.IDENTITY: IDN}))
    monkeypatch.setattr(_state, "_SED", None)
    for form, path in forms.items():
        paths, name, canon = load_bundle(str(path))
        assert name == "combined_litert.tflite"
        assert canon.dtype == np.float32 and canon.flags.owndata and np.array_equal(canon, cb.canon())
        assert pathlib.Path(paths[0]).read_bytes() == cb.combined_model() and len(paths) == 1
        if form == "dir":
            assert paths == [os.path.join(str(path), "combined_litert.tflite")] and host.staged == []
        else:
            assert paths == host.staged[-1:] and paths[0].endswith("_combined_litert.tflite")
            assert os.path.dirname(paths[0]) == str(host.tmp)
    assert log_lines(capsys) == []


def test_canon_f32_when_canon_bin_is_absent(host):
    path = cb.write_forms(host.root, cb.combined_members(canon_name="canon.f32"))["imx"]
    assert np.array_equal(load_bundle(str(path))[2], cb.canon())


@pytest.mark.parametrize("kind, mode, chosen, line", [
    ("ungated", None, True, "[q8gd] SELECTED combined_litert_q8gd.tflite (int8 decoder; cpu avx_vnni; sha {sha12}"
                            " bound; gate runtime not recorded (published before 2026-10-05))"),
    ("ungated", "off", False, "[q8gd] off (CADREL2_Q8GD=off) — serving combined_litert.tflite"),
    ("stale", None, False, "[q8gd] FALLBACK: STALE: cut from combined_litert.tflite {stale12}, the header declares"
                           " {base12} — serving combined_litert.tflite"),
])
def test_int8_variant_of_a_directory_bundle(host, monkeypatch, capsys, kind, mode, chosen, line):
    if mode:
        monkeypatch.setenv("CADREL2_Q8GD", mode)
    cpu = cb.cpuinfo_file(host.root / "cpuinfo", "avx_vnni")
    monkeypatch.setattr(_bundle, "_select_q8gd", functools.partial(_select_q8gd, cpuinfo=str(cpu)))
    path = cb.write_forms(host.root, cb.combined_members(q8gd=kind))["dir"]
    paths, name, _ = load_bundle(str(path))
    if chosen:
        assert (paths, name) == ([os.path.join(str(path), cb.Q8GD)], cb.Q8GD)
    else:
        assert (paths, name) == ([os.path.join(str(path), cb.COMBINED)], cb.COMBINED)
    assert host.staged == []
    assert log_lines(capsys) == [line.format(sha12=cb.sha256(cb.q8gd_model())[:12],
                                             stale12=cb.sha256(b"an older base")[:12],
                                             base12=cb.sha256(cb.combined_model())[:12])]


def test_int8_variant_without_a_manifest_falls_back(host, monkeypatch, capsys):
    # A broken bundle is served with the combined model instead of ending the host.
    cpu = cb.cpuinfo_file(host.root / "cpuinfo", "avx512_vnni")
    monkeypatch.setattr(_bundle, "_select_q8gd", functools.partial(_select_q8gd, cpuinfo=str(cpu)))
    path = cb.write_forms(host.root, cb.combined_members(**{cb.Q8GD: cb.q8gd_model()}))["dir"]
    assert load_bundle(str(path))[1] == cb.COMBINED
    assert log_lines(capsys) == [
        "[q8gd] FALLBACK: FileNotFoundError: [Errno 2] No such file or directory:"
        f" '{os.path.join(str(path), 'manifest.json')}' — serving combined_litert.tflite"]


@pytest.mark.parametrize("special", ["fifo", "device"])
def test_int8_variant_with_a_manifest_that_is_no_file_falls_back(host, special):
    # The gate once opened the manifest blocking: a FIFO held start-up forever
    # and a device was read without end. In a child, so a hang ends.
    cpu = cb.cpuinfo_file(host.root / "cpuinfo", "avx512_vnni")
    path = cb.write_forms(host.root, cb.combined_members(**{cb.Q8GD: cb.q8gd_model()}))["dir"]
    manifest = os.path.join(str(path), "manifest.json")
    if special == "fifo":
        os.mkfifo(manifest)
    else:
        os.symlink("/dev/zero", manifest)
    code = ("import functools, resource, sys\n"
            "resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))\n"
            "from velmora._cadrel2._tflite_host import _bundle, _select_q8gd, load_bundle\n"
            "_bundle._select_q8gd = functools.partial(_select_q8gd, cpuinfo=sys.argv[2])\n"
            "print(load_bundle(sys.argv[1])[1])\n")
    run = subprocess.run([sys.executable, "-c", code, str(path), str(cpu)], capture_output=True, text=True,
                         cwd=ROOT, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == cb.COMBINED + "\n"
    assert run.stderr.splitlines()[-1] == (
        f"{PREFIX}[q8gd] FALLBACK: OSError: [Errno 22] not a regular file: '{manifest}' — serving {cb.COMBINED}")


def test_int8_variant_with_a_folder_for_its_manifest_falls_back_naming_it(host, monkeypatch):
    # The gate once named the manifest by its descriptor number ("Is a
    # directory: 3") and left that descriptor open.
    cpu = cb.cpuinfo_file(host.root / "cpuinfo", "avx512_vnni")
    path = cb.write_forms(host.root, cb.combined_members(**{cb.Q8GD: cb.q8gd_model()}))["dir"]
    manifest = os.path.join(str(path), "manifest.json")
    os.mkdir(manifest)
    opened = []
    real_open = os.open
    monkeypatch.setattr(os, "open", lambda *a, **kw: opened.append(real_open(*a, **kw)) or opened[-1])
    assert _select_q8gd(str(path), cpuinfo=str(cpu)) == (
        None, f"[q8gd] FALLBACK: OSError: [Errno 22] not a regular file: '{manifest}' — serving {cb.COMBINED}")
    assert opened
    for fd in opened:
        with pytest.raises(OSError, match="Bad file descriptor"):
            os.fstat(fd)


def split_result(host, capsys, members, form="zip", engine=None):
    path = cb.write_forms(host.root / "bundle", members)[form]
    paths, name, canon = load_bundle(str(path), engine)
    assert name == "shared-enc.tflite+identity.tflite" and np.array_equal(canon, cb.canon())
    assert pathlib.Path(paths[1]).read_bytes() == IDN and paths[1].endswith("_identity.tflite")
    assert pathlib.Path(paths[0]).read_bytes() == ENC
    return path, paths, log_lines(capsys)


def test_split_served_with_its_own_unverified_encoder(host, capsys):
    path, paths, lines = split_result(host, capsys, cb.split_members(declare=False))
    assert paths == host.staged and paths[0].endswith("_shared-enc.tflite")
    assert host.tool.verified == []
    assert lines == [
        f"two-artifact split: base UNVERIFIED (artifact declares no {TOOL.SHARED_ENC_ID!r} dependency; using the"
        " bundle's own copy) — re-emit with tools/imx_from_bundle to bind it",
        f"two-artifact split: enc={paths[0]} + id={paths[1]}"]


def test_split_resolved_from_the_content_store(host, monkeypatch, capsys):
    store = cb.content_store(host.root / "store", ENC, nested=True)
    monkeypatch.setenv("VELMORA_DEPS_DIR", str(store))
    path, paths, lines = split_result(host, capsys, cb.split_members(own_enc=False), form="imx")
    assert paths[0] == str(store / ENC_SHA[:2] / ENC_SHA) and host.staged == [paths[1]]
    how = f"name-trusted content store {paths[0]}"
    assert lines == [
        f"two-artifact split: base sha256={ENC_SHA[:12]}\u2026 resolved by CONTENT ADDRESS (name-trusted, NOT"
        f" re-hashed, per dependency_resolver) via {how}",
        f"two-artifact split: enc={paths[0]} + id={paths[1]}"]


def test_split_verified_in_an_engine_directory(host, capsys):
    engine = cb.engine_dir(host.root / "engine", ENC)
    path, paths, lines = split_result(host, capsys, cb.split_members(own_enc=WRONG), engine=str(engine))
    assert paths[0] == str(engine / cb.SHARED_ENC)
    # The rejected copy stays staged until exit; the identity half is staged after it.
    assert len(host.staged) == 2 and host.staged[1] == paths[1]
    assert lines == [f"two-artifact split: base sha256={ENC_SHA[:12]}\u2026 VERIFIED (bytes hashed) via engine dir"
                     f" {engine}", f"two-artifact split: enc={paths[0]} + id={paths[1]}"]


# ------------------------------------------------------------ declared base

@pytest.mark.parametrize("manifest, want", [
    (None, None),
    (b"\xff{}", None),
    (b"{not json", None),
    (b"[]", None),
    (b"{}", None),
    (json.dumps({"dependencies": cb.dependencies()}).encode(), ENC_SHA),
    (json.dumps({"dependencies": [{"id": TOOL.SHARED_ENC_ID, "sha256": ENC_SHA.upper()}]}).encode(), None),
    (json.dumps({"dependencies": {"id": TOOL.SHARED_ENC_ID, "sha256": ENC_SHA}}).encode(), None),
    (json.dumps({"dependencies": [{"id": TOOL.SHARED_ENC_ID, "sha256": "../../etc/passwd"}]}).encode(), None),
])
def test_declared_base(host, manifest, want):
    members = {"canon.bin": b""} if manifest is None else {"manifest.json": manifest}
    for path in cb.write_forms(host.root / "b", members).values():
        assert _declared_base_sha(str(path)) == want


def test_declared_base_asks_the_tool_and_survives_it(host, monkeypatch):
    path = str(cb.write_forms(host.root, {"manifest.json": b'{"other": 1}'})["dir"])
    seen = []
    host.tool.base_sha256_of = lambda deps: seen.append(deps) or "from the tool"
    assert _declared_base_sha(path) == "from the tool" and seen == [None]
    host.tool.base_sha256_of = lambda deps: 1 / 0
    assert _declared_base_sha(path) is None
    monkeypatch.setattr(_state, "_SED", None)
    monkeypatch.setattr(_shared_enc, "_member_bytes", lambda *a: pytest.fail("read without the tool"))
    assert _declared_base_sha(path) is None


# -------------------------------------------------------------- the search

def test_resolution_edge_cases(host, monkeypatch):
    r = host.root
    good_dir, bad_dir = cb.engine_dir(r / "good", ENC), cb.engine_dir(r / "bad", WRONG)
    forms = cb.write_forms(r / "own_good", cb.split_members())
    wrong_forms = cb.write_forms(r / "own_wrong", cb.split_members(own_enc=WRONG))
    bare = cb.write_forms(r / "bare", cb.split_members(own_enc=False))["dir"]
    store = cb.content_store(r / "store", b"store blob with another content")
    good_container = cb.engine_container(r / "engine.zip", ENC)
    tool = host.tool

    # The store holds other content under the base's name.
    os.rename(store / cb.sha256(b"store blob with another content"), store / ENC_SHA)
    monkeypatch.setenv("VELMORA_DEPS_DIR", str(store))
    # No base: the own copy, unverified; the store is not consulted.
    assert _resolve_shared_enc(str(forms["dir"]), None, None) == (
        str(forms["dir"] / cb.SHARED_ENC), f"co-located in {forms['dir']}")
    assert tool.verified == []
    # A store file is taken by name, before an own copy that would verify.
    assert _resolve_shared_enc(str(forms["zip"]), None, ENC_SHA) == (
        str(store / ENC_SHA), f"name-trusted content store {store / ENC_SHA}")
    monkeypatch.delenv("VELMORA_DEPS_DIR")
    # An own copy that fails, then an engine directory that verifies.
    p, how = _resolve_shared_enc(str(wrong_forms["imx"]), str(good_dir), ENC_SHA)
    assert (p, how) == (str(good_dir / cb.SHARED_ENC), f"engine dir {good_dir}")
    rejected = host.staged[-1]
    assert pathlib.Path(rejected).read_bytes() == WRONG
    # Both mismatch: two notes, own copy first.
    assert _resolve_shared_enc(str(wrong_forms["dir"]), str(bad_dir), ENC_SHA) == (
        None, f"{wrong_forms['dir'] / cb.SHARED_ENC} (co-located in the bundle): sha mismatch;"
              f" {bad_dir / cb.SHARED_ENC} (engine dir): sha mismatch")
    # An engine directory without the file adds no note.
    empty = r / "empty_engine"
    empty.mkdir()
    assert _resolve_shared_enc(str(bare), str(empty), ENC_SHA) == (None, "no candidate found")
    # A mismatching explicit file is not opened as a container.
    assert _resolve_shared_enc(str(bare), str(bad_dir / cb.SHARED_ENC), ENC_SHA) == (
        None, f"{bad_dir / cb.SHARED_ENC} (explicit file): sha mismatch")
    # A container holding a verifying member: a staged copy.
    p, how = _resolve_shared_enc(str(bare), str(good_container), ENC_SHA)
    assert how == f"container {good_container}" and p == host.staged[-1] and pathlib.Path(p).read_bytes() == ENC
    # --engine comes before the variables; an empty variable adds nothing.
    monkeypatch.setenv("CADREL2_SHARED_ENC", "")
    monkeypatch.setenv("CADREL2_ENGINE_DIR", str(bad_dir))
    assert _resolve_shared_enc(str(bare), str(good_dir), ENC_SHA)[0] == str(good_dir / cb.SHARED_ENC)
    # The same directory twice is tried, and noted, twice.
    assert _resolve_shared_enc(str(bare), str(bad_dir), ENC_SHA)[1] == "; ".join(
        [f"{bad_dir / cb.SHARED_ENC} (engine dir): sha mismatch"] * 2)


def test_candidates_are_tried_in_order(host, monkeypatch):
    """Every candidate mismatches, so the notes show the order."""
    r = host.root
    bare = cb.write_forms(r / "bare", cb.split_members(own_enc=False))["dir"]
    a = cb.engine_dir(r / "a", WRONG)
    b = cb.engine_dir(r / "b", WRONG) / cb.SHARED_ENC
    c = cb.engine_dir(r / "c", WRONG)
    d = cb.engine_container(r / "d.engine", WRONG, form="imx")
    engines = host.home / ".velmora" / "engines"
    for name in ("z", "a", "B", "no_file"):
        if name == "no_file":
            (engines / name).mkdir(parents=True)
        else:
            cb.engine_dir(engines / name, WRONG)
    monkeypatch.setenv("CADREL2_SHARED_ENC", str(b))
    monkeypatch.setenv("CADREL2_ENGINE_DIR", str(c))
    monkeypatch.setenv("CADREL2_ANE_ENGINE", str(d))
    path, why = _resolve_shared_enc(str(bare), str(a), ENC_SHA)
    staged = host.staged[-1]
    assert path is None and why == "; ".join([
        f"{a / cb.SHARED_ENC} (engine dir): sha mismatch",
        f"{b} (explicit file): sha mismatch",
        f"{c / cb.SHARED_ENC} (engine dir): sha mismatch",
        f"{staged} (container {d}): sha mismatch",
        *(f"{engines / n / cb.SHARED_ENC} (explicit file): sha mismatch" for n in ("B", "a", "z"))])
    # Without a declared base the first candidate is taken unverified.
    assert _resolve_shared_enc(str(bare), str(a), None) == (str(a / cb.SHARED_ENC), f"engine dir {a}")


def test_a_missing_engine_path_is_passed_over(host):
    bare = cb.write_forms(host.root, cb.split_members(own_enc=False))["dir"]
    assert _resolve_shared_enc(str(bare), str(host.root / "nothing"), ENC_SHA) == (None, "no candidate found")


# -------------------------------------------------------- the tool's search

GOOD_TOOL = "SHARED_ENC_ID = 'x'\nFROM = __file__\n"


def tool_tree(root, tools=None, beside=None):
    """A repository tree with the host folder three levels below it; each of
    ``tools`` and ``beside`` is the source of a shared_enc_dep.py there, or
    None for no file."""
    host_dir = root / "velmora" / "_cadrel2" / "_tflite_host"
    host_dir.mkdir(parents=True)
    (root / "tools").mkdir()
    for folder, source in ((root / "tools", tools), (host_dir, beside)):
        if source is not None:
            (folder / "shared_enc_dep.py").write_text(source)
    return str(host_dir), str(root / "tools")


@pytest.mark.parametrize("tools, beside, where, why", [
    (GOOD_TOOL, "raise RuntimeError('not tried')", "tools", "tools"),
    (None, GOOD_TOOL, "beside", "beside"),
    ("import no_such_module_here", GOOD_TOOL, "beside", "beside"),
    (None, None, None, "No module named 'shared_enc_dep'"),
    (GOOD_TOOL, None, "tools", "tools"),
    ("raise ImportError('first')", "raise ImportError('second')", None, "second"),
    ("import no_such_module_here", None, None, "No module named 'shared_enc_dep'"),
])
def test_tool_search(tmp_path, monkeypatch, tools, beside, where, why):
    host_dir, tools_dir = tool_tree(tmp_path, tools, beside)
    monkeypatch.delitem(sys.modules, "shared_enc_dep", raising=False)
    path_before = list(sys.path)
    module, got_why = _shared_enc._load_tool(_shared_enc._tool_dirs(host_dir))
    assert sys.path == path_before
    dirs = {"tools": tools_dir, "beside": host_dir}
    assert got_why == dirs.get(why, why)
    if where is None:
        assert module is None and "shared_enc_dep" not in sys.modules
    else:
        assert module.FROM == os.path.join(dirs[where], "shared_enc_dep.py")
        assert sys.modules["shared_enc_dep"] is module


def test_tool_errors_other_than_import_errors_propagate(tmp_path, monkeypatch):
    host_dir, _ = tool_tree(tmp_path, "raise ValueError('broken tool')", GOOD_TOOL)
    earlier = types.ModuleType("shared_enc_dep")
    monkeypatch.setitem(sys.modules, "shared_enc_dep", earlier)
    with pytest.raises(ValueError, match="broken tool"):
        _shared_enc._load_tool(_shared_enc._tool_dirs(host_dir))
    assert sys.modules["shared_enc_dep"] is earlier


def test_the_package_loads_the_repository_tool_without_touching_the_search_path():
    code = ("import sys; before = list(sys.path)\n"
            "import velmora._cadrel2._tflite_host as h\n"
            "print(h._SED_WHY); print(h._SED.__file__); print(sys.path == before)\n")
    r = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, check=True)
    assert r.stdout.splitlines() == [str(ROOT / "tools"), str(ROOT / "tools" / "shared_enc_dep.py"), "True"]
