"""The unified renderer's native kernels (libl2u_kernels) through ctypes: the
loader, the mirror of include/l2u/l2u_kernels.h, and the renderer's steps
over arrays with the kernels in place of NumPy's whole-array passes.

Each step gives, bit for bit, what the NumPy form of the renderer in
``host`` gives for float32 arrays (a NaN may carry another payload), on the
caller's thread: the kernels start no thread, and OpenCV's samplings run
wherever OpenCV's own thread setting puts them.

The library is looked for in the package's ``_native`` folder (where an
install puts it), then in ``$LE_BUILD_DIR/engine/l2u`` (a build tree); it is
loaded on first use. When it is in neither place, or does not load,
`available` is false and the renderer keeps its NumPy form.
"""

import ctypes
import threading

import numpy as np

from velmora import _libpath

LIB_NAME = "libl2u_kernels.so"
_BUILD_SUBDIR = "engine/l2u"
_NATIVE_DIR = _libpath.NATIVE_DIR

L2U_OK = 0
S = 512.0

# None until first looked for, then the bound library or False when absent.
_lib = None
_lib_lock = threading.Lock()


def _bind(lib):
    p, i64, f32 = ctypes.c_void_p, ctypes.c_int64, ctypes.c_float

    # const char* l2u_status_text(int status);
    lib.l2u_status_text.argtypes = [ctypes.c_int]
    lib.l2u_status_text.restype = ctypes.c_char_p

    # int l2u_warp_positions(const float* grid, int64_t pixels, float* xs, float* ys);
    lib.l2u_warp_positions.argtypes = [p, i64, p, p]
    lib.l2u_warp_positions.restype = ctypes.c_int

    # int l2u_warp_correct(const float* xs, const float* ys, const float* s0, const float* s1,
    #                      const float* s2, int64_t pixels, float* out);
    lib.l2u_warp_correct.argtypes = [p, p, p, p, p, i64, p]
    lib.l2u_warp_correct.restype = ctypes.c_int

    # int l2u_composite_index(const float* grid, int64_t rows, int64_t cols, float sx, float tx,
    #                         float fw, float sy, float ty, float fh, int64_t box[4], float* X,
    #                         float* Y);
    lib.l2u_composite_index.argtypes = [p, i64, i64, f32, f32, f32, f32, f32, f32, p, p, p]
    lib.l2u_composite_index.restype = ctypes.c_int

    # int l2u_composite_blend(float* o, int64_t rows, int64_t cols, const int64_t box[4],
    #                         const float* m, const float* wv);
    lib.l2u_composite_blend.argtypes = [p, i64, i64, p, p, p]
    lib.l2u_composite_blend.restype = ctypes.c_int

    # int l2u_quantize(const float* o, int64_t frames, int64_t pixels, uint8_t* out);
    lib.l2u_quantize.argtypes = [p, i64, i64, p]
    lib.l2u_quantize.restype = ctypes.c_int
    return lib


def lib():
    """The loaded library. Raises OSError naming both places when it is in
    neither, or the loader's error for a file that will not load."""
    global _lib
    with _lib_lock:
        if not _lib:
            found = _libpath.locate(_NATIVE_DIR, _BUILD_SUBDIR, LIB_NAME, "unified renderer kernel library")
            _lib = _bind(ctypes.CDLL(str(found)))
        return _lib


def available():
    """True when the library loads (with every function of its header);
    the first answer is kept for the process."""
    global _lib
    if _lib is None:
        try:
            lib()
        except (OSError, AttributeError):
            _lib = False
    return _lib is not False


def serves(*arrays):
    """True when the library loads and every array is float32: the arrays
    the kernels take, and whose NumPy form computes in float32."""
    return available() and all(a.dtype == np.float32 for a in arrays)


def _check(name, status):
    if status != L2U_OK:
        raise ValueError(f"{name}: {lib().l2u_status_text(status).decode()}")


def _require(ok, what):
    if not ok:
        raise ValueError(f"unified renderer kernel call: {what}")


def _f32(a, what):
    """a as a C-contiguous array (no copy when it already is one); float32
    only, as the NumPy form computes in float64 for wider inputs."""
    _require(a.dtype == np.float32, f"{what} must be float32")
    return np.ascontiguousarray(a)


def _grid(g):
    """Channels 0 and 1 of a rows x columns x channels grid."""
    _require(g.ndim == 3 and g.shape[2] >= 2, "grid must be rows x columns x 2")
    return _f32(g if g.shape[2] == 2 else g[..., :2], "grid")


def warp_cone(planes4, g512):
    """The source warp: `planes4` (three H x W x 4 float32 arrays, the 12
    planes channel-last) sampled at the positions of the grid `g512` (rows x
    columns x 2, normalised canvas units) with the second-difference
    correction; returns the 3 x rows x columns float32 image."""
    import cv2

    _require(len(planes4) == 3 and all(p.ndim == 3 and p.shape[2] == 4 for p in planes4),
             "the source planes must be three arrays of 4 channels")
    g = _grid(g512)
    rows, cols = g.shape[:2]
    xs = np.empty((rows, cols), np.float32)
    ys = np.empty((rows, cols), np.float32)
    _check("l2u_warp_positions", lib().l2u_warp_positions(g.ctypes.data, rows * cols, xs.ctypes.data,
                                                          ys.ctypes.data))
    sm = [_f32(cv2.remap(p, xs, ys, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE), "source planes")
          for p in planes4]
    out = np.empty((3, rows, cols), np.float32)
    _check("l2u_warp_correct", lib().l2u_warp_correct(xs.ctypes.data, ys.ctypes.data, sm[0].ctypes.data,
                                                      sm[1].ctypes.data, sm[2].ctypes.data, rows * cols,
                                                      out.ctypes.data))
    return out


def composite_index(gm, roi, h, w):
    """Where the grid `gm` samples a crop of h x w pixels over the region
    `roi` (y0, y1, x0, x1): None when no pixel samples strictly inside it,
    else (ra, rb, ca, cb, X, Y), the bounding box of the pixels that do
    (rows ra..rb-1, columns ca..cb-1) and their crop positions over it.
    A region of no width or height raises ZeroDivisionError."""
    y0, y1, x0, x1 = (float(v) for v in roi)
    # The coefficients as the NumPy form rounds them: double, then float32.
    sx, tx = S / (x1 - x0), (S - 2 * x0) / (x1 - x0)
    sy, ty = S / (y1 - y0), (S - 2 * y0) / (y1 - y0)
    g = _grid(gm)
    rows, cols = g.shape[:2]
    box = np.zeros(4, np.int64)
    X = np.empty(rows * cols, np.float32)
    Y = np.empty(rows * cols, np.float32)
    _check("l2u_composite_index", lib().l2u_composite_index(g.ctypes.data, rows, cols, sx, tx, float(w), sy, ty,
                                                            float(h), box.ctypes.data, X.ctypes.data,
                                                            Y.ctypes.data))
    ra, rb, ca, cb = (int(v) for v in box)
    if rb == ra:
        return None
    n = (rb - ra) * (cb - ca)
    return ra, rb, ca, cb, X[:n].reshape(rb - ra, cb - ca), Y[:n].reshape(rb - ra, cb - ca)


def composite_apply(o, index, rgb, mask):
    """Blends the crop `rgb` (3 x h x w) with its mask (1 x h x w) over the
    face `o` (3 x rows x columns, writable float32), in place, where `index`
    (from `composite_index`) places it; nothing when index is None."""
    import cv2

    if index is None:
        return
    ra, rb, ca, cb, X, Y = index
    _require(o.ndim == 3 and o.shape[0] == 3 and o.flags.writeable, "the face must be writable 3 x H x W")
    face = _f32(o, "face")
    m = _f32(cv2.remap(np.ascontiguousarray(mask[0]), X, Y, cv2.INTER_LINEAR,
                       borderMode=cv2.BORDER_CONSTANT, borderValue=0), "mask")
    wv = _f32(cv2.remap(np.ascontiguousarray(np.transpose(rgb, (1, 2, 0))), X, Y, cv2.INTER_LINEAR,
                        borderMode=cv2.BORDER_REPLICATE), "crop")
    _require(m.shape == X.shape and wv.shape == X.shape + (3,), "the crop must have three channels and one mask")
    box = np.array([ra, rb, ca, cb], np.int64)
    _check("l2u_composite_blend", lib().l2u_composite_blend(face.ctypes.data, o.shape[1], o.shape[2],
                                                            box.ctypes.data, m.ctypes.data, wv.ctypes.data))
    if face is not o:
        o[:, ra:rb, ca:cb] = face[:, ra:rb, ca:cb]


def composite(o, gm, roi, rgb, mask):
    """One crop composite: `composite_index`, then `composite_apply`."""
    composite_apply(o, composite_index(gm, roi, *rgb.shape[-2:]), rgb, mask)


def composite_pair(o, gm, roi, first, second):
    """Two crops of the same size over one region, one after the other,
    sharing their index: `first` and `second` are (rgb, mask) pairs."""
    _require(first[0].shape[-2:] == second[0].shape[-2:], "both crops must have the same size")
    index = composite_index(gm, roi, *first[0].shape[-2:])
    composite_apply(o, index, *first)
    composite_apply(o, index, *second)


def quantize(o):
    """The generated faces `o` (n x 3 x rows x columns) as C-contiguous
    n x rows x columns x 3 bytes: rint((clip(v, -1, 1) + 1) * 127.5), halves
    to even, NaN to 0."""
    _require(o.ndim == 4 and o.shape[1] == 3, "faces must be n x 3 x H x W")
    o = _f32(o, "faces")
    n, _, rows, cols = o.shape
    out = np.empty((n, rows, cols, 3), np.uint8)
    _check("l2u_quantize", lib().l2u_quantize(o.ctypes.data, n, rows * cols, out.ctypes.data))
    return out
