"""The native kernels (libc2_kernels) through ctypes: the loader, the mirror
of include/c2/c2_kernels.h, and two array-level calls.

The library is looked for in the package's ``_native`` folder (where an
install puts it), then in ``$LE_BUILD_DIR/engine/cadrel2`` (a build tree);
it is loaded on first use. ctypes drops the GIL for the length of each call,
so the RGB workers convert in parallel.
"""

import ctypes
import threading

from velmora import _libpath

LIB_NAME = "libc2_kernels.so"
_BUILD_SUBDIR = "engine/cadrel2"
_NATIVE_DIR = _libpath.NATIVE_DIR

C2_OK = 0
C2_ERR_MEMORY = -4

_lib = None
_lib_lock = threading.Lock()


def library_paths():
    """Where the library is looked for, in order; the build-tree entry is
    None when LE_BUILD_DIR is not set."""
    return _libpath.candidates(_NATIVE_DIR, _BUILD_SUBDIR, LIB_NAME)


def _bind(lib):
    p, i64, f64 = ctypes.c_void_p, ctypes.c_int64, ctypes.c_double

    # const char* c2_status_text(int status);
    lib.c2_status_text.argtypes = [ctypes.c_int]
    lib.c2_status_text.restype = ctypes.c_char_p

    # int c2_wsola_f32(const float* x, int64_t n, double factor, int64_t segment,
    #                  int64_t overlap, int64_t search, float* out, int64_t n_out);
    lib.c2_wsola_f32.argtypes = [p, i64, f64, i64, i64, i64, p, i64]
    lib.c2_wsola_f32.restype = ctypes.c_int

    # int c2_wsola_f64(const double* x, int64_t n, double factor, int64_t segment,
    #                  int64_t overlap, int64_t search, float* out, int64_t n_out);
    lib.c2_wsola_f64.argtypes = [p, i64, f64, i64, i64, i64, p, i64]
    lib.c2_wsola_f64.restype = ctypes.c_int

    # int c2_planes_to_rgb888(float* planes, int64_t pixels, const uint8_t* lut,
    #                         uint8_t* planar, uint8_t* rgb);
    lib.c2_planes_to_rgb888.argtypes = [p, i64, p, p, p]
    lib.c2_planes_to_rgb888.restype = ctypes.c_int
    return lib


def lib():
    """The loaded library. Raises OSError naming every path tried when it
    is in none of them, or the loader's error for a file that will not
    load."""
    global _lib
    if _lib is not None:
        return _lib
    with _lib_lock:
        if _lib is None:
            found = _libpath.locate(_NATIVE_DIR, _BUILD_SUBDIR, LIB_NAME, "cadrel-2 kernel library")
            _lib = _bind(ctypes.CDLL(str(found)))
    return _lib


def _check(name, status):
    if status == C2_OK:
        return
    text = lib().c2_status_text(status).decode()
    if status == C2_ERR_MEMORY:
        raise MemoryError(f"{name}: {text}")
    raise ValueError(f"{name}: {text}")


def _require(ok, what):
    if not ok:
        raise ValueError(f"cadrel-2 kernel call: {what}")


def _c_array(a, dtype):
    return a.dtype == dtype and a.flags.c_contiguous


def wsola(x, factor, segment, overlap, search, out):
    """Stretches the C-contiguous float32 or float64 samples ``x`` into the
    C-contiguous float32 array ``out``, whose length must be the stretch's
    output length for ``factor``."""
    _require((_c_array(x, "f4") or _c_array(x, "f8")) and _c_array(out, "f4") and out.flags.writeable,
             "samples must be contiguous float32/float64 and the output writable float32")
    fn = lib().c2_wsola_f32 if x.dtype.itemsize == 4 else lib().c2_wsola_f64
    status = fn(x.ctypes.data, x.size, factor, segment, overlap, search, out.ctypes.data, out.size)
    _check(fn.__name__, status)


def planes_to_rgb888(planes, lut, planar, rgb):
    """One C-contiguous float32 (3, H, W) frame into the C-contiguous
    (H, W, 3) bytes ``rgb`` through the (3, H, W) byte scratch ``planar``;
    ``lut`` is None or a C-contiguous (3, 256) uint8 table. ``planes`` is
    left scaled by 255 and clipped."""
    pixels = planes.size // 3
    _require(_c_array(planes, "f4") and planes.flags.writeable and planes.size == 3 * pixels,
             "frame must be writable contiguous float32 of three planes")
    _require(_c_array(planar, "u1") and _c_array(rgb, "u1") and planar.flags.writeable and rgb.flags.writeable
             and planar.size == planes.size and rgb.size == planes.size,
             "scratch and output must be writable contiguous bytes of the frame's size")
    _require(lut is None or (_c_array(lut, "u1") and lut.size == 768), "table must be contiguous (3, 256) bytes")
    status = lib().c2_planes_to_rgb888(planes.ctypes.data, pixels, None if lut is None else lut.ctypes.data,
                                       planar.ctypes.data, rgb.ctypes.data)
    _check("c2_planes_to_rgb888", status)
