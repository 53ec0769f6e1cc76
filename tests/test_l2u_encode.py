"""Unified-engine audio feature encoder, keypoint composition and full-body pose track."""

import math
import types

import numpy as np
import pytest

from tests import l2u_driver
from tests.fixtures import l2u_pack
from velmora._l2u import fullbody, host


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    return l2u_driver.build(tmp_path_factory.mktemp("l2u"))


@pytest.fixture(scope="module")
def pk(built):
    return built[0]


@pytest.fixture(scope="module")
def idn(built):
    return built[1]


@pytest.fixture(scope="module")
def audio():
    return l2u_driver.Audio(l2u_driver.speech_like(12.0))


def _recorded(pk, trunk=None):
    """An object with the four attributes the encoder reads, its sessions recorded."""
    return types.SimpleNamespace(
        s_trunk=l2u_driver.Recorder(pk.s_trunk, replace=trunk),
        s_head=l2u_driver.Recorder(pk.s_head), trunk_in=pk.trunk_in, trunk_out=pk.trunk_out)


def _head_feed(tr, ps):
    tr64 = tr.astype(np.float64)
    x = np.zeros((len(ps), 640), np.float32)
    for j, p in enumerate(ps):
        i0 = math.floor(p)
        al = p - i0
        i1 = min(i0 + 1, tr.shape[1] - 1)
        x[j] = host.f16rt(((1.0 - al) * tr64[:, i0] + al * tr64[:, i1]).astype(np.float32))
    return x


def _group_means(emb):
    out = []
    for e in emb:
        e16 = host.f16rt(e)
        out.append(np.stack([e16[a:b].mean(axis=0) for a, b in host.GROUPS]).astype(np.float16))
    return np.stack(out)


@pytest.mark.parametrize("b0, B, R, window, ps", [
    (0, 4, 8, (-24320, 7680), [304.0, 312.03015075376885, 320.0603015075377, 328.09045226130655]),
    (200, 4, 8, (103680, 135680), [307.0150753768844]),
    (0, 4, 0, (-29440, 2560), [368.0]),
])
def test_block_takes_the_literal_positions(pk, b0, B, R, window, ps):
    src = _recorded(pk)
    aud = l2u_driver.Audio(l2u_driver.speech_like(12.0))
    feats = host.Enc(src).block(aud, b0, B, R)
    assert aud.calls == [window]
    (trunk,), (head,) = src.s_trunk.calls, src.s_head.calls
    z = host.zscore_native(aud.window(*window))
    np.testing.assert_array_equal(trunk["feeds"][pk.trunk_in], z[None])
    assert trunk["names"] == [pk.trunk_out] and head["names"] == ["emb"]
    x = head["feeds"]["x"]
    assert x.shape == (B, 640) and x.dtype == np.float32
    np.testing.assert_array_equal(x[:len(ps)], _head_feed(trunk["outs"][0][0], ps))
    assert feats.dtype == np.float16 and feats.shape == (B, 3, l2u_pack.D_EMB)
    np.testing.assert_array_equal(feats, _group_means(head["outs"][0]))


def test_positions_repeat_every_hundred_frames(pk):
    fixed = np.random.default_rng(3).standard_normal((1, 640, 400)).astype(np.float32)
    feeds = []
    for b0 in (200, 300, 250):
        src = _recorded(pk, trunk=lambda f: [fixed])
        host.Enc(src).block(l2u_driver.Audio(np.zeros(0)), b0, 4, 8)
        feeds.append(src.s_head.calls[0]["feeds"]["x"])
    np.testing.assert_array_equal(feeds[0], feeds[1])
    assert not np.array_equal(feeds[0], feeds[2])
    assert all(not np.array_equal(feeds[0][0], feeds[0][j]) for j in (1, 2, 3))


def test_block_bounds(pk, audio):
    enc = host.Enc(pk)
    assert enc.block(audio, 0, 4, 46).shape == (4, 3, l2u_pack.D_EMB)       # B + R = 50
    for b0, B, R in ((0, 4, 47), (250, 1, 50), (0, 51, 0)):
        with pytest.raises(ValueError, match=rf"frame \d+ .*B \+ R = 51"):
            enc.block(audio, b0, B, R)
    with pytest.raises(ValueError, match="at least one frame"):
        enc.block(audio, 0, 0, 8)


def test_groups_only_read_their_rows(pk):
    emb = np.random.default_rng(4).standard_normal((2, 14, l2u_pack.D_EMB)).astype(np.float32)
    base = _recorded(pk)
    base.s_head = l2u_driver.Recorder(replace=lambda f: [emb])
    a = host.Enc(base).block(l2u_driver.Audio(np.ones(100)), 0, 2, 8)
    emb2 = emb.copy()
    emb2[0, 0:4] += 1.0
    emb2[:, 12:] = 99.0
    base.s_head = l2u_driver.Recorder(replace=lambda f: [emb2])
    b = host.Enc(base).block(l2u_driver.Audio(np.ones(100)), 0, 2, 8)
    changed = np.argwhere((a != b).any(axis=2)).tolist()
    assert changed == [[0, 0]]


def test_encoder_pair_has_its_own_sessions(pk, audio):
    pair = host.EncPair(pk, threads=2)
    assert pair.s_trunk is not pk.s_trunk and pair.s_head is not pk.s_head
    assert (pair.trunk_in, pair.trunk_out) == (pk.trunk_in, pk.trunk_out)
    assert pair.s_trunk.get_session_options().intra_op_num_threads == 2
    np.testing.assert_array_equal(host.Enc(pair).block(audio, 120, 4, 8),
                                  host.Enc(pk).block(audio, 120, 4, 8))


# ---------------------------------------------------------------- composition

def _passthrough(driven=(), eye=()):
    return types.SimpleNamespace(
        DRIVEN=np.array(driven, np.int64), EYE_DIMS=np.array(eye, np.int64),
        stitch=lambda xs, xd: np.asarray(xd, np.float32).reshape(-1, 21, 3))


@pytest.mark.parametrize("w, want", [
    ((0.0, 0.0, 0.0), np.eye(3)),
    ((0.0, 0.0, math.pi / 2), [[0, -1, 0], [1, 0, 0], [0, 0, 1]]),
    ((math.pi, 0.0, 0.0), [[1, 0, 0], [0, -1, 0], [0, 0, -1]]),
    ((0.0, -math.pi / 2, 0.0), [[0, 0, -1], [0, 1, 0], [1, 0, 0]]),
])
def test_rotation_table(w, want):
    got = host.rotvec_to_rotmat(w)
    assert got.shape == (1, 3, 3) and got.dtype == np.float64
    np.testing.assert_allclose(got[0], want, atol=1e-15)


def test_rotations_small_angles_and_batches():
    assert np.array_equal(host.rotvec_to_rotmat([0, 0, 0])[0], np.eye(3))
    w = np.array([3e-9, -4e-9, 0.0])                       # length 5e-9: the series branch
    K = np.array([[0, -w[2], w[1]], [w[2], 0, -w[0]], [-w[1], w[0], 0]])
    np.testing.assert_array_equal(host.rotvec_to_rotmat(w)[0], np.eye(3) + K + K @ K / 2)
    ws = np.random.default_rng(0).standard_normal((7, 3))
    Ms = host.rotvec_to_rotmat(ws.ravel())
    assert Ms.shape == (7, 3, 3)
    np.testing.assert_allclose(Ms @ Ms.transpose(0, 2, 1), np.broadcast_to(np.eye(3), (7, 3, 3)),
                               atol=1e-14)
    np.testing.assert_allclose(np.linalg.det(Ms), 1.0)
    with pytest.raises(ValueError):
        host.rotvec_to_rotmat(np.zeros(4))


def test_compose_closed_form(idn):
    src = idn.src
    m = np.zeros((2, 69))
    m[1, 63:66] = (0.0, 0.0, math.pi / 2)
    m[:, 5] = 0.5                                          # driven column
    m[:, 50] = -0.25                                       # eye column
    m[:, 30] = 9.0                                         # listed nowhere: ignored
    out = host.compose(_passthrough(driven=[5], eye=[50]), src, m)
    assert out.dtype == np.float32 and out.shape == (2, 21, 3)
    off = src["exp"].copy()
    off[5] += 0.5
    off[50] -= 0.25
    t = np.array([src["t"][0], src["t"][1], 0.0])
    rz = np.array([[0.0, -1, 0], [1, 0, 0], [0, 0, 1]])
    for frame, rot in ((0, np.eye(3)), (1, rz)):
        want = src["scale"] * (src["kp_c"] @ rot @ src["R"] + off.reshape(21, 3)) + t
        np.testing.assert_allclose(out[frame], want, rtol=1e-6, atol=1e-6)


def test_compose_details(idn):
    src = dict(idn.src)
    m = np.random.default_rng(2).standard_normal((5, 69)) * 0.1
    once = host.compose(_passthrough(driven=[7], eye=[7, 7]), src, m)
    plain = host.compose(_passthrough(driven=[7]), src, m)
    np.testing.assert_array_equal(once, plain)            # a doubly listed column counts once
    src["t"] = idn.src["t"] * np.array([1.0, 1.0, -50.0])
    np.testing.assert_array_equal(host.compose(_passthrough(driven=[7]), src, m), plain)
    with pytest.raises(IndexError):
        host.compose(_passthrough(driven=[63]), idn.src, m)
    with pytest.raises(IndexError, match="columns 63 to 65"):
        host.compose(_passthrough(), idn.src, m[:, :64])


def test_compose_block_equals_frames_and_uses_the_stitcher(pk, idn):
    m = l2u_driver.motion_rows(6, np.random.default_rng(3).standard_normal((6, 3)) * 0.3)
    block = host.compose(pk, idn.src, m)
    frames = np.concatenate([host.compose(pk, idn.src, m[i:i + 1]) for i in range(6)])
    np.testing.assert_allclose(block, frames, rtol=0, atol=1e-6)
    bare = host.compose(_passthrough(pk.DRIVEN, pk.EYE_DIMS), idn.src, m)
    xs = np.repeat(idn.src["x_s"][None], 6, axis=0)
    np.testing.assert_allclose(block, pk.stitch(xs, bare), rtol=0, atol=1e-6)
    assert np.abs(block - bare).max() > 1e-3


def test_pose_track_reads_only_the_rotation(pk, idn, monkeypatch):
    calls = []
    real = fullbody.pose_T

    def record(x_s, kp):
        calls.append((x_s, kp))
        return real(x_s, kp)

    monkeypatch.setattr(fullbody, "pose_T", record)
    rot = np.random.default_rng(4).standard_normal((3, 3)) * 0.2
    a = l2u_driver.motion_rows(3, rot, seed=1)
    b = l2u_driver.motion_rows(3, rot, seed=2)
    b[:, 66:] = 5.0
    ra, rb = host.pose_track(pk, idn, a), host.pose_track(pk, idn, b)
    np.testing.assert_array_equal(ra, rb)
    assert calls[0][0] is idn.src["x_s"]
    rig = np.zeros((3, 69))
    rig[:, 63:66] = a[:, 63:66]
    np.testing.assert_array_equal(calls[0][1], host.compose(pk, idn.src, rig))
    assert ra.dtype == np.float32 and ra.shape == (3, 21, 3)
    with pytest.raises(IndexError):
        host.pose_track(pk, idn, a[:, :65])


def test_fullbody_checks_its_arguments(idn):
    kp = np.zeros((2, 21, 3), np.float64)
    out = fullbody.pose_T(idn.src["x_s"], kp)
    assert out.dtype == np.float32 and not np.shares_memory(out, kp)
    with pytest.raises(ValueError, match="source keypoints"):
        fullbody.pose_T(np.zeros(60), kp)
    with pytest.raises(ValueError, match=r"\(T, 21, 3\)"):
        fullbody.pose_T(idn.src["x_s"], np.zeros((2, 63)))
