"""The compose-v2 splice: a spliced director runs in ONNX Runtime like the
reference compose model, and every refusal comes out in its own words."""

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

from tests import le_tool
from tests.wire import fields as _fields, varint as _varint
from tests.fixtures import onnx_passes as fx


def _splice(tmp_path, member: bytes, structure: bytes, *extra) -> tuple[int, str, bytes | None]:
    m, s, o = tmp_path / "member.onnx", tmp_path / "structure.onnx", tmp_path / "out.onnx"
    m.write_bytes(member)
    s.write_bytes(structure)
    if o.exists():
        o.unlink()
    res = le_tool.run("splice", m, s, o, *extra)
    assert res.returncode in (0, 1), res.stderr
    return res.returncode, res.stdout.rstrip("\n"), o.read_bytes() if o.exists() else None


def _run(model_bytes: bytes, feeds: dict) -> list[np.ndarray]:
    sess = ort.InferenceSession(model_bytes, providers=["CPUExecutionProvider"])
    return sess.run(None, feeds)


def _feeds(lip_shape=(1, 1, 8, 8)):
    rng = np.random.default_rng(11)
    return {
        "src": rng.normal(size=(1, 3, 8, 8)).astype(np.float32),
        "lip_delivery": rng.uniform(size=lip_shape).astype(np.float32),
    }


def test_spliced_model_runs_like_reference_compose(tmp_path):
    member_proto = fx.member_model()
    member = member_proto.SerializeToString()
    structure = fx.structure_model(member).SerializeToString()
    code, out, spliced = _splice(
        tmp_path, member, structure, "--source-sha", fx.sha256(member), "--structure-sha", fx.sha256(structure)
    )
    assert code == 0, out
    assert out == "canvas=8 first=1"
    model = onnx.load_from_string(spliced)
    onnx.checker.check_model(model)
    # Placeholders became the member's own node bytes, names included.
    assert [n.name for n in model.graph.node] == ["conv0", "relu1", "mul2", "sig3", "compose", "seam_match"]
    member_graph = [f[2] for f in _fields(member) if f[0] == 7][0]
    spliced_graph = [f[2] for f in _fields(spliced) if f[0] == 7][0]
    member_nodes = [p for n, _, p in _fields(member_graph) if n == 1]
    assert [p for n, _, p in _fields(spliced_graph) if n == 1][:4] == member_nodes
    # Carried: what the director reads; left behind: "unused".
    assert [t.name for t in model.graph.initializer] == ["seam", "w0", "b0", "m2"]
    # The structure's model-level fields are kept (its metadata, not the member's).
    assert {p.key for p in model.metadata_props} == {fx.SOURCE_KEY}
    feeds = _feeds()
    (got,) = _run(spliced, feeds)
    (want,) = _run(fx.reference_compose_model(member_proto).SerializeToString(), feeds)
    np.testing.assert_array_equal(got, want)
    # The director part really ran: the result is not the structure's own arithmetic on zeros.
    assert np.abs(got).max() > 0.1


def test_structure_initializer_wins_and_placement(tmp_path):
    member_proto = fx.member_model()
    member = member_proto.SerializeToString()
    own_m2 = fx._f32("m2", np.full((1, 4, 1, 1), 3.0))
    structure = fx.structure_model(member, extra_inits=[own_m2]).SerializeToString()
    code, out, spliced = _splice(tmp_path, member, structure)
    assert code == 0, out
    model = onnx.load_from_string(spliced)
    assert [t.name for t in model.graph.initializer] == ["seam", "m2", "w0", "b0"]
    m2 = [t for t in model.graph.initializer if t.name == "m2"][0]
    assert np.all(onnx.numpy_helper.to_array(m2) == 3.0)
    feeds = _feeds()
    (got,) = _run(spliced, feeds)
    ref = fx.reference_compose_model(member_proto)
    for t in ref.graph.initializer:
        if t.name == "m2":
            t.CopyFrom(own_m2)
    (want,) = _run(ref.SerializeToString(), feeds)
    np.testing.assert_array_equal(got, want)


def test_carried_initializers_without_structure_initializers(tmp_path):
    member = fx.member_model().SerializeToString()
    # No structure initializers: the seam comes in as a graph input, and the
    # carried ones stand just before the first graph field numbered above 5.
    inputs = [
        helper.make_tensor_value_info("src", TensorProto.FLOAT, [1, 3, 8, 8]),
        helper.make_tensor_value_info("lip_delivery", TensorProto.FLOAT, [1, 1, 8, 8]),
        helper.make_tensor_value_info("seam", TensorProto.FLOAT, [1, 4, 1, 1]),
    ]
    structure = fx.structure_model(member, structure_inits=False, inputs=inputs).SerializeToString()
    code, out, spliced = _splice(tmp_path, member, structure)
    assert code == 0, out
    graph = [f for f in _fields(spliced) if f[0] == 7][0][2]
    order = [num for num, _, _ in _fields(graph)]
    first_late = next(i for i, n in enumerate(order) if n > 5)
    assert order[first_late - 3 : first_late] == [5, 5, 5]
    assert order[: first_late - 3] == [1] * 6 + [2]
    feeds = dict(_feeds(), seam=np.float32([[[[0.25]], [[0.5]], [[-1]], [[2]]]]))
    (got,) = _run(spliced, feeds)
    assert got.shape == (1, 4, 8, 8)


def _graph_field(model: bytes) -> bytes:
    graph = onnx.load_from_string(model).graph.SerializeToString()
    return b"\x3a" + _varint(len(graph)) + graph


def test_dim_param_canvas_and_no_placeholder_structure(tmp_path):
    member = fx.member_model().SerializeToString()
    structure = fx.structure_model(member, lip_shape=(1, 1, "H", 512)).SerializeToString()
    code, out, _ = _splice(tmp_path, member, structure)
    assert (code, out) == (0, "canvas=512 first=1")
    structure = fx.structure_model(member, lip_shape=(2, 1, 512, "W")).SerializeToString()
    assert _splice(tmp_path, member, structure)[:2] == (0, "canvas=0 first=2")
    # The director's nodes written out in the structure itself: nothing to splice, still fine.
    nodes = list(fx.member_model().graph.node)
    structure = fx.structure_model(member, placeholders=nodes).SerializeToString()
    code, out, spliced = _splice(tmp_path, member, structure)
    assert code == 0, out
    assert [t.name for t in onnx.load_from_string(spliced).graph.initializer] == ["seam", "w0", "b0", "m2"]


def _refusal_cases(member_proto: onnx.ModelProto):
    member = member_proto.SerializeToString()
    mh = fx.sha256(member)
    good = fx.structure_model(member).SerializeToString()
    sh = fx.sha256(good)
    other = "f" * 64
    cases = {}
    cases["structure-hash"] = (
        member,
        good,
        ["--structure-sha", other],
        f"compose v2 structure bytes hash to {sh[:12]}, not the ffffffffffff the template names"
        " \u2014 refusing a structure whose own bytes moved",
    )
    cases["two-graphs"] = (
        member,
        good + _graph_field(good),
        [],
        "compose v2 splice: the structure carries 2 graph fields (one expected)",
    )
    no_graph = onnx.load_from_string(good)
    no_graph.ClearField("graph")
    cases["no-graph"] = (
        member,
        no_graph.SerializeToString(),
        [],
        "compose v2 splice: the structure carries 0 graph fields (one expected)",
    )
    no_source = onnx.load_from_string(good)
    no_source.ClearField("metadata_props")
    cases["no-source"] = (
        member,
        no_source.SerializeToString(),
        [],
        "compose v2 splice: the structure names no source member (compose_v2.source_sha256)",
    )
    cases["bindings-disagree"] = (
        member,
        good,
        ["--source-sha", "0123456789abcdef" * 4],
        f"compose v2 splice: the template says the structure is for member 0123456789ab and the structure itself"
        f" says {mh[:12]} \u2014 refusing a structure whose two bindings disagree",
    )
    stale = onnx.load_from_string(member)
    stale.doc_string = "retrained"
    stale_bytes = stale.SerializeToString()
    cases["stale"] = (
        stale_bytes,
        good,
        [],
        f"compose v2 structure was built for member {mh[:12]}, not {fx.sha256(stale_bytes)[:12]}"
        " \u2014 refusing to splice a stale structure",
    )
    graphless = onnx.load_from_string(member)
    graphless.ClearField("graph")
    graphless_bytes = graphless.SerializeToString()
    cases["member-no-graph"] = (
        graphless_bytes,
        fx.structure_model(graphless_bytes).SerializeToString(),
        [],
        "compose v2 splice: the member carries no graph",
    )

    def with_placeholders(ph, **kw):
        return fx.structure_model(member, placeholders=ph, **kw).SerializeToString()

    ph = [fx.placeholder(0, ["h0"]), fx.placeholder(1, ["h1"]), fx.placeholder(2, ["h2"]), fx.placeholder(3, ["out"])]
    cases["no-k"] = (
        member,
        with_placeholders([fx.placeholder(None, ["h0"], kk=0)] + ph[1:]),
        [],
        "compose v2 splice: a MemberNode placeholder carries no `k`",
    )
    cases["k-out-of-range"] = (
        member,
        with_placeholders(ph[:3] + [fx.placeholder(4, ["out"])]),
        [],
        "compose v2 splice: placeholder 4 does not name member node 4",
    )
    cases["k-negative"] = (
        member,
        with_placeholders(ph[:3] + [fx.placeholder(-1, ["out"])]),
        [],
        "compose v2 splice: placeholder -1 does not name member node -1",
    )
    cases["outputs-differ"] = (
        member,
        with_placeholders([ph[0], fx.placeholder(1, ["h2"])] + ph[2:]),
        [],
        "compose v2 splice: placeholder 1 does not name member node 1",
    )
    two_out = onnx.load_from_string(member)
    two_out.graph.node[1].output.append("h1_extra")
    two_out_bytes = two_out.SerializeToString()
    cases["outputs-reordered"] = (
        two_out_bytes,
        fx.structure_model(
            two_out_bytes, placeholders=[ph[0], fx.placeholder(1, ["h1_extra", "h1"])] + ph[2:]
        ).SerializeToString(),
        [],
        "compose v2 splice: placeholder 1 does not name member node 1",
    )
    cases["five-missing"] = (
        member,
        with_placeholders(
            ph + [helper.make_node("Sum", ["zeta", "beta", "out", "alpha", "delta", "gamma"], ["unused_sum"])]
        ),
        [],
        "compose v2 splice: 'alpha', 'beta', 'delta' are read but neither member nor structure carries them",
    )
    nested = onnx.load_from_string(member)
    nested.graph.node.append(fx.placeholder(0, ["extra"]))
    nested_bytes = nested.SerializeToString()
    cases["placeholder-left"] = (
        nested_bytes,
        fx.structure_model(nested_bytes, placeholders=ph + [fx.placeholder(4, ["extra"])]).SerializeToString(),
        [],
        "compose v2 splice self-check: 7 nodes (7 expected), 1 placeholder(s) left",
    )
    cases["rank-3-lip"] = (
        member,
        fx.structure_model(member, lip_shape=(1, 8, 8)).SerializeToString(),
        [],
        "compose v2 splice self-check: the spliced graph declares no rank-4 lip_delivery input"
        " \u2014 not a compose v2 graph",
    )
    garbage = b"\x08\xff"
    cases["garbage"] = (
        member,
        garbage,
        ["--structure-sha", fx.sha256(garbage)],
        "compose v2 splice: unreadable protobuf (onnx: bad varint)",
    )
    cases["truncated"] = (
        member,
        good[:-3],
        [],
        "compose v2 splice: unreadable protobuf (onnx: truncated)",
    )
    cases["group-field"] = (
        member,
        b"\x0b" + good,
        [],
        "compose v2 splice: unreadable protobuf (onnx: bad wire type)",
    )
    return cases


_CASES = _refusal_cases(fx.member_model())


@pytest.mark.parametrize("name", sorted(_CASES))
def test_refusals_verbatim(tmp_path, name):
    member, structure, extra, reason = _CASES[name]
    code, out, spliced = _splice(tmp_path, member, structure, *extra)
    assert (code, out) == (1, reason)
    assert spliced is None
