"""velmora.open: argument checks, service identifiers, engine-family
dispatch and the mapping of construction failures onto the package's
error kinds."""

import json
import os
import pathlib
import sys
import types

import pytest

import velmora
from tests.fixtures import cadrel2_bundles, imx_bundles, lumeth1_avatar
from tests.scripted_engine import inject_module
from velmora import AvatarError, Failed, InvalidAvatar, NotSupported, _open
from velmora._errors import _Outdated
from velmora._open import Avatar
from velmora._session import AvatarOutdated, EngineFailed, EngineUnavailable

CANNOT_RUN = ("that avatar cannot run on this machine. Render it in the cloud with the Video API "
              "(POST /v1/video/generate), or open it on Apple Silicon macOS or Linux.")


class Recorder:
    """Stands for one family's engine; remembers the source it was given,
    or raises ``error``."""

    error = None

    def __init__(self, source):
        if self.error is not None:
            raise self.error
        self.source = source

    def frames(self, chunks):
        return iter(())

    def interrupt(self):
        pass

    def close(self):
        pass


def recorder(error=None, name="Recorder"):
    return type(name, (Recorder,), {"error": error})


@pytest.fixture
def engines(monkeypatch):
    """Every family's engine replaced by a recorder; returns them by family."""
    fam = types.SimpleNamespace(session=recorder(name="S"), fixture=recorder(name="F"),
                                cadrel2=recorder(name="C"), unified=recorder(name="U"))
    monkeypatch.setattr(_open, "_SessionEngine", fam.session)
    monkeypatch.setattr(_open, "_FixtureEngine", fam.fixture)
    monkeypatch.setattr(_open, "_unified_engine", lambda source: fam.unified(source))
    inject_module(monkeypatch, "velmora._cadrel2", types.SimpleNamespace(Cadrel2Engine=fam.cadrel2))
    return fam


def engine_reader(monkeypatch, manifest, engine=None):
    """An injected velmora._imx_engine whose reader answers ``manifest`` (an
    exception is raised) and whose resolver answers ``engine``."""
    asked = []

    def read_manifest(source):
        asked.append(source)
        if isinstance(manifest, BaseException):
            raise manifest
        return manifest

    mod = types.SimpleNamespace(read_manifest=read_manifest, resolve_engine=lambda m: engine)
    inject_module(monkeypatch, "velmora._imx_engine", mod)
    return asked


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def refused_cleanly(e):
    return e.__cause__ is None and e.__suppress_context__


# ---- the argument ------------------------------------------------------------------


class BytesPath:
    def __fspath__(self):
        return b"/tmp/avatar"


@pytest.mark.parametrize("source, shown", [(b"/tmp/avatar", "bytes"), (42, "int"), (None, "NoneType"),
                                           (BytesPath(), "bytes"), (["a"], "list")])
def test_sources_that_are_no_text(source, shown):
    with pytest.raises(TypeError) as e:
        velmora.open(source)
    assert str(e.value) == "open() takes the path of an avatar; got " + shown


def test_argument_count_and_keyword():
    with pytest.raises(TypeError):
        velmora.open()
    with pytest.raises(TypeError):
        velmora.open("a", "b")


def test_the_empty_text_touches_no_file_system(monkeypatch):
    monkeypatch.setattr(os.path, "exists", lambda p: pytest.fail("file system touched"))
    with pytest.raises(InvalidAvatar) as e:
        velmora.open("")
    assert type(e.value) is InvalidAvatar and str(e.value) == "open() needs an avatar to open"
    assert e.value.detail is None


@pytest.mark.parametrize("name", ["ABCDEFGHIJ", "A123456789", "ZZZZZZZZZ9", "ABCDEFGHIJ\n"])
def test_missing_service_identifiers(in_tmp, name):
    with pytest.raises(NotSupported) as e:
        velmora.open(name)
    assert type(e.value) is NotSupported and e.value.detail is None
    assert str(e.value) == (
        name + " names an avatar held by the service, and this package renders an avatar that is on this "
        "machine. Run `python -m velmora render " + name + " <audio>` to fetch it and render it here, or "
        "render it in the cloud with the Video API (POST /v1/video/generate).")


@pytest.mark.parametrize("name", ["abcdefghij", "1BCDEFGHIJ", "ABCDEFGHI", "ABCDEFGHIJK", "ABCDEFGHIJ\n\n",
                                  " ABCDEFGHIJ", "ABCDEFGHIj", "ABCDE-GHIJ", "missing/avatar.imx", "bad\0name"])
def test_missing_paths(in_tmp, name):
    with pytest.raises(InvalidAvatar) as e:
        velmora.open(name)
    assert type(e.value) is InvalidAvatar and str(e.value) == "no avatar at " + name


def test_a_dangling_link_is_missing(in_tmp):
    (in_tmp / "ABCDEFGHIJ").symlink_to(in_tmp / "gone")
    with pytest.raises(NotSupported):
        velmora.open("ABCDEFGHIJ")


def test_an_existing_path_named_like_an_identifier_is_opened(in_tmp, engines, monkeypatch):
    (in_tmp / "ABCDEFGHIJ").mkdir()
    engine_reader(monkeypatch, {"engine": "x"}, "lumeth2-light")
    avatar = velmora.open("ABCDEFGHIJ")
    assert isinstance(avatar, Avatar) and avatar._engine.source == "ABCDEFGHIJ"


# ---- dispatch ------------------------------------------------------------------------


@pytest.mark.parametrize("engine_id, family", [
    ("lumeth2-light", "session"), ("lumeth2-golden", "session"), ("lumeth1", "fixture"),
    ("cadrel2", "cadrel2"), ("lumeth2-unified", "unified"),
])
def test_each_family_gets_its_engine(tmp_path, engines, monkeypatch, engine_id, family):
    asked = engine_reader(monkeypatch, {"engine": engine_id}, engine_id)
    avatar = velmora.open(tmp_path)
    assert asked == [str(tmp_path)]
    assert type(avatar._engine) is getattr(engines, family)
    assert avatar._engine.source == str(tmp_path) and type(avatar._engine.source) is str
    assert avatar._engine_id == engine_id


def test_an_avatar_without_a_manifest_is_lumeth1(tmp_path, engines, monkeypatch):
    engine_reader(monkeypatch, None, "never asked")
    avatar = velmora.open(str(tmp_path))
    assert type(avatar._engine) is engines.fixture and avatar._engine_id == "lumeth1"


@pytest.mark.parametrize("engine_id", ["lumeth3", "", "LUMETH1", "unknown"])
def test_an_engine_of_no_family_cannot_run(tmp_path, engines, monkeypatch, engine_id):
    engine_reader(monkeypatch, {}, engine_id)
    with pytest.raises(NotSupported) as e:
        velmora.open(str(tmp_path))
    assert str(e.value) == CANNOT_RUN and e.value.detail is None


@pytest.mark.parametrize("engine_only, built", [(True, False), (False, True), (None, True), (0, True)])
def test_engine_only_runtime_refuses_lumeth1_before_building(tmp_path, engines, monkeypatch, engine_only, built):
    core = types.ModuleType("velmora._core")
    if engine_only is not None:
        core.ENGINE_ONLY = engine_only
    inject_module(monkeypatch, "velmora._core", core)
    engine_reader(monkeypatch, None)
    made = []
    monkeypatch.setattr(_open, "_FixtureEngine", lambda source: made.append(source) or Recorder(source))
    if built:
        velmora.open(str(tmp_path))
    else:
        with pytest.raises(NotSupported) as e:
            velmora.open(str(tmp_path))
        assert str(e.value) == CANNOT_RUN
    assert made == ([str(tmp_path)] if built else [])


def test_engine_only_is_asked_for_lumeth1_alone(tmp_path, engines, monkeypatch):
    core = types.ModuleType("velmora._core")
    core.ENGINE_ONLY = True
    inject_module(monkeypatch, "velmora._core", core)
    engine_reader(monkeypatch, {}, "lumeth2-light")
    assert type(velmora.open(str(tmp_path))._engine) is engines.session


def test_without_the_native_module_the_lumeth1_engine_reports_the_import_error(tmp_path, monkeypatch):
    inject_module(monkeypatch, "velmora._core", None)
    engine_reader(monkeypatch, None)
    with pytest.raises(ImportError) as e:
        velmora.open(str(tmp_path))
    assert "velmora._core" in str(e.value)


@pytest.mark.parametrize("module", ["velmora._cadrel2", "velmora._l2u.engine"])
def test_missing_engine_modules_raise_their_import_error(tmp_path, monkeypatch, module):
    inject_module(monkeypatch, module, None)
    engine_reader(monkeypatch, {}, "cadrel2" if "cadrel2" in module else "lumeth2-unified")
    with pytest.raises(ImportError) as e:
        velmora.open(str(tmp_path))
    assert type(e.value) in (ImportError, ModuleNotFoundError) and not isinstance(e.value, AvatarError)


@pytest.mark.parametrize("engine_id, absent, extra, detail", [
    ("cadrel2", ["ai_edge_litert"], "cadrel2", "missing Python module: ai_edge_litert"),
    ("lumeth2-unified", ["cv2"], "unified", "missing Python module: cv2"),
    ("lumeth2-unified", ["onnxruntime", "cv2"], "unified", "missing Python modules: onnxruntime, cv2"),
])
def test_a_missing_extra_is_named_before_the_engine_is_built(tmp_path, engines, monkeypatch, engine_id, absent,
                                                              extra, detail):
    for name in absent:
        monkeypatch.setitem(sys.modules, name, None)
    engine_reader(monkeypatch, {}, engine_id)
    monkeypatch.setattr(_open, "_unified_engine", lambda source: pytest.fail("built"))
    inject_module(monkeypatch, "velmora._cadrel2", None)
    with pytest.raises(NotSupported) as e:
        velmora.open(str(tmp_path))
    assert str(e.value) == f"the {engine_id} engine is not installed here: pip install 'velmora[{extra}]'"
    assert e.value.detail == detail and refused_cleanly(e.value)


@pytest.mark.parametrize("engine_id", ["lumeth2-light", "lumeth1"])
def test_the_base_install_needs_no_extra(tmp_path, engines, monkeypatch, engine_id):
    for name in ("ai_edge_litert", "onnxruntime", "cv2"):
        monkeypatch.setitem(sys.modules, name, None)
    engine_reader(monkeypatch, {}, engine_id)
    assert velmora.open(str(tmp_path))._engine_id == engine_id


def test_without_the_session_module_no_family_opens(tmp_path, engines, monkeypatch):
    inject_module(monkeypatch, "velmora._session", None)
    engine_reader(monkeypatch, None)
    with pytest.raises(ImportError):
        velmora.open(str(tmp_path))


def test_a_manifest_that_cannot_be_read_is_invalid(tmp_path, engines, monkeypatch):
    bad = PermissionError(13, "Permission denied", str(tmp_path / "manifest.json"))
    engine_reader(monkeypatch, bad)
    with pytest.raises(InvalidAvatar) as e:
        velmora.open(str(tmp_path))
    assert str(e.value) == "that is not a usable avatar" and e.value.detail is bad and refused_cleanly(e.value)


def test_other_errors_of_the_reader_pass_unchanged(tmp_path, engines, monkeypatch):
    bad = KeyError("format")
    engine_reader(monkeypatch, bad)
    with pytest.raises(KeyError) as e:
        velmora.open(str(tmp_path))
    assert e.value is bad


@pytest.mark.parametrize("write", [
    lambda d: (d / "manifest.json").write_text("{not json"),
    lambda d: (d / "manifest.json").write_text("[1, 2]"),
    lambda d: (d / "manifest.json").write_bytes(b'{"engine": "\xff"}'),
    lambda d: (d / "manifest.json").mkdir(),
])
def test_malformed_manifests_are_invalid(tmp_path, write):
    d = tmp_path / "avatar"
    d.mkdir()
    write(d)
    with pytest.raises(InvalidAvatar) as e:
        velmora.open(str(d))
    assert str(e.value) == "that is not a usable avatar" and isinstance(e.value.detail, OSError)
    assert refused_cleanly(e.value) and str(d) in str(e.value.detail)


def test_a_damaged_packed_avatar_is_invalid(tmp_path):
    path = tmp_path / "anna.imx"
    path.write_bytes(imx_bundles.pack([("manifest.json", b"{}")], cut=12))
    with pytest.raises(InvalidAvatar) as e:
        velmora.open(str(path))
    assert isinstance(e.value.detail, OSError) and str(path) in str(e.value.detail)


def fifo(d):
    os.mkfifo(d / "avatar.imx")
    return d / "avatar.imx"


def cadrel2_with_a_name_not_utf8(d):
    members = sorted(cadrel2_bundles.combined_members().items()) + [(b"extra-\xff.bin", b"x")]
    (d / "avatar.imx").write_bytes(imx_bundles.pack(members))
    return d / "avatar.imx"


@pytest.mark.parametrize("make, cause", [
    (fifo, "neither an avatar folder nor an avatar file (a FIFO)"),
    (cadrel2_with_a_name_not_utf8, "member name 'extra-\\xff.bin' is not valid UTF-8"),
])
def test_a_refusal_names_its_real_cause(tmp_path, make, cause):
    # Neither is a manifest-less (lumeth1) avatar, to be refused as "not a
    # lumeth1 avatar (not a directory)".
    path = make(tmp_path)
    with pytest.raises(InvalidAvatar) as e:
        velmora.open(str(path))
    assert str(e.value) == "that is not a usable avatar" and refused_cleanly(e.value)
    assert str(e.value.detail) == f"[Errno 22] {cause}: '{path}'"


# ---- mapping of construction failures ---------------------------------------------------


class L2UUnavailable(Exception):
    pass


class L2UInvalid(Exception):
    pass


def with_cause(error, cause):
    error.__cause__ = cause
    return error


VALUE_ERROR = ValueError("onnxruntime too old")
OS_ERROR = OSError(28, "No space left on device")
INVALID = InvalidAvatar("that is not a usable avatar", "bad face")
IMPORT = ImportError("cannot import name 'Cadrel2Engine'")

# (what the constructor raises, kind raised, message, detail); kind None: the same object
MAPPING = {
    "EngineUnavailable": (EngineUnavailable("the engine is not installed", "no libquill_core.so"),
                          NotSupported, "the engine is not installed", "no libquill_core.so"),
    "AvatarOutdated": (AvatarOutdated("that avatar needs a newer engine", 3), _Outdated,
                       "that avatar needs a newer engine", None),
    "EngineFailed": (EngineFailed("the engine could not open that avatar", "le_create: mask read failed"),
                     Failed, "the engine could not open that avatar", "le_create: mask read failed"),
    "OSError": (OS_ERROR, Failed, "could not prepare that avatar", OS_ERROR),
    "package error": (INVALID, None, None, None),
    "ImportError": (IMPORT, None, None, None),
    "L2UUnavailable from a cause": (with_cause(L2UUnavailable("no accelerator"), VALUE_ERROR), NotSupported,
                                    "no accelerator", repr(VALUE_ERROR)),
    "L2UUnavailable": (L2UUnavailable("no accelerator"), NotSupported, "no accelerator",
                       "L2UUnavailable('no accelerator')"),
    "L2UInvalid of a number": (L2UInvalid(7), InvalidAvatar, "7", "L2UInvalid(7)"),
    "L2UInvalid from a cause": (with_cause(L2UInvalid("no identity"), VALUE_ERROR), InvalidAvatar,
                                "no identity", repr(VALUE_ERROR)),
}


@pytest.fixture
def l2u(monkeypatch):
    """An injected velmora._l2u.engine whose L2UEngine raises ``l2u.error``."""
    made = []

    class L2UEngine(Recorder):
        error = None

    mod = types.SimpleNamespace(L2UEngine=L2UEngine, L2UInvalid=L2UInvalid, L2UUnavailable=L2UUnavailable,
                                made=made)
    inject_module(monkeypatch, "velmora._l2u.engine", mod)
    return mod


@pytest.mark.parametrize("raised, kind, message, detail", MAPPING.values(), ids=MAPPING.keys())
def test_construction_failures_map_onto_the_error_kinds(tmp_path, monkeypatch, l2u, raised, kind, message, detail):
    if raised.__class__ in (L2UUnavailable, L2UInvalid):
        engine_id = "lumeth2-unified"
        l2u.L2UEngine.error = raised
    else:
        engine_id = "lumeth2-light"
        monkeypatch.setattr(_open, "_SessionEngine", recorder(raised))
    engine_reader(monkeypatch, {}, engine_id)
    with pytest.raises(BaseException) as e:
        velmora.open(str(tmp_path))
    if kind is None:
        assert e.value is raised
        return
    assert type(e.value) is kind and str(e.value) == message
    if kind is _Outdated:
        assert e.value.code == 3 and e.value.args[0] == message
    else:
        assert e.value.detail == detail if isinstance(detail, str) else e.value.detail is detail
    assert refused_cleanly(e.value)


def test_the_unified_engine_is_built_over_the_unfolded_bundle(tmp_path, monkeypatch, l2u):
    source = tmp_path / "anna.imx"
    source.write_bytes(b"packed")
    monkeypatch.setattr(_open, "_materialise", lambda s: f"/cache/{pathlib.Path(s).name}.d")
    engine_reader(monkeypatch, {}, "lumeth2-unified")
    avatar = velmora.open(source)
    assert avatar._engine.source == "/cache/anna.imx.d"


def test_cadrel2_gets_the_path_as_given(tmp_path, engines, monkeypatch):
    monkeypatch.setattr(_open, "_materialise", lambda s: pytest.fail("cadrel2 avatars are not unfolded here"))
    engine_reader(monkeypatch, {}, "cadrel2")
    assert velmora.open(str(tmp_path))._engine.source == str(tmp_path)


def test_every_open_builds_a_new_engine(tmp_path, engines, monkeypatch):
    asked = engine_reader(monkeypatch, {}, "lumeth2-light")
    a, b = velmora.open(str(tmp_path)), velmora.open(str(tmp_path))
    assert a is not b and a._engine is not b._engine and len(asked) == 2


# ---- the real manifest reader and engines ---------------------------------------------


def fake_sessions(monkeypatch):
    """velmora._session.Session replaced: records (bundle, manifest); the
    offline road always asks for renders that start at source frame 0."""
    from velmora import _session

    made = []

    class Session:
        borrow = None

        def __init__(self, bundle, manifest, onset_source=None):
            assert onset_source == 0
            made.append((bundle, manifest))

        def close(self):
            made.append("close")

    monkeypatch.setattr(_session, "Session", Session)
    return made


MANIFEST = {"format": "le-bundle-v0", "agent": "anna", "NT": 6}


def test_a_bundle_directory_opens_a_session_on_itself(tmp_path, monkeypatch):
    made = fake_sessions(monkeypatch)
    (tmp_path / "manifest.json").write_text(json.dumps(MANIFEST))
    with velmora.open(tmp_path) as avatar:
        assert avatar._engine_id == "lumeth2-light" and type(avatar._engine) is _open._SessionEngine
    assert made == [(str(tmp_path), MANIFEST), "close"]


def test_a_packed_bundle_opens_a_session_on_its_cache_entry(tmp_path, monkeypatch):
    made = fake_sessions(monkeypatch)
    monkeypatch.setenv("VELMORA_CACHE_DIR", str(tmp_path / "cache"))
    manifest = dict(MANIFEST, engine="lumeth2-golden")
    packed = tmp_path / "anna.imx"
    packed.write_bytes(imx_bundles.pack([("manifest.json", json.dumps(manifest).encode()), ("x/y.bin", b"1")]))
    avatar = velmora.open(str(packed))
    bundle, got = made[0]
    assert avatar._engine_id == "lumeth2-golden" and got == manifest
    assert pathlib.Path(bundle).parent == tmp_path / "cache" / "avatars"
    assert (pathlib.Path(bundle) / "x" / "y.bin").read_bytes() == b"1"


def test_a_lumeth1_directory_opens_on_the_native_runtime(tmp_path):
    d = lumeth1_avatar.build(tmp_path / "anna").dir
    with velmora.open(d) as avatar:
        assert avatar._engine_id == "lumeth1" and type(avatar._engine) is _open._FixtureEngine


def test_the_package_exports():
    assert velmora.open is _open.open and velmora.Avatar is Avatar and velmora.RenderStats is _open.RenderStats
    assert set(velmora.__all__) == {"open", "Avatar", "RenderStats", "AvatarError", "InvalidAvatar",
                                    "NotSupported", "Failed"}
    assert _open.open.__doc__.startswith("Open an avatar and return it.")
