"""Unified-engine face renderer: warp, composites, quantisation, and one block end to end."""

import cv2
import numpy as np
import pytest

from tests import l2u_driver
from tests.fixtures import l2u_pack
from velmora._l2u import host


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    return l2u_driver.build(tmp_path_factory.mktemp("l2u"))


@pytest.fixture(scope="module")
def rd(built):
    return host.Renderer(*built)


def _canvas_grid(sx=0.0, sy=0.0):
    """Grid sampling canvas pixel (i + sy, j + sx) at output pixel (i, j)."""
    j = np.arange(512, dtype=np.float64)
    gx = (2 * (j + sx) + 1) / 512 - 1
    gy = (2 * (j + sy) + 1) / 512 - 1
    X, Y = np.meshgrid(gx, gy)
    return np.stack([X, Y], axis=-1).astype(np.float32)


def _quadratic(xs, ys):
    X, Y = xs - 256.0, ys - 256.0
    return np.stack([X * X / 64, Y * Y / 64 + X / 8, X * Y / 64 + X * X / 128 - Y * Y / 256])


def test_renderer_members(rd, built):
    pk, idn = built
    assert len(rd.planes4) == 3
    for k, p in enumerate(rd.planes4):
        assert p.shape == (512, 512, 4) and p.dtype == np.float32 and p.flags.c_contiguous
        np.testing.assert_array_equal(p, idn.planes[0, 4 * k:4 * k + 4].transpose(1, 2, 0))
    assert rd.fixed["f32"] is idn.r["g_f32"] and rd.fixed["x_s"] is idn.r["x_s_t"]
    assert rd.f128 is idn.r["g_f128"]
    assert rd.roi_m == l2u_pack.BANK_ROI and all(type(v) is float for v in rd.roi_m)
    assert rd.roi_e == l2u_pack.EYE_ROI


@pytest.mark.parametrize("sx, sy", [(0, 0), (1 / 32, 0), (5 / 32, -7 / 32), (-0.5, 0.25),
                                    (0.75, -31 / 32), (3 + 9 / 32, -2 - 17 / 32)])
def test_warp_is_exact_on_quadratic_planes(tmp_path, built, sx, sy):
    pk, _ = built
    y, x = np.mgrid[0:512, 0:512].astype(np.float64)
    img = _quadratic(x, y)[None].astype(np.float32)
    idn = host.Identity(l2u_pack.write_identity(tmp_path / "q.npz", members={"g_src": img}), None)
    out = host.Renderer(pk, idn)._warp_cone(_canvas_grid(sx, sy))
    assert out.shape == (3, 512, 512)
    want = _quadratic(x + sx, y + sy)
    centre = (slice(None), slice(240, 273), slice(240, 273))
    np.testing.assert_array_equal(out[centre], want[centre].astype(np.float32))
    # Away from the centre the values grow and only float32 rounding remains; the
    # outermost pixels sample the edge-replicated border and are left out.
    inner = (slice(None), slice(6, 506), slice(6, 506))
    np.testing.assert_allclose(out[inner], want[inner], rtol=0, atol=2e-4)
    # Plain bilinear sampling misses by the curvature term wherever the shift is fractional.
    if sx % 1 or sy % 1:
        plain = np.stack([cv2.remap(idn.r["g_src"][0, c], *_pixel_maps(sx, sy),
                                    cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
                          for c in range(3)])
        assert np.abs(plain[centre] - want[centre]).max() > 1e-4


def _pixel_maps(sx, sy):
    g = _canvas_grid(sx, sy)
    return (((g[..., 0] + 1) * 512 - 1) * 0.5, ((g[..., 1] + 1) * 512 - 1) * 0.5)


# ---------------------------------------------------------------- composites

ROI = (96.0, 112.0, 192.0, 224.0)         # 16 x 32 crop at rows 96.., columns 192..


def _crop(h=16, w=32):
    r = np.random.default_rng(7)
    return r.uniform(-1, 1, (3, h, w)).astype(np.float32), np.ones((1, h, w), np.float32)


def test_identity_grid_pastes_the_crop_on_its_region():
    rgb, mask = _crop()
    o = np.full((3, 512, 512), 0.25, np.float32)
    host._composite(o, _canvas_grid(), ROI, rgb, mask)
    np.testing.assert_array_equal(o[:, 96:112, 192:224], rgb)
    outside = np.ones((512, 512), bool)
    outside[96:112, 192:224] = False
    assert (o[:, outside] == 0.25).all()


@pytest.mark.parametrize("col, row, weight, src", [
    (192.0, 96.0, 0.25, (0, 0)),           # (g + 1) * 256 = x0, y0: crop position -0.5, -0.5
    (224.0, 112.0, 0.25, (15, 31)),        # x1, y1: w - 0.5, h - 0.5
    (208.0, 96.0, 0.5, (0, 15)),           # top edge, half way along a pixel boundary
    (191.5, 104.0, None, None),            # column -1: strictly outside
    (224.5, 104.0, None, None),            # column w: strictly outside
    (200.0, 112.5, None, None),            # row h: strictly outside
])
def test_composite_at_the_crop_edges(col, row, weight, src):
    rgb, mask = _crop()
    rgb[:, :, 15:17] = rgb[:, :, 15:17].mean(axis=2, keepdims=True)
    o = np.full((3, 512, 512), -0.5, np.float32)
    gm = np.empty((512, 512, 2), np.float32)
    gm[..., 0] = col / 256 - 1
    gm[..., 1] = row / 256 - 1
    host._composite(o, gm, ROI, rgb, mask)
    if weight is None:
        assert (o == -0.5).all()
        return
    colour = rgb[:, src[0], src[1]]
    want = weight * colour + (1 - weight) * -0.5
    np.testing.assert_allclose(o[:, 0, 0], want, rtol=0, atol=1e-6)
    np.testing.assert_allclose(o[:, 511, 511], want, rtol=0, atol=1e-6)


def test_composite_zero_width_region():
    rgb, mask = _crop()
    o = np.zeros((3, 512, 512), np.float32)
    for roi in ((96.0, 112.0, 192.0, 192.0), (96.0, 96.0, 192.0, 224.0)):
        with pytest.raises(ZeroDivisionError):
            host._composite(o, _canvas_grid(), roi, rgb, mask)


# ---------------------------------------------------------------- block feeds

@pytest.mark.parametrize("sL, sR, eyes", [
    ([0, 0, 0], [0, 0, 0], False),
    ([0, 3, 0], [0, 0, 0], True),
    ([0, 0, 0], [0, 0, 4], True),
])
def test_inputs_eye_rows(rd, built, sL, sR, eyes):
    _, idn = built
    sel = [2, 0, 3]
    xd = np.random.default_rng(8).standard_normal((3, 21, 3))
    f = rd.inputs(xd, sel, sL, sR)
    assert f["eyes"] is eyes
    assert f["x_d"].dtype == np.float32 and f["x_d"].flags.c_contiguous
    bx, ex = idn.r["b_x"], idn.r["e_x"]
    for t in range(3):
        want = bx[sel[t]].copy()
        if sL[t] > 0 or sR[t] > 0:
            want[[11, 13]] = ex[sL[t]][[11, 13]]
            want[[15, 16]] = ex[sR[t]][[15, 16]]
        np.testing.assert_array_equal(f["xk"][t], want)
    assert not np.shares_memory(f["xk"], bx)
    np.testing.assert_array_equal(bx, l2u_pack.identity_members()["b_x"])


def _recording(rd, monkeypatch, mot=None, lite=None):
    rd.s_mot = l2u_driver.Recorder(rd.s_mot, replace=mot)
    rd.s_lite = l2u_driver.Recorder(rd.s_lite, replace=lite)
    calls = []
    real = host._composite_apply

    def composite(o, index, rgb, mask):
        calls.append((rgb.shape, mask.shape))
        return real(o, index, rgb, mask)

    monkeypatch.setattr(host, "_composite_apply", composite)
    return calls


@pytest.mark.parametrize("sL, composites", [([0, 0], 2), ([0, 2], 6)])
def test_run_against_what_the_graphs_returned(built, monkeypatch, sL, composites):
    pk, idn = built
    rd = host.Renderer(pk, idn)
    calls = _recording(rd, monkeypatch)
    rows = l2u_driver.motion_rows(2, [[0, 0, 0], [0.1, -0.2, 0.05]])
    sel = np.array([1, 3])
    feeds = rd.inputs(host.compose(pk, idn.src, rows), sel, sL, [0, 0])
    frames = rd.run(feeds)
    assert frames.shape == (2, 512, 512, 3) and frames.dtype == np.uint8
    assert frames.flags.c_contiguous
    assert len(calls) == composites          # eye composites for every frame of an eye block
    (mot,), (lite,) = rd.s_mot.calls, rd.s_lite.calls
    assert mot["names"] is None and lite["names"] is None
    np.testing.assert_array_equal(mot["feeds"]["bf32"], idn.r["b_f32"][sel])
    np.testing.assert_array_equal(mot["feeds"]["xk"], feeds["xk"])
    np.testing.assert_array_equal(mot["feeds"]["f32"], idn.r["g_f32"])
    grid64, occ, z, y0, gm64 = mot["outs"]
    for b in range(2):
        g = cv2.resize(grid64[b], (512, 512), interpolation=cv2.INTER_LINEAR)
        np.testing.assert_array_equal(lite["feeds"]["wrgb"][b], rd._warp_cone(g))
    for name, arr in (("grid64", grid64), ("occ", occ), ("z", z), ("y0", y0)):
        np.testing.assert_array_equal(lite["feeds"][name], arr)
    o = lite["outs"][0].copy()
    for b in range(2):
        gm = cv2.resize(gm64[b], (512, 512), interpolation=cv2.INTER_LINEAR)
        host._composite(o[b], gm, rd.roi_m, idn.r["b_rgb"][sel[b]], idn.r["b_mask"][sel[b]])
        if composites > 2:
            host._composite(o[b], gm, rd.roi_e, idn.r["e_rgb"][sL[b]], idn.r["e_mL"][sL[b]])
            host._composite(o[b], gm, rd.roi_e, idn.r["e_rgb"][0], idn.r["e_mR"][0])
    want = np.clip(np.rint((np.clip(o, -1, 1) + 1) * 127.5), 0, 255).astype(np.uint8)
    np.testing.assert_array_equal(frames, want.transpose(0, 2, 3, 1))
    # The crop really lands on the face: its region differs from the bare generated face.
    bare = np.rint((np.clip(lite["outs"][0], -1, 1) + 1) * 127.5).astype(np.uint8)
    y0_, y1_, x0_, x1_ = (int(v) for v in rd.roi_m)
    assert not np.array_equal(frames[0, y0_:y1_, x0_:x1_], bare[0, :, y0_:y1_, x0_:x1_].transpose(1, 2, 0))


def test_quantisation(built, monkeypatch):
    rd = host.Renderer(*built)
    face = np.zeros((1, 3, 512, 512), np.float32)
    face[0, :, 0, :6] = [0.0, -1.0, 1.0, -3.0, 3.0, 0.5]
    _recording(rd, monkeypatch, lite=lambda f: [face.copy()])
    mot = rd.s_mot
    far = lambda f: [o if i not in (4,) else np.full_like(o, 5.0)
                     for i, o in enumerate(mot.session.run(None, f))]
    rd.s_mot = l2u_driver.Recorder(replace=far)
    out = rd.run({"sel": np.array([0]), "sL": np.array([0]), "sR": np.array([0]),
                  "x_d": np.zeros((1, 21, 3), np.float32),
                  "xk": np.zeros((1, 21, 3), np.float32), "eyes": False})
    assert out[0, 0, :6, 0].tolist() == [128, 0, 255, 0, 255, 191]
    assert (out[0, 100:, :] == 128).all()


@pytest.mark.parametrize("count, message", [(4, "need more than 4 values to unpack"),
                                            (6, r"too many values to unpack \(expected 5\)"),
                                            (1, "need more than 1 value to unpack")])
def test_motion_output_count(built, monkeypatch, count, message):
    rd = host.Renderer(*built)
    warps = []
    monkeypatch.setattr(host.Renderer, "_warp_cone", lambda self, g: warps.append(g))
    rd.s_mot = l2u_driver.Recorder(replace=lambda f: [np.zeros((1, 64, 64, 2), np.float32)] * count)
    feeds = rd.inputs(np.zeros((1, 21, 3)), [0], [0], [0])
    with pytest.raises(ValueError, match=message):
        rd.run(feeds)
    assert warps == []


def test_unpack_messages():
    assert host._unpack([1, 2], 2) == (1, 2)
    for outs, msg in (([], "need more than 0 values to unpack"),
                      ([1, 2, 3], "too many values to unpack (expected 2)")):
        with pytest.raises(ValueError) as e:
            host._unpack(outs, 2)
        assert str(e.value) == msg


# ---------------------------------------------------------------- one block end to end

def test_driver_renders_a_block(tmp_path):
    pk, idn = l2u_driver.build(tmp_path)
    audio = l2u_driver.Audio(l2u_driver.speech_like(2.0))
    got = l2u_driver.drive(pk, idn, audio, B=4, sL=[0, 0, 2, 0], sR=[0, 0, 0, 4])
    assert got["feats"].shape == (4, 3, 768) and got["feats"].dtype == np.float16
    assert np.isfinite(got["feats"].astype(np.float32)).all()
    assert got["kp"].shape == (4, 21, 3) and got["kp"].dtype == np.float32
    assert got["sel"].dtype == np.int64 and got["sel"].shape == (4,)
    assert got["feeds"]["eyes"] is True
    frames = got["frames"]
    assert frames.shape == (4, 512, 512, 3) and frames.dtype == np.uint8
    assert frames.flags.c_contiguous
    assert frames.std() > 10 and not np.array_equal(frames[0], frames[3])
