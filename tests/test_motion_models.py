"""The motion fixture networks and the float32 replay agree with plain numpy."""

import numpy as np

from tests.fixtures import motion as mo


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
