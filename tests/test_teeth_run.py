"""The whole-sequence teeth run as a caller outside the library makes it:
carriage, members, the bank track decoded with PyAV and put into donor order
by the library, then le_tessera_run_shift over a frame sequence."""

import ctypes

import numpy as np
import pytest

from tests.fixtures import tessera
from velmora import _libquill


def ptr(array, ctype):
    """A pointer to a contiguous numpy array's data (None for None)."""
    return None if array is None else array.ctypes.data_as(ctypes.POINTER(ctype))

NO_HINT = -10000


@pytest.fixture(scope="module")
def scene():
    return tessera.teeth_scene()


@pytest.fixture(scope="module")
def bundle(scene, tmp_path_factory):
    d = tmp_path_factory.mktemp("teeth") / "bundle"
    tessera.write_teeth_bundle(d, scene)
    return d


class Members:
    """le_tessera_members_open's arrays, copied out."""

    def __init__(self, bundle):
        lib = _libquill.lib()
        err = ctypes.create_string_buffer(512)
        m = lib.le_tessera_members_open(str(bundle).encode(), err, len(err))
        assert m, err.value.decode()
        try:
            n = lib.le_tessera_members_n_donors(m)
            self.n = n
            self.cent = np.ctypeslib.as_array(lib.le_tessera_members_cent(m), (2 * n,)).copy()
            self.c_canon = np.ctypeslib.as_array(lib.le_tessera_members_c_canon(m), (2,)).copy()
            self.aperture = np.ctypeslib.as_array(lib.le_tessera_members_aperture(m), (n,)).copy()
            self.stamp = np.ctypeslib.as_array(lib.le_tessera_members_stamp(m), (12,)).copy()
            self.head = np.ctypeslib.as_array(lib.le_tessera_members_head_pt(m),
                                              (lib.le_tessera_members_head_pt_len(m),)).copy()
            self.head_json = lib.le_tessera_members_head_json(m)
            self.band = lib.le_tessera_members_band_h(m), lib.le_tessera_members_band_w(m)
            self.track_path = lib.le_tessera_members_bank_track_path(m).decode()
            # Track-order frames decoded by PyAV, donor order by the library.
            frames = np.stack([f.to_ndarray(format="rgb24") for f in tessera.decode_with_pyav(self.track_path)])
            assert frames.shape == (n, *self.band, 3)
            src = np.ascontiguousarray(frames)
            self.bank = np.empty(lib.le_tessera_members_band_bytes(m), np.uint8)
            assert lib.le_tessera_members_reorder(m, ptr(src, ctypes.c_uint8), ptr(self.bank, ctypes.c_uint8),
                                                  err, len(err)) == 0, err.value.decode()
        finally:
            lib.le_tessera_members_close(m)


def run_shift(members, bank, scene, hints=None):
    """(result, message, patches, no_patch) of one run over the scene's frames."""
    st = scene["stamp"]
    n = len(scene["frames"])
    synth = np.ascontiguousarray(scene["frames"])
    pi = np.ascontiguousarray(scene["pi"])
    hints = None if hints is None else np.ascontiguousarray(hints, np.int32)
    patches = np.full((n, st["window_h"], st["window_w"], 3), 0xA5, np.uint8)
    no_patch = np.full(n, 7, np.int32)
    err = ctypes.create_string_buffer(512)
    rc = _libquill.lib().le_tessera_run_shift(
        ptr(bank, ctypes.c_uint8), members.n, ptr(members.cent, ctypes.c_double),
        ptr(members.c_canon, ctypes.c_double), ptr(members.aperture, ctypes.c_double),
        ptr(members.stamp, ctypes.c_int32), ptr(members.head, ctypes.c_uint8), members.head.size,
        members.head_json, ptr(synth, ctypes.c_uint8), ptr(pi, ctypes.c_uint8),
        ptr(hints, ctypes.c_int32), n, ptr(patches, ctypes.c_uint8), ptr(no_patch, ctypes.c_int32),
        err, len(err))
    return rc, err.value.decode(), patches, no_patch


def placed(scene, d, dy, dx):
    """Donor d's window for shift (dy, dx): uncovered pixels -1."""
    st = scene["stamp"]
    hb, wb = tessera.band_size(st)
    m, pad = st["shift_margin"], st["pad"]
    oy = int(np.rint(scene["cent"][d][1] - scene["c_canon"][1]))
    ox = int(np.rint(scene["cent"][d][0] - scene["c_canon"][0]))
    cy = min(max(pad + oy - dy, 0), 2 * pad)
    cx = min(max(pad + ox - dx, 0), 2 * pad)
    out = np.full((st["window_h"], st["window_w"], 3), -1, np.int32)
    for r in range(st["window_h"]):
        sr = r + cy - pad - (st["band_r0"] - m)
        for c in range(st["window_w"]):
            sc = c + cx - pad - (st["band_c0"] - m)
            if 0 <= sr < hb and 0 <= sc < wb:
                out[r, c] = scene["bank"][d, sr, sc]
    return out


def test_bank_track_road_and_the_donors_shown(scene, bundle):
    lib = _libquill.lib()
    c = lib.le_tessera_carriage_open(str(bundle).encode())
    try:
        assert lib.le_tessera_carriage_complete(c) == 1
    finally:
        lib.le_tessera_carriage_close(c)
    members = Members(bundle)
    # The library's reorder of PyAV's frames is the bank the C++ decoder road
    # gives (decodeBankTrack of the same track equals these donor-order bytes).
    np.testing.assert_array_equal(members.bank.reshape(scene["bank"].shape), scene["bank"])

    n = len(scene["frames"])
    hints = np.full((n, 2), NO_HINT, np.int32)
    hints[2] = scene["shifts"][2]  # a hint equal to the derived shift changes nothing
    hints[5] = (scene["stamp"]["pad"] + 1, 0)  # beyond pad: no patch
    rc, msg, patches, no_patch = run_shift(members, members.bank, scene, hints)
    assert rc == 0, msg
    assert list(no_patch) == [1 if i == 5 else 0 for i in range(n)]
    assert (patches[5] == 0xA5).all()

    rc, msg, from_bytes, _ = run_shift(members, np.ascontiguousarray(scene["bank"]).ravel(), scene, hints)
    assert rc == 0, msg
    np.testing.assert_array_equal(patches, from_bytes)

    # K = 1 in this bundle: under pi 255 in the band a patch is its donor's
    # bytes, and only the donor the frame's mouth was made from matches.
    st = scene["stamp"]
    y0, x0 = st["window_y0"], st["window_x0"]
    band = np.zeros((st["window_h"], st["window_w"]), bool)
    band[st["band_r0"]:st["band_r1"], st["band_c0"]:st["band_c1"]] = True
    for i in range(n):
        if i == 5:
            continue
        dy, dx = scene["shifts"][i]
        full = scene["pi"][i, y0:y0 + st["window_h"], x0:x0 + st["window_w"]] == 255
        sel = band & full
        assert sel.sum() > 100
        matching = [d for d in range(members.n)
                    if np.array_equal(patches[i][sel], np.maximum(placed(scene, d, dy, dx)[sel], 0))]
        assert matching == [scene["donors"][i]], f"frame {i}"


def test_refusals_reach_the_error_buffer(scene, bundle):
    members = Members(bundle)
    members.n = 0
    rc, msg, patches, no_patch = run_shift(members, members.bank, scene)
    assert rc == 1
    assert msg == "teeth: n_donors = 0; the bank needs at least one donor"
    assert (patches == 0xA5).all() and (no_patch == 7).all()
