"""ctypes mirror of include/le/le_tessera.h for the tests, over the built
libquill_core ($LE_BUILD_DIR/engine/light/cpu). Each binding carries its C
declaration above it and sets argtypes and restype."""

import ctypes
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

_c_int, _i32, _i64, _f64 = ctypes.c_int, ctypes.c_int32, ctypes.c_int64, ctypes.c_double
_u8p, _i32p, _f64p = ctypes.POINTER(ctypes.c_uint8), ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_double)
_str = ctypes.c_char_p

_lib = None


def _bind(lib):
    def fn(name, restype, *argtypes):
        f = getattr(lib, name)
        f.argtypes = list(argtypes)
        f.restype = restype

    vp = ctypes.c_void_p
    # le_tessera_carriage* le_tessera_carriage_open(const char* bundle_dir);
    fn("le_tessera_carriage_open", vp, _str)
    # void le_tessera_carriage_close(le_tessera_carriage* c);
    fn("le_tessera_carriage_close", None, vp)
    # int le_tessera_carriage_complete(const le_tessera_carriage* c);
    fn("le_tessera_carriage_complete", _c_int, vp)
    # le_tessera_members* le_tessera_members_open(const char* bundle_dir, char* err, int err_len);
    fn("le_tessera_members_open", vp, _str, ctypes.c_char_p, _c_int)
    # void le_tessera_members_close(le_tessera_members* m);
    fn("le_tessera_members_close", None, vp)
    # int le_tessera_members_n_donors(const le_tessera_members* m);
    fn("le_tessera_members_n_donors", _c_int, vp)
    # const double* le_tessera_members_cent(const le_tessera_members* m);
    fn("le_tessera_members_cent", _f64p, vp)
    # const double* le_tessera_members_c_canon(const le_tessera_members* m);
    fn("le_tessera_members_c_canon", _f64p, vp)
    # const double* le_tessera_members_aperture(const le_tessera_members* m);
    fn("le_tessera_members_aperture", _f64p, vp)
    # const int32_t* le_tessera_members_stamp(const le_tessera_members* m);
    fn("le_tessera_members_stamp", _i32p, vp)
    # const uint8_t* le_tessera_members_head_pt(const le_tessera_members* m);
    fn("le_tessera_members_head_pt", _u8p, vp)
    # int le_tessera_members_head_pt_len(const le_tessera_members* m);
    fn("le_tessera_members_head_pt_len", _c_int, vp)
    # const char* le_tessera_members_head_json(const le_tessera_members* m);
    fn("le_tessera_members_head_json", _str, vp)
    # const char* le_tessera_members_bank_track_path(const le_tessera_members* m);
    fn("le_tessera_members_bank_track_path", _str, vp)
    # int le_tessera_members_band_w(const le_tessera_members* m);
    fn("le_tessera_members_band_w", _c_int, vp)
    # int le_tessera_members_band_h(const le_tessera_members* m);
    fn("le_tessera_members_band_h", _c_int, vp)
    # int64_t le_tessera_members_band_bytes(const le_tessera_members* m);
    fn("le_tessera_members_band_bytes", _i64, vp)
    # int le_tessera_members_reorder(const le_tessera_members* m, const uint8_t* src, uint8_t* dst, char* err,
    #                                int err_len);
    fn("le_tessera_members_reorder", _c_int, vp, _u8p, _u8p, ctypes.c_char_p, _c_int)
    # int le_tessera_run_shift(const uint8_t* track, int n_donors, const double* cent, const double* c_canon,
    #                          const double* aperture, const int32_t* stamp, const uint8_t* head_pt,
    #                          int head_pt_len, const char* head_json, const uint8_t* synth, const uint8_t* pi,
    #                          const int32_t* hints, int n_frames, uint8_t* out_patches, int32_t* out_no_patch,
    #                          char* err, int err_len);
    fn("le_tessera_run_shift", _c_int, _u8p, _c_int, _f64p, _f64p, _f64p, _i32p, _u8p, _c_int, _str, _u8p, _u8p,
       _i32p, _c_int, _u8p, _i32p, ctypes.c_char_p, _c_int)
    return lib


def lib():
    """libquill_core with the tessera calls bound; fails the test when the
    build tree has none."""
    global _lib
    if _lib is None:
        build = pathlib.Path(os.environ.get("LE_BUILD_DIR", ROOT / "build"))
        path = build / "engine" / "light" / "cpu" / "libquill_core.so"
        if not path.exists():
            pytest.fail(f"{path} is missing: build first (make build) or set LE_BUILD_DIR")
        _lib = _bind(ctypes.CDLL(str(path)))
    return _lib


def ptr(array, ctype):
    """A pointer to a contiguous numpy array's data (None for None)."""
    if array is None:
        return None
    return array.ctypes.data_as(ctypes.POINTER(ctype))
