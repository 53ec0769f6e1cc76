"""The int8 convolution fixture helpers: the input quantisation rule of the
numpy reference, and the node a bundle generator makes from a float conv."""

import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

from tests.fixtures import int8_conv


@pytest.mark.parametrize(
    "x, s, zp",
    [
        # All positive: the range starts at 0, so zp is 0.
        ([0.5, 2.55, 1.0], np.float32(2.55) / np.float32(255), 0),
        # All negative: hi stays 0, zp is 255.
        ([-0.5, -2.55], np.float32(2.55) / np.float32(255), 255),
        # All zero: s would be 0 and becomes 1.
        ([0.0, 0.0], 1.0, 0),
        # Non-finite values take no part in the range.
        ([np.nan, np.inf, -1.0, 1.55, -np.inf], np.float32(2.55) / np.float32(255), 100),
    ],
)
def test_scale_and_zero_point(x, s, zp):
    _, got_s, got_zp = int8_conv.quantise_input(np.array(x, np.float32))
    assert got_s == np.float32(s) and got_s.dtype == np.float32
    assert got_zp == zp


def test_quantisation_rounds_half_to_even_and_maps_non_finite_values():
    # Range [-1, 254] gives s = 1 and zp = 1.
    x = np.array([-1.0, 254.0, 0.5, 1.5, 2.5, -0.5, np.nan, np.inf, -np.inf], np.float32)
    q, s, zp = int8_conv.quantise_input(x)
    assert (s, zp) == (1.0, 1)
    assert q.tolist() == [0, 255, 1, 3, 3, 1, 1, 255, 0]


def test_quantised_weights_stay_close_to_the_float_weights():
    rng = np.random.default_rng(3)
    w = rng.normal(size=(6, 5, 3, 3)).astype(np.float32)
    w[2] = 0  # an all-zero channel keeps scale 1
    q, scale = int8_conv.quantize_weights(w)
    assert q.dtype == np.int8 and scale.dtype == np.float32 and scale[2] == 1
    assert np.abs(q).max() <= 127
    err = np.abs(q * scale[:, None, None, None] - w)
    assert (err <= scale[:, None, None, None] / 2 + 1e-7).all()
    with pytest.raises(ValueError):
        int8_conv.quantize_weights(w[0])


def test_node_for_a_float_conv_approximates_that_conv():
    """The reference output of the generated node against ONNX Runtime's float
    Conv of the same weights, on a director-like layer."""
    rng = np.random.default_rng(4)
    w = rng.normal(scale=0.2, size=(24, 12, 3, 3)).astype(np.float32)
    b = rng.normal(size=24).astype(np.float32)
    x = rng.uniform(-1, 1, (1, 12, 16, 16)).astype(np.float32)
    attrs = {"strides": (2, 2), "pads": (1, 1, 1, 1), "dilations": (1, 1)}
    node, inits = int8_conv.int8_conv_node("/enc/conv0", "x", "y", w, b, **attrs)
    assert node.domain == int8_conv.INT8_DOMAIN and node.op_type == "Int8ConvVNNI"
    assert [t.name for t in inits] == ["/enc/conv0_F", "/enc/conv0_scale", "/enc/conv0_bias"]
    assert inits[0].data_type == TensorProto.INT8
    assert {a.name: list(a.ints) for a in node.attribute} == {k: list(v) for k, v in attrs.items()}

    q, scale = int8_conv.quantize_weights(w)
    got = int8_conv.reference(x, q, scale, b, **attrs)

    conv = helper.make_node("Conv", ["x", "w", "b"], ["y"], **attrs)
    graph = helper.make_graph(
        [conv],
        "float_conv",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(x.shape))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
        initializer=[helper.make_tensor("w", TensorProto.FLOAT, w.shape, w.ravel()),
                     helper.make_tensor("b", TensorProto.FLOAT, b.shape, b)],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    (want,) = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"]).run(None, {"x": x})
    assert got.shape == want.shape == (1, 24, 8, 8)
    # Input steps of 2/255 and weight steps of scale/2 over 108 products.
    assert np.abs(got - want).max() < 0.015 * np.abs(want).max()
