"""The head cubic x2 Resize rewrite, run in ONNX Runtime before and after."""

import numpy as np
import onnx
import onnxruntime as ort
import pytest

from tests import le_tool, wire
from tests.fixtures import onnx_passes as fx


def _run(model_bytes: bytes, x: np.ndarray) -> list[np.ndarray]:
    opts = ort.SessionOptions()
    opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    sess = ort.InferenceSession(model_bytes, opts, providers=["CPUExecutionProvider"])
    return sess.run(None, {"x": x})


def _rewrite(tmp_path, model: onnx.ModelProto) -> tuple[str, bytes, bytes]:
    src, dst = tmp_path / "in.onnx", tmp_path / "out.onnx"
    before = model.SerializeToString()
    src.write_bytes(before)
    res = le_tool.run("head-resize", src, dst)
    assert res.returncode == 0, res.stderr
    return res.stdout.strip(), before, dst.read_bytes()


@pytest.mark.parametrize(
    "kw",
    [
        dict(),
        dict(channels=3, height=1, width=1),
        dict(channels=16, height=7, width=4, group=4, conv_out=2),
        dict(coeff_a=-0.5, scales_as_constant=True),
        dict(channels=5, height=9, width=11, coeff_a=-0.6, seed=3),
    ],
)
def test_rewrite_matches_runtime_cubic_resize(tmp_path, kw):
    model = fx.head_resize_model(**kw)
    count, before, after = _rewrite(tmp_path, model)
    assert count == "1"
    rewritten = onnx.load_from_string(after)
    onnx.checker.check_model(rewritten)
    assert [n.op_type for n in rewritten.graph.node if n.op_type in ("Resize", "Pad", "DepthToSpace")] == [
        "Pad",
        "DepthToSpace",
    ]
    c, h, w = kw.get("channels", 8), kw.get("height", 5), kw.get("width", 6)
    x = np.random.default_rng(7).normal(size=(1, c, h, w)).astype(np.float32)
    y0, z0 = _run(before, x)
    y1, z1 = _run(after, x)
    np.testing.assert_allclose(y1, y0, rtol=0, atol=1e-5)
    np.testing.assert_allclose(z1, z0, rtol=0, atol=1e-4)
    # A second pass finds no cubic Resize.
    (tmp_path / "again").mkdir()
    count2, again_in, again_out = _rewrite(tmp_path / "again", rewritten)
    assert count2 == "0" and again_out == again_in


def test_untouched_bytes_survive(tmp_path):
    """Only the Resize node and the graph's length prefix change: every other
    field, a non-canonical varint included, comes out byte for byte."""
    model = fx.head_resize_model()
    # ir_version once more, as a padded three-byte varint (the last one counts).
    before = model.SerializeToString() + b"\x08\x88\x80\x00"
    src, dst = tmp_path / "in.onnx", tmp_path / "out.onnx"
    src.write_bytes(before)
    res = le_tool.run("head-resize", src, dst)
    assert res.stdout.strip() == "1", res.stderr
    after = dst.read_bytes()
    mb, ma = wire.raw_fields(before), wire.raw_fields(after)
    assert [f[2] for f in mb if f[0] != 7] == [f[2] for f in ma if f[0] != 7]
    assert after.endswith(b"\x08\x88\x80\x00")
    gb = wire.raw_fields(next(f[3] for f in mb if f[0] == 7))
    ga = wire.raw_fields(next(f[3] for f in ma if f[0] == 7))
    at = next(i for i, f in enumerate(gb) if f[0] == 1 and b"Resize" in f[3])
    # The Resize gives way to three nodes; two initializers close the graph.
    assert [f[2] for f in ga[:at]] == [f[2] for f in gb[:at]]
    assert [f[2] for f in ga[at + 3 : -2]] == [f[2] for f in gb[at + 1 :]]
    assert [(f[0], f[1]) for f in ga[-2:]] == [(5, 2), (5, 2)]
    x = np.random.default_rng(5).normal(size=(1, 8, 5, 6)).astype(np.float32)
    np.testing.assert_allclose(_run(after, x)[0], _run(before, x)[0], rtol=0, atol=1e-5)


def test_rewritten_nodes_names_and_weights(tmp_path):
    model = fx.head_resize_model(channels=64, group=4, conv_out=16, leading_nodes=16, resize_name="")
    count, _, after = _rewrite(tmp_path, model)
    assert count == "1"
    m = onnx.load_from_string(after)
    # The Resize sits at node index 17, after 16 Identity nodes and the Mul.
    names = {n.name: n for n in m.graph.node}
    assert {"/Resize/pad", "/Resize/dwconv", "/Resize/d2s"} <= set(names)
    pad, conv, d2s = names["/Resize/pad"], names["/Resize/dwconv"], names["/Resize/d2s"]
    assert list(pad.input) == ["xm", "rz17_pads"] and list(pad.output) == ["rz17_padout"]
    assert list(conv.input) == ["rz17_padout", "rz17_dw_w"] and list(d2s.output) == ["y"]
    attrs = {a.name: onnx.helper.get_attribute_value(a) for a in conv.attribute}
    assert attrs == {"dilations": [1, 1], "group": 64, "kernel_shape": [5, 5], "pads": [0, 0, 0, 0], "strides": [1, 1]}
    d2s_attrs = {a.name: onnx.helper.get_attribute_value(a) for a in d2s.attribute}
    assert d2s_attrs == {"blocksize": 2, "mode": b"CRD"}
    inits = {t.name: onnx.numpy_helper.to_array(t) for t in m.graph.initializer}
    assert list(inits["rz17_pads"]) == [0, 0, 2, 2, 0, 0, 2, 2]
    wt = inits["rz17_dw_w"]
    assert wt.shape == (256, 1, 5, 5) and wt.dtype == np.float32
    assert wt[0, 0, 2, 2] == np.float32(0.7724761962890625)
    r0 = np.array([-0.03515625, 0.26171875, 0.87890625, -0.10546875, 0])
    r1 = np.array([0, -0.10546875, 0.87890625, 0.26171875, -0.03515625])
    for ch, (ri, rk) in enumerate([(r0, r0), (r0, r1), (r1, r0), (r1, r1)]):
        np.testing.assert_array_equal(wt[ch + 4 * 63, 0], np.outer(ri, rk).astype(np.float32))
    # The Resize's scales initializer stays in place.
    assert "scales" in inits


@pytest.mark.parametrize(
    "t,a,expected",
    [
        (0.75, -0.75, [-0.03515625, 0.26171875, 0.87890625, -0.10546875]),
        (0.25, -0.75, [-0.10546875, 0.87890625, 0.26171875, -0.03515625]),
        (0.75, -0.5, [-0.0234375, 0.2265625, 0.8671875, -0.0703125]),
        (0.25, -0.5, [-0.0703125, 0.8671875, 0.2265625, -0.0234375]),
        (0.0, -0.75, [0.0, 1.0, 0.0, 0.0]),
    ],
)
def test_cubic_tap_weights(t, a, expected):
    res = le_tool.run("taps", t, a)
    assert res.returncode == 0, res.stderr
    assert [float(v) for v in res.stdout.split()] == expected


@pytest.mark.parametrize(
    "kw",
    [
        dict(extra_resize=True),  # two qualifying Resizes
        dict(with_sizes=True),
        dict(scales=(1.0, 1.0, 2.0, 2.0001)),
        dict(ctm=None),
        dict(ctm="align_corners"),
        dict(ctm="asymmetric"),
        dict(y_readers="conv+relu"),
        dict(y_readers="relu"),
        dict(upstream_channels=4),  # per-channel constant [4, 1, 1] while C is 8
    ],
    ids=lambda kw: ",".join(f"{k}={v}" for k, v in kw.items()),
)
def test_models_left_untouched(tmp_path, kw):
    count, before, after = _rewrite(tmp_path, fx.head_resize_model(**kw))
    assert count == "0"
    assert after == before


def test_other_upstream_shapes_and_name_clashes(tmp_path):
    # A [8, 1, 2] constant is not a per-channel scale: ignored, so the rewrite applies.
    count, _, _ = _rewrite(tmp_path, fx.head_resize_model(upstream_dims=[8, 1, 2]))
    assert count == "1"
    # A value already named like one of the new ones stops the rewrite.
    model = fx.head_resize_model()
    idx = [n.op_type for n in model.graph.node].index("Resize")
    model.graph.node.append(onnx.helper.make_node("Identity", ["z"], [f"rz{idx}_convout"]))
    (tmp_path / "clash").mkdir()
    count, before, after = _rewrite(tmp_path / "clash", model)
    assert count == "0" and after == before
