"""The motion fixture networks and the float32 replay agree with plain numpy."""

import ctypes

import numpy as np
import pytest

from tests.fixtures import motion as mo
from velmora import _libquill


def test_radix2_magnitudes_match_rfft():
    x = np.random.default_rng(4).normal(0, 1, (9, mo.FFT)).astype(np.float32)
    want = np.abs(np.fft.rfft(x.astype(np.float64), axis=1))
    np.testing.assert_allclose(mo.fft_magnitudes(x), want, rtol=0, atol=2e-4 * want.max())


def test_networks_compute_their_closed_forms():
    m = mo.Motion()
    ref = mo.Reference(m)
    g = np.random.default_rng(5)

    mel = g.normal(0, 3, (mo.BANDS, mo.SPEC_FRAMES)).astype(np.float32)
    np.testing.assert_allclose(ref.run("hubert", mel)[0], (mel.T @ m.w["hubert"])[:20], rtol=1e-5, atol=1e-5)

    kp = g.normal(0, 1, mo.MOTION).astype(np.float32)
    aud = g.normal(0, 1, (mo.CHUNK, mo.COND)).astype(np.float32)
    want = aud @ m.w["lmdm_a"] + (aud @ m.w["lmdm_m"]).mean(axis=0) + kp @ m.w["lmdm_k"]
    got = ref.run("lmdm", kp, aud)[0]
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)
    # Every output row depends on every audio row (a chunk is not row-wise).
    aud2 = aud.copy()
    aud2[79] += 1
    assert np.abs(ref.run("lmdm", kp, aud2)[0][0] - got[0]).max() > 1e-4

    xs, xd = g.normal(0, 1, (2, mo.KP)).astype(np.float32)
    x = ref.run("stitch", xs, xd).reshape(-1)
    np.testing.assert_allclose(x, xd + 0.1 * np.tanh(np.concatenate([xs, xd]) @ m.w["stitch"]), atol=1e-6)


def test_head_pose_helpers():
    rec = mo.Motion().t["src_xs_info.bin"][0]
    # Bins peaked at 30 (pitch of source frame 0): close to 3 x 30 - 97.5.
    assert abs(mo.head_angle(rec[mo.PITCH : mo.PITCH + 66]) - (3 * 30 - 97.5)) < 3
    r = mo.rotation_matrix(10.0, -20.0, 5.0)
    np.testing.assert_allclose(r, mo._rotation64(10.0, -20.0, 5.0), atol=1e-6)
    np.testing.assert_allclose(r @ r.T, np.eye(3), atol=1e-6)


def test_driver_through_ctypes(tmp_path):
    built = _libquill.library_paths()[1]
    if built is None or not built.is_file():
        pytest.skip("LE_BUILD_DIR does not point at a built tree")
    lib = _libquill.lib()
    m = mo.Motion(nt=3)
    mo.write_motion(tmp_path, m)
    pcm = mo.speech(2.0)
    want = mo.Reference(m).records(pcm, start=1, step=-1, wrap=1)

    d = lib.le_motion_create(str(tmp_path).encode(), 1, None)
    assert d, lib.le_motion_last_error()
    try:
        assert lib.le_motion_nt(d) == 3
        lib.le_motion_reset(d, 1, -1, 1)
        f32p, intp = ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ctypes.c_int)
        assert lib.le_motion_push(d, pcm.ctypes.data_as(f32p), len(pcm)) == 1
        lib.le_motion_finish(d)
        assert lib.le_motion_total(d) == 50 == lib.le_motion_avail(d)
        idx = np.zeros(60, np.int32)
        src, drv = np.zeros((60, 63), np.float32), np.zeros((60, 63), np.float32)
        n = lib.le_motion_pull(d, idx.ctypes.data_as(intp), src.ctypes.data_as(f32p), drv.ctypes.data_as(f32p), 60)
        assert n == 50
        np.testing.assert_array_equal(idx[:n], want[0])
        np.testing.assert_array_equal(src[:n], want[1])
        np.testing.assert_allclose(drv[:n], want[2], atol=1e-5)
        assert lib.le_motion_pull(d, None, src.ctypes.data_as(f32p), drv.ctypes.data_as(f32p), 0) == 0
        assert lib.le_motion_last_error() == b"le_motion_pull: bad args"
    finally:
        lib.le_motion_destroy(d)
    assert not lib.le_motion_create(str(tmp_path / "missing").encode(), 1, b"")
    assert lib.le_motion_last_error() == f"le_motion_create: cannot open {tmp_path / 'missing'}/meta.json".encode()
