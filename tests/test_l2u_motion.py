"""Motion generators of the unified engine: noise sources, the face-motion flow
stage, the spline functions and the head-pose token model."""

import math
import pathlib
import types

import numpy as np
import pytest

from tests import l2u_driver
from tests.fixtures import l2u_pack
from tests.l2u_driver import Recorder, Tape
from velmora._l2u import host

C = host.C


def pcg(seed):
    return np.random.default_rng(seed)


def state(rng):
    return rng.bit_generator.state


# ---------------------------------------------------------------- noise sources

def test_numpy_stream_is_the_one_pinned_here():
    assert pcg(0).random() == 0.6369616873214543
    np.testing.assert_array_equal(pcg(0).standard_normal(3),
                                  [0.1257302210933933, -0.1321048632913019, 0.6404226504432821])


def test_numpy_noise_draws_as_its_generator():
    nz, ref = host.NumpyNoise(0), pcg(0)
    u = nz.u()
    assert u.dtype == np.float32 and u.shape == (1,)
    assert u[0] == np.float32(0.6369616873214543)
    ref.random()
    x = nz.x0(5)
    assert x.dtype == np.float32 and x.shape == (1, 5)
    np.testing.assert_array_equal(x, ref.standard_normal((1, 5)).astype(np.float32))
    pr = np.array([[1.0, 3.0, 0.0, 4.0]])
    got = nz.code(pr)
    assert type(got) is int
    assert got == int(ref.choice(4, p=pr[0] / pr[0].sum()))
    assert nz.x0(0).shape == (1, 0)
    ref.standard_normal((1, 0))
    assert state(nz.rng) == state(ref)
    # A float seed is truncated; a single positive code is always chosen.
    assert state(host.NumpyNoise(3.9).rng) == state(pcg(3))
    assert host.NumpyNoise(1).code(np.array([[2.5]])) == 0


def test_numpy_noise_code_takes_one_uniform_and_the_first_row_only():
    pr = np.array([[0.1, 0.2, 0.3, 0.4], [5.0, 0.0, 0.0, 0.0]], np.float32)
    for seed in range(20):
        nz, ref = host.NumpyNoise(seed), pcg(seed)
        c = nz.code(pr)
        v = ref.random()
        assert state(nz.rng) == state(ref)
        cdf = np.cumsum(np.asarray(pr[0], np.float64) / pr[0].astype(np.float64).sum())
        assert c == int(np.searchsorted(cdf / cdf[-1], v, side="right"))
        other = host.NumpyNoise(seed).code(np.array([pr[0], [0.0, 0.0, 0.0, 9.0]]))
        assert other == c


def test_numpy_noise_u_keeps_a_float32_rounding_up_to_one():
    nz = host.NumpyNoise(0)
    nz.rng = types.SimpleNamespace(random=lambda: 1.0 - 2.0 ** -30)
    assert nz.u()[0] == 1.0


@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")
@pytest.mark.parametrize("call, error", [
    (lambda: host.NumpyNoise(-1), ValueError),
    (lambda: host.NumpyNoise(0).code(np.array([0.5, 0.5])), TypeError),
    (lambda: host.NumpyNoise(0).code(np.zeros((1, 3))), ValueError),
    (lambda: host.NumpyNoise(0).code(np.array([[0.5, -0.1, 0.6]])), ValueError),
    (lambda: host.NumpyNoise(0).code(np.array([[0.5, np.nan]])), ValueError),
])
def test_numpy_noise_refusals(call, error):
    with pytest.raises(error):
        call()


def _draw(nz, kinds, pr):
    return [nz.code(pr) if k == "code" else nz.u() if k == "u" else nz.x0(3) for k in kinds]


def test_rec_noise_replays_per_kind_in_any_interleaving():
    pr = np.array([[0.2, 0.5, 0.3]])
    kinds = ["code", "u", "x0", "u", "x0", "code", "u", "x0", "x0"]
    tape = Tape(host.NumpyNoise(4))
    drawn = _draw(tape, kinds, pr)
    for order in (kinds, sorted(kinds), kinds[::-1]):
        rn = host.RecNoise(tape.rec)
        got = _draw(rn, order, np.array([[1.0]]))
        for kind in ("code", "u", "x0"):
            want = [v for k, v in zip(kinds, drawn) if k == kind]
            have = [v for k, v in zip(order, got) if k == kind]
            for w, h in zip(want, have, strict=True):
                assert type(h) is type(w)
                np.testing.assert_array_equal(h, w)
                if kind != "code":
                    assert h.dtype == np.float32 and h.shape == w.shape
        assert (rn.ic, rn.iu, rn.ix) == (2, 3, 4)
    # The seeded source itself depends on the interleaving.
    again = _draw(host.NumpyNoise(4), sorted(kinds), pr)
    assert not np.array_equal(again[2], drawn[1])


def test_rec_noise_conversions_and_copies():
    x0 = np.arange(6.0).reshape(2, 3)
    rec = {"code": [2.9, np.int64(-1), 7], "u": [0.25, np.array([[0.5]])], "x0": x0}
    rn = host.RecNoise(rec)
    assert list(vars(rn)) == ["codes", "us", "x0s", "ic", "iu", "ix"]
    x0[0, 0] = 99.0
    rec["code"].clear()
    # The replayed code ignores `pr` and may lie outside it; fractions are truncated.
    assert [rn.code(None) for _ in range(3)] == [2, -1, 7]
    assert rn.u().tolist() == [0.25] and rn.u().shape == (1,)
    np.testing.assert_array_equal(rn.x0(3), [[0.0, 1.0, 2.0]])
    assert rn.x0(3).dtype == np.float32


@pytest.mark.parametrize("rec, call, error, cursor", [
    ({"code": [], "u": [0.1], "x0": []}, lambda rn: rn.code(None), IndexError, "ic"),
    ({"code": [], "u": [], "x0": []}, lambda rn: rn.u(), IndexError, "iu"),
    ({"code": [], "u": [[0.1, 0.2]], "x0": []}, lambda rn: rn.u(), ValueError, "iu"),
    ({"code": [], "u": [], "x0": [[1.0, 2.0]]}, lambda rn: rn.x0(3), ValueError, "ix"),
    ({"code": [], "u": [], "x0": [[]]}, lambda rn: rn.x0(1), ValueError, "ix"),
])
def test_rec_noise_failed_call_keeps_its_cursor(rec, call, error, cursor):
    rn = host.RecNoise(rec)
    for _ in range(2):
        with pytest.raises(error):
            call(rn)
        assert getattr(rn, cursor) == 0


def test_rec_noise_empty_x0_and_missing_key():
    assert host.RecNoise({"code": [], "u": [], "x0": [np.zeros(0)]}).x0(0).shape == (1, 0)
    with pytest.raises(KeyError, match="x0"):
        host.RecNoise({"code": [], "u": []})


# ---------------------------------------------------------------- small pack and fakes

W_S, F_S, DIMS_S, FLOW_S, FLOW_D_S = 3, 8, [0, 1, 2, 3], [3, 4], 3
HEAD_S = {"p": 3, "nk": 2, "S": 8, "D": 2, "pf": 1, "nkf": 4, "ncode": 5, "Lc": 3,
          "eps": 1e-3, "hid_shape": [1, 6]}


def det_fn(feeds):
    """xo: the newest block's frames, feature 0, columns 0..3, plus a window sum; h a summary."""
    fe = feeds["feat"]
    xo = fe[:, -C:, 0, :4] + np.float32(0.01) * fe.sum(dtype=np.float32)
    h = np.array([[fe.mean(), feeds["hist"].sum(), feeds["valid"].sum(), feeds["tokv"].sum(),
                   feeds["idv"].sum()]], np.float32)
    return xo.astype(np.float32), h


def flow_fn(feeds):
    vals = 100 + np.arange(2 * (C + 1), dtype=np.float32) + feeds["x0"].sum() + feeds["h"][0, 0]
    return (vals.reshape(1, -1),)


def ctx_fn(feeds):
    tok = feeds["tok"][0, 0]
    g = np.array([[feeds["shist"].sum(), feeds["fhist"].sum(), feeds["lprev"][0, 0], tok,
                   feeds["hh"].mean(), feeds["f"].mean()]], np.float32)
    pr = np.exp(-0.3 * np.arange(HEAD_S["ncode"]) * (1 + tok % 2))[None].astype(np.float32)
    return g, feeds["hid"] * np.float32(0.5) + np.float32(1), pr


def draw_fn(feeds):
    x0, g = feeds["x0"][0], feeds["g"][0]
    base = 0.01 * (feeds["code"][0] + 1) + 0.1 * (feeds["u"][0] - 0.5)
    dsl = (0.01 * x0[1:7] + base + 1e-4 * g[0]).reshape(1, 2, 3)
    dfa = (0.02 * x0[7:19] + 1e-4 * g[1]).reshape(1, 4, 3)
    lk = np.full((1, 1), 0.5 * feeds["lpn"].reshape(-1)[0] - 3 + 0.1 * x0[0], np.float32)
    return dfa.astype(np.float32), dsl.astype(np.float32), lk


def small_pack(*, flow=True, det=det_fn, members=None, head=None, ctx=ctx_fn, draw=draw_fn):
    a = {"det_mu": np.linspace(-1, 1, F_S).astype(np.float32),
         "det_sd": np.linspace(0.5, 2, F_S).astype(np.float32),
         "det_id_mu": np.linspace(0, 1, 126).astype(np.float32),
         "det_id_sd": np.full(126, 2.0, np.float32),
         "h2l_id_mu": np.linspace(1, 0, 129).astype(np.float32),
         "h2l_id_sd": np.full(129, 4.0, np.float32),
         "h2l_l_mu": np.float32(-2.0), "h2l_l_sd": np.float32(0.5)}
    a.update(members or {})
    return types.SimpleNamespace(
        a=a, W_TOK=W_S, F=F_S, det_dims=np.array(DIMS_S, np.int64),
        flow_dims=np.array(FLOW_S if flow else [], np.int64), flow_D=FLOW_D_S if flow else 0,
        s_det=Recorder(replace=det), s_dflow=Recorder(replace=flow_fn) if flow else None,
        h={**HEAD_S, **(head or {})}, s_hctx=Recorder(replace=ctx), s_hdraw=Recorder(replace=draw))


def block(n):
    """Features of step n (from 1): frame r holds n + r/8 everywhere, exact in float16."""
    return (np.full((C, 3, 768), n, np.float16) + (np.arange(C) / 8).reshape(C, 1, 1)
            ).astype(np.float16)


IDV = np.linspace(-2, 2, 126)
IDV129 = np.concatenate([IDV, [3.0, -1.5, 0.25]])


# ---------------------------------------------------------------- face-motion flow stage

def test_dets_construction():
    pk = small_pack()
    noise = [np.ones(3), np.full(3, 2.0)]
    d = host.DetS(pk, IDV, noise)
    assert list(vars(d)) == ["pk", "mu", "sd", "idt", "feats", "hist", "rec", "rng"]
    assert d.mu is pk.a["det_mu"] and d.sd is pk.a["det_sd"]
    want = ((IDV - pk.a["det_id_mu"]) / pk.a["det_id_sd"]).astype(np.float32)[None]
    assert d.idt.dtype == np.float32 and d.idt.shape == (1, 126)
    np.testing.assert_array_equal(d.idt, want)
    noise.pop()
    noise[0][:] = 7
    np.testing.assert_array_equal(d.rec, [np.ones(3), np.full(3, 2.0)])
    assert host.DetS(pk, IDV).rec is None and host.DetS(pk, IDV, []).rec == []
    assert state(d.rng) == state(pcg(0))
    del pk.a["det_id_sd"]
    with pytest.raises(KeyError, match="det_id_sd"):
        host.DetS(pk, IDV)


def _normalised(pk, i):
    """Step i's normalised rows, rebuilt from what the fakes returned."""
    x = np.zeros((C, F_S), np.float32)
    x[:, DIMS_S] = pk.s_det.calls[i]["outs"][0][0]
    if pk.s_dflow is not None:
        x[:, FLOW_S] = pk.s_dflow.calls[i]["outs"][0].reshape(-1, 2)[:C]
    return x


@pytest.mark.parametrize("n", [1, W_S, W_S + 1, W_S + 3])
def test_dets_window_feeds(n):
    pk = small_pack()
    d = host.DetS(pk, IDV)
    for s in range(1, n + 1):
        d.step(block(s))
    assert len(d.feats) == len(d.hist) == min(n, W_S)
    f = pk.s_det.calls[-1]["feeds"]
    assert list(f) == ["feat", "hist", "valid", "tokv", "idv"]
    assert (f["feat"].dtype, f["hist"].dtype, f["valid"].dtype, f["tokv"].dtype) == (
        np.float32, np.float32, bool, bool)
    assert f["feat"].shape == (1, W_S * C, 3, 768) and f["hist"].shape == (1, W_S, C * F_S)
    np.testing.assert_array_equal(f["idv"], d.idt)
    for pos in range(W_S):
        src = n - (W_S - 1 - pos)          # the step whose features sit here
        frames = f["feat"][0, pos * C:(pos + 1) * C]
        if src >= 1:
            np.testing.assert_array_equal(frames, block(src).astype(np.float32))
        else:
            assert not frames.any()
        assert f["tokv"][0, pos] == (src >= 1)
        assert f["valid"][0, pos] == (src - 1 >= 1)
        if src - 1 >= 1:
            np.testing.assert_array_equal(f["hist"][0, pos],
                                          _normalised(pk, src - 2).reshape(-1))
        else:
            assert not f["hist"][0, pos].any()


def test_dets_rows_scale_and_flow_overlap():
    hs = []

    def det(feeds):
        outs = det_fn(feeds)
        hs.append(outs[1])
        return outs

    pk = small_pack(det=det)
    d = host.DetS(pk, IDV)
    for i in range(4):
        rows, h = d.step(block(i + 1))
        x = _normalised(pk, i)
        assert rows.dtype == np.float32 and rows.shape == (C, F_S)
        np.testing.assert_array_equal(rows, x * pk.a["det_sd"] + pk.a["det_mu"])
        assert h is hs[i]
        # Column 3 is filled by both graphs: the flow value is kept.
        flow = pk.s_dflow.calls[i]["outs"][0].reshape(-1, 2)
        assert (x[:, 3] == flow[:C, 0]).all() and (x[:, 3] != pk.s_det.calls[i]["outs"][0][0, :, 3]).all()
        # Columns no graph fills come out as the offset and are 0 in the history.
        np.testing.assert_array_equal(rows[:, 5:], np.broadcast_to(pk.a["det_mu"][5:], (C, 3)))
        assert not d.hist[-1].reshape(C, F_S)[:, 5:].any()
        assert not np.shares_memory(rows, d.hist[-1])
    # Float64 statistics give float64 rows.
    pk64 = small_pack(members={"det_mu": np.linspace(-1, 1, F_S)})
    rows64, _ = host.DetS(pk64, IDV).step(block(1))
    assert rows64.dtype == np.float64
    np.testing.assert_array_equal(rows64, _normalised(pk64, 0) * pk64.a["det_sd"] + pk64.a["det_mu"])


def test_dets_initial_noise():
    # Fresh noise: both stages draw the same stream from seed 0.
    feeds = []
    for _ in range(2):
        pk = small_pack()
        d = host.DetS(pk, IDV)
        for s in range(3):
            d.step(block(s + 1))
        feeds.append([c["feeds"]["x0"] for c in pk.s_dflow.calls])
    ref = pcg(0)
    for a, b in zip(*feeds, strict=True):
        assert a.dtype == np.float32 and a.shape == (1, FLOW_D_S)
        np.testing.assert_array_equal(a, b)
        np.testing.assert_array_equal(a, ref.standard_normal((1, FLOW_D_S)).astype(np.float32))
    # Recorded noise is used in order and never falls back to the generator.
    pk = small_pack()
    rec = [[1, 2, 3], np.array([[4.0, 5.0, 6.0]])]
    d = host.DetS(pk, IDV, rec)
    d.step(block(1))
    d.step(block(2))
    assert [c["feeds"]["x0"].tolist() for c in pk.s_dflow.calls] == [[[1, 2, 3]], [[4, 5, 6]]]
    with pytest.raises(IndexError):
        d.step(block(3))
    assert state(d.rng) == state(pcg(0))
    # An empty recording fails the first flow step, after the det graph ran.
    pk = small_pack()
    d = host.DetS(pk, IDV, [])
    with pytest.raises(IndexError):
        d.step(block(1))
    assert len(pk.s_det.calls) == 1 and len(d.feats) == 1 and d.hist == []


def test_dets_without_flow_graph():
    pk = small_pack(flow=False)
    d = host.DetS(pk, IDV, [[9.0, 9.0, 9.0]])
    for s in range(3):
        rows, _ = d.step(block(s + 1))
        np.testing.assert_array_equal(rows[:, 4:], np.broadcast_to(pk.a["det_mu"][4:], (C, 4)))
        np.testing.assert_array_equal(rows[:, :4], pk.s_det.calls[s]["outs"][0][0]
                                      * pk.a["det_sd"][:4] + pk.a["det_mu"][:4])
    assert len(d.rec) == 1 and state(d.rng) == state(pcg(0))


@pytest.mark.parametrize("count, message", [
    (0, "need more than 0 values to unpack"),
    (1, "need more than 1 value to unpack"),
    (3, r"too many values to unpack \(expected 2\)"),
])
def test_dets_unpack_texts(count, message):
    def det(feeds):
        xo, h = det_fn(feeds)
        return [xo, h, h][:count]

    pk = small_pack(det=det)
    d = host.DetS(pk, IDV)
    with pytest.raises(ValueError, match=f"^{message}$"):
        d.step(block(1))
    # The window already took the block; the history did not change.
    assert len(d.feats) == 1 and d.hist == [] and pk.s_dflow.calls == []


@pytest.mark.parametrize("tau, started, index", [
    (0, False, 0), (4, False, 1), (3.5, True, 13), (200, True, 25), (3.999, False, 0),
    (12, True, 16), (125, False, 12), (999999999.5, False, 12), (np.float32(88.0), True, 24),
])
def test_tau_feat(tau, started, index):
    x = host.tau_feat(tau, started)
    assert x.dtype == np.float32 and x.shape == (26,)
    assert x[index] == 1 and x.sum() == 1


@pytest.mark.parametrize("tau", [-1e-9, -4, float("nan"), 1000000000, float("inf"), float("-inf")])
def test_tau_feat_refuses_times_outside_the_bins(tau):
    with pytest.raises(ValueError, match="tau_feat: elapsed time"):
        host.tau_feat(tau, True)


# ---------------------------------------------------------------- spline functions

def test_bweights_cubic_values_and_shapes():
    np.testing.assert_allclose(host.bweights(0), [1 / 6, 4 / 6, 1 / 6, 0], rtol=0, atol=1e-16)
    np.testing.assert_allclose(host.bweights(0.5), [1 / 48, 23 / 48, 23 / 48, 1 / 48],
                               rtol=0, atol=1e-16)
    assert host.bweights(0.25).shape == (4,)
    assert host.bweights(np.zeros((2, 5)), 2).shape == (2, 5, 3)
    assert host.bweights([0, 0.5], 1).dtype == np.float64


@pytest.mark.parametrize("p", [1, 2, 3, 4, 5])
def test_bweights_partition_of_unity(p):
    u = np.linspace(0, 1, 37, endpoint=False)
    w = host.bweights(u, p)
    assert w.shape == (37, p + 1)
    assert (w >= -1e-15).all()
    np.testing.assert_allclose(w.sum(axis=-1), 1.0, rtol=0, atol=1e-12)
    general = np.stack([host._Np(u + p - i, p) for i in range(p + 1)], axis=-1)
    np.testing.assert_allclose(w, general, rtol=0, atol=1e-12)


def test_cardinal_bspline():
    x = np.array([-1.0, 0.0, 0.25, 1.0, 1.5, 2.0, 3.0])
    np.testing.assert_allclose(host._Np(x, 1), [0, 0, 0.25, 1, 0.5, 0, 0], rtol=0, atol=1e-15)
    assert host._Np(1, 3) == pytest.approx(1 / 6, abs=1e-15)
    assert host._Np(2, 3) == pytest.approx(4 / 6, abs=1e-15)
    assert np.shape(host._Np(2.0, 3)) == () and host._Np(x.reshape(7, 1), 2).shape == (7, 1)
    assert (host._Np(np.linspace(-5, 0, 9), 4) == 0).all()
    np.testing.assert_allclose(host._Np(np.linspace(4.5, 20, 9), 3), 0, atol=1e-9)


D_PATH = np.array([[0.0, 0.0], [1.0, -2.0], [3.0, 0.5], [4.0, 1.0]])
C_PATH = np.array([0.0, 0.5, 1.0, 2.0])
U_PATH = np.array([0.1, -0.2])
W_NARROW = 2.0 ** -43 / 1e-12


@pytest.mark.parametrize("keys, d, c, want", [
    (0.0, D_PATH, C_PATH, [[0.0, 0.0]]),
    ([-0.25], D_PATH, C_PATH, [[-0.5, 1.0]]),
    ([0.25, 0.75], D_PATH, C_PATH, [[0.5, -1.0], [2.0, -0.75]]),
    ([1.0], D_PATH, C_PATH, [[3.0, 0.5]]),
    ([2.0, 3.5], D_PATH, C_PATH, [[4.0, 1.0], [4.15, 0.7]]),
    ([], D_PATH, C_PATH, np.zeros((0, 2))),
    # The slope below 0 divides by 1e-9 when the second knot lies at or below it.
    ([-2e-9], D_PATH, np.array([0.0, 1e-10, 1.0, 2.0]), [[-2.0, 4.0]]),
    # An interval narrower than 1e-12 is divided by 1e-12.
    ([0.5 + 2.0 ** -43], D_PATH, np.array([0.0, 0.5, 0.5 + 2.0 ** -42, 2.0]),
     [[1 + 2 * W_NARROW, -2 + 2.5 * W_NARROW]]),
])
def test_path_delta(keys, d, c, want):
    out = host.path_delta(keys, d, c, U_PATH)
    assert out.dtype == np.float64 and out.shape == np.shape(want)
    np.testing.assert_allclose(out, want, rtol=1e-12, atol=1e-12)


def test_path_delta_exact_rows_and_arguments_kept():
    d, c = D_PATH.copy(), C_PATH.copy()
    out = host.path_delta(np.array([2.0, 0.5]), d, c, 0.0)
    assert (out[0] == D_PATH[3]).all()
    np.testing.assert_allclose(out[1], D_PATH[1], rtol=1e-15)
    assert (d == D_PATH).all() and (c == C_PATH).all()


# ---------------------------------------------------------------- head-pose token model

def head(pk=None, noise=None, **kw):
    pk = pk or small_pack()
    return host.HeadL(pk, IDV129, noise or host.NumpyNoise(3), **kw), pk


def test_headl_construction():
    hl, pk = head()
    assert list(vars(hl)) == ["pk", "noise", "p", "nk", "S", "D", "pf", "nkf", "ncode", "Lc",
                              "idt", "pose_deg", "l_mu", "l_sd", "cap", "keep", "cps", "cpf",
                              "lprev", "hid", "code", "k", "kb", "nx0"]
    assert (hl.cap, hl.keep, hl.nx0, hl.code, hl.k, hl.kb) == (1024, 64, 19, 0, 0, 0)
    assert hl.cps.shape == (1, 2059, 3) and hl.cpf.shape == (1, 1 + 4096 + 8, 3)
    assert hl.cps.dtype == hl.cpf.dtype == hl.hid.dtype == np.float32
    assert hl.hid.shape == (1, 6) and not hl.hid.any()
    assert type(hl.lprev) is np.float32 and hl.lprev == np.float32(math.log(1e-3))
    want = (IDV129.astype(np.float32) - pk.a["h2l_id_mu"]) / pk.a["h2l_id_sd"]
    np.testing.assert_array_equal(hl.idt, want[None])
    assert hl.idt.dtype == hl.pose_deg.dtype == np.float32
    np.testing.assert_array_equal(hl.pose_deg, [[3.0, -1.5, 0.25]])
    del pk.h["Lc"]
    with pytest.raises(KeyError, match="Lc"):
        host.HeadL(pk, IDV129, None)


def test_headl_first_two_tokens():
    """p 3, S 8, nk 2 and the default capacity: 2059 slow rows; the first token reads
    3..10 and writes 11, 12, the second reads 5..12 and writes 13, 14."""
    views = []

    def ctx(feeds):
        views.append(all(np.shares_memory(feeds[k], buf) for k, buf in
                         (("shist", holder[0].cps), ("fhist", holder[0].cpf))))
        return ctx_fn(feeds)

    holder = []
    pk = small_pack(ctx=ctx)
    tape = Tape(host.NumpyNoise(8))
    hl, _ = head(pk, tape)
    holder.append(hl)
    cps0 = []
    h_in = [np.arange(5, dtype=np.float64).reshape(1, 5), np.ones((5,), np.float32)]
    for tok in range(2):
        cps0.append(hl.cps.copy())
        hl.step(block(tok + 1), h_in[tok])
    assert views == [True, True]
    f0, f1 = (c["feeds"] for c in pk.s_hctx.calls)
    d0, d1 = (c["feeds"] for c in pk.s_hdraw.calls)
    ctx0, ctx1 = (c["outs"] for c in pk.s_hctx.calls)
    draw0, draw1 = (c["outs"] for c in pk.s_hdraw.calls)
    assert list(f0) == ["f", "hh", "shist", "fhist", "lprev", "tok", "idt", "hid", "pose_deg", "k0"]
    table = [  # feed, dtype, shape, token 0, token 1
        ("f", np.float32, (1, 1, C, 3, 768), block(1), block(2)),
        ("hh", np.float32, (1, 1, 5), h_in[0], h_in[1]),
        ("shist", np.float32, (1, 1, 8, 3), cps0[0][:, 3:11], cps0[1][:, 5:13]),
        ("fhist", np.float32, (1, 1, 8, 3), 0, None),
        ("lprev", np.float32, (1, 1), math.log(1e-3), draw0[2].reshape(-1)[0]),
        ("tok", np.int64, (1, 1), 0, 1),
        ("idt", np.float32, (1, 129), hl.idt, hl.idt),
        ("hid", np.float32, (1, 6), 0, ctx0[1]),
        ("pose_deg", np.float32, (1, 3), [[3.0, -1.5, 0.25]], [[3.0, -1.5, 0.25]]),
        ("k0", np.float32, (1,), 1.0, 0.0),
    ]
    for name, dtype, shape, v0, v1 in table:
        for feeds, v in ((f0, v0), (f1, v1)):
            assert feeds[name].dtype == dtype and feeds[name].shape == shape, name
            if v is not None:
                want = np.broadcast_to(np.asarray(v).astype(dtype), shape)
                np.testing.assert_array_equal(feeds[name], want, err_msg=name)
    assert not f0["shist"].any() and not f0["fhist"].any()
    assert f1["shist"][0, 0, 6:].any() and f1["fhist"][0, 0, 4:].any()
    # Rows written: 11, 12 then 13, 14 of the slow cache, each the last point plus the
    # running sum of the token's increments.
    for tok, outs, lo in ((0, draw0, 11), (1, draw1, 13)):
        run = cps0[tok][0, lo - 1].copy()
        for i in range(2):
            run = run + outs[1][0, i]
            np.testing.assert_array_equal(hl.cps[0, lo + i], run)
    assert not hl.cps[0, 15:].any() and hl.cps[0, 14].any()
    # The fast cache (pf 1, nkf 4) starts at row 9 and took 4 rows per token.
    assert hl.cpf[0, 9:17].all() and not hl.cpf[0, 17:].any()
    # Draw feeds: the context's g, the held code, the noise as drawn and lpn.
    for feeds, ctx_out, k in ((d0, ctx0, 0), (d1, ctx1, 1)):
        assert list(feeds) == ["g", "code", "u", "x0", "lpn"]
        np.testing.assert_array_equal(feeds["g"], ctx_out[0])
        assert feeds["code"].dtype == np.int64 and feeds["code"].tolist() == [tape.rec["code"][0]]
        np.testing.assert_array_equal(feeds["u"], tape.rec["u"][k])
        np.testing.assert_array_equal(feeds["x0"], tape.rec["x0"][k])
        assert feeds["x0"].shape == (1, 19)
    np.testing.assert_array_equal(tape.prs[0], ctx0[2])
    assert d0["lpn"].tolist() == [np.float32((np.float32(math.log(1e-3)) - np.float32(-2.0))
                                             / np.float32(0.5))]
    assert hl.k == 2 and hl.lprev == np.float32(draw1[2].reshape(-1)[0])


@pytest.mark.parametrize("ncode, Lc, n, codes_on", [
    (5, 3, 7, [0, 3, 6]),
    (5, 1, 4, [0, 1, 2, 3]),
    (5, 4, 4, [0]),
    (0, 3, 5, []),
    (0, 0, 3, []),
])
def test_headl_noise_cadence(ncode, Lc, n, codes_on):
    log = []

    def ctx(feeds):
        log.append("ctx")
        return ctx_fn(feeds)

    def draw(feeds):
        log.append("draw")
        return draw_fn(feeds)

    pk = small_pack(head={"ncode": ncode, "Lc": Lc}, ctx=ctx, draw=draw)
    tape = Tape(host.NumpyNoise(1), log)
    hl, _ = head(pk, tape)
    for tok in range(n):
        hl.step(block(tok + 1), np.zeros(5))
    want = []
    for tok in range(n):
        want += ["ctx"] + (["code"] if tok in codes_on else []) + ["u", "x0", "draw"]
    assert log == want
    assert len(tape.rec["code"]) == len(codes_on) == (math.ceil(n / Lc) if ncode else 0)
    held = [tape.rec["code"][max(i for i, t in enumerate(codes_on) if t <= tok)]
            if codes_on else 0 for tok in range(n)]
    assert [c["feeds"]["code"].tolist() for c in pk.s_hdraw.calls] == [[c] for c in held]


def test_headl_lc_zero_with_codes_fails_on_the_first_token():
    hl, _ = head(small_pack(head={"Lc": 0}))
    with pytest.raises(ZeroDivisionError):
        hl.step(block(1), np.zeros(5))


def _run(pk, noise, n, check=None, **kw):
    hl = host.HeadL(pk, IDV129, noise, **kw)
    rows = []
    for tok in range(n):
        rows.append(hl.step(block(tok % 5 + 1), np.full(5, tok, np.float32)))
        if check:
            check(hl)
    return np.concatenate(rows), hl


def _tail_is_zero(hl):
    for buf, n, p in ((hl.cps, hl.nk, hl.p), (hl.cpf, hl.nkf, hl.pf)):
        last = hl.S + n * (hl.k - hl.kb) + p - 1
        assert buf[0, last].any() and not buf[0, last + 1:].any()


@pytest.mark.parametrize("cap, keep", [(16, 4), (16, 0), (16, 15), (2, 1), (1, 0)])
def test_headl_compaction_changes_nothing(cap, keep):
    n = 200
    ref_pk = small_pack()
    ref, ref_hl = _run(ref_pk, host.NumpyNoise(21), n, cap_tokens=4096)
    pk = small_pack()
    got, hl = _run(pk, host.NumpyNoise(21), n, _tail_is_zero, cap_tokens=cap, keep_tokens=keep)
    assert hl.kb > 0 and ref_hl.kb == 0 and hl.k == n
    assert hl.k - hl.kb <= cap
    np.testing.assert_array_equal(got, ref)
    for sess in ("s_hctx", "s_hdraw"):
        for a, b in zip(getattr(pk, sess).calls, getattr(ref_pk, sess).calls, strict=True):
            for name in a["feeds"]:
                np.testing.assert_array_equal(a["feeds"][name], b["feeds"][name], err_msg=name)


def test_headl_default_capacity_compacts_at_token_1023():
    pk = small_pack()
    hl = host.HeadL(pk, IDV129, host.NumpyNoise(0))
    kbs = []
    for tok in range(1100):
        hl.step(block(1), np.zeros(5))
        kbs.append(hl.kb)
    # Before token 1023 runs, 959 tokens are dropped and 64 kept; the next
    # compaction would come 959 tokens later.
    assert kbs[1022] == 0 and set(kbs[1023:]) == {959}
    assert pk.s_hctx.calls[1023]["feeds"]["tok"].tolist() == [[1023]]


def test_headl_compact_moves_rows_only_past_keep():
    hl, _ = head(cap_tokens=16, keep_tokens=4)
    for tok in range(4):
        hl.step(block(1), np.zeros(5))
    cps, cpf = hl.cps.copy(), hl.cpf.copy()
    hl._compact()
    assert (hl.cps == cps).all() and (hl.cpf == cpf).all() and hl.kb == 0
    hl.step(block(1), np.zeros(5))
    cps, cpf = hl.cps.copy(), hl.cpf.copy()
    hl._compact()
    # One token dropped: the slow cache (newest row 8 + 2*5 + 2) moves up by nk = 2
    # rows, the fast one (newest row 8 + 4*5 + 0) by nkf = 4; the rest is zero.
    assert hl.kb == 1
    np.testing.assert_array_equal(hl.cps[0, :19], cps[0, 2:21])
    np.testing.assert_array_equal(hl.cpf[0, :25], cpf[0, 4:29])
    assert not hl.cps[0, 19:].any() and not hl.cpf[0, 25:].any()
    assert cps[0, 20].any() and cpf[0, 28].any()


def test_headl_rows_reproduce_linear_control_points():
    """Control points rising by a per slow point and b per fast point trace, from the
    second token on, a(t/D - (p - 1)/2) + b(t + 1 - pf) at frame t: the frames line up
    with their knots across compactions."""
    a, b = 0.25, 0.5

    def draw(feeds):
        return (np.full((1, 4, 3), b, np.float32), np.full((1, 2, 3), a, np.float32),
                np.zeros((1, 1), np.float32))

    for cap, keep in ((4096, 64), (6, 2)):
        rows, hl = _run(small_pack(draw=draw), host.NumpyNoise(0), 60, cap_tokens=cap,
                        keep_tokens=keep)
        t = np.arange(C, 60 * C)
        want = a * (t / 2 - 1) + b * t
        np.testing.assert_allclose(rows[C:], np.repeat(want[:, None], 3, axis=1), rtol=1e-12)


def test_headl_zero_increments_hold_the_last_point():
    calls = []

    def draw(feeds):
        calls.append(1)
        dfa, dsl, lk = draw_fn(feeds)
        if len(calls) > 3:
            dfa, dsl = dfa * 0, dsl * 0
        return dfa, dsl, lk

    rows, hl = _run(small_pack(draw=draw), host.NumpyNoise(5), 10)
    last = hl.S + hl.nk * 3 + hl.p - 1
    assert (hl.cps[0, last + 1:last + 1 + 2 * 7] == hl.cps[0, last]).all()
    lastf = hl.S + hl.nkf * 3 + hl.pf - 1
    assert (hl.cpf[0, lastf + 1:lastf + 1 + 4 * 7] == hl.cpf[0, lastf]).all()
    # Once the splines read only held points, every frame gives the same row.
    np.testing.assert_allclose(rows[-C * 4:], np.broadcast_to(rows[-1], (C * 4, 3)), rtol=1e-12)


def test_headl_running_point_is_kept_apart_from_the_stored_rows():
    ulp = 2.0 ** -23

    def draw(feeds):
        dsl = np.array([[[1 + 0.6 * ulp] * 3, [0.6 * ulp] * 3]], np.float64)
        return np.zeros((1, 4, 3), np.float32), dsl, np.zeros((1, 1), np.float32)

    hl, _ = head(small_pack(draw=draw))
    hl.step(block(1), np.zeros(5))
    # 1 + 0.6 ulp is stored as 1 + ulp; the running 1 + 1.2 ulp as 1 + ulp again
    # (adding to the stored row would have given 1 + 2 ulp).
    assert (hl.cps[0, 11] == np.float32(1 + ulp)).all()
    assert (hl.cps[0, 12] == np.float32(1 + ulp)).all()


@pytest.mark.parametrize("mu, sd, shape", [
    (np.float32(-2.0), np.float32(0.5), (1,)),
    (np.array(-2.0, np.float32), np.array(0.5, np.float64), (1,)),
    (np.array([-2.0], np.float32), np.array([0.5], np.float32), (1, 1)),
    (np.array([-2.0]), np.float32(0.5), (1, 1)),
])
def test_headl_lpn_shape_follows_the_statistics(mu, sd, shape):
    hl, pk = head(small_pack(members={"h2l_l_mu": mu, "h2l_l_sd": sd}))
    for tok in range(2):
        lprev = hl.lprev
        hl.step(block(1), np.zeros(5))
        lpn = pk.s_hdraw.calls[tok]["feeds"]["lpn"]
        assert lpn.dtype == np.float32 and lpn.shape == shape
        assert lpn.reshape(-1)[0] == (lprev - np.float32(mu)) / np.float32(sd)


def test_headl_replays_a_seeded_run():
    tape = Tape(host.NumpyNoise(11))
    pk = small_pack()
    rows, _ = _run(pk, tape, 30)
    assert len(tape.rec["code"]) == 10
    rec = {"code": np.array(tape.rec["code"], np.float64),
           "u": np.array(tape.rec["u"]).reshape(-1),
           "x0": np.array(tape.rec["x0"]).reshape(30, 19)}
    pk2 = small_pack()
    again, hl = _run(pk2, host.RecNoise(rec), 30)
    np.testing.assert_array_equal(again, rows)
    assert (hl.noise.ic, hl.noise.iu, hl.noise.ix) == (10, 30, 30)
    for a, b in zip(pk.s_hdraw.calls, pk2.s_hdraw.calls, strict=True):
        for name in a["feeds"]:
            np.testing.assert_array_equal(a["feeds"][name], b["feeds"][name])
    # A recording one token short fails that token after the context ran.
    short = host.RecNoise({"code": rec["code"], "u": rec["u"][:29], "x0": rec["x0"]})
    hl = host.HeadL(small_pack(), IDV129, short)
    for tok in range(29):
        hl.step(block(tok % 5 + 1), np.full(5, tok, np.float32))
    hid = hl.hid
    with pytest.raises(IndexError):
        hl.step(block(30 % 5), np.full(5, 29, np.float32))
    assert hl.k == 29 and hl.hid is not hid


@pytest.mark.parametrize("where, count, message", [
    ("ctx", 2, "need more than 2 values to unpack"),
    ("ctx", 4, r"too many values to unpack \(expected 3\)"),
    ("draw", 1, "need more than 1 value to unpack"),
    ("draw", 4, r"too many values to unpack \(expected 3\)"),
])
def test_headl_unpack_texts_and_state_after_failure(where, count, message):
    fail = {"on": True}

    def wrap(fn):
        def run(feeds):
            outs = list(fn(feeds))
            return (outs + outs)[:count] if fail["on"] else outs
        return run

    kw = {"ctx": wrap(ctx_fn)} if where == "ctx" else {"draw": wrap(draw_fn)}
    tape = Tape(host.NumpyNoise(2))
    hl, pk = head(small_pack(**kw), tape)
    hid, lprev, cps = hl.hid, hl.lprev, hl.cps.copy()
    with pytest.raises(ValueError, match=f"^{message}$"):
        hl.step(block(1), np.zeros(5))
    assert hl.k == 0 and hl.lprev == lprev and (hl.cps == cps).all()
    if where == "ctx":
        assert hl.hid is hid and tape.log == []
    else:
        assert hl.hid is not hid and tape.log == ["code", "u", "x0"]
    # The next call redoes the same token.
    fail["on"] = False
    hl.step(block(1), np.zeros(5))
    assert hl.k == 1 and pk.s_hctx.calls[-1]["feeds"]["tok"].tolist() == [[0]]


@pytest.mark.parametrize("cap, keep", [(16, 16), (16, 40), (16, -1), (0, 0), (-3, -5)])
def test_headl_refuses_keep_outside_the_capacity(cap, keep):
    with pytest.raises(ValueError, match=rf"keep_tokens \({keep}\).*cap_tokens {cap}"):
        head(cap_tokens=cap, keep_tokens=keep)


@pytest.mark.parametrize("changes", [
    {"D": 4}, {"nk": 1}, {"nkf": 3}, {"nkf": 8}, {"nkf": 0}, {"p": 0}, {"pf": 0},
    {"nk": -2, "D": -2},
])
def test_headl_refuses_frames_that_miss_their_control_points(changes):
    with pytest.raises(ValueError, match="head configuration needs"):
        head(small_pack(head=changes))


@pytest.mark.parametrize("changes", [{"nk": 1, "D": 4}, {"nk": 4, "D": 1}, {"nkf": 1},
                                     {"nkf": 2, "pf": 3}])
def test_headl_accepts_every_consistent_layout(changes):
    def pack():
        return small_pack(head=changes, draw=lambda f: _layout_draw(f, changes))

    rows, hl = _run(pack(), host.NumpyNoise(0), 12, cap_tokens=5, keep_tokens=1)
    assert rows.shape == (12 * C, 3) and np.isfinite(rows).all() and hl.kb > 0
    np.testing.assert_array_equal(rows, _run(pack(), host.NumpyNoise(0), 12)[0])


def _layout_draw(feeds, changes):
    h = {**HEAD_S, **changes}
    x0 = feeds["x0"][0]
    dfa = np.resize(x0, h["nkf"] * 3).reshape(1, h["nkf"], 3)
    dsl = np.resize(x0[::-1], h["nk"] * 3).reshape(1, h["nk"], 3)
    return dfa.astype(np.float32), dsl.astype(np.float32), np.zeros((1, 1), np.float32)


# ---------------------------------------------------------------- the generated pack

@pytest.fixture(scope="module")
def motion_inputs(tmp_path_factory):
    tmp = pathlib.Path(tmp_path_factory.mktemp("l2u_motion"))
    pk, idn = l2u_driver.build(tmp)
    feats = l2u_driver.features(pk, l2u_driver.Audio(l2u_driver.speech_like(9.0)), 50)
    return pk, idn, feats


def test_generated_pack_runs_repeat_and_replay(motion_inputs):
    pk, idn, feats = motion_inputs
    assert feats.shape == (50, C, 3, 768) and feats.dtype == np.float16
    flow = Recorder(pk.s_dflow)
    pk.s_dflow = flow
    try:
        face, pose, tape, det = l2u_driver.motion(pk, idn, feats, seed=7)
    finally:
        pk.s_dflow = flow.session
    assert face.shape == (200, l2u_pack.F) and pose.shape == (200, 3)
    assert pose.dtype == np.float64 and np.isfinite(pose).all() and np.ptp(pose[:, 0]) > 0
    # Column 47 is filled by both graphs and takes the flow value.
    sd, mu = pk.a["det_sd"], pk.a["det_mu"]
    last = flow.calls[-1]["outs"][0].reshape(-1, len(l2u_pack.FLOW_DIMS))[:C, 0]
    np.testing.assert_array_equal(face[-C:, 47], last * sd[47] + mu[47])
    assert (face[:, 60:] == mu[60:]).all()

    face2, pose2, _, _ = l2u_driver.motion(pk, idn, feats, seed=7)
    np.testing.assert_array_equal(face2, face)
    np.testing.assert_array_equal(pose2, pose)
    other = l2u_driver.motion(pk, idn, feats, seed=8)[1]
    assert not np.array_equal(other, pose)

    # Replayed from the recordings, with a compacting head model.
    noise = [c["feeds"]["x0"] for c in flow.calls]
    face3, pose3, _, _ = l2u_driver.motion(pk, idn, feats, det_noise=noise,
                                           head_noise=host.RecNoise(tape.rec),
                                           cap_tokens=8, keep_tokens=2)
    np.testing.assert_array_equal(face3, face)
    np.testing.assert_array_equal(pose3, pose)


def test_generated_pack_feeds_and_variants(tmp_path, motion_inputs):
    _, idn, feats = motion_inputs
    # Statistics stored as one-element arrays feed a (1, 1) lpn, as this graph declares.
    pk, _ = l2u_driver.build(tmp_path, pack={
        "members": {"h2l_l_mu": np.array([-5.0], np.float32),
                    "h2l_l_sd": np.array([2.0], np.float32)},
        "graphs": {"head_draw": l2u_pack.head_draw_model(lpn_shape=(1, 1))}, "flow": False})
    assert pk.s_dflow is None
    face, pose, tape, det = l2u_driver.motion(pk, idn, feats[:6])
    assert (face[:, 47] != pk.a["det_mu"][47]).all()
    assert (face[:, 48:] == pk.a["det_mu"][48:]).all() and state(det.rng) == state(pcg(0))
    assert len(tape.rec["u"]) == 6 and np.isfinite(pose).all()
