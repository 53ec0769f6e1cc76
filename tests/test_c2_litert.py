"""The tiny cadrel-2 model files through the real LiteRT runtime: every
signature equals its numpy model, and the renderer makes the same frames
from LiteRT as from the numpy interpreter."""

import re

import numpy as np
import pytest

from tests.c2_reference import signal
from tests.fixtures import tflite_models as tm
from velmora._cadrel2._tflite_host import LitertChain, Renderer, _chain

AUDIO = signal("noise", 69600, seed=11) * np.float32(0.5)


@pytest.fixture(scope="module")
def model_sets(tmp_path_factory):
    root = tmp_path_factory.mktemp("c2_models")
    return {name: tm.write_model_set(root / name, name) for name in tm.MODEL_SETS}


@pytest.fixture
def real_runtime(monkeypatch, request):
    monkeypatch.setattr(_chain, "_Interpreter", None)
    monkeypatch.setenv("CADREL2_RGB_THREADS", "1")


def render(paths, audio=AUDIO):
    r = Renderer(LitertChain(paths, tm.canon(), 2))
    r.feed(audio)
    return [(i, bytes(v)) for i, v in r.ready_chunks()]


def test_a_real_chunk_equals_the_numpy_model(real_runtime, model_sets):
    chain = LitertChain(model_sets["combined"], tm.canon(), 2)
    rng = np.random.default_rng(0)
    tempo = rng.uniform(-3, 3, 35200).astype(np.float32)
    feats = chain.run_enc(tempo)
    assert np.array_equal(feats, tm.np_enc(tempo))
    tok = chain.run_tok(feats)
    assert np.array_equal(tok, tm.np_tok(feats))
    hist = chain.new_hist()
    lats = []
    for j in range(8):
        lat = chain.run_step(hist, tok[6 + j])
        assert np.array_equal(lat, tm.np_step(hist, tok[6 + j]))
        chain.shift_hist(hist, lat)
        lats.append(lat)
    xs, n = _chain.build_dec_inputs(lats, 8, tm.canon())
    frames = chain.run_dec_frames(xs, n)
    want = tm.np_dec(xs)
    assert len(frames) == 32 and all(np.array_equal(f, w) for f, w in zip(frames, want))
    # LiteRT hands out owned, writable float32 outputs: frames convert in place.
    assert all(f.dtype == np.float32 and f.flags.writeable and f.base.flags.owndata for f in frames)
    assert np.array_equal(chain.run_dec_batch(xs, 21), want[:21])


def test_renderer_through_litert_equals_the_numpy_interpreter(real_runtime, model_sets, monkeypatch):
    real = render(model_sets["combined"])
    assert [i for i, _ in real] == list(range(3, 3 + 22 + 32 + 32))
    # The frames move with the audio and cover the byte range.
    assert real[0][1] == real[1][1] and real[2][1] != real[40][1]
    chunk = np.frombuffer(b"".join(v for _, v in real[22:54]), np.uint8)
    assert chunk.min() == 0 and chunk.max() == 255
    other = render(model_sets["combined"], AUDIO[:25600] * np.float32(-1))
    assert all(a != b for (_, a), (_, b) in zip(other[1:], real[1:22]))
    monkeypatch.setattr(_chain, "_Interpreter", tm.numpy_interpreter())
    assert render(model_sets["combined"]) == real


@pytest.mark.parametrize("name", ["split", "hist_second"])
def test_other_model_sets_give_the_same_frames(real_runtime, model_sets, name):
    assert render(model_sets[name], AUDIO[:44000]) == render(model_sets["combined"], AUDIO[:44000])


@pytest.mark.parametrize("name, missing", [("no_dec8", "['dec8']"), ("tok", "['tok14']")])
def test_incomplete_sets_are_refused_by_the_real_runtime(real_runtime, model_sets, name, missing):
    with pytest.raises(RuntimeError, match="^" + re.escape(f"LiteRT chain missing signature(s) {missing} across")):
        LitertChain(model_sets[name], tm.canon(), 1)
