"""libquill_core through ctypes: the library loader and a one-to-one mirror
of the calls of include/le/le.h.

The library is looked for in the package's ``_native`` folder (where an
install puts it), then in ``$LE_BUILD_DIR/engine/light/cpu`` (a build tree).
It is loaded at the first call of `lib()`, never at import. Each binding
carries its C declaration above it and sets ``argtypes`` and ``restype``;
callers pass plain integers, bytes and ctypes buffers.
"""

import ctypes
import threading

from velmora import _libpath

LIB_NAME = "libquill_core.so"
_BUILD_SUBDIR = "engine/light/cpu"
_NATIVE_DIR = _libpath.NATIVE_DIR

_lib = None
_lib_lock = threading.Lock()


def library_paths():
    """Where the library is looked for, in order; the build-tree entry is
    None when LE_BUILD_DIR is not set or empty."""
    return _libpath.candidates(_NATIVE_DIR, _BUILD_SUBDIR, LIB_NAME)


class _Handle(ctypes.c_void_p):
    """An opaque handle; a NULL result is false (its ``value`` is None)."""


# Opaque handle types, one per family.
le_playout_p = type("le_playout_p", (_Handle,), {})
le_motion_p = type("le_motion_p", (_Handle,), {})

_c_int, _i64, _f64, _void = ctypes.c_int, ctypes.c_int64, ctypes.c_double, None
_str = ctypes.c_char_p
_f32p, _intp = ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ctypes.c_int)


def _bind(lib):
    def fn(name, restype, *argtypes):
        f = getattr(lib, name)
        f.argtypes = list(argtypes)
        f.restype = restype

    # ---- Playout clock (le_playout_) ----

    # le_playout* le_playout_create(int samples_per_frame, int sample_rate);
    fn("le_playout_create", le_playout_p, _c_int, _c_int)
    # void le_playout_destroy(le_playout* p);
    fn("le_playout_destroy", _void, le_playout_p)
    # void le_playout_reset(le_playout* p);
    fn("le_playout_reset", _void, le_playout_p)
    # void le_playout_set(le_playout* p, int64_t samples);
    fn("le_playout_set", _void, le_playout_p, _i64)
    # void le_playout_pushed(le_playout* p, int64_t frame);
    fn("le_playout_pushed", _void, le_playout_p, _i64)
    # void le_playout_delivered(le_playout* p, int64_t frame);
    fn("le_playout_delivered", _void, le_playout_p, _i64)
    # int64_t le_playout_first_due(le_playout* p, int64_t frame);
    fn("le_playout_first_due", _i64, le_playout_p, _i64)
    # int64_t le_playout_first_due_ready(le_playout* p, int64_t frame, int64_t ready);
    fn("le_playout_first_due_ready", _i64, le_playout_p, _i64, _i64)
    # int64_t le_playout_note_skipped(le_playout* p, int64_t n);
    fn("le_playout_note_skipped", _i64, le_playout_p, _i64)
    # double le_playout_latency_ms(le_playout* p);
    fn("le_playout_latency_ms", _f64, le_playout_p)

    # ---- Motion driver (le_motion_) ----

    # le_motion* le_motion_create(const char* motion_dir, int threads, const char* ep);
    fn("le_motion_create", le_motion_p, _str, _c_int, _str)
    # void le_motion_destroy(le_motion* m);
    fn("le_motion_destroy", _void, le_motion_p)
    # const char* le_motion_last_error(void);
    fn("le_motion_last_error", _str)
    # int le_motion_nt(const le_motion* m);
    fn("le_motion_nt", _c_int, le_motion_p)
    # void le_motion_reset(le_motion* m, int start, int step, int wrap);
    fn("le_motion_reset", _void, le_motion_p, _c_int, _c_int, _c_int)
    # int le_motion_push(le_motion* m, const float* pcm, int n);
    fn("le_motion_push", _c_int, le_motion_p, _f32p, _c_int)
    # void le_motion_set_eager(le_motion* m, int eager);
    fn("le_motion_set_eager", _void, le_motion_p, _c_int)
    # int le_motion_total(const le_motion* m);
    fn("le_motion_total", _c_int, le_motion_p)
    # void le_motion_finish(le_motion* m);
    fn("le_motion_finish", _void, le_motion_p)
    # int le_motion_avail(le_motion* m);
    fn("le_motion_avail", _c_int, le_motion_p)
    # int le_motion_pull(le_motion* m, int* idx, float* kp_src, float* kp_drv, int max);
    fn("le_motion_pull", _c_int, le_motion_p, _intp, _f32p, _f32p, _c_int)
    return lib


def lib():
    """The loaded, bound library. Raises OSError naming every path tried
    when the library is in none of them, or the loader's error (with the
    path) for a file that will not load or lacks a declared call."""
    global _lib
    if _lib is not None:
        return _lib
    with _lib_lock:
        if _lib is None:
            found = _libpath.locate(_NATIVE_DIR, _BUILD_SUBDIR, LIB_NAME, "libquill_core")
            try:
                _lib = _bind(ctypes.CDLL(str(found)))
            except AttributeError as e:
                raise OSError(f"{found} is not a libquill_core this package can use: {e}") from None
    return _lib
