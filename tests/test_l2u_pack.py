"""Unified-engine module constants, helpers, model pack and blink-model parameters."""

import inspect
import json
import math
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import onnxruntime as ort
import pytest

from tests.fixtures import l2u_pack
from velmora._l2u import host

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def pack_dir(tmp_path_factory):
    return l2u_pack.write_pack(tmp_path_factory.mktemp("l2u") / "pack")


@pytest.fixture(scope="module")
def pk(pack_dir):
    return host.Pack(str(pack_dir))


# ---------------------------------------------------------------- constants and helpers

def test_constants():
    assert (host.HOP, host.C, host.SWIN, host.TW, host.BURN) == (640, 4, 32000, 200, 200)
    assert host.SP8 == 1598 / 199 == 8.030150753768844
    assert host.GROUPS == ((0, 4), (4, 8), (8, 12))
    assert host.TBINS == [0, 4, 8, 12, 16, 20, 25, 30, 38, 50, 63, 88, 125, 1000000000]
    assert isinstance(host.TBINS, list)
    assert host.RAD2DEG == 57.29577951308232
    assert host.ROT == (63, 64, 65) and host.LEGACY_TRUNK_CROP_R == 5
    assert host.ROWS_L == (11, 13) and host.ROWS_R == (15, 16)


def test_seeds():
    assert host._md5("abc") == 2416005272 == 0x90015098
    # The digest's first byte is 0x90: seed_of keeps the top bit, item_seed drops it.
    assert host.item_seed("abc") == 268521624 == 2416005272 - 2**31
    assert host.seed_of("ab", "c") == host._md5("ab:c") != host._md5("abc")
    assert host.seed_of(3, 4) == host._md5("3:4")
    assert all(0 <= host.item_seed(f"k{i}") < 2**31 for i in range(200))
    assert any(host.seed_of("t", i) >= 2**31 for i in range(20))
    with pytest.raises(AttributeError):
        host._md5(5)


@pytest.mark.parametrize("args, want", [
    ((None, 5), True), ((None, 6), False), ((-1, 6, 9), True), ((5, 5, 6), False),
    (("5", 5), True), ((5.9, 5), True), ((8, 8, None), True), ((8, 8, 8), True),
])
def test_trunk_exact(args, want):
    assert host.trunk_exact(*args) is want


def test_trunk_exact_conversion_errors_propagate():
    with pytest.raises(ValueError):
        host.trunk_exact("five", 5)
    with pytest.raises(TypeError):
        host.trunk_exact([5], 5)


def test_f16rt():
    assert host.f16rt(0.1) == np.float32(0.0999755859375)
    with np.errstate(over="ignore"):
        assert np.isinf(host.f16rt(70000.0))
    assert np.isnan(host.f16rt(float("nan")))
    halves = np.array([[0.5, -2.0, 65504.0], [6.103515625e-05, 0.0999755859375, 1024.0]])
    out = host.f16rt(halves)
    assert out.dtype == np.float32 and out.shape == (2, 3)
    np.testing.assert_array_equal(out, halves.astype(np.float32))


def test_zscore_native_mixed_precision():
    b = np.array([1, 2, 3, 4], dtype=np.int16)
    inv = np.float32(1.0) / np.sqrt(np.float32(1.25) + np.float32(1e-7))
    want = ((np.array([1, 2, 3, 4], np.float64) - 2.5) * np.float64(inv)).astype(np.float32)
    got = host.zscore_native(b)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, want)
    # A plain float64 division rounds differently somewhere on a longer buffer.
    x = np.random.default_rng(0).standard_normal(4096).astype(np.float32)
    z64 = ((x - x.astype(np.float64).mean()) / np.sqrt(x.astype(np.float64).var() + 1e-7))
    assert not np.array_equal(host.zscore_native(x), z64.astype(np.float32))
    for flat in ([3.0] * 7, [0.25]):
        np.testing.assert_array_equal(host.zscore_native(np.array(flat)), np.zeros(len(flat)))
    with np.errstate(all="ignore"), pytest.warns(RuntimeWarning):
        assert host.zscore_native(np.zeros(0)).shape == (0,)


def test_ort_session_settings(pack_dir):
    s = host.ort_session(str(pack_dir / "head.onnx"), threads="2")
    assert s.get_providers() == ["CPUExecutionProvider"]
    opts = s.get_session_options()
    assert (opts.intra_op_num_threads, opts.inter_op_num_threads) == (2, 1)
    assert opts.graph_optimization_level == ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    assert opts.log_severity_level == 3
    assert opts.get_session_config_entry("session.intra_op.allow_spinning") == "0"
    with pytest.raises(ValueError):
        host.ort_session(str(pack_dir / "head.onnx"), threads="many")
    with pytest.raises(Exception, match="NO_SUCHFILE|No such file|does not exist"):
        host.ort_session(str(pack_dir / "missing.onnx"))


SIGNATURES = {
    "_md5": "(s: str) -> int",
    "item_seed": "(key: str) -> int",
    "seed_of": "(tag: str, key: str) -> int",
    "f16rt": "(x)",
    "zscore_native": "(buf)",
    "_Np": "(x, p)",
    "bweights": "(u, p=3)",
    "tau_feat": "(tau, started)",
    "path_delta": "(p, d, c, u)",
    "rotvec_to_rotmat": "(w)",
    "ort_session": "(path, threads=1)",
    "trunk_exact": "(trunk_crop_r, R, R0=None) -> bool",
    "Pack": "(root, threads=1)",
    "Pack.stitch": "(self, xs, xd)",
    "E3Params": "(r, cal='eo')",
    "Identity": "(npz, doc)",
    "cone": "(P)",
    "EyeMap": "(e_img, P, a_ref=0.73)",
    "EyeMap.key": "(self, f)",
    "XCal": "(m, P)",
    "XCal.lev": "(self, p)",
    "XCal.par": "(self, lv)",
    "XCal.keys": "(self, kfl)",
    "NumpyNoise": "(seed)",
    "NumpyNoise.code": "(self, pr)",
    "NumpyNoise.u": "(self)",
    "NumpyNoise.x0": "(self, n)",
    "RecNoise": "(rec)",
    "RecNoise.code": "(self, pr)",
    "RecNoise.u": "(self)",
    "RecNoise.x0": "(self, n)",
    "AR2Noise": "(res, seed)",
    "AR2Noise._grow": "(self, upto)",
    "AR2Noise.rows": "(self, t0, t1)",
    "EncPair": "(pk, threads=1)",
    "Enc": "(pk)",
    "Enc.block": "(self, aud, b0, B, R)",
    "DetS": "(pk, idv126, noise=None)",
    "DetS._x0": "(self)",
    "DetS.step": "(self, feat4)",
    "HeadL": "(pk, idv129, noise, cap_tokens=1024, keep_tokens=64)",
    "HeadL._compact": "(self)",
    "HeadL._rows": "(self, buf, n, D, p)",
    "HeadL.step": "(self, feat4, h)",
    "E3COpen": "(g, emap, P, d, c, seed, shift, noise, ehyst=0.95, keep_onsets=64)",
    "E3COpen.add": "(self, rows, fp, fe)",
    "E3COpen._f_need": "(self, hi)",
    "E3COpen._hazard": "(self)",
    "E3COpen._base": "(self)",
    "E3COpen._eyes": "(self, out, Rr, keys, EYE4)",
    "E3COpen.pop": "(self, EYE4)",
    "E3XBOpen": "(*a, xc, **kw)",
    "E3XBOpen.pop": "(self, EYE4)",
    "Retr": "(idn, hyst=0.85)",
    "Retr.__call__": "(self, keys)",
    "compose": "(pk, src, m)",
    "Renderer": "(pk, idn, threads=1)",
    "Renderer.inputs": "(self, xd, sel, sL, sR)",
    "Renderer._warp_cone": "(self, g512)",
    "Renderer.run": "(self, feeds)",
    "_composite": "(o, gm, roi, rgb, mask)",
    "pose_track": "(pk, idn, rows_m)",
}


def _resolve(path):
    obj = host
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


def test_signatures_and_annotations():
    for name, sig in SIGNATURES.items():
        assert str(inspect.signature(_resolve(name))) == sig, name
    annotated = set()
    for name, obj in vars(host).items():
        members = [(name, obj)]
        if inspect.isclass(obj) and obj.__module__ == host.__name__:
            assert obj.__bases__ == (object,) or name == "E3XBOpen", name
            members += [(f"{name}.{k}", v) for k, v in vars(obj).items() if inspect.isfunction(v)]
        for qual, fn in members:
            if inspect.isfunction(fn) and fn.__module__ == host.__name__ and fn.__annotations__:
                annotated.add(qual)
    assert annotated == {"_md5", "item_seed", "seed_of", "trunk_exact"}


def test_definition_order():
    """The public names are defined in the documented order (dict order of the module)."""
    public = [n for n in vars(host)
              if n in SIGNATURES or n in ("LEGACY_TRUNK_CROP_R", "ROWS_L", "ROWS_R")]
    assert public == ORDER
    methods = {cls: [k for k, v in vars(getattr(host, cls)).items() if inspect.isfunction(v)]
               for cls in ("E3COpen", "E3XBOpen", "AR2Noise", "XCal")}
    assert methods == {"E3COpen": ["__init__", "add", "_f_need", "_hazard", "_base", "_eyes",
                                   "pop"],
                       "E3XBOpen": ["__init__", "pop"], "AR2Noise": ["__init__", "_grow", "rows"],
                       "XCal": ["__init__", "lev", "par", "keys"]}
    assert host.AR2Noise.BLOCK == 1024


ORDER = ["_md5", "item_seed", "seed_of", "f16rt", "zscore_native", "_Np", "bweights", "tau_feat",
         "path_delta", "rotvec_to_rotmat", "ort_session", "LEGACY_TRUNK_CROP_R", "trunk_exact",
         "Pack", "E3Params", "Identity", "cone", "EyeMap", "XCal", "NumpyNoise", "RecNoise",
         "AR2Noise", "EncPair", "Enc", "DetS", "HeadL", "E3COpen", "E3XBOpen", "Retr", "compose",
         "ROWS_L", "ROWS_R", "Renderer", "_composite", "pose_track"]


def test_loads_without_onnxruntime_and_opencv(tmp_path):
    """With both libraries unavailable the module loads and only the calls needing them fail."""
    code = textwrap.dedent("""
        import sys
        sys.modules["onnxruntime"] = None
        sys.modules["cv2"] = None
        import numpy as np
        import velmora._l2u.host as h
        assert "velmora._l2u.fullbody" not in sys.modules
        assert h.f16rt(0.1) == np.float32(0.0999755859375) and h._md5("abc") == 2416005272
        assert h.cone(np.ones((1, 1, 3, 3))).shape == (1, 4, 3, 3)
        assert h.trunk_exact(None, 5) and h.zscore_native(np.arange(3.0)).shape == (3,)
        for call in (lambda: h.ort_session("x.onnx"),
                     lambda: h._composite(None, None, (0, 1, 0, 1), None, None)):
            try:
                call()
            except ImportError:
                pass
            else:
                raise SystemExit("no ImportError")
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         cwd=str(ROOT))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


# ---------------------------------------------------------------- the pack

def test_pack_attributes(pk, pack_dir):
    assert list(vars(pk)) == [
        "root", "j", "a", "R", "F", "W_TOK", "det_dims", "DRV", "EYE4", "DRIVEN", "RKEY",
        "EYE_DIMS", "base69", "W", "P", "d", "c", "pca_mu", "pca_V", "h", "stw", "e3",
        "s_trunk", "s_head", "s_det", "s_hctx", "s_hdraw", "flow_dims", "s_dflow", "flow_D",
        "motion_path", "lite_path", "trunk_in", "trunk_out"]
    assert pk.root == str(pack_dir) and pk.j["R"] == l2u_pack.R
    assert (pk.R, pk.F, pk.W_TOK, pk.flow_D) == (l2u_pack.R, l2u_pack.F, l2u_pack.W_TOK,
                                                   l2u_pack.FLOW_D)
    assert all(type(v) is int for v in (pk.R, pk.F, pk.W_TOK, pk.flow_D))
    for name in ("det_dims", "DRV", "EYE4", "DRIVEN", "RKEY", "EYE_DIMS", "flow_dims"):
        assert getattr(pk, name).dtype == np.int64, name
    assert len(pk.EYE4) == 12 and pk.EYE4.max() < 63
    for name in ("base69", "W", "P", "d", "c"):
        assert getattr(pk, name).dtype == np.float64, name
    assert pk.P.shape == (5,)
    assert pk.pca_mu.dtype == pk.pca_V.dtype == np.float32
    # `a` keeps every member as stored; the attributes are converted copies.
    stored = l2u_pack.host_members()
    assert list(pk.a) == list(stored)
    assert pk.a["W"].dtype == np.float32 and pk.a["det_mu"].dtype == np.float32
    assert pk.a["h2l_l_mu"].shape == ()
    for attr, member in (("W", "W"), ("base69", "base69"), ("P", "P"), ("det_dims", "det_dims")):
        assert not np.shares_memory(getattr(pk, attr), pk.a[member])
    assert pk.h == l2u_pack.HEAD
    assert [(w.dtype, b.dtype) for w, b in pk.stw] == [(np.float32, np.float32)] * 2
    assert isinstance(pk.e3, host.E3Params)
    for s in (pk.s_trunk, pk.s_head, pk.s_det, pk.s_hctx, pk.s_hdraw, pk.s_dflow):
        assert isinstance(s, ort.InferenceSession)
    # The feeds and output counts the motion generators rely on.
    for s, feeds, outs in (
            (pk.s_det, ["feat", "hist", "valid", "tokv", "idv"], 2),
            (pk.s_dflow, ["h", "x0"], 1),
            (pk.s_hctx, ["f", "hh", "shist", "fhist", "lprev", "tok", "idt", "hid", "pose_deg",
                         "k0"], 3),
            (pk.s_hdraw, ["g", "code", "u", "x0", "lpn"], 3)):
        assert [i.name for i in s.get_inputs()] == feeds
        assert len(s.get_outputs()) == outs
    assert pk.motion_path == str(pack_dir / "motion.onnx")
    assert pk.lite_path == str(pack_dir / "lite.onnx")
    assert (pk.trunk_in, pk.trunk_out) == ("wav", "hidden")


def _without_npz(tmp_path, host_changes):
    root = l2u_pack.write_pack(tmp_path / "p", host=host_changes)
    (root / "host.npz").unlink()
    return root


@pytest.mark.parametrize("changes, message", [
    ({"trunk_crop_r": 6}, "shared set: trunk crop R 6 is not exact at host R 8"),
    ({"trunk_crop_r": 6, "R": 5.0}, "shared set: trunk crop R 6 is not exact at host R 5.0"),
    ({"trunk_crop_r": None}, "shared set: trunk crop R None is not exact at host R 8"),
    ({"trunk_crop_r": 5.0, "R": 6}, "shared set: trunk crop R 5.0 is not exact at host R 6"),
])
def test_trunk_crop_refused_before_the_archive(tmp_path, changes, message):
    root = _without_npz(tmp_path, changes)
    with pytest.raises(ValueError) as e:
        host.Pack(str(root))
    assert str(e.value) == message


def test_trunk_crop_refusal_for_absent_key(tmp_path):
    root = l2u_pack.write_pack(tmp_path / "p")
    doc = json.loads((root / "host.json").read_text())
    del doc["trunk_crop_r"]
    (root / "host.json").write_text(json.dumps(doc))
    (root / "host.npz").unlink()
    with pytest.raises(ValueError, match=r"^shared set: trunk crop R None is not exact at host R 8$"):
        host.Pack(str(root))


@pytest.mark.parametrize("changes", [{"trunk_crop_r": -1, "R": 9}, {"trunk_crop_r": None, "R": 5}])
def test_trunk_crop_passes_then_archive_is_read(tmp_path, changes):
    with pytest.raises(FileNotFoundError, match="host.npz"):
        host.Pack(str(_without_npz(tmp_path, changes)))


@pytest.mark.parametrize("variant, error, match", [
    ({"host": {"det_F": None}}, KeyError, "det_F"),
    ({"host": {"R": None}}, KeyError, "'R'"),
    ({"host": {"e3_cal": "nope"}}, KeyError, "nope"),
    ({"host": {"st_n": 3}}, KeyError, "st_w2"),
    ({"host": {"det_window": "wide"}}, ValueError, "wide"),
    ({"members": {"EYE_DIMS": None}}, KeyError, "EYE_DIMS"),
    ({"members": {"det_flow_dims": None}}, KeyError, "det_flow_dims"),
    ({"members": {"RKEY": np.array([{"k": 1}], dtype=object)}}, ValueError, "allow_pickle=False"),
    ({"e3fit": {"REFRACT": None}}, KeyError, "REFRACT"),
    ({"host": {"graphs": {"enc_trunk": "trunk.onnx", "enc_head": "head.onnx"}}}, KeyError, "det"),
])
def test_pack_failures_in_step_order(tmp_path, variant, error, match):
    root = l2u_pack.write_pack(tmp_path / "p", **variant)
    with pytest.raises(error, match=match):
        host.Pack(str(root))


def test_pack_graph_roles(tmp_path):
    # No flow dims: no flow session, and neither the role nor det_flow_D is needed.
    pk = host.Pack(str(l2u_pack.write_pack(tmp_path / "noflow", flow=False)))
    assert pk.s_dflow is None and len(pk.flow_dims) == 0 and pk.flow_D == 0
    # motion and lite are only located, but must be named.
    for role in ("motion", "lite"):
        graphs = {r: f for r, (f, _) in l2u_pack.GRAPHS.items() if r != role}
        root = l2u_pack.write_pack(tmp_path / role, host={"graphs": graphs})
        with pytest.raises(KeyError, match=role):
            host.Pack(str(root))
    # An absolute entry is used as it is; a missing located graph is not an error here.
    other = l2u_pack.write_pack(tmp_path / "other")
    graphs = {r: f for r, (f, _) in l2u_pack.GRAPHS.items()}
    graphs["enc_head"] = str(other / "head.onnx")
    graphs["lite"] = "absent.onnx"
    root = l2u_pack.write_pack(tmp_path / "abs", host={"graphs": graphs})
    (root / "head.onnx").unlink()
    pk = host.Pack(str(root))
    assert pk.lite_path == str(root / "absent.onnx")


def test_pack_reads_compressed_archives(tmp_path, pk):
    c = host.Pack(str(l2u_pack.write_pack(tmp_path / "z", compress=True)))
    assert list(c.a) == list(pk.a)
    for k in pk.a:
        np.testing.assert_array_equal(c.a[k], pk.a[k])


def _stitch_reference(stw, xs, xd):
    x = np.concatenate([np.reshape(xs, (len(xs), -1)), np.reshape(xd, (len(xd), -1))], 1)
    x = x.astype(np.float64)
    for i, (w, b) in enumerate(stw):
        x = x @ w.astype(np.float64).T + b
        if i < len(stw) - 1:
            x = np.where(x > 0, x, 0.0)
    out = np.reshape(xd, (-1, 21, 3)) + x[:, :63].reshape(-1, 21, 3)
    out[:, :, :2] += x[:, None, 63:65]
    return out


def test_stitch_against_hand_computed_net(pk):
    r = np.random.default_rng(5)
    xs = r.standard_normal((6, 1, 21, 3)).astype(np.float32)
    xd = r.standard_normal((6, 21, 3))
    out = pk.stitch(xs, xd)
    assert out.dtype == np.float32 and out.shape == (6, 21, 3)
    np.testing.assert_allclose(out, _stitch_reference(pk.stw, xs, xd), rtol=0, atol=2e-6)
    # The correction is not negligible, so the comparison above tests it.
    assert np.abs(out - xd).max() > 1e-3
    np.testing.assert_array_equal(pk.stitch(xs, xd.reshape(6, 63)), out)
    assert pk.stitch(xs[:1], xd[:1]).shape == (1, 21, 3)
    with pytest.raises(ValueError):
        pk.stitch(xs[:2], xd[:3])


def test_stitch_without_layers(tmp_path):
    pk = host.Pack(str(l2u_pack.write_pack(tmp_path / "p", host={"st_n": 0})))
    assert pk.stw == []
    xs = np.arange(63, dtype=np.float32).reshape(1, 21, 3)
    xd = np.ones((1, 21, 3))
    # The bare concatenation: xs is the per-keypoint correction, xd's first two the shift.
    want = 1.0 + xs.copy()
    want[:, :, :2] += 1.0
    np.testing.assert_array_equal(pk.stitch(xs, xd), want)


# ---------------------------------------------------------------- blink-model parameters

def test_e3params_from_the_pack(pk):
    e3, doc = pk.e3, l2u_pack.e3fit_doc()
    assert list(vars(e3)) == ["w", "b", "mu_x", "sd_x", "lib", "pre", "flut", "q", "k", "u",
                              "res", "REF", "aw"]
    keep = [0, 1, 2, 3, 6, 7]      # last values 0.0501 and NaN are dropped, +-0.05 kept
    np.testing.assert_array_equal(e3.lib, np.asarray(doc["lib_rel"])[keep])
    np.testing.assert_array_equal(e3.pre, np.asarray(doc["lib_pre"])[keep])
    assert e3.flut.dtype == bool and e3.flut.tolist() == [False, True, False, False, True, False]
    assert e3.b == -3.0 + 0.25 and type(e3.b) is float
    assert e3.w.dtype == np.float64 and e3.w.shape == (30,)
    assert e3.mu_x.shape == e3.sd_x.shape == (30,)
    assert (e3.q, e3.k, e3.REF) == (0.2, 150, 6) and type(e3.REF) is int
    assert e3.aw == [(0, 25), (5, 10)]
    assert e3.res == doc["resid"] and np.asarray(e3.res["V"]).shape == (3, 12)


def test_e3params_variants():
    doc = l2u_pack.e3fit_doc()
    assert host.E3Params(doc).b == -2.75 and host.E3Params(doc, "xb").b == -3.5
    with pytest.raises(KeyError, match="zz"):
        host.E3Params(doc, cal="zz")
    doc.update(k=3, REFRACT=6.9, u=[1, 2], lib_flut=[0, 2, 0, 0, 1, 0, 0, 0])
    doc["hazard"].update(b=-3, cal={"eo": {"delta": 1}})
    e3 = host.E3Params(doc)
    assert (e3.k, e3.REF, e3.b) == (150, 6, -2.0)
    assert e3.u.dtype == np.int64 and e3.flut.tolist()[1] is True
    doc["lib_rel"] = [[0.3, 0.2]] * 8
    e3 = host.E3Params(doc)
    assert e3.lib.shape == (0, 2) and e3.pre.shape == e3.flut.shape == (0,)
    doc["lib_rel"] = [0.0] * 8
    with pytest.raises(IndexError):
        host.E3Params(doc)


def test_fixture_e3fit_carries_a_nan_literal(pack_dir):
    text = (pack_dir / "e3fit.json").read_text()
    assert "NaN" in text
    assert math.isnan(json.loads(text)["lib_rel"][5][-1])
