"""The student-blend normalisation and the GridSampleFast rewrite, through le_onnx_tool."""

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import AttributeProto, helper

from tests import le_tool, wire
from tests.fixtures import onnx_passes as fx

GS = "gridsample-fast"
BLEND = "student-blend"


def _pass(tmp_path, verb: str, before: bytes) -> tuple[int, bytes]:
    src, dst = tmp_path / f"{verb}-in.onnx", tmp_path / f"{verb}-out.onnx"
    src.write_bytes(before)
    res = le_tool.run(verb, src, dst)
    assert res.returncode == 0, res.stderr
    return int(res.stdout), dst.read_bytes()


def _baked(tmp_path, model: bytes) -> bool:
    path = tmp_path / "baked.onnx"
    path.write_bytes(model)
    res = le_tool.run("baked-gridsample-fast", path)
    assert res.returncode == 0, res.stderr
    return res.stdout.strip() == "1"


def _align_without_i() -> AttributeProto:
    return AttributeProto(name="align_corners", type=AttributeProto.INT)


def _gs(**attrs):
    return fx.gridsample_model([fx.gridsample_node(**attrs)])


def _gs_attrs(*attributes, **kw):
    node = fx.gridsample_node(**kw)
    node.attribute.extend(attributes)
    return fx.gridsample_model([node])


def _s(name, value):
    return helper.make_attribute(name, value)


CASES = [
    # GridSample: mode, padding, alignment, domain.
    ("bilinear border", GS, lambda: _gs(mode="bilinear", padding_mode="border"), 1),
    ("linear border", GS, lambda: _gs(mode="linear", padding_mode="border"), 1),
    ("align_corners 0", GS, lambda: _gs(mode="bilinear", padding_mode="border", align_corners=0), 1),
    ("align_corners 1", GS, lambda: _gs(mode="linear", padding_mode="border", align_corners=1), 0),
    ("align_corners without i", GS, lambda: _gs_attrs(_align_without_i(), mode="bilinear", padding_mode="border"), 1),
    ("no mode", GS, lambda: _gs(padding_mode="border"), 0),
    ("nearest", GS, lambda: _gs(mode="nearest", padding_mode="border"), 0),
    ("cubic", GS, lambda: _gs(mode="cubic", padding_mode="border"), 0),
    ("zeros padding", GS, lambda: _gs(mode="bilinear", padding_mode="zeros"), 0),
    ("no padding", GS, lambda: _gs(mode="bilinear"), 0),
    ("domain ai.onnx", GS, lambda: _gs(domain="ai.onnx", mode="bilinear", padding_mode="border"), 1),
    ("other domain", GS, lambda: _gs(domain="com.other", mode="bilinear", padding_mode="border"), 0),
    ("later mode decides", GS, lambda: _gs_attrs(_s("mode", "nearest"), _s("mode", "bilinear"), padding_mode="border"), 1),
    ("later mode refuses", GS, lambda: _gs_attrs(_s("mode", "bilinear"), _s("mode", "nearest"), padding_mode="border"), 0),
    (
        "later align decides",
        GS,
        lambda: _gs_attrs(_s("align_corners", 1), _s("align_corners", 0), mode="linear", padding_mode="border"),
        1,
    ),
    (
        "two nodes, one border",
        GS,
        lambda: fx.gridsample_model(
            [
                fx.gridsample_node("/a", output="t", mode="bilinear", padding_mode="zeros"),
                fx.gridsample_node("/b", inputs=("X", "grid"), mode="bilinear", padding_mode="border"),
            ]
        ),
        1,
    ),
    # Student blend: the node test.
    ("blend", BLEND, lambda: fx.student_blend_model(), 1),
    ("blend in ai.onnx", BLEND, lambda: fx.student_blend_model([fx.blend_node(domain="ai.onnx")]), 1),
    ("blend, three inputs", BLEND, lambda: fx.student_blend_model([fx.blend_node(inputs=("h", "w", "w"))]), 0),
    ("blend with an attribute", BLEND, lambda: fx.student_blend_model([fx.blend_node(transA=0)]), 0),
    ("blend in another domain", BLEND, lambda: fx.student_blend_model([fx.blend_node(domain="com.other")]), 0),
    ("another name", BLEND, lambda: fx.student_blend_model([fx.blend_node(name="/s2/blend2")]), 0),
    (
        "two blends",
        BLEND,
        lambda: fx.student_blend_model(
            [fx.blend_node(output="t"), fx.blend_node(inputs=("t", "w2"), output="y")]
        ),
        2,
    ),
    (
        "a Relu named /s2/blend",
        BLEND,
        lambda: fx.student_blend_model(
            [fx.blend_node(name="/s2/mm", output="t"), helper.make_node("Relu", ["t"], ["y"], name="/s2/blend")]
        ),
        0,
    ),
]


@pytest.mark.parametrize("verb,build,count", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_node_tests_and_counts(tmp_path, verb, build, count):
    before = build().SerializeToString()
    got, after = _pass(tmp_path, verb, before)
    assert got == count
    if count == 0:
        assert after == before
        return
    # A second run finds nothing and leaves the bytes alone.
    (tmp_path / "again").mkdir()
    again, after2 = _pass(tmp_path / "again", verb, after)
    assert again == 0 and after2 == after


def _nodes(model: bytes) -> list[list[tuple]]:
    """Raw fields of every node of every graph field."""
    out = []
    for num, wt, _, graph in wire.raw_fields(model):
        if (num, wt) == (7, 2):
            out += [wire.raw_fields(p) for n, t, _, p in wire.raw_fields(graph) if (n, t) == (1, 2)]
    return out


@pytest.mark.parametrize(
    "verb,build,tail,dropped",
    [
        (
            GS,
            lambda: _gs(mode="bilinear", padding_mode="border", align_corners=0),
            [(4, b"GridSampleFast"), (7, b"com.velmora")],
            {4, 5, 7},
        ),
        (BLEND, lambda: fx.student_blend_model([fx.blend_node(domain="ai.onnx")]), [(4, b"Gemm")], {4, 7}),
    ],
    ids=["gridsample", "blend"],
)
def test_rewritten_node_keeps_its_fields_and_ends_with_the_new_ones(tmp_path, verb, build, tail, dropped):
    model = build()
    model.graph.node[0].doc_string = "kept"
    before = model.SerializeToString()
    _, after = _pass(tmp_path, verb, before)
    (old,), (new,) = _nodes(before), _nodes(after)
    kept = [f[2] for f in old if f[0] not in dropped]
    assert [f[2] for f in new[: len(kept)]] == kept
    assert [(f[0], f[3]) for f in new[len(kept) :]] == tail
    # Only the graph field changed among the model's fields.
    mb, ma = wire.raw_fields(before), wire.raw_fields(after)
    others_b = [f[2] for f in mb if f[0] != 7]
    others_a = [f[2] for f in ma if f[0] != 7]
    if verb == GS:
        assert others_a[:-1] == others_b
        assert (ma[-1][0], ma[-1][1]) == (8, 2)
        assert wire.fields(ma[-1][3]) == [(1, 2, b"com.velmora"), (2, 0, None)]
        assert ma[-1][2].endswith(b"\x10\x01")
    else:
        assert others_a == others_b


def test_one_velmora_opset_entry(tmp_path):
    # An existing entry (another version) is neither duplicated nor changed.
    model = fx.gridsample_model(extra_opsets=[("com.velmora", 3)])
    before = model.SerializeToString()
    count, after = _pass(tmp_path, GS, before)
    assert count == 1
    entries = [f[2] for f in wire.raw_fields(after) if f[0] == 8]
    assert entries == [f[2] for f in wire.raw_fields(before) if f[0] == 8]
    m = onnx.load_from_string(after)
    assert [(o.domain, o.version) for o in m.opset_import] == [("", 20), ("com.velmora", 3)]
    assert [(n.op_type, n.domain, len(n.attribute)) for n in m.graph.node] == [("GridSampleFast", "com.velmora", 0)]


def test_every_graph_field_is_rewritten(tmp_path):
    # A model carrying a second graph field: both graphs are rebuilt.
    for verb, build in ((GS, lambda: _gs(mode="linear", padding_mode="border")), (BLEND, fx.student_blend_model)):
        model = build()
        graph = model.graph.SerializeToString()
        before = model.SerializeToString() + b"\x3a" + wire.varint(len(graph)) + graph
        count, after = _pass(tmp_path, verb, before)
        assert count == 2
        nodes = _nodes(after)
        want = b"GridSampleFast" if verb == GS else b"Gemm"
        assert [[f[3] for f in n if f[0] == 4] for n in nodes] == [[want], [want]]
        (tmp_path / verb).mkdir()
        again, after2 = _pass(tmp_path / verb, verb, after)
        assert again == 0 and after2 == after


def test_gemm_equals_matmul_in_onnxruntime(tmp_path):
    # The blend between two other MatMuls that stay as they are.
    model = fx.student_blend_model(
        [
            fx.blend_node(name="/s2/pre", inputs=("h", "w"), output="t"),
            fx.blend_node(inputs=("t", "w2"), output="u"),
            fx.blend_node(name="/s2/post", inputs=("u", "w2"), output="y"),
        ],
        seed=4,
    )
    before = model.SerializeToString()
    count, after = _pass(tmp_path, BLEND, before)
    assert count == 1
    m = onnx.load_from_string(after)
    onnx.checker.check_model(m)
    assert [(n.op_type, n.name, list(n.input), n.domain) for n in m.graph.node] == [
        ("MatMul", "/s2/pre", ["h", "w"], ""),
        ("Gemm", "/s2/blend", ["t", "w2"], ""),
        ("MatMul", "/s2/post", ["u", "w2"], ""),
    ]
    h = np.random.default_rng(3).normal(size=(4, 6)).astype(np.float32)
    run = lambda b: ort.InferenceSession(b, providers=["CPUExecutionProvider"]).run(None, {"h": h})[0]  # noqa: E731
    np.testing.assert_allclose(run(after), run(before), rtol=1e-6, atol=1e-6)


def test_baked_gridsample_fast(tmp_path):
    _, rewritten = _pass(tmp_path, GS, _gs(mode="bilinear", padding_mode="border").SerializeToString())
    assert _baked(tmp_path, rewritten)
    assert not _baked(tmp_path, _gs(mode="bilinear", padding_mode="border").SerializeToString())
    assert _baked(tmp_path, fx.custom_op_model("GridSampleFast", ["X", "grid"]).SerializeToString())
    other = fx.custom_op_model("GridSampleFast", ["X", "grid"])
    other.graph.node[0].domain = "com.other"
    assert not _baked(tmp_path, other.SerializeToString())
    assert not _baked(tmp_path, b"")
