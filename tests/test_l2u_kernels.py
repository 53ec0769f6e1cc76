"""The unified renderer's native kernels (libl2u_kernels through
velmora._l2u._kernels) against the renderer's NumPy form in host, bit for
bit: the source warp, the crop composites and the quantisation, on realistic
and adversarial grids, faces and crops, on every SIMD target this processor
offers; the composite's rounding order; the loader and an absent library."""

import contextlib
import ctypes
import json
import pathlib
import shutil
import subprocess
import sys

import cv2
import numpy as np
import pytest

from tests import l2u_driver
from tests.fixtures import l2u_avatar, speech_audio
from velmora._l2u import _kernels, engine, host

ROOT = pathlib.Path(__file__).resolve().parent.parent

# The NumPy form warns of the NaN that NaN and infinite inputs make.
pytestmark = pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")

# The Highway targets the library has copies for, by Highway's target bit.
TARGETS = {1 << 7: "AVX3_DL", 1 << 8: "AVX3", 1 << 9: "AVX2", 1 << 11: "SSE4", 1 << 12: "SSSE3"}


def _highway():
    hwy = ctypes.CDLL("libhwy.so.1")
    hwy._ZN3hwy16SupportedTargetsEv.restype = ctypes.c_int64
    hwy._ZN3hwy26SetSupportedTargetsForTestEl.argtypes = [ctypes.c_int64]
    hwy._ZN3hwy15GetChosenTargetEv.restype = ctypes.c_void_p
    return hwy


def _offered():
    supported = _highway()._ZN3hwy16SupportedTargetsEv()
    return [bit for bit in TARGETS if supported & bit]


@pytest.fixture(params=_offered(), ids=TARGETS.get)
def target(request):
    """Every kernel call of the test runs the copy for this target: Highway's
    test hook narrows the supported targets, and the next call chooses again."""
    hwy = _highway()
    hwy._ZN3hwy26SetSupportedTargetsForTestEl(request.param)
    try:
        _kernels.quantize(np.zeros((1, 3, 1, 1), np.float32))
        word = ctypes.c_int64.from_address(hwy._ZN3hwy15GetChosenTargetEv()).value
        assert word & -word == request.param << 1, hex(word)   # the chosen copy is this target's
        yield TARGETS[request.param]
    finally:
        hwy._ZN3hwy26SetSupportedTargetsForTestEl(0)


@contextlib.contextmanager
def numpy_form():
    """host's renderer in its NumPy form, the reference: the library counts as absent."""
    saved, _kernels._lib = _kernels._lib, False
    try:
        yield
    finally:
        _kernels._lib = saved


def same(a, b):
    """Equal shapes and bits, NaN equal to any NaN."""
    a, b = np.asarray(a), np.asarray(b)
    if a.shape != b.shape or a.dtype != b.dtype:
        return False
    if a.dtype != np.float32:
        return np.array_equal(a, b)
    nan = np.isnan(a)
    return np.array_equal(nan, np.isnan(b)) and np.array_equal(a.view(np.uint32)[~nan], b.view(np.uint32)[~nan])


# ---------------------------------------------------------------- inputs

@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    """The test pack and identity and their renderer."""
    pk, idn = l2u_driver.build(tmp_path_factory.mktemp("l2u_kernels"))
    return pk, idn, host.Renderer(pk, idn)


@pytest.fixture(scope="module")
def rd(scene):
    return scene[2]


@pytest.fixture(scope="module")
def graph_grids(scene):
    """The motion graph's two grids for frames with head motion, resized to
    512 x 512 as the renderer resizes them: (grid, gm) per frame."""
    pk, idn, rd = scene
    rows = l2u_driver.motion_rows(4, np.outer(np.linspace(-0.3, 0.3, 4), [0.3, -0.5, 0.1]))
    feeds = rd.inputs(host.compose(pk, idn.src, rows), [0, 1, 2, 3], [0, 1, 0, 2], [0, 0, 3, 0])
    grid64, _, _, _, gm64 = rd.s_mot.run(None, {"f32": rd.fixed["f32"], "x_s": rd.fixed["x_s"],
                                                "x_d": feeds["x_d"], "bf32": idn.r["b_f32"][feeds["sel"]],
                                                "xk": feeds["xk"]})
    size = lambda g: cv2.resize(g, (512, 512), interpolation=cv2.INTER_LINEAR)
    return [(size(grid64[b]), size(gm64[b])) for b in range(4)]


def _canvas(turn=0.0, zoom=1.0, wobble=0.0, shift=(0.0, 0.0)):
    """A 512 x 512 grid: the canvas turned by `turn` radians and scaled by
    `zoom` about its centre, shifted and wobbled: a head turning and leaning."""
    c = (np.arange(512) + 0.5) / 256 - 1
    x, y = np.meshgrid(c, c)
    gx = zoom * (np.cos(turn) * x - np.sin(turn) * y) + shift[0] + wobble * np.sin(7 * y)
    gy = zoom * (np.sin(turn) * x + np.cos(turn) * y) + shift[1] + wobble * np.cos(5 * x)
    return np.stack([gx, gy], axis=-1).astype(np.float32)


def _spiked(g, seed):
    """g with NaN, infinities, signed zeros, the canvas edges and far values
    scattered over it."""
    g = g.copy()
    odd = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, -1.0, 1.0, 1e30, -1e-40, 3.0], np.float32)
    idx = np.random.default_rng(seed).integers(0, g.size, 4000)
    g.reshape(-1)[idx] = odd[np.arange(idx.size) % odd.size]
    return g


ADVERSARIAL = {
    "turned": lambda: _canvas(turn=0.2, zoom=0.9, wobble=0.01),
    "beyond the canvas": lambda: _canvas(zoom=1.6, shift=(0.3, -0.2)),
    "spiked": lambda: _spiked(_canvas(turn=-0.1, wobble=0.02), 1),
    "all NaN": lambda: np.full((512, 512, 2), np.nan, np.float32),
    "edges": lambda: np.stack(np.meshgrid(*[np.array([-1, 1, -1.0000001, 0.9999999] * 128, np.float32)] * 2),
                              axis=-1),
    "odd size": lambda: _spiked(_canvas(turn=0.3)[:37, 5:106], 2),
}


# ---------------------------------------------------------------- the warp

def test_warp_matches_numpy_on_graph_grids(target, rd, graph_grids):
    for grid, _ in graph_grids:
        with numpy_form():
            want = rd._warp_cone(grid)
        assert same(_kernels.warp_cone(rd.planes4, grid), want)


@pytest.mark.parametrize("name", ADVERSARIAL)
def test_warp_matches_numpy_on_adversarial_grids(target, rd, name):
    g = ADVERSARIAL[name]()
    with numpy_form():
        want = rd._warp_cone(g)
    assert same(_kernels.warp_cone(rd.planes4, g), want)


def test_warp_takes_the_first_two_channels_of_any_layout(rd):
    g = _canvas(turn=0.1)
    wide = np.concatenate([g, np.full((512, 512, 1), 7.0, np.float32)], axis=2)
    strided = np.zeros((512, 1024, 2), np.float32)[:, ::2]
    strided[...] = g
    with numpy_form():
        want = rd._warp_cone(g)
    assert same(_kernels.warp_cone(rd.planes4, wide), want)
    assert same(_kernels.warp_cone(rd.planes4, strided), want)


# ---------------------------------------------------------------- composites

def _face(seed, shape=(3, 512, 512)):
    o = np.random.default_rng(seed).uniform(-1.2, 1.2, shape).astype(np.float32)
    o.reshape(-1)[::997] = np.nan
    return o


def _both(o, kernels, numpy):
    """The face after the kernels' composites and after the NumPy form's."""
    a, b = o.copy(), o.copy()
    kernels(a)
    with numpy_form():
        numpy(b)
    return a, b


def test_composites_match_numpy_on_graph_grids(target, scene, graph_grids):
    _, idn, rd = scene
    r = idn.r
    for b, (_, gm) in enumerate(graph_grids):
        ref = (r["b_rgb"][b], r["b_mask"][b])
        left, right = (r["e_rgb"][1], r["e_mL"][1]), (r["e_rgb"][3], r["e_mR"][3])

        def numpy(o):
            host._composite(o, gm, rd.roi_m, *ref)
            host._composite(o, gm, rd.roi_e, *left)
            host._composite(o, gm, rd.roi_e, *right)

        def kernels(o):
            _kernels.composite(o, gm, rd.roi_m, *ref)
            _kernels.composite_pair(o, gm, rd.roi_e, left, right)

        got, want = _both(_face(b), kernels, numpy)
        assert same(got, want) and not same(want, _face(b))


# Regions and grids that put the box on the frame's borders, over all of it,
# on one pixel, or nowhere; crops with awkward values.
COMPOSITES = {
    "spiked grid": ((300.0, 396.0, 224.0, 288.0), lambda: _spiked(_canvas(turn=0.15, wobble=0.01), 3)),
    "box on the top and left borders": ((-20.0, 40.0, -8.0, 70.0), lambda: _canvas(turn=0.05)),
    "box on the bottom and right borders": ((480.0, 530.0, 490.0, 600.0), lambda: _canvas(zoom=0.97)),
    "whole frame": ((0.0, 512.0, 0.0, 512.0), lambda: _canvas(zoom=0.8)),
    "one pixel": ((100.0, 101.0, 300.0, 301.0), lambda: _canvas()),
    "nothing inside": ((300.0, 396.0, 224.0, 288.0), lambda: _canvas(shift=(5.0, 0.0))),
    "region from the centre": ((256.0, 320.0, 256.0, 320.0), lambda: _canvas(turn=0.01, wobble=0.001)),
    "odd frame": ((10.0, 60.0, 30.0, 90.0), lambda: _spiked(_canvas(turn=0.2)[:61, 3:140], 4)),
}


@pytest.mark.parametrize("name", COMPOSITES)
def test_composite_matches_numpy_on_adversarial_input(target, name):
    roi, grid = COMPOSITES[name]
    gm = grid()
    h, w = int(roi[1] - roi[0]) + 3, int(roi[3] - roi[2]) + 5
    rng = np.random.default_rng(len(name))
    rgb = rng.uniform(-1.5, 1.5, (3, h, w)).astype(np.float32)
    mask = rng.uniform(-0.2, 1.2, (1, h, w)).astype(np.float32)
    odd = rgb.reshape(-1)[::101]
    odd[:] = np.resize(np.array([np.nan, np.inf, -np.inf, -0.0], np.float32), odd.size)
    mask.reshape(-1)[::53] = np.nan
    face = _face(7, (3,) + gm.shape[:2])
    got, want = _both(face, lambda o: _kernels.composite(o, gm, roi, rgb, mask),
                      lambda o: host._composite(o, gm, roi, rgb, mask))
    assert same(got, want)


def test_composite_pair_equals_two_composites_with_any_crops(scene, graph_grids):
    _, idn, rd = scene
    r = idn.r
    gm = graph_grids[2][1]
    for sl, sr in ((0, 0), (2, 2), (4, 1)):
        left, right = (r["e_rgb"][sl], r["e_mL"][sl]), (r["e_rgb"][sr], r["e_mR"][sr])
        got, want = _both(_face(sl), lambda o: _kernels.composite_pair(o, gm, rd.roi_e, left, right),
                          lambda o: [host._composite(o, gm, rd.roi_e, *c) for c in (left, right)])
        assert same(got, want)


def test_region_position_is_rounded_before_the_crop_column(target):
    # Just right of a region that starts at the canvas centre: the grid value
    # 2^-14 + 2^-30 is canvas column x0 + 2^-6 (+ 2^-22). The position
    # relative to the region, rounded to float32 before 1 is added back,
    # puts it on crop column -0.5 + 2^-6 exactly, where the mask weighs
    # 1 - 0.484375; without that rounding the column moves by 2^-22.
    roi = (256.0, 320.0, 256.0, 320.0)
    gm = np.empty((4, 9, 2), np.float32)
    gm[..., 0] = 2.0 ** -14 + 2.0 ** -30
    gm[..., 1] = 0.0625
    rgb = np.full((3, 64, 64), 0.75, np.float32)
    mask = np.ones((1, 64, 64), np.float32)
    _, _, _, _, X, _ = _kernels.composite_index(gm, roi, 64, 64)
    assert (X == np.float32(-0.484375)).all()
    m = np.float32(0.515625)
    want = np.float32(m * np.float32(0.75)) + np.float32((np.float32(1) - m) * np.float32(-0.25))
    for form in (numpy_form, contextlib.nullcontext):
        o = np.full((3, 4, 9), -0.25, np.float32)
        with form():
            host._composite(o, gm, roi, rgb, mask)
        assert (o == want).all(), form
    o = np.full((3, 4, 9), -0.25, np.float32)
    _kernels.composite(o, gm, roi, rgb, mask)
    assert (o == want).all()


def test_composite_index_box_and_refusals():
    gm = _canvas()
    assert _kernels.composite_index(gm, (300.0, 396.0, 224.0, 288.0), 96, 64)[:4] == (300, 396, 224, 288)
    assert _kernels.composite_index(gm, (0.0, 512.0, 0.0, 512.0), 512, 512)[:4] == (0, 512, 0, 512)
    for roi in ((96.0, 112.0, 192.0, 192.0), (96.0, 96.0, 192.0, 224.0)):
        with pytest.raises(ZeroDivisionError):
            _kernels.composite_index(gm, roi, 16, 32)
    with pytest.raises(ValueError, match="grid must be float32"):
        _kernels.composite_index(gm.astype(np.float64), (0.0, 512.0, 0.0, 512.0), 8, 8)
    with pytest.raises(ValueError, match="grid must be rows x columns x 2"):
        _kernels.composite_index(gm[..., :1], (0.0, 512.0, 0.0, 512.0), 8, 8)


def test_composite_apply_writes_back_into_a_strided_face():
    gm = _canvas(turn=0.1)
    roi = (200.0, 300.0, 150.0, 260.0)
    rng = np.random.default_rng(5)
    rgb = rng.uniform(-1, 1, (3, 100, 110)).astype(np.float32)
    mask = rng.uniform(0, 1, (1, 100, 110)).astype(np.float32)
    wide = np.zeros((3, 512, 1024), np.float32)
    face = wide[:, :, ::2]
    face[...] = _face(3)
    want = face.copy()
    with numpy_form():
        host._composite(want, gm, roi, rgb, mask)
    _kernels.composite(face, gm, roi, rgb, mask)
    assert same(face, want) and not wide[:, :, 1::2].any()
    with pytest.raises(ValueError, match="face must be float32"):
        _kernels.composite(want.astype(np.float64), gm, roi, rgb, mask)
    with pytest.raises(ValueError, match="three channels and one mask"):
        _kernels.composite(want, gm, roi, rgb[:2], mask)


# ---------------------------------------------------------------- quantisation

# Values v whose (v + 1) * 127.5 is 64.5 and 65.5 exactly: halves go to the even byte.
HALVES = (float.fromhex("-0x1.f9f9f8p-2"), float.fromhex("-0x1.f1f1f0p-2"))

def _quantised_numpy(o):
    """The renderer's last step, as Renderer.run does it."""
    q = np.clip(o, -1, 1)
    q += 1
    q *= 127.5
    with np.errstate(invalid="ignore"):
        u8 = np.rint(q, out=q).astype(np.uint8)
    return np.stack([cv2.merge([f[0], f[1], f[2]]) for f in u8])


def test_quantize_matches_numpy(target):
    # Every multiple of 2^-16 in -1.1..1.1 with both neighbours, halves,
    # NaN, infinities and signed zeros, over three frames of an odd size.
    k = np.arange(-72090, 72091, dtype=np.float32) * np.float32(2.0 ** -16)
    dense = np.concatenate([np.nextafter(k, -2), k, np.nextafter(k, 2)]).astype(np.float32)
    o = np.random.default_rng(3).uniform(-1.5, 1.5, 3 * 3 * 300 * 517).astype(np.float32)
    o[:dense.size] = dense
    o[dense.size:dense.size + 8] = [np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0, *HALVES]
    o = o.reshape(3, 3, 300, 517)
    got = _kernels.quantize(o)
    assert got.flags.c_contiguous and got.shape == (3, 300, 517, 3)
    assert same(got, _quantised_numpy(o))


def test_quantize_worked_values():
    o = np.array([0.0, -1.0, 1.0, -3.0, 3.0, 0.5, np.nan, *HALVES], np.float32)
    faces = np.broadcast_to(o, (1, 3, 1, o.size))
    assert _kernels.quantize(faces)[0, 0, :, 0].tolist() == [128, 0, 255, 0, 255, 191, 0, 64, 66]
    with pytest.raises(ValueError, match="faces must be n x 3 x H x W"):
        _kernels.quantize(np.zeros((3, 4, 4), np.float32))


# ---------------------------------------------------------------- the library

def test_an_absent_library_is_reported_and_kept(monkeypatch, tmp_path):
    build_dir = pathlib.Path(_kernels.lib()._name).parents[2]
    monkeypatch.setattr(_kernels, "_lib", None)
    monkeypatch.setattr(_kernels, "_NATIVE_DIR", tmp_path / "native")
    monkeypatch.setenv("LE_BUILD_DIR", str(tmp_path / "build"))
    with pytest.raises(OSError, match="unified renderer kernel library not found"):
        _kernels.lib()
    assert _kernels.available() is False
    assert not _kernels.serves(np.zeros(1, np.float32))
    # The answer holds for the process: the library appearing later changes nothing.
    monkeypatch.setenv("LE_BUILD_DIR", str(build_dir))
    assert _kernels.available() is False


def test_a_library_that_does_not_load_counts_as_absent(monkeypatch, tmp_path):
    (tmp_path / "native").mkdir()
    (tmp_path / "native" / "libl2u_kernels.so").write_bytes(b"not a library")
    monkeypatch.setattr(_kernels, "_lib", None)
    monkeypatch.setattr(_kernels, "_NATIVE_DIR", tmp_path / "native")
    assert _kernels.available() is False


def test_the_package_copy_comes_first_and_serves_float32(monkeypatch, tmp_path):
    built = pathlib.Path(_kernels.lib()._name)
    (tmp_path / "native").mkdir()
    shutil.copy(built, tmp_path / "native")
    monkeypatch.setattr(_kernels, "_lib", None)
    monkeypatch.setattr(_kernels, "_NATIVE_DIR", tmp_path / "native")
    assert _kernels.available() and _kernels.lib()._name == str(tmp_path / "native" / "libl2u_kernels.so")
    assert _kernels.serves(np.zeros(1, np.float32), np.zeros((2, 2), np.float32))
    assert not _kernels.serves(np.zeros(1, np.float32), np.zeros(1, np.float64))


# ---------------------------------------------------------------- the renderer on the kernels

def test_the_engine_renders_the_same_frames_with_the_kernels_and_without(tmp_path, monkeypatch):
    eng = engine.L2UEngine(str(l2u_avatar.build(tmp_path / "mira")), threads=1)
    pcm = speech_audio.pcm16(speech_audio.tone(3.0))
    warps, eyes = [], []
    warp, pair = _kernels.warp_cone, host._composite_eyes
    monkeypatch.setattr(_kernels, "warp_cone", lambda *a: warps.append(1) or warp(*a))
    monkeypatch.setattr(host, "_composite_eyes", lambda *a: eyes.append(1) or pair(*a))
    native = list(eng.frames(iter([pcm])))
    assert len(native) == 75 and len(warps) == 75 and eyes    # the kernels ran, with eye composites
    with numpy_form():
        reference = list(eng.frames(iter([pcm])))
    assert len(warps) == 75
    assert all(np.array_equal(a, b) for a, b in zip(native, reference)) and len(reference) == 75


RENDER_THREADS = """
import json, os, pathlib, sys, threading
import cv2, numpy, onnxruntime                 # their own threads start with them
from tests import l2u_driver
from velmora._l2u import _kernels, host
if sys.argv[2] == "numpy":
    _kernels._lib = False
pk, idn = l2u_driver.build(pathlib.Path(sys.argv[1]))
rd = host.Renderer(pk, idn, threads=2)
feeds = rd.inputs(host.compose(pk, idn.src, l2u_driver.motion_rows(3)), [0, 1, 2], [0, 2, 0], [0, 0, 3])
count = lambda: [len(os.listdir("/proc/self/task")), threading.active_count()]
before = count()
rd.run(feeds)
print(json.dumps({"before": before, "after": count(), "native": _kernels.available()}))
"""


@pytest.mark.parametrize("form", ["kernels", "numpy"])
def test_a_render_starts_no_thread(tmp_path, form):
    # A fresh process: OpenCV's own pool would start with the first sampling.
    out = subprocess.run([sys.executable, "-c", RENDER_THREADS, str(tmp_path), form], capture_output=True,
                         text=True, cwd=str(ROOT), timeout=300)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout.strip().splitlines()[-1])
    assert got["native"] is (form == "kernels")
    assert got["after"] == got["before"]
