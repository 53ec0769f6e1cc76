"""The cadrel-2 model chain and decoder batching, over the numpy interpreter
of the tiny model files."""

import pathlib

import numpy as np
import pytest

from tests.fixtures import tflite_models as tm
from velmora._cadrel2._tflite_host import LitertChain, _chain, _state, build_dec_inputs

NEED = "; need combined_litert.tflite OR shared-enc.tflite + identity.tflite"


@pytest.fixture
def interp(monkeypatch):
    cls = tm.numpy_interpreter()
    monkeypatch.setattr(_chain, "_Interpreter", cls)
    return cls


@pytest.fixture
def models(tmp_path):
    return lambda name: tm.write_model_set(tmp_path / name, name)


def chain_of(paths, threads=3):
    return LitertChain(paths, tm.canon(), threads)


def test_combined_chain_builds_its_runners(interp, models):
    [path] = models("combined")
    for given in (str(path), path, [str(path)], (str(path),), str(path).encode()):
        interp.log.clear()
        chain = chain_of(given)
        assert interp.log == [("Interpreter", {"model_path": str(path), "num_threads": 3}),
                              ("allocate_tensors", str(path))]
        assert len(chain._its) == 1
        assert (chain._hist_key, chain._atok_key) == ("args_0", "args_1")
    assert [r.key for r in (chain.enc, chain.tok, chain.step, chain.dec16, chain.dec8)] == list(tm.combined_sigs())


def test_split_pair_first_file_wins(interp, models):
    enc_file, identity = models("split")
    chain = chain_of([enc_file, identity], threads=2)
    assert [e[1]["model_path"] for e in interp.log if e[0] == "Interpreter"] == [str(enc_file), str(identity)]
    assert chain.step.interp is chain._its[0] and chain.step.sig.pick == tm.STEP_PICK
    assert chain.dec16.interp is chain._its[1]


@pytest.mark.parametrize("name, missing, have", [
    ("no_dec8", "['dec8']", "['dec16', 'enc', 'step', 'tok14']"),
    ("tok", "['tok14']", "['dec16', 'dec8', 'enc', 'step', 'tok']"),
])
def test_missing_signatures_are_refused_after_release(interp, models, monkeypatch, tmp_path, name, missing, have):
    [path] = models(name)
    staged = tmp_path / "staged_combined_litert.tflite"
    staged.write_bytes(path.read_bytes())
    monkeypatch.setattr(_state, "_STAGED", [str(staged)])
    with pytest.raises(RuntimeError) as e:
        chain_of([staged])
    assert str(e.value) == f"LiteRT chain missing signature(s) {missing} across ['{staged}'] (have {have}){NEED}"
    assert not staged.exists() and _state._STAGED == []


def test_nothing_released_when_a_model_will_not_load(interp, models, monkeypatch, tmp_path):
    [path] = models("combined")
    bad = tmp_path / "bad.tflite"
    bad.write_bytes(b"not a model")
    monkeypatch.setattr(_state, "_STAGED", [str(path)])
    with pytest.raises(Exception):
        chain_of([path, bad])
    assert path.exists() and _state._STAGED == [str(path)]


def test_a_wrong_canon_fails_after_the_release(interp, models, monkeypatch):
    [path] = models("combined")
    monkeypatch.setattr(_state, "_STAGED", [str(path)])
    with pytest.raises(ValueError):
        LitertChain([path], np.zeros(100, np.float32), 1)
    assert not path.exists()


class NoFiveD(tm.NumpyInterpreter):
    log = []

    def get_signature_runner(self, key):
        r = super().get_signature_runner(key)
        if key == "step":
            r._details = {n: {**d, "shape": np.array([1, 4], np.int32)} for n, d in r._details.items()}
        return r


def test_history_input_choice(interp, models, monkeypatch):
    assert (chain_of(models("hist_second"))._hist_key, chain_of(models("hist_second"))._atok_key) == ("args_1", "args_0")
    monkeypatch.setattr(_chain, "_Interpreter", NoFiveD)
    chain = chain_of(models("combined"))
    assert (chain._hist_key, chain._atok_key) == ("args_0", "args_1")


def test_history_and_steps(interp, models):
    chain = LitertChain(models("combined"), tm.canon().astype(np.float64).reshape(4, -1), 1)
    assert chain.canon.dtype == np.float32 and chain.canon.shape == (16, 4680)
    assert np.array_equal(chain.canon.reshape(-1), tm.canon())
    h = chain.new_hist()
    h2 = chain.new_hist()
    assert h.shape == (1, 16, 16, 90, 52) and h.dtype == np.float32 and h.flags.c_contiguous
    assert not np.shares_memory(h, h2) and not np.shares_memory(h, chain.canon)
    canon = tm.canon().reshape(16, 90, 52)
    assert all(np.array_equal(h[0, :, t], canon) for t in range(16))
    L, M = np.full(16 * 4680, 2.0, np.float32), np.full((16, 90, 52), 3.0, np.float32)
    LitertChain.shift_hist(h, L)
    assert all(np.array_equal(h[0, :, t], canon) for t in range(15)) and np.all(h[0, :, 15] == 2.0)
    chain.shift_hist(h, M)
    assert np.all(h[0, :, 14] == 2.0) and np.all(h[0, :, 15] == 3.0) and np.array_equal(h[0, :, 13], canon)

    tempo = np.linspace(-1, 1, 35200, dtype=np.float32)
    feats = chain.run_enc(tempo)
    tok = chain.run_tok(feats)
    assert tok.shape == (14, 16, 384)
    before = h.copy()
    lat = chain.run_step(h, tok[2])
    assert lat.shape == (16, 90, 52) and np.array_equal(h, before)
    assert np.array_equal(lat, tm.np_step(h, tok[2]))
    with pytest.raises(ValueError):
        chain.run_step(h, tok[2][:3])


def test_dec_inputs_layout():
    rng = np.random.default_rng(0)
    lats = [rng.random((16, 90, 52), dtype=np.float32) for _ in range(8)]
    xs, n = build_dec_inputs(lats, 6, None)
    assert n == 21 and xs.shape == (21, 36, 90, 52) and xs.dtype == np.float32 and xs.flags.c_contiguous
    assert np.array_equal(xs[0, :16], lats[0]) and np.array_equal(xs[0, 16:32], lats[0])
    assert np.all(xs[0, 35] == 1) and not xs[0, 32:35].any()
    assert [int(np.argmax(xs[k, 32:, 0, 0])) for k in range(1, 5)] == [0, 1, 2, 3]
    assert np.array_equal(xs[1, :16], lats[1]) and np.array_equal(xs[1, 16:32], lats[0])
    P = rng.random(16 * 4680).astype(np.float64)  # any array of LC x PLANE values
    xs, n = build_dec_inputs(lats, 8, P)
    assert n == 32
    for k in range(4):
        assert np.array_equal(xs[k, :16], lats[0]) and np.array_equal(xs[k, 16:32].reshape(-1), P.astype(np.float32))
        assert np.all(xs[k, 32 + k] == 1) and xs[k, 32:].sum() == 90 * 52
    assert np.array_equal(xs[4, :16], lats[1]) and np.array_equal(xs[4, 16:32], lats[0]) and np.all(xs[4, 32] == 1)
    xs, n = build_dec_inputs(lats, 0, None)
    assert n == 0 and xs.shape == (0, 36, 90, 52)
    with pytest.raises(ValueError):
        build_dec_inputs([np.zeros(5)], 1, None)


def rows(n, seed=1):
    rng = np.random.default_rng(seed)
    return np.ascontiguousarray(rng.uniform(-0.5, 1.5, (n, 36, 90, 52)).astype(np.float32))


@pytest.mark.parametrize("n, blocks", [
    (0, []),
    (8, [("dec8", 8)]),
    (9, [("dec16", 9)]),
    (17, [("dec16", 16), ("dec8", 1)]),
    (21, [("dec16", 16), ("dec8", 5)]),
    (24, [("dec16", 16), ("dec8", 8)]),
    (32, [("dec16", 16), ("dec16", 16)]),
])
def test_decoder_blocks(interp, models, n, blocks):
    chain = chain_of(models("combined"))
    xs = rows(n)
    interp.log.clear()
    frames = chain.run_dec_frames(xs, n)
    calls = [(key, inputs["args_0"]) for key, inputs in interp.log]
    assert [(key, len(block)) for key, block in calls] == [(k, 16 if k == "dec16" else 8) for k, _ in blocks]
    done = 0
    for (key, block), (_, take) in zip(calls, blocks):
        assert np.array_equal(block[:take], xs[done : done + take]) and not block[take:].any()
        done += take
    want = tm.np_dec(xs)
    assert len(frames) == n and all(np.array_equal(frames[k], want[k]) for k in range(n))
    batch = chain.run_dec_batch(xs, n)
    assert batch.shape == (n, 3, 720, 416) and batch.dtype == np.float32 and np.array_equal(batch, want)
    # Frames of one block are views of its output, not copies.
    if n >= 2:
        assert frames[0].base is frames[1].base and frames[0].flags.writeable


def test_full_blocks_go_to_the_decoder_without_a_copy(interp, models):
    chain = chain_of(models("combined"))
    seen = []
    real = chain.dec16
    chain.dec16 = lambda args_0: seen.append(args_0) or real(args_0=args_0)
    xs = rows(32)
    chain.run_dec_frames(xs, 32)
    assert all(np.shares_memory(b, xs) for b in seen) and len(seen) == 2


@pytest.mark.parametrize("convert", [
    lambda o: o.astype(np.float16),
    lambda o: (o.setflags(write=False), o)[1],
    lambda o: o[:, ::-1][:, ::-1],  # a view, not owning its storage
], ids=["float16", "read-only", "view"])
def test_foreign_decoder_outputs_are_copied(monkeypatch, models, convert):
    kept = []

    def decoder_output(o):
        out = convert(o)
        kept.append(out)
        return out

    monkeypatch.setattr(_chain, "_Interpreter", tm.numpy_interpreter(decoder_output))
    chain = chain_of(models("combined"))
    xs = rows(9)
    frames = chain.run_dec_frames(xs, 9)
    snapshot = [f.copy() for f in frames]
    chain.run_dec_frames(rows(9, seed=5), 9)  # the next decoder call
    for f, s in zip(frames, snapshot):
        assert f.dtype == np.float32 and f.flags.writeable and np.array_equal(f, s)
        assert not np.shares_memory(f, kept[0])
    assert np.array_equal(np.stack(frames), np.asarray(kept[0][:9], dtype=np.float32))


def test_batch_refuses_rows_that_do_not_fit(monkeypatch, models):
    monkeypatch.setattr(_chain, "_Interpreter", tm.numpy_interpreter(lambda o: o[:, :, :1, :1]))
    chain = chain_of(models("combined"))
    with pytest.raises(ValueError, match="do not fit"):
        chain.run_dec_batch(rows(3), 3)


def test_import_binds_no_runtime_until_a_chain_is_built(monkeypatch, models):
    monkeypatch.setattr(_chain, "_Interpreter", None)
    import ai_edge_litert.interpreter as litert

    [path] = models("combined")
    chain = chain_of(path)
    assert _chain._Interpreter is litert.Interpreter
    assert isinstance(chain._its[0], litert.Interpreter)
    assert pathlib.Path(path).exists()
