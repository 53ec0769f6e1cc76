"""The source-cone split of a director model into a prep graph and a
per-frame graph, through le_onnx_tool and onnxruntime."""

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

from tests import le_tool, wire
from tests.fixtures import onnx_passes as fx

BOUNDARY = "warp_planes"


def _boundary(tmp_path, model: bytes) -> tuple[int, str]:
    path = tmp_path / "boundary.onnx"
    path.write_bytes(model)
    res = le_tool.run("boundary", path)
    assert res.returncode == 0, res.stderr
    count, _, name = res.stdout.rstrip("\n").partition(" ")
    return int(count), name


def _split(tmp_path, verb: str, model: bytes, boundary: str = BOUNDARY, dims=()) -> tuple[bool, str, bytes]:
    """(built, reason, output bytes) of the prep or per-frame builder."""
    src, dst = tmp_path / f"{verb}-in.onnx", tmp_path / f"{verb}-out.onnx"
    src.write_bytes(model)
    dst.unlink(missing_ok=True)
    res = le_tool.run(verb, src, dst, boundary, *dims)
    assert res.returncode in (0, 1), res.stderr
    if res.returncode == 1:
        assert not dst.exists()
        return False, res.stdout.strip(), b""
    return True, "", dst.read_bytes()


def _session(model: bytes) -> ort.InferenceSession:
    return ort.InferenceSession(model, providers=["CPUExecutionProvider"])


def _dims(vi: onnx.ValueInfoProto) -> list:
    return [d.dim_param if d.HasField("dim_param") else d.dim_value for d in vi.type.tensor_type.shape.dim]


@pytest.mark.parametrize(
    "kw",
    [
        dict(),
        dict(value_info=True),
        dict(height=24, width=40, keypoints=5, seed=3),
        dict(pooled=None, up=1),
        dict(batch=2, keypoints=4, height=16, width=16),
    ],
    ids=["base", "value_info", "24x40_k5", "no_pooled_up1", "batch2"],
)
def test_prep_then_per_frame_equals_the_whole_model(tmp_path, kw):
    model = fx.warp_director_model(**kw)
    whole = model.SerializeToString()
    assert _boundary(tmp_path, whole) == (1, BOUNDARY)
    ok, reason, prep = _split(tmp_path, "prep", whole)
    assert ok, reason
    feeds = fx.warp_director_inputs(model, seed=5)
    planes = _session(prep).run(None, {"P_rgb": feeds["P_rgb"]})[0]
    assert planes.shape == (kw.get("batch", 1), 12, kw.get("height", 32), kw.get("width", 32))
    ok, reason, per_frame = _split(tmp_path, "per-frame", whole, dims=planes.shape)
    assert ok, reason
    rest = {k: v for k, v in feeds.items() if k != "P_rgb"}
    got = _session(per_frame).run(None, {**rest, BOUNDARY: planes})[0]
    want = _session(whole).run(None, feeds)[0]
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-6)
    # ONNX Runtime warns, at every load, about each value of these no node reads.
    assert _unread(onnx.load_from_string(prep).graph) == _unread(onnx.load_from_string(per_frame).graph) == []


def _reads(graph: onnx.GraphProto) -> set:
    """The names the graph's nodes read, in their subgraphs too."""
    names = set()
    for node in graph.node:
        names.update(node.input)
        for a in node.attribute:
            for sub in [a.g] * a.HasField("g") + list(a.graphs):
                names |= _reads(sub)
    return names


def _unread(graph: onnx.GraphProto) -> list:
    """Initializers and Constant nodes whose value no node reads and no graph
    output names."""
    used = _reads(graph) | {o.name for o in graph.output}
    constants = [o for n in graph.node if n.op_type == "Constant" for o in n.output]
    return [name for name in [t.name for t in graph.initializer] + constants if name not in used]


def _with_outer_scope_gain(model: onnx.ModelProto) -> onnx.ModelProto:
    """The director with its output scaled inside an If branch that reads an
    initializer of the main graph, which no main-graph node reads."""
    out = model.graph.output[0].name
    for node in model.graph.node:
        node.output[:] = ["rgb_pre" if o == out else o for o in node.output]
    gain = helper.make_graph([helper.make_node("Mul", ["rgb_pre", "outer_gain"], ["gained"])], "then", [],
                             [helper.make_tensor_value_info("gained", TensorProto.FLOAT, None)])
    plain = helper.make_graph([helper.make_node("Identity", ["rgb_pre"], ["same"])], "else", [],
                              [helper.make_tensor_value_info("same", TensorProto.FLOAT, None)])
    model.graph.node.append(helper.make_node("If", ["outer_true"], [out], then_branch=gain, else_branch=plain))
    model.graph.initializer.extend([helper.make_tensor("outer_gain", TensorProto.FLOAT, [], [0.5]),
                                    helper.make_tensor("outer_true", TensorProto.BOOL, [], [True])])
    return model


def test_a_subgraph_keeps_the_initializer_it_reads(tmp_path):
    model = _with_outer_scope_gain(fx.warp_director_model())
    whole = model.SerializeToString()
    _, _, prep = _split(tmp_path, "prep", whole)
    feeds = fx.warp_director_inputs(model, seed=5)
    planes = _session(prep).run(None, {"P_rgb": feeds["P_rgb"]})[0]
    ok, reason, per_frame = _split(tmp_path, "per-frame", whole, dims=planes.shape)
    assert ok, reason
    assert {"outer_gain", "outer_true"} <= {t.name for t in onnx.load_from_string(per_frame).graph.initializer}
    rest = {k: v for k, v in feeds.items() if k != "P_rgb"}
    got = _session(per_frame).run(None, {**rest, BOUNDARY: planes})[0]
    np.testing.assert_allclose(got, _session(whole).run(None, feeds)[0], rtol=0, atol=1e-6)


def _empty_graph_model(nodes=(), inputs=("P_rgb",)) -> bytes:
    graph = helper.make_graph(
        list(nodes), "g", [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in inputs],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
    )
    return helper.make_model(graph).SerializeToString()


BOUNDARY_CASES = [
    ("family", lambda: fx.warp_director_model(), (1, BOUNDARY)),
    ("two Concats on P_rgb", lambda: fx.WARP_DIRECTOR_VARIANTS["two_concats"](), (2, "")),
    ("a Concat without output", lambda: fx.WARP_DIRECTOR_VARIANTS["concat_no_output"](), (1, BOUNDARY)),
    ("no Concat", lambda: fx.head_resize_model(), (0, "")),
    (
        "a Concat whose first output is empty",
        lambda: onnx.load_from_string(
            _empty_graph_model([helper.make_node("Concat", ["P_rgb"], ["", "y"], axis=0)])
        ),
        (0, ""),
    ),
]


@pytest.mark.parametrize("build,want", [c[1:] for c in BOUNDARY_CASES], ids=[c[0] for c in BOUNDARY_CASES])
def test_boundary_count(tmp_path, build, want):
    assert _boundary(tmp_path, build().SerializeToString()) == want


def test_boundary_of_no_model(tmp_path):
    assert _boundary(tmp_path, b"") == (0, "")


def _variant(name: str) -> bytes:
    return fx.WARP_DIRECTOR_VARIANTS[name]().SerializeToString()


# (case, model bytes, boundary, prep reason, per-frame reason); "" builds.
REFUSALS = [
    ("no graph", lambda: b"", BOUNDARY, "no graph", "no graph"),
    ("no P_rgb input", lambda: fx.head_resize_model().SerializeToString(), BOUNDARY, "no P_rgb input", "no P_rgb input"),
    (
        "cone reads a keypoint input",
        lambda: _variant("cone_reads_keypoints"),
        BOUNDARY,
        "cone reads graph input 'kp_source'",
        "cone reads graph input 'kp_source'",
    ),
    (
        "P_rgb read outside the cone",
        lambda: _variant("source_read_outside"),
        BOUNDARY,
        "P_rgb is also read outside the cone by ReduceMean",
        "P_rgb is also read outside the cone by ReduceMean",
    ),
    (
        "a cone value escapes",
        lambda: _variant("cone_value_escapes"),
        BOUNDARY,
        "cone value 'warp_d2' escapes to ReduceMean",
        "cone value 'warp_d2' escapes to ReduceMean",
    ),
    (
        "a boundary nothing produces",
        lambda: _variant("base"),
        "nowhere",
        "cone leaf 'nowhere' has no producer",
        "cone leaf 'nowhere' has no producer",
    ),
    ("no nodes", lambda: _empty_graph_model(), "P_rgb", "empty cone", ""),
    (
        "nothing retained",
        lambda: _empty_graph_model([helper.make_node("Relu", ["x"], ["y"])], inputs=("P_rgb", "x")),
        "P_rgb",
        "empty cone",
        "",
    ),
]


@pytest.mark.parametrize(
    "build,boundary,prep_reason,per_frame_reason", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS]
)
def test_builders_refuse_with_the_walk_reasons(tmp_path, build, boundary, prep_reason, per_frame_reason):
    model = build()
    for verb, want, dims in (("prep", prep_reason, ()), ("per-frame", per_frame_reason, (1, 12, 32, 32))):
        ok, reason, _ = _split(tmp_path, verb, model, boundary, dims)
        assert (ok, reason) == (want == "", want), verb


def _split_family(tmp_path, dims=(1, 12, 32, 32)) -> tuple[onnx.ModelProto, onnx.ModelProto, onnx.ModelProto]:
    whole = fx.warp_director_model(value_info=True)
    _, _, prep = _split(tmp_path, "prep", whole.SerializeToString())
    _, _, per_frame = _split(tmp_path, "per-frame", whole.SerializeToString(), dims=dims)
    return whole, onnx.load_from_string(prep), onnx.load_from_string(per_frame)


def test_what_each_graph_keeps(tmp_path):
    whole, prep, per_frame = _split_family(tmp_path)
    cone = {"/warp/Pad", "/warp/Conv", "/warp/Concat"}
    constants = [n.name for n in whole.graph.node if n.op_type == "Constant"]
    assert constants == ["/warp/pads", "/kp/axes23"]
    # The prep graph: the cone and the Constant node it reads; the per-frame
    # graph: everything else but that Constant node. Each keeps the
    # initializers its nodes read, in their order.
    assert [n.name for n in prep.graph.node] == ["/warp/pads", "/warp/Pad", "/warp/Conv", "/warp/Concat"]
    assert [n.name for n in per_frame.graph.node] == [n.name for n in whole.graph.node
                                                      if n.name not in cone | {"/warp/pads"}]
    names = [t.name for t in whole.graph.initializer]
    assert [t.name for t in prep.graph.initializer] == ["warp_planes_w"]
    assert [t.name for t in per_frame.graph.initializer] == [n for n in names if n != "warp_planes_w"]
    # Inputs and outputs.
    assert [i.name for i in prep.graph.input] == ["P_rgb"]
    assert [o.name for o in prep.graph.output] == [BOUNDARY]
    assert [i.name for i in per_frame.graph.input] == ["kp_source", "kp_driving", "pooled64", BOUNDARY]
    assert [o.name for o in per_frame.graph.output] == ["rgb"]
    # The boundary's value_info goes from both; the others stay in both.
    others = [v.name for v in whole.graph.value_info if v.name != BOUNDARY]
    assert BOUNDARY in [v.name for v in whole.graph.value_info]
    assert [v.name for v in prep.graph.value_info] == others
    assert [v.name for v in per_frame.graph.value_info] == others


@pytest.mark.parametrize(
    "dims,want",
    [
        ((1, 512, 64, 64), [1, 512, 64, 64]),
        ((1, -1, 64, 0), [1, "le_hoist_d1", 64, "le_hoist_d3"]),
        ((3, 7), [3, 7]),
        ((), []),
    ],
)
def test_boundary_declarations(tmp_path, dims, want):
    _, prep, per_frame = _split_family(tmp_path, dims)
    out = prep.graph.output[0]
    assert out.type.tensor_type.elem_type == TensorProto.FLOAT
    assert _dims(out) == [f"le_hoist_d{j}" for j in range(4)]
    last = per_frame.graph.input[-1]
    assert last.name == BOUNDARY and last.type.tensor_type.elem_type == TensorProto.FLOAT
    assert _dims(last) == want
    assert last.type.tensor_type.HasField("shape")


def test_kept_fields_are_copied_byte_for_byte(tmp_path):
    model = fx.warp_director_model(value_info=True)
    model.doc_string = "carried"
    whole = model.SerializeToString()
    # A non-canonical varint (ir_version with a redundant continuation byte) outside the graph.
    whole = b"\x08\x88\x00" + whole
    _, _, per_frame = _split(tmp_path, "per-frame", whole, dims=(1, 12, 32, 32))
    _, _, prep = _split(tmp_path, "prep", whole)
    before = wire.raw_fields(whole)
    for after in (per_frame, prep):
        fields = wire.raw_fields(after)
        assert [f[2] for f in fields if f[0] != 7] == [f[2] for f in before if f[0] != 7]
        graph_before = wire.raw_fields(next(f[3] for f in before if f[0] == 7))
        graph_after = wire.raw_fields(next(f[3] for f in fields if f[0] == 7))
        kept = {f[2] for f in graph_before}
        # Every graph field but the new boundary declaration is an old one, in the old order.
        old = [f[2] for f in graph_after[:-1]]
        assert all(f in kept for f in old)
        assert old == [f[2] for f in graph_before if f[2] in set(old)]
        assert graph_after[-1][0] == (11 if after is per_frame else 12)
