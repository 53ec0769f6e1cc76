"""The a2x fixture networks compute what their numpy closed forms say."""

import numpy as np
import onnxruntime as ort
import pytest

from tests.fixtures import a2x_models as am


def run(model, feeds):
    sess = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    return sess.run(None, feeds)


@pytest.fixture(scope="module", params=[False, True], ids=["plain", "energy"])
def w2v(request):
    return am.W2v(energy=request.param)


def test_speech_encoder_forms(w2v):
    x = am.normalise_window(np.concatenate([am.speech(6.0), np.zeros(32000, np.float32)]))
    (emb,) = run(w2v.full_model(), {"input_values": x[None]})
    np.testing.assert_allclose(emb, w2v.full(x), atol=1e-4)
    # Layer 0, channel 0 is the frame's place in the window / 8.
    np.testing.assert_array_equal(emb[0, :, 0], np.arange(200, dtype=np.float32) / 8)

    (trunk,) = run(w2v.trunk_model(), {"input_values": x[None, :32000]})
    assert trunk.dtype == np.float16 and trunk.shape == (1, 640, 400)
    np.testing.assert_allclose(trunk[0].astype(np.float32), w2v.trunk(x[:32000]).astype(np.float32), atol=4e-3)
    np.testing.assert_array_equal(trunk[0, 0], np.arange(400, dtype=np.float32) / 8)

    rows = np.random.default_rng(1).normal(0, 1, (8, 640)).astype(np.float32)
    (head,) = run(w2v.head_model(), {"x": rows})
    np.testing.assert_allclose(head, w2v.head(rows), atol=1e-4)
    np.testing.assert_array_equal(head[:, 0, 0], rows[:, 0])

    if w2v.energy:
        # Channel 1 of every layer is the RMS of the frame's 640 samples (in
        # the trunk: of the 640 samples from each step on), silence 0.
        hop = np.sqrt((x.reshape(200, 640).astype(np.float64) ** 2).mean(axis=1))
        np.testing.assert_allclose(emb[:, :, 1], np.broadcast_to(hop, (12, 200)), rtol=1e-5, atol=1e-6)
        assert hop[150:].max() < 1e-3 and hop[:90].min() > 0.1  # the padding is only the window mean, removed
        steps = (x[:32000].reshape(400, 80).astype(np.float64) ** 2).mean(axis=1)
        np.testing.assert_allclose(trunk[0, 1, ::8], np.sqrt(steps.reshape(50, 8).mean(axis=1)), rtol=2e-3)
        np.testing.assert_array_equal(head[:, :, 1], np.broadcast_to(rows[:, 1:2], (8, 12)))


def test_energy_driver_drops_the_bottom_lip_with_loudness():
    a = am.energy_driver()
    t = 12
    feat = np.zeros((1, t, 12, 768), np.float32)
    feat[0, :, :, am.ENERGY_CHANNEL] = np.repeat([0.0, 0.5, 2.0], 4)[:, None]
    feat[0, :, :, 5] = 3.0  # other channels do not count
    band = np.arange(t)[None, :] - np.arange(t)[:, None]
    attn = np.where((band > a.window) | (band < -a.left), -np.inf, 0).astype(np.float32)
    (ctx,) = run(a.enc_model(), {"feat": feat, "pos_window": a.pos[:t][None], "attn": attn[None, None]})
    lips = []
    prev, hid = np.zeros((1, 63), np.float32), np.zeros((1, 1, a.h), np.float32)
    for f in range(t):
        m, hid = run(a.dec_model(), {"ctx_t": ctx[0, f:f + 1], "prev": prev, "h": hid})
        delta = m[0] * a.norm[63:126] + a.norm[:63]
        assert np.count_nonzero(np.delete(delta, am.LOWER_LIP_Y)) == 0
        lips.append(delta[am.LOWER_LIP_Y])
        prev = m
    assert max(lips[:3]) == 0  # silence: the lips at rest
    assert 0 < lips[5] < lips[10] < 0.35  # louder opens wider, within the lip scale


def test_symbolic_trunk_declares_no_time_length(w2v):
    sess = ort.InferenceSession(w2v.trunk_model(symbolic=True).SerializeToString(), providers=["CPUExecutionProvider"])
    assert not isinstance(sess.get_outputs()[0].shape[2], int)
    (out,) = sess.run(None, {"input_values": np.zeros((1, 32000), np.float32)})
    assert out.shape == (1, 640, 400)


@pytest.mark.parametrize("width", [False, True])
def test_driver_networks(width):
    a = am.A2x(width=width)
    t = 20
    g = np.random.default_rng(2)
    feat = g.normal(0, 1, (1, t, 12, 768)).astype(np.float32)
    pos = a.pos[:t][None]
    band = np.arange(t)[None, :] - np.arange(t)[:, None]
    attn = np.where((band > a.window) | (band < -a.left), -np.inf, 0).astype(np.float32)
    outs = run(a.enc_model(), {"feat": feat, "pos_window": pos, "attn": attn[None, None]})
    ctx, wn = a.enc(feat[0], pos[0], attn)
    np.testing.assert_array_equal(outs[0][0], ctx)  # sums of quantised values are exact
    assert len(outs) == (2 if width else 1)
    if width:
        np.testing.assert_allclose(outs[1][0, :, 0], wn, atol=1e-6)
    # The mask matters: with every frame visible the result changes.
    full = run(a.enc_model(), {"feat": feat, "pos_window": pos, "attn": np.zeros((1, 1, t, t), np.float32)})
    assert np.abs(full[0] - outs[0]).max() > 0.01

    prev = g.normal(0, 0.5, (1, 63)).astype(np.float32)
    hid = g.normal(0, 0.5, (1, 1, a.h)).astype(np.float32)
    m, h_out = run(a.dec_model(), {"ctx_t": ctx[:1], "prev": prev, "h": hid})
    m_ref, h_ref = a.dec(ctx[0], prev[0], hid[0, 0])
    np.testing.assert_allclose(m[0], m_ref, atol=1e-5)
    np.testing.assert_allclose(h_out[0, 0], h_ref, atol=1e-5)


def test_normalise_window_sums_in_sample_order():
    x = np.zeros(1000, np.float32)
    x[:10] = 1e8
    x[10:] = 1.0
    y = am.normalise_window(x)
    assert abs(float(np.mean(y.astype(np.float64)))) < 1e-6
    assert abs(float(np.mean(y.astype(np.float64) ** 2)) - 1) < 1e-5
