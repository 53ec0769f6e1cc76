"""Blink and eye generators of the unified engine: AR(2) noise rows, the eye key
map and cross-calibration, the blink generator with its two eye-state choices,
and the stand-in driver loop from audio to frames."""

import copy
import hashlib
import math
import os
import pathlib
import re
import types

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tests import l2u_driver
from velmora._l2u import host

# ---------------------------------------------------------------- AR(2) noise rows

AR = [{"a1": 1.5, "a2": -0.6, "sig": 0.05}, {"a1": 0.9, "a2": -0.2, "sig": 0.1},
      {"a1": -0.3, "a2": 0.2, "sig": 1.0, "note": "ignored"}]


def ar2_reference(ar, seed, n):
    """Rows 0 .. n - 1 by the recursion in plain Python, drawing from its own generators."""
    base = (seed ^ 0x5A5A5A5A) % 2**32
    cols = []
    for j, ch in enumerate(ar):
        rng = np.random.default_rng([base, j])
        a1, a2, sig = ch["a1"], ch["a2"], ch["sig"]
        x1 = x2 = 0.0
        burn = rng.standard_normal(200)
        for t in range(2, 200):
            x1, x2 = a1 * x1 + a2 * x2 + float(burn[t]) * sig, x1
        col = []
        while len(col) < n:
            for z in rng.standard_normal(1024):
                x1, x2 = a1 * x1 + a2 * x2 + float(z) * sig, x1
                col.append(x1)
        cols.append(col[:n])
    return np.array(cols, dtype=np.float64).reshape(len(ar), n).T


@pytest.mark.parametrize("seed", [0, 12345, -7, 2**70 + 3])
def test_ar2_rows_follow_the_recursion(seed):
    got = host.AR2Noise({"ar": AR}, seed).rows(0, 2100)
    assert got.dtype == np.float64 and got.shape == (2100, 3)
    np.testing.assert_array_equal(got, ar2_reference(AR, seed, 2100))


def test_ar2_split_requests_and_block_growth():
    whole = host.AR2Noise({"ar": AR}, 9).rows(0, 3000)
    nz = host.AR2Noise({"ar": AR}, 9)
    assert nz.buf.shape == (0, 3) and nz.b0 == 0
    got = [nz.rows(0, 1)]
    assert len(nz.buf) == 1024
    got.append(nz.rows(1, 1))
    assert got[-1].shape == (0, 3) and len(nz.buf) == 1024
    got.append(nz.rows(1, 1025))
    assert len(nz.buf) == 2048
    got.append(nz.rows(1025, 2049))
    assert len(nz.buf) == 3072
    # An empty request still grows to cover the row before it.
    assert nz.rows(3073, 3073).shape == (0, 3) and len(nz.buf) == 4096
    got.append(nz.rows(2049, 3000))
    np.testing.assert_array_equal(np.concatenate(got), whole)
    fresh = host.AR2Noise({"ar": AR}, 9)
    fresh.rows(0, 1025)
    assert len(fresh.buf) == 2048


def test_ar2_release_bound():
    ref = host.AR2Noise({"ar": AR}, 4).rows(0, 4200)
    nz = host.AR2Noise({"ar": AR}, 4)
    kept = nz.rows(4096, 4100)
    assert nz.b0 == 0 and len(nz.buf) == 5120
    np.testing.assert_array_equal(nz.rows(0, 2), ref[0:2])
    held = nz.rows(4097, 4100)
    assert nz.b0 == 4097 and len(nz.buf) == 5120 - 4097
    np.testing.assert_array_equal(kept, ref[4096:4100])
    np.testing.assert_array_equal(held, ref[4097:4100])
    before = (nz.b0, nz.buf.copy(), [s[:] for s in nz.state])
    for t0 in (4096, 0):
        with pytest.raises(IndexError, match=r"^AR2Noise: rows already released$"):
            nz.rows(t0, 4200)
        assert nz.b0 == before[0] and (nz.buf == before[1]).all() and nz.state == before[2]
    np.testing.assert_array_equal(nz.rows(4097, 4200), ref[4097:4200])
    assert nz.b0 == 4097


def test_ar2_seeds_and_channels():
    for seed, base in ((0, 1515870810), (-1, 0xA5A5A5A5), (2**32, 1515870810),
                       (-(2**40) - 1, 0xA5A5A5A5)):
        nz = host.AR2Noise({"ar": AR}, seed)
        for j, rng in enumerate(nz.rng):
            ref = np.random.default_rng([base, j])
            ref.standard_normal(200)
            assert rng.bit_generator.state == ref.bit_generator.state
    assert 0x5A5A5A5A == 1515870810 and (-1 ^ 0x5A5A5A5A) % 2**32 == 0xA5A5A5A5
    # Only the low 32 bits of the seed count.
    rows = host.AR2Noise({"ar": AR}, 5).rows(0, 50)
    for other in (5 + 2**32, 5 + 2**45, 5 - 2**33):
        np.testing.assert_array_equal(host.AR2Noise({"ar": AR}, other).rows(0, 50), rows)
    nz = host.AR2Noise({"ar": AR}, 5)
    assert nz.ar[2] == (-0.3, 0.2, 1.0) and all(len(s) == 2 for s in nz.state)
    none = host.AR2Noise({"ar": []}, 1)
    assert none.rows(0, 5).shape == (5, 0) and len(none.buf) == 1024
    assert none.rows(5, 2000).shape == (1995, 0) and len(none.buf) == 2048


@pytest.mark.parametrize("res, seed, error", [
    ({}, 0, KeyError),
    ({"ar": [{"a1": 1.0, "a2": 0.0}]}, 0, KeyError),
    ({"ar": [{"a1": "x", "a2": 0.0, "sig": 1.0}]}, 0, ValueError),
    ({"ar": AR}, 1.5, TypeError),
    ({"ar": AR}, "3", TypeError),
])
def test_ar2_refusals(res, seed, error):
    with pytest.raises(error):
        host.AR2Noise(res, seed)


# ---------------------------------------------------------------- eye key map

P5 = np.array([0.0, 0.25, 0.5, 0.75, 1.0])
RISING = [0.1, 0.3, 0.5, 0.7, 0.9]
PEAKED = [0.1, 0.5, 0.3, 0.5005, 0.7]    # falls back, then rises by 0.0005, then clears the peak
FLAT = [0.3] * 5
FALLING = [0.5, 0.4, 0.3, 0.2, 0.1]
CREEPING = [0.1, 0.1009, 0.1018, 0.1027, 0.1036]   # rises 0.0036 in steps of 0.0009


@pytest.mark.parametrize("cols, a_ref, knots, rest, A, f, want", [
    ((RISING, PEAKED), 0.73,
     [(RISING, P5), ([0.1, 0.5, 0.7], [0.0, 0.25, 1.0])], [0.1, 0.1], [0.73, 0.7],
     [0.0, -3.0, 0.5, 1.0, 2.0],
     [[0.0, 0.0], [0.0, 0.0], [0.39375, 0.1875], [0.7875, 1.0], [1.0, 1.0]]),
    # a_ref above the maximum: 1 maps to the last knot's key.
    ((RISING, PEAKED), 0.95,
     [(RISING, P5), ([0.1, 0.5, 0.7], [0.0, 0.25, 1.0])], [0.1, 0.1], [0.9, 0.7],
     [1.0, 0.25], [[1.0, 1.0], [0.25, 0.09375]]),
    ((FLAT, FALLING), 0.73, [([0.3], [0.0]), ([0.5], [0.0])], [0.3, 0.5], [0.3, 0.5],
     [0.0, 1.0, 7.0, -1.0], [[0.0, 0.0]] * 4),
    ((CREEPING, RISING), 0.73, [([0.1], [0.0]), (RISING, P5)], [0.1, 0.1], [0.1036, 0.73],
     [1.0, 0.0], [[0.0, 0.7875], [0.0, 0.0]]),
    ((RISING, RISING), 0.73, [(RISING, P5)] * 2, [0.1, 0.1], [0.73, 0.73], [], np.zeros((0, 2))),
])
def test_eye_map_knots_and_keys(cols, a_ref, knots, rest, A, f, want):
    e_img = np.stack([np.array(cols[0]), np.array(cols[1]), np.full(5, 9.0)], axis=1)
    em = host.EyeMap(e_img.tolist(), P5.tolist(), a_ref)
    assert list(vars(em)) == ["P", "knots", "A", "rest"]
    assert em.P.dtype == np.float64
    for (xo, xk), (wo, wk) in zip(em.knots, knots, strict=True):
        np.testing.assert_array_equal(xo, wo)
        np.testing.assert_array_equal(xk, wk)
    assert em.rest == rest and all(type(v) is float for v in em.rest + em.A)
    np.testing.assert_allclose(em.A, A, rtol=0, atol=1e-15)
    got = em.key(np.array(f))
    assert got.dtype == np.float64 and got.shape == (len(f), 2)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


def test_eye_map_single_state_and_failures():
    em = host.EyeMap([[0.4, 0.6]], [0.5])
    np.testing.assert_array_equal(em.key([0.0, 0.5, 3.0]), np.zeros((3, 2)))
    assert em.rest == [0.4, 0.6]
    for e_img, P, error in (([[0.1, 0.2]] * 4, P5, IndexError), (np.zeros((0, 2)), [], IndexError),
                            (np.zeros((5, 1)), P5, IndexError)):
        with pytest.raises(error):
            host.EyeMap(e_img, P)
    with pytest.raises(TypeError):
        host.EyeMap(np.stack([RISING, RISING], 1), P5).key(0.5)


# ---------------------------------------------------------------- cross-calibration

M_EX = [1.5, 2.5, 3.0, 4.0]


def test_xcal_worked_example():
    xc = host.XCal(M_EX, P5)
    assert list(vars(xc)) == ["P", "E", "a", "b", "s"] and xc.E == 5
    np.testing.assert_array_equal(xc.a, [0, 1, 2, 3, 4])
    np.testing.assert_array_equal(xc.b, [0, 1.5, 2.5, 3, 4])
    np.testing.assert_array_equal(xc.s, [0, 1.25, 2.25, 3, 4])
    raw = [[0.4, 0.6], [0.5, 0.5], [1.0, 1.0], [0.9, 0.7], [-2.0, 5.0], [0.0, 0.0]]
    want = [[0.4375, 0.5625], [0.4375, 0.5625], [1, 1], [0.8, 0.8], [0.4375, 0.5625], [0, 0]]
    got = xc.keys(np.array(raw))
    assert got.dtype == np.float64 and got.shape == (6, 2)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
    np.testing.assert_allclose(xc.lev(np.array([[-1.0, 0.375], [2.0, 0.9]])), [[0, 1.5], [4, 3.6]],
                               rtol=0, atol=1e-12)
    assert xc.par(np.array([-3.0, 1.5, 7.0])).tolist() == [0.0, 0.375, 1.0]
    assert np.shape(xc.lev(0.5)) == () and xc.lev(0.5) == 2.0


@pytest.mark.parametrize("m, raw, want", [
    # Neutral calibration: both eyes take the key of the mean level.
    ([1, 2, 3, 4], [[0.1, 0.6], [0.8, 0.2]], [[0.35, 0.35], [0.5, 0.5]]),
    # s stands still at grid point 2 (s = 0, 1.25, 1.25, 3, 4): left out of the inversion.
    ([1.5, 0.5, 3, 4], [[0.3125, 0.3125], [0.0, 0.625]], [[0.25, 0.375], [0.25, 0.375]]),
])
def test_xcal_calibrations(m, raw, want):
    got = host.XCal(m, P5).keys(np.array(raw))
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


def test_xcal_one_point_grid():
    xc = host.XCal([], [0.3])
    assert xc.a.tolist() == xc.b.tolist() == xc.s.tolist() == [0.0]
    np.testing.assert_array_equal(xc.keys(np.array([[0.1, 0.9], [0.3, 0.3]])), np.full((2, 2), 0.3))


@pytest.mark.parametrize("m, P, count", [
    (np.arange(7.0), np.linspace(0, 1, 9), 8),
    (np.arange(9.0), np.linspace(0, 1, 9), 8),
    (np.arange(8.0).reshape(1, 8), np.linspace(0, 1, 9), 8),
    ([1.0, float("nan"), 3.0, 4.0], P5, 4),
    ([[1.0, 2.0], [3.0, float("inf")]], P5, 4),
    (None, P5, 4),
    ([], [], -1),
])
def test_xcal_refusals(m, P, count):
    text = f"xcal_m must hold {count} finite floats"
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        host.XCal(m, P)


# ---------------------------------------------------------------- blink generator

NX = 30
REF = 5
AW = [[-10, 0], [-50, 1]]
N_X = 26 + 2 * len(AW)
# Distances to the rest level 0.25 tie in threes and twos.
PRE = [0.5, 0.0, 0.25, 0.5, 0.75, 0.0, 0.25, 1.0]
FLUT = [0, 1, 0, 0, 0, 0, 1, 0]
E_IMG = np.array([[0.25, 0.25], [0.4, 0.35], [0.55, 0.5], [0.7, 0.6], [0.85, 0.9]])
C_TAB = np.array([0.0, 0.5, 1.0])
D_TAB = np.stack([np.zeros(12), np.linspace(0.1, 1.2, 12), np.linspace(-0.5, 0.5, 12)])
EYE4 = np.array([50, 44, 45, 46, 47, 48, 60, 61, 62, 0, 1, 68])
W_LIVE = np.random.default_rng(21).standard_normal(N_X) * 0.6


def shapes():
    """Triangles rising from 0 at the onset to a peak 0.1 (i + 1) at frame 3 + i, back to 0."""
    t = np.arange(NX)
    return np.array([np.interp(t, [0, 3 + i, NX - 1], [0, 0.1 * (i + 1), 0]) for i in range(8)])


def fit(b=-2.0, w=None, q=0.4, **changes):
    r = np.random.default_rng(11)
    doc = {"hazard": {"w": (np.zeros(N_X) if w is None else w).tolist(), "b": b,
                      "mu_x": [0.0] * N_X, "sd_x": [1.0] * N_X, "cal": {"eo": {"delta": 0.0}}},
           "lib_rel": shapes().tolist(), "lib_pre": PRE, "lib_flut": FLUT, "q_flut_val": q,
           "u": (r.standard_normal(12) * 0.05).tolist(),
           "resid": {"B": (r.standard_normal((3, 12)) * 0.2).tolist(),
                     "V": (r.standard_normal((3, 12)) * 0.1).tolist(), "ar": AR},
           "REFRACT": REF, "causal": {"AWIN": AW}}
    doc.update(changes)
    return host.E3Params(doc)


def gen(g=None, *, cls=host.E3COpen, emap=None, seed=1, shift=0.0, noise=None, **kw):
    g = fit() if g is None else g
    emap = host.EyeMap(E_IMG, P5) if emap is None else emap
    noise = host.AR2Noise(g.res, 2) if noise is None else noise
    return cls(g, emap, P5.tolist(), D_TAB, C_TAB, seed, shift, noise, **kw)


AR_RES = {"ar": AR}
G_LIVE = fit(b=-1.0, w=W_LIVE)    # a hazard that follows the drive features
XC = host.XCal(M_EX, P5)


def frames(m, seed=0, at=0):
    """m motion rows with a wandering head rotation, and two drive features per frame."""
    r = np.random.default_rng([seed, at])
    rows = (r.standard_normal((m, 69)) * 0.05).astype(np.float32)
    rows[:, 63:66] = np.cumsum(r.standard_normal((m, 3)) * 0.02, axis=0)
    return rows, r.random(m), r.random(m) * 2 - 1


def fresh(seed):
    return np.random.default_rng(seed)


def snapshot(obj):
    return {k: copy.deepcopy(v) if k not in ("g", "emap", "noise", "rng", "xc") else v
            for k, v in vars(obj).items()}


def same(a, b):
    assert list(a) == list(b)
    for k in a:
        if isinstance(a[k], np.ndarray):
            assert a[k].dtype == b[k].dtype and a[k].shape == b[k].shape, k
            np.testing.assert_array_equal(a[k], b[k], err_msg=k)
        else:
            assert a[k] == b[k] if k != "rng" else a[k] is b[k], k


E3_ATTRS = ["g", "emap", "P", "d", "c", "shift", "ehyst", "noise", "rng", "pool_f", "pool_s",
            "NX", "B", "V", "aw", "amin", "f", "fb", "on", "n_on", "last", "th", "keep_onsets",
            "cs_last", "cs", "cb", "pend", "n", "done", "prev"]


def test_e3_construction():
    g = fit()
    assert len(g.lib) == 8
    e = gen(g, seed=-1)
    assert list(vars(e)) == E3_ATTRS
    assert e.rng.bit_generator.state == fresh(2**32 - 1).bit_generator.state
    assert e.P.dtype == np.float64 and e.d is D_TAB and e.c is C_TAB and e.aw is g.aw
    # Stable order of the distances to the rest level 0.25, ties by library index.
    assert e.pool_f.tolist() == [6, 1] and e.pool_s.tolist() == [2, 0, 3, 5, 4, 7]
    assert e.pool_f.dtype == e.pool_s.dtype == np.int64
    assert (e.NX, e.amin, len(e.f), e.B.shape, e.V.shape) == (30, -50, 4126, (3, 12), (3, 12))
    assert (e.fb, e.on, e.n_on, e.last, e.th, e.keep_onsets, e.cs_last, e.cs, e.cb) == \
        (0, [], 0, None, 0, 64, None, None, 0)
    assert e.pend.shape == (0, 69) and e.pend.dtype == np.float32
    assert (e.n, e.done, e.prev, e.ehyst) == (0, 0, None, 0.95)
    for seed, want in ((2**32 + 5, 5), (7.9, 7), (np.int64(-3), 2**32 - 3)):
        assert gen(g, seed=seed).rng.bit_generator.state == fresh(want).bit_generator.state
    g.k = 3
    e = gen(g)
    assert e.pool_f.tolist() == [6] and e.pool_s.tolist() == [2, 0]


def test_e3_refuses_a_library_without_shapes():
    far = shapes()
    far[:, -1] = 0.5
    for g in (fit(lib_rel=far.tolist()), fit()):
        if len(g.lib):
            g.k = 0
        with pytest.raises(ValueError, match="no shape"):
            gen(g)
    for aw, error in (([], ValueError), ([[1, 2, 3]], ValueError)):
        with pytest.raises(error):
            gen(fit(causal={"AWIN": aw}))
    with pytest.raises(TypeError):
        gen(seed=None)


def test_e3_add_sums_and_pending_rows():
    e = gen()
    rows, fp, fe = frames(6)
    e.add(rows.astype(np.float64), fp, fe)
    assert e.cs.shape == (7, 2) and e.cs.dtype == np.float64
    drv = np.c_[fp, fe]
    np.testing.assert_array_equal(e.cs[0], [0, 0])
    for j in range(1, 7):
        np.testing.assert_allclose(e.cs[j], drv[:j].sum(axis=0), rtol=1e-14)
    np.testing.assert_array_equal(e.cs_last, e.cs[-1:])
    assert e.cs_last.shape == (1, 2) and (e.n, e.th, e.done) == (6, 0, 0)
    assert e.pend.dtype == np.float32 and (e.pend == rows).all()
    # Two calls hold the same sums but for rounding; fp may come as one column.
    two = gen()
    two.add(rows[:2], fp[:2, None], fe[:2])
    two.add(rows[2:], fp[2:, None], fe[2:, None])
    np.testing.assert_allclose(two.cs, e.cs, rtol=1e-14)
    np.testing.assert_array_equal(two.pend, e.pend)
    empty = gen()
    empty.add(np.zeros((0, 69)), [], [])
    assert empty.cs.tolist() == [[0.0, 0.0]] and empty.n == 0 and empty.pend.shape == (0, 69)
    wide = gen()
    wide.add(rows, np.c_[fp, fp, fp], fe)
    assert wide.cs.shape == (7, 4)


@pytest.mark.parametrize("first", [True, False])
@pytest.mark.parametrize("rows, fp, fe", [
    (np.zeros((4, 68)), np.zeros(4), np.zeros(4)),
    (np.zeros(69), np.zeros(1), np.zeros(1)),
    (np.zeros((1, 4, 69)), np.zeros(1), np.zeros(1)),
    (np.zeros((4, 69)), np.zeros(3), np.zeros(4)),
    (np.zeros((4, 69)), np.zeros(4), np.zeros(5)),
    (np.zeros((4, 69)), np.zeros(5), np.zeros(5)),
    (np.zeros((4, 69)), np.float64(1.0), np.zeros(4)),
    (np.full((4, 69), "x"), np.zeros(4), np.zeros(4)),
    (np.zeros((4, 69)), np.zeros((4, 1, 2)), np.zeros(4)),
])
def test_e3_refused_add_changes_nothing(first, rows, fp, fe):
    e = gen()
    if not first:
        e.add(*frames(5))
        e.pop(EYE4)
        e.add(*frames(3, at=1))
    before = snapshot(e)
    with pytest.raises(ValueError):
        e.add(rows, fp, fe)
    same(snapshot(e), before)
    e.add(*frames(2, at=2))
    assert len(e.pend) == e.n - e.done and len(e.cs) == e.n - e.cb + 1


def test_e3_refuses_another_drive_width():
    e = gen()
    e.add(*frames(3))
    before = snapshot(e)
    rows, fp, fe = frames(3, at=1)
    with pytest.raises(ValueError, match="3 columns; earlier calls gave 2"):
        e.add(rows, np.c_[fp, fp], fe)
    same(snapshot(e), before)


def test_e3_openness_buffer_growth():
    e = gen()
    f0 = e.f
    f0[:] = np.arange(len(f0))
    e._f_need(4126)
    assert e.f is f0
    e._f_need(4127)
    assert len(e.f) == 8252 and e.fb == 0
    np.testing.assert_array_equal(e.f[:4126], np.arange(4126))
    assert not e.f[4126:].any()
    e = gen()
    e.f[:] = np.arange(len(e.f))
    e.done = 4000
    e._f_need(4127)
    assert (len(e.f), e.fb) == (4223, 4000)
    np.testing.assert_array_equal(e.f[:126], np.arange(4000, 4126))
    # Frames already handed out past the buffer's end leave nothing to keep.
    e.done = 20000
    e._f_need(20001)
    assert (len(e.f), e.fb) == (4097, 20000) and not e.f.any()


def expected_onsets(e, seed, n, g):
    """Onsets every REF frames from 0, replayed on a fresh generator; the merged buffer."""
    rng = fresh(seed)
    f = np.zeros(n + NX)
    onsets = list(range(0, n, REF))
    for t in onsets:
        assert rng.random() < 1.0
        pool = e.pool_f if rng.random() < g.q else e.pool_s
        if not len(pool):
            pool = e.pool_f
        seg = g.lib[int(pool[rng.integers(len(pool))])]
        f[t:t + NX] = np.maximum(f[t:t + NX], seg)
    return onsets, f, rng


@pytest.mark.parametrize("flut, keep", [(FLUT, 64), (FLUT, 0), ([1] * 8, 64)])
def test_e3_forced_onsets_every_refractory_period(flut, keep):
    g = fit(b=40.0, lib_flut=flut)
    e = gen(g, seed=33, keep_onsets=keep)
    n = 403
    for i in range(0, n, 50):
        e.add(*frames(min(50, n - i), at=i))
        e.pop(EYE4)
    onsets, f, rng = expected_onsets(e, 33, n, g)
    assert e.n_on == len(onsets) == 81 and e.last == 400
    assert e.on == (onsets[-keep:] if keep else [])
    assert e.rng.bit_generator.state == rng.bit_generator.state
    # Overlapping shapes merged by their maximum, the last written past the frames taken in.
    assert e.fb <= 400
    np.testing.assert_array_equal(e.f[:n + NX - e.fb], f[e.fb:])
    assert len(set(np.round(f[:n], 12))) > 20


@pytest.mark.parametrize("b", [-40.0, -800.0])
def test_e3_improbable_onsets_draw_once_per_frame(b):
    e = gen(fit(b=b), seed=8)
    e.add(*frames(300))
    out, sL, sR = e.pop(EYE4)
    assert (e.n_on, e.on, e.last, e.th, e.done) == (0, [], None, 300, 300)
    rng = fresh(8)
    rng.random(300)
    assert e.rng.bit_generator.state == rng.bit_generator.state
    assert not e.f.any() and len(out) == 300


def test_e3_logit_is_formed_in_double_precision(monkeypatch):
    w = np.linspace(-1, 1, N_X)
    e = gen(fit(b=0.1, w=w), shift=np.float32(0.3), seed=4)
    rows, fp, fe = frames(1)
    e.add(rows, fp, fe)
    seen = []
    real = math.exp

    def spy(x):
        seen.append(x)
        return real(x)

    monkeypatch.setattr(host.math, "exp", spy)
    e.pop(EYE4)
    monkeypatch.undo()
    x = np.concatenate([host.tau_feat(0, False), [0.0, 0.0], [fp[0], fe[0]]])
    z = float(np.dot(x, w)) + 0.1 + float(np.float32(0.3))
    assert len(seen) == 1 and type(seen[0]) is float and seen[0] == -z
    assert float(np.float32(z)) != z


@pytest.mark.parametrize("n, trimmed", [(2099, False), (2100, True)])
def test_e3_drive_sums_trimmed_past_2048_rows(n, trimmed):
    e = gen(fit(b=-40.0))
    e.add(*frames(n))
    full = e.cs.copy()
    e.pop(EYE4)
    # The next frame's windows start at th - 50: rows from th - 51 on stay.
    if trimmed:
        assert e.cb == 2049 and len(e.cs) == 52
        np.testing.assert_array_equal(e.cs, full[2049:])
    else:
        assert e.cb == 0 and e.cs is not None and len(e.cs) == n + 1
    e.add(*frames(10, at=1))
    e.pop(EYE4)
    assert len(e.cs) == e.n - e.cb + 1


class ScriptKeys:
    """An eye key map stand-in: hands out prescribed key pairs in frame order."""

    def __init__(self, keys, rest=(0.25, 0.25)):
        self.keys = np.asarray(keys, dtype=np.float64)
        self.rest = list(rest)
        self.at = 0

    def key(self, f):
        out = self.keys[self.at:self.at + len(f)].copy()
        self.at += len(f)
        return out


def test_pop_idle_and_eye_block():
    e = gen(fit(b=-1.0, w=W_LIVE), seed=3)
    assert e.pop(EYE4) is None and (e.done, e.prev, e.th) == (0, None, 0)
    e.add(np.zeros((0, 69)), [], [])
    assert e.pop(EYE4) is None
    rows, fp, fe = frames(120, seed=5)
    e.add(rows, fp, fe)
    out, sL, sR = e.pop(EYE4)
    assert e.n_on > 2 and e.pop(EYE4) is None and e.done == 120
    assert out.dtype == np.float32 and out.shape == (120, 69)
    other = np.setdiff1d(np.arange(69), EYE4)
    np.testing.assert_array_equal(out[:, other], rows[:, other])
    g = e.g
    Rr = rows[:, 63:66].astype(np.float64) @ np.asarray(g.res["B"]) \
        + host.AR2Noise(g.res, 2).rows(0, 120) @ np.asarray(g.res["V"])
    keys = host.EyeMap(E_IMG, P5).key(e.f[:120])
    path = np.c_[host.path_delta(keys[:, 0], D_TAB, C_TAB, g.u)[:, :6],
                 host.path_delta(keys[:, 1], D_TAB, C_TAB, g.u)[:, 6:]]
    np.testing.assert_array_equal(out[:, EYE4], (Rr + path).astype(np.float32))
    assert sL.dtype == sR.dtype == np.int64 and len(sL) == len(sR) == 120
    assert e.prev == (sL[-1], sR[-1]) and type(e.prev[0]) is int
    assert set(sL) > {0} and (sL != sR).any()


# One frame per row: left key, right key, then the indices taken.
HYST = {
    "first frame halfway": (0.95, [(0.125, 0.375, 0, 1)]),
    "tie kept with ehyst 1": (1.0, [(0.5, 0.5, 2, 2), (0.375, 0.375, 2, 2), (0.374, 0.376, 1, 2)]),
    # Held while the distance is at most 1/0.95 of the nearest: below 0.3718 and above 0.6282.
    "band of 1/0.95": (0.95, [(0.5, 0.5, 2, 2), (0.372, 0.5, 2, 2), (0.37, 0.5, 1, 2),
                              (0.5, 0.628, 2, 2), (0.5, 0.629, 2, 3)]),
    "exact grid key": (0.95, [(0.5, 0.5, 2, 2), (0.25, 0.75, 1, 3)]),
    "ehyst 2 never holds": (2.0, [(0.0, 1.0, 0, 4), (0.1, 0.9, 0, 4), (0.13, 0.87, 1, 3)]),
}


@pytest.mark.parametrize("ehyst, script", HYST.values(), ids=HYST.keys())
@pytest.mark.parametrize("split", [False, True])
def test_pop_hysteresis_per_eye(ehyst, script, split):
    e = gen(fit(b=-40.0), emap=ScriptKeys([s[:2] for s in script]), ehyst=ehyst)
    got = []
    for i, n in enumerate([1] * len(script) if split else [len(script)]):
        e.add(*frames(n, at=i))
        out, sL, sR = e.pop(EYE4)
        got += list(zip(sL.tolist(), sR.tolist()))
    assert got == [s[2:] for s in script]
    assert e.prev == got[-1]


class FailOnce:
    """Forwards to `inner`; the call of `method` number `at` raises RuntimeError instead."""

    def __init__(self, inner, method, at=0):
        self.inner, self.method, self.at, self.calls = inner, method, at, 0

    def __getattr__(self, name):
        attr = getattr(self.inner, name)
        if name != self.method:
            return attr

        def call(*a):
            self.calls += 1
            if self.calls == self.at + 1:
                raise RuntimeError(f"{name} failed")
            return attr(*a)
        return call


def run_stream(e, plan, seed=5):
    """add/pop steps: an int adds that many frames, None pops; returns every pop result."""
    out = []
    for step in plan:
        if step is None:
            out.append(e.pop(EYE4))
        else:
            e.add(*frames(step, seed=seed, at=e.n))
    return out


@pytest.mark.parametrize("cls, where", [(host.E3COpen, "emap"), (host.E3COpen, "noise"),
                                        (host.E3XBOpen, "emap"), (host.E3XBOpen, "noise"),
                                        (host.E3XBOpen, "xc")])
def test_failed_pop_is_retried_whole(cls, where):
    kw = {"xc": XC} if cls is host.E3XBOpen else {}

    def make(fail):
        emap, noise = host.EyeMap(E_IMG, P5), host.AR2Noise(AR_RES, 2)
        extra = dict(kw)
        if fail and where == "emap":
            emap = FailOnce(emap, "key", at=1)
        if fail and where == "noise":
            noise = FailOnce(noise, "rows", at=1)
        if fail and where == "xc":
            extra["xc"] = FailOnce(XC, "keys", at=1)
        return gen(G_LIVE, cls=cls, emap=emap, noise=noise, seed=12, **extra)

    plan = [40, None, 30, 7, None, 60, None]
    want = run_stream(make(False), plan)
    e = make(True)
    got = run_stream(e, plan[:2])
    run_stream(e, [30, 7])
    before = snapshot(e)
    with pytest.raises(RuntimeError, match="failed"):
        e.pop(EYE4)
    assert (e.done, e.prev, len(e.pend), e.n) == (before["done"], before["prev"], 37, 77)
    np.testing.assert_array_equal(e.pend, before["pend"])
    got.append(e.pop(EYE4))
    got += run_stream(e, [60, None])
    assert len(got) == len(want) == 3
    for (o1, l1, r1), (o2, l2, r2) in zip(got, want):
        np.testing.assert_array_equal(o1, o2)
        np.testing.assert_array_equal(l1, l2)
        np.testing.assert_array_equal(r1, r2)


STREAM_N = 2300
REFERENCE = {}


def reference(cls):
    """One add and one pop of the whole stream."""
    if cls not in REFERENCE:
        e = gen(G_LIVE, cls=cls, seed=77, **({"xc": XC} if cls is host.E3XBOpen else {}))
        e.add(*whole_stream())
        REFERENCE[cls] = (e.pop(EYE4), list(e.on), e.n_on)
    return REFERENCE[cls]


def whole_stream():
    rows, fp, fe = frames(STREAM_N, seed=6)
    return rows, fp, fe


def check_invariants(e):
    assert e.fb <= e.done <= e.th <= e.n
    assert len(e.pend) == e.n - e.done
    if e.cs is not None:
        assert len(e.cs) == e.n - e.cb + 1
        np.testing.assert_array_equal(e.cs[-1:], e.cs_last)


# CI runs a few examples; HYPOTHESIS_PROFILE=fuzz with L2U_FUZZ_EXAMPLES runs many.
SPLITS = settings(max_examples=int(os.environ.get("L2U_FUZZ_EXAMPLES", 2000))
                  if os.environ.get("HYPOTHESIS_PROFILE") == "fuzz" else 30,
                  deadline=None, suppress_health_check=[HealthCheck.too_slow])


@SPLITS
@given(cls=st.sampled_from([host.E3COpen, host.E3XBOpen]),
       cuts=st.lists(st.tuples(st.integers(0, 500), st.booleans()), min_size=1, max_size=12))
def test_split_adds_and_pops_agree_with_one_pass(cls, cuts):
    (out, sL, sR), on, n_on = reference(cls)
    rows, fp, fe = whole_stream()
    e = gen(G_LIVE, cls=cls, seed=77, keep_onsets=10**6,
            **({"xc": XC} if cls is host.E3XBOpen else {}))
    got, at = [], 0
    for size, pop in cuts + [(STREAM_N, True)]:
        hi = min(at + size, STREAM_N)
        e.add(rows[at:hi], fp[at:hi], fe[at:hi])
        at = hi
        check_invariants(e)
        if pop:
            r = e.pop(EYE4)
            check_invariants(e)
            assert r is None or len(r[0]) == len(r[1]) == len(r[2])
            if r is not None:
                got.append(r)
    assert e.on[-64:] == on and e.n_on == n_on
    np.testing.assert_array_equal(np.concatenate([r[1] for r in got]), sL)
    np.testing.assert_array_equal(np.concatenate([r[2] for r in got]), sR)
    # The drive sums differ in the last bits between splits; the rows only by
    # the float32 rounding of products formed over other batch sizes.
    np.testing.assert_allclose(np.concatenate([r[0] for r in got]), out, rtol=1e-6, atol=1e-7)


# ---------------------------------------------------------------- calibrated eye state

def xb(script, m=M_EX, **kw):
    seen = []
    e = gen(fit(b=-40.0), cls=host.E3XBOpen, emap=ScriptKeys(script), xc=host.XCal(m, P5), **kw)
    real = e._eyes
    e._eyes = lambda out, Rr, keys, EYE4: (seen.append(keys.copy()), real(out, Rr, keys, EYE4))
    return e, seen


def test_e3xb_worked_example_and_independent_indices():
    e, seen = xb([[0.4, 0.6], [0.375, 0.375], [0.625, 0.625]])
    e.add(*frames(1))
    out, a, b = e.pop(EYE4)
    assert a.tolist() == b.tolist() == [2] and a.dtype == np.int64 and a is not b
    np.testing.assert_allclose(seen[0], [[0.4375, 0.5625]], rtol=0, atol=1e-12)
    assert e.prev == (2, 2) and e.done == 1
    a[0] = 4
    assert b[0] == 2
    # Mean levels 1.5 and 2.5: the band keeps 2 at 1.5 and at 2.5 alike.
    e.add(*frames(2, at=1))
    assert e.pop(EYE4)[1].tolist() == [2, 2]


@pytest.mark.parametrize("script, want", [
    ([[0.375, 0.375]], [1]),
    ([[0.625, 0.625]], [2]),
    ([[0.5, 0.5], [0.375, 0.375], [0.37, 0.37]], [2, 2, 1]),
    ([[0.0, 0.5], [0.0, 1.0], [0.9, 0.0]], [1, 2, 2]),
])
def test_e3xb_levels_and_hysteresis(script, want):
    e, _ = xb(script, m=[1, 2, 3, 4])
    e.add(*frames(len(script)))
    out, a, b = e.pop(EYE4)
    assert a.tolist() == b.tolist() == want


def test_e3xb_indices_follow_the_generator_grid():
    # A calibration over 9 points: mean level 8 is matched against P's 5 levels.
    e = gen(fit(b=-40.0), cls=host.E3XBOpen, emap=ScriptKeys([[1.0, 1.0], [0.5, 0.25]]),
            xc=host.XCal(np.arange(1.0, 9.0), np.linspace(0, 1, 9)))
    e.add(*frames(2))
    assert e.pop(EYE4)[1].tolist() == [4, 3]


def test_e3xb_constructor():
    g = fit()
    args = (g, host.EyeMap(E_IMG, P5), P5, D_TAB, C_TAB, 1, 0.0, host.AR2Noise(AR_RES, 2))
    with pytest.raises(TypeError, match="xc"):
        host.E3XBOpen(*args)
    e = host.E3XBOpen(*args, xc=XC, ehyst=0.5, keep_onsets=3)
    assert list(vars(e)) == E3_ATTRS + ["xc"] and e.xc is XC
    assert (e.ehyst, e.keep_onsets) == (0.5, 3)
    with pytest.raises(TypeError):
        host.E3XBOpen(*args, 0.5, 3, XC)


# ---------------------------------------------------------------- the stand-in driver

FRAMES = 1000
SAMPLE = 10      # the repeat runs render every tenth block


@pytest.fixture(scope="module")
def driven(tmp_path_factory):
    tmp = pathlib.Path(tmp_path_factory.mktemp("l2u_eyes"))
    pk, idn = l2u_driver.build(tmp)
    audio = l2u_driver.Audio(l2u_driver.speech_like(FRAMES / 25 + 1))
    return pk, idn, audio


def drive_run(pk, idn, audio, *, sample=1, **kw):
    st_ = l2u_driver.Stream(pk, idn, audio, render=False, **kw)
    rows, sL, sR, sel, shots = [], [], [], [], {}
    i = 0
    while st_.b0 < FRAMES:
        res = st_.next_block()
        rows.append(res["rows"])
        sL.append(res["sL"])
        sR.append(res["sR"])
        sel.append(res["sel"])
        if i % sample == 0:
            f = st_.frames(res)
            assert f.shape == (len(res["rows"]), 512, 512, 3) and f.dtype == np.uint8
            shots[i] = hashlib.sha256(f.tobytes()).hexdigest()
        i += 1
    return {"rows": np.concatenate(rows), "sL": np.concatenate(sL), "sR": np.concatenate(sR),
            "sel": np.concatenate(sel), "shots": shots, "stream": st_}


def agree(a, b):
    for k in ("rows", "sL", "sR", "sel"):
        np.testing.assert_array_equal(a[k], b[k], err_msg=k)
    common = set(a["shots"]) & set(b["shots"])
    assert len(common) >= FRAMES // 8 // SAMPLE
    assert all(a["shots"][i] == b["shots"][i] for i in common)


@pytest.mark.parametrize("calibrated", [False, True])
def test_driver_repeats_from_seeds_and_from_a_recording(driven, calibrated):
    pk, idn, audio = driven
    first = drive_run(pk, idn, audio, seed=5, calibrated=calibrated)
    rows = first["rows"]
    assert rows.shape == (FRAMES, 69) and rows.dtype == np.float32 and np.isfinite(rows).all()
    eyes = first["stream"].eyes
    assert type(eyes) is (host.E3XBOpen if calibrated else host.E3COpen)
    assert eyes.n_on > 5 and eyes.done == FRAMES and len(first["shots"]) == FRAMES // 8
    for s in (first["sL"], first["sR"]):
        assert s.min() >= 0 and s.max() < len(pk.P) and len(set(s)) > 1
    assert (first["sL"] == first["sR"]).all() == calibrated
    assert np.ptp(rows[:, 63]) > 0 and np.ptp(rows[:, pk.EYE4[0]]) > 0
    agree(first, drive_run(pk, idn, audio, seed=5, calibrated=calibrated, sample=SAMPLE))
    # Head noise replayed, with a head model compacting its caches.
    rec = first["stream"].head_noise.rec
    agree(first, drive_run(pk, idn, audio, seed=5, calibrated=calibrated, sample=SAMPLE,
                           head_noise=host.RecNoise(rec), cap_tokens=16, keep_tokens=4))
    other = drive_run(pk, idn, audio, seed=6, calibrated=calibrated, sample=10**6)
    assert not np.array_equal(other["rows"][:, 63:66], rows[:, 63:66])
    assert not np.array_equal(other["rows"][:, pk.EYE4], rows[:, pk.EYE4])


def test_driver_assembly_and_refusals(driven):
    pk, idn, audio = driven
    face = np.arange(4 * pk.F, dtype=np.float32).reshape(4, pk.F)
    pose = np.full((4, 3), 0.5)
    m = l2u_driver.assemble(pk, face, pose)
    assert m.dtype == np.float32 and m.shape == (4, 69)
    np.testing.assert_array_equal(m[:, pk.DRV], face[:, pk.DRV])
    assert (m[:, 63:66] == 0.5).all()
    rest = np.setdiff1d(np.arange(69), np.r_[pk.DRV, 63, 64, 65])
    np.testing.assert_array_equal(m[:, rest], np.tile(pk.base69[rest], (4, 1)).astype(np.float32))
    for block in (0, 6):
        with pytest.raises(ValueError, match="multiple of 4"):
            l2u_driver.Stream(pk, idn, audio, block=block)
    narrow = types.SimpleNamespace(**{**vars(pk), "F": int(pk.DRV.max())})
    with pytest.raises(ValueError, match="DRV column"):
        l2u_driver.Stream(narrow, idn, audio)
