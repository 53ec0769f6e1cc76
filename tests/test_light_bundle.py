"""The generated lumeth2-light bundle: its members fit together, and its
directors depend on every input the renderer feeds them."""

import json
import subprocess
import sys

import numpy as np
import onnx
import onnxruntime as ort
import pytest

from tests import le_tool
from tests.fixtures import imx_bundles, light_bundle as lb


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return lb.build(tmp_path_factory.mktemp("light") / "bundle", imx=True)


def _f16(path, shape):
    return np.frombuffer(path.read_bytes(), "<f2").astype(np.float32).reshape(shape)


def test_members_fit_the_manifest(bundle):
    d, o = bundle.dir, bundle.options
    m = json.loads((d / "manifest.json").read_text())
    assert (m["format"], m["engine"], m["NT"], m["crop"], m["frames"]) == ("le-bundle-v0", "lumeth2-light", 6, 32, 4)
    assert (m["W"], m["H"]) == (m["M_src_w"], m["M_src_h"]) == o.canvas
    nt, crop = o.nt, o.crop
    pictures = _f16(d / "P.f16", (nt, 3, crop, crop))
    assert pictures.min() >= 0 and pictures.max() <= 1
    assert (d / "pooled64.f16").stat().st_size == nt * 64 * 32 * 32 * 2
    # Every crop corner lands inside the canvas.
    M = np.frombuffer((d / "M.f32").read_bytes(), "<f4").reshape(nt, 2, 3)
    corners = np.array([[0, 0, 1], [crop, 0, 1], [0, crop, 1], [crop, crop, 1]], np.float32)
    placed = corners @ M.transpose(0, 2, 1)
    assert placed.min() >= 0 and (placed[..., 0] <= o.canvas[0]).all() and (placed[..., 1] <= o.canvas[1]).all()
    mask = np.frombuffer((d / "mask_512.u8").read_bytes(), np.uint8)
    assert mask.size == crop * crop and {0, 255} <= set(mask.tolist()) and ((mask > 0) & (mask < 255)).any()
    si = np.frombuffer((d / "drive/si.i32").read_bytes(), "<i4")
    assert si.size == o.frames and si.min() >= 0 and si.max() < nt and (si != np.arange(o.frames)).all()
    assert np.array_equal(np.frombuffer((d / "drive/xs.f32").read_bytes(), "<f4").reshape(-1, 63), bundle.rest[si])
    assert np.array_equal(np.frombuffer((d / "xs_target.bin").read_bytes(), "<f4").reshape(nt, 63), bundle.rest)
    for name in ("a2x_enc_stream.onnx", "a2x_dec.onnx", "a2x_meta.json"):
        assert (d / name).is_file()
    assert (bundle.w2v / "w2v_full.onnx").is_file()
    # The container holds the directory's files byte for byte.
    blob = bundle.imx.read_bytes()
    files = sorted(p for p in d.rglob("*") if p.is_file())
    assert blob == imx_bundles.pack([(p.relative_to(d).as_posix(), p.read_bytes()) for p in files])


def test_template_carries_a_structure_per_director(bundle):
    template = json.loads((bundle.dir / lb.TEMPLATE).read_text())
    assert template["format"] == "lip-template-v1" and template["canvas"] == 32
    assert template["lip_map"]["schema"] == "lip-map-v1"
    graphs = template["compose_v2"]["graphs"]
    assert sorted(graphs) == sorted(f"model_{n}.onnx" for n in lb.DIRECTORS)
    for name in lb.DIRECTORS:
        member = onnx.load(str(bundle.dir / f"model_{name}.onnx"))
        assert member.graph.input[0].type.tensor_type.shape.dim[0].dim_value == lb.DIRECTORS[name]
        ops = {(n.domain, n.op_type) for n in member.graph.node}
        assert (("com.velmora.int8", "Int8ConvVNNI") in ops) == name.endswith("int8")


@pytest.mark.parametrize("name", ["b1_fp32", "b3_fp32"])
def test_splice_of_the_template_structure_is_the_reference(bundle, tmp_path, name):
    """le_onnx_tool splices the template's structure into the member; the
    result computes what spliced_reference() says."""
    import base64

    member = bundle.dir / f"model_{name}.onnx"
    entry = json.loads((bundle.dir / lb.TEMPLATE).read_text())["compose_v2"]["graphs"][member.name]
    structure, out = tmp_path / "structure.onnx", tmp_path / "spliced.onnx"
    structure.write_bytes(base64.b64decode(entry["structure"]))
    res = le_tool.run("splice", member, structure, out)
    assert res.returncode == 0, res.stdout + res.stderr
    feeds = _feeds(bundle, lb.DIRECTORS[name])
    reference = lb.spliced_reference(member.read_bytes(), bundle.options.crop).SerializeToString()
    assert np.array_equal(_run(out.read_bytes(), feeds), _run(reference, feeds))


def _feeds(bundle, batch, src=0):
    crop, rest = bundle.options.crop, bundle.rest
    pictures = _f16(bundle.dir / "P.f16", (-1, 3, crop, crop))
    pooled = _f16(bundle.dir / "pooled64.f16", (-1, 64, 32, 32))
    kp = np.repeat(rest[src].reshape(1, 21, 3), batch, axis=0)
    return {
        "P_rgb": np.repeat(pictures[src : src + 1], batch, axis=0),
        "pooled64": np.repeat(pooled[src : src + 1], batch, axis=0),
        "kp_source": kp,
        "kp_driving": kp.copy(),
        "lip_delivery": np.zeros((batch, 1, crop, crop), np.float32),
    }


def _run(model: bytes, feeds: dict) -> np.ndarray:
    return ort.InferenceSession(model, providers=["CPUExecutionProvider"]).run(["rgb"], feeds)[0]


def test_crop_depends_on_every_input(bundle):
    crop = bundle.options.crop
    model = lb.spliced_reference((bundle.dir / "model_b1_fp32.onnx").read_bytes(), crop).SerializeToString()
    base = _feeds(bundle, 1)
    out = _run(model, base)
    other = _feeds(bundle, 1, src=3)
    opened = lb.open_mouth(base["kp_driving"].reshape(63), 0.12).reshape(1, 21, 3)
    changes = {
        "source picture": {"P_rgb": other["P_rgb"]},
        "latents": {"pooled64": other["pooled64"]},
        "source keypoints": {"kp_source": opened},
        "driving keypoints": {"kp_driving": opened},
        "lip contour": {"lip_delivery": np.ones_like(base["lip_delivery"])},
    }
    for what, change in changes.items():
        assert np.abs(_run(model, {**base, **change}) - out).max() > 1e-3, what
    # Swapped keypoint sets give another crop; parted lips darken the mouth.
    forward = _run(model, {**base, "kp_driving": opened})
    swapped = _run(model, {**base, "kp_source": opened})
    assert np.abs(forward - swapped).max() > 0.05
    rows = bundle.rest[0].reshape(21, 3)
    cx, cy = ((rows[17:21, :2].mean(axis=0) + 1) * crop / 2).astype(int)
    assert forward[0, :, cy - 1 : cy + 2, cx - 2 : cx + 3].mean() < out[0, :, cy - 1 : cy + 2, cx - 2 : cx + 3].mean() - 0.05


def test_featsynth_director_reads_its_own_inputs(tmp_path):
    b = lb.build(tmp_path / "fs", kind="featsynth", directors=("b1_fp32",), a2x=False)
    assert not (b.dir / "P.f16").exists() and (b.dir / "fs_red.f16").stat().st_size == 6 * 64**3 * 2
    model = lb.spliced_reference((b.dir / "model_b1_fp32.onnx").read_bytes(), 32).SerializeToString()
    session = ort.InferenceSession(model, providers=["CPUExecutionProvider"])
    assert [i.name for i in session.get_inputs()] == ["fs_red", "pooled", "kd", "ks", "lip_delivery"]
    rng = np.random.default_rng(1)
    feeds = {i.name: rng.uniform(-0.5, 0.5, i.shape).astype(np.float32) for i in session.get_inputs()}
    out = session.run(["rgb"], feeds)[0]
    for name in feeds:
        moved = {**feeds, name: feeds[name] + 0.3}
        assert np.abs(session.run(["rgb"], moved)[0] - out).max() > 1e-4, name


@pytest.mark.parametrize("name, check", [
    ("prior_hevc", lambda d: (d / "P_hevc.mov").is_file() and not (d / "P.f16").exists()),
    ("no_lip_template", lambda d: not (d / lb.TEMPLATE).exists()),
    ("no_lip_map", lambda d: "lip_map" not in json.loads((d / lb.TEMPLATE).read_text())),
    ("no_compose_v2", lambda d: json.loads((d / lb.TEMPLATE).read_text())["compose_v2"]["graphs"] == {}),
    ("short_mask", lambda d: (d / "mask_512.u8").stat().st_size == 32 * 32 - 1),
    ("kp22", lambda d: onnx.load(str(d / "model_b1_fp32.onnx")).graph.input[1].type.tensor_type.shape.dim[1].dim_value == 22),
    ("kp_any", lambda d: onnx.load(str(d / "model_b1_fp32.onnx")).graph.input[1].type.tensor_type.shape.dim[1].dim_param == "K"),
    ("symbolic_batch", lambda d: onnx.load(str(d / "model_b1_fp32.onnx")).graph.input[0].type.tensor_type.shape.dim[0].dim_param == "N"),
    ("baked_gridsample", lambda d: any(n.op_type == "GridSampleFast" for n in onnx.load(str(d / "model_b1_fp32.onnx")).graph.node)),
    ("fca_no_xs_target", lambda d: not (d / "xs_target.bin").exists() and (d / "fca_stream.onnx").is_file()),
    ("fca_short_xs_target", lambda d: (d / "xs_target.bin").stat().st_size == 6 * 63 * 4 - 4),
    ("fca_no_decoder", lambda d: not (d / "fca_stream.onnx").exists() and not (d / "xs_target.bin").exists()),
])
def test_variants_make_their_one_change(tmp_path, name, check):
    assert check(lb.build(tmp_path / name, a2x=False, **lb.VARIANTS[name]).dir)


def test_command_line_sizes_the_bundle(tmp_path):
    out = tmp_path / "big"
    subprocess.run([sys.executable, "-m", "tests.fixtures.light_bundle", str(out), "--crop", "64", "--canvas",
                    "160x96", "--frames", "3", "--nt", "4"], check=True, cwd=lb.__file__.rsplit("/tests/", 1)[0])
    m = json.loads((out / "manifest.json").read_text())
    assert (m["crop"], m["W"], m["H"], m["frames"], m["NT"]) == (64, 160, 96, 3, 4)
    assert (out / "P.f16").stat().st_size == 4 * 3 * 64 * 64 * 2
    assert (tmp_path / "w2v" / "w2v_full.onnx").is_file()


def test_bundle_renders_through_the_library(bundle):
    """le_create opens the generated bundle; its frames are the driver video
    with a face pasted in, and parted driven lips show in them."""
    import ctypes

    from velmora import _libquill

    built = _libquill.library_paths()[1]
    if built is None or not built.is_file():
        pytest.skip("LE_BUILD_DIR does not point at a built tree")
    lib = _libquill.lib()
    ctx = lib.le_create(str(bundle.dir).encode(), b"b1_fp32", 1, None)
    assert ctx, lib.le_last_error()
    try:
        w, h = lib.le_width(ctx), lib.le_height(ctx)
        assert (w, h, lib.le_nt(ctx), lib.le_drive_frames(ctx)) == (*bundle.options.canvas, 6, 4)
        out = np.zeros(w * h * 4, np.uint8)
        ptr = out.ctypes.data
        for i in range(lib.le_drive_frames(ctx)):
            assert lib.le_render_drive_rgba(ctx, i, ptr, out.size) == 1, lib.le_last_error()
            assert (out[3::4] == 255).all()
        frames = []
        for amount in (0.0, 0.15):
            ks = np.ascontiguousarray(bundle.rest[0])
            kd = np.ascontiguousarray(lb.open_mouth(ks, amount))
            f32 = ctypes.POINTER(ctypes.c_float)
            assert lib.le_render_kp_rgba(ctx, 0, ks.ctypes.data_as(f32), kd.ctypes.data_as(f32), ptr, out.size) == 1
            frames.append(out.reshape(h, w, 4)[..., :3].astype(int))
        changed = np.argwhere(np.abs(frames[1] - frames[0]).max(axis=2) > 16)
        assert changed.size, "the open mouth does not show"
        # Only around the mouth, inside the pasted face.
        M = np.frombuffer((bundle.dir / "M.f32").read_bytes(), "<f4").reshape(-1, 2, 3)[0]
        crop = bundle.options.crop
        mouth = M @ np.array([(0.0 + 1) * crop / 2, (0.42 + 1) * crop / 2, 1.0])
        assert np.abs(changed.mean(axis=0)[::-1] - mouth).max() < 0.1 * crop * M[0, 0]
    finally:
        lib.le_destroy(ctx)
