"""The ctypes layer over libquill_core: where the library is found, and
that the bindings carry their C types."""

import ctypes
import ctypes.util
import pathlib
import shutil

import pytest

from velmora import _libquill


@pytest.fixture
def fresh(monkeypatch):
    """The loader with nothing loaded yet; the loaded copy comes back after."""
    monkeypatch.setattr(_libquill, "_lib", None)
    return monkeypatch


def test_missing_library_names_every_path(fresh, tmp_path):
    fresh.setattr(_libquill, "_NATIVE_DIR", tmp_path / "native")
    fresh.setenv("LE_BUILD_DIR", str(tmp_path / "build"))
    with pytest.raises(OSError) as e:
        _libquill.lib()
    assert str(tmp_path / "native" / "libquill_core.so") in str(e.value)
    assert str(tmp_path / "build" / "engine" / "light" / "cpu" / "libquill_core.so") in str(e.value)
    fresh.setenv("LE_BUILD_DIR", "")
    with pytest.raises(OSError, match=r"\$LE_BUILD_DIR/engine/light/cpu/libquill_core.so \(LE_BUILD_DIR is not set\)"):
        _libquill.lib()


def test_a_foreign_library_is_refused(fresh, tmp_path):
    # A shared object without the declared calls is named in the error.
    libm = ctypes.util.find_library("m")
    src = next(p for d in ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu")
               for p in [pathlib.Path(d) / libm] if p.exists())
    native = tmp_path / "native"
    native.mkdir()
    shutil.copy(src, native / "libquill_core.so")
    fresh.setattr(_libquill, "_NATIVE_DIR", native)
    with pytest.raises(OSError, match="is not a libquill_core this package can use: .*le_create"):
        _libquill.lib()


def test_package_copy_comes_first_and_calls_work(fresh, tmp_path):
    built = _libquill.library_paths()[1]
    if built is None or not built.is_file():
        pytest.skip("LE_BUILD_DIR does not point at a built tree")
    native = tmp_path / "native"
    native.mkdir()
    # A link: the loader then hands back the library already mapped, if any.
    (native / "libquill_core.so").symlink_to(built)
    fresh.setattr(_libquill, "_NATIVE_DIR", native)
    lib = _libquill.lib()
    assert lib._name == str(native / "libquill_core.so") and _libquill.lib() is lib
    assert lib.le_playout_first_due.argtypes == [_libquill.le_playout_p, ctypes.c_int64]
    clock = lib.le_playout_create(0, 0)
    try:
        assert clock and lib.le_playout_first_due(clock, 7) == 7
        assert lib.le_playout_latency_ms(clock) == -1.0
        assert lib.le_playout_note_skipped(clock, 3) == 3
    finally:
        lib.le_playout_destroy(clock)
    # NULL handles are answered with the neutral values.
    assert lib.le_playout_first_due(None, 9) == 9 and lib.le_playout_note_skipped(None, 4) == 0
