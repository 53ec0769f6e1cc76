"""The cadrel-2 chunk scheduler over the numpy interpreter of the tiny model:
when chunks are due, their windows, records, flushes and resets."""

import numpy as np
import pytest

from tests.c2_reference import signal
from tests.fixtures import tflite_models as tm
from velmora._cadrel2._tflite_host import LitertChain, Renderer, _chain, _renderer, _schedule, _state

FRAME = 720 * 416 * 3


@pytest.fixture
def interp(monkeypatch):
    cls = tm.numpy_interpreter()
    monkeypatch.setattr(_chain, "_Interpreter", cls)
    monkeypatch.setenv("CADREL2_RGB_THREADS", "1")
    return cls


@pytest.fixture
def chain(interp, tmp_path):
    return LitertChain(tm.write_model_set(tmp_path, "combined"), tm.canon(), 1)


@pytest.fixture
def windows(monkeypatch):
    """Every window handed to the tempo stretch, in order."""
    seen = []
    real = _renderer.tempo_wsola

    def spy(x):
        seen.append(x.copy())
        return real(x)

    monkeypatch.setattr(_renderer, "tempo_wsola", spy)
    return seen


AUDIO = signal("sweep", 120000, seed=3)


def indices(records):
    return [i for i, _ in records]


def test_first_chunk_is_due_at_25600_samples(chain, windows):
    r = Renderer(chain)
    r.feed(AUDIO[:25599])
    assert r.ready_chunks() == [] and r.ci == 0
    r.feed(AUDIO[25599:25600])
    recs = r.ready_chunks()
    assert indices(recs) == list(range(3, 25)) and r.ci == 1
    assert recs[0][1] is recs[1][1]
    for _, view in recs:
        assert isinstance(view, memoryview) and view.readonly and view.nbytes == FRAME
    # The records view one block, frame after frame.
    starts = [np.frombuffer(v, np.uint8).ctypes.data for _, v in recs[1:]]
    assert starts == [starts[0] + k * FRAME for k in range(21)]
    # The window: the first 25600 samples, then zeros.
    assert np.array_equal(windows[0][:25600], AUDIO[:25600]) and not windows[0][25600:].any()
    assert r.buf_base == 0 and r.fed_samples == 25600


def test_100000_samples_in_one_block(chain, windows):
    r = Renderer(chain)
    r.feed(AUDIO[:100000])
    recs = r.ready_chunks()
    assert len(recs) == 118 and indices(recs) == list(range(3, 121))
    assert r.ci == 4 and r.buf_base == 76800 and r._need(4) == 25600 * 3 + 44000
    # Chunk 0 sees the first 25600 samples only, although more was fed.
    assert np.array_equal(windows[0][:25600], AUDIO[:25600]) and not windows[0][25600:].any()
    for ci, start in ((1, 0), (2, 25600), (3, 51200)):
        assert np.array_equal(windows[ci], AUDIO[start : start + 44000])
    with pytest.raises(RuntimeError, match="^consumed audio context requested$"):
        r._window(2)
    assert not r._window(9).any() and r._window(9).shape == (44000,)


def render_in_blocks(chain, size, total=95000):
    r = Renderer(chain)
    out = []
    for lo in range(0, total, size):
        r.feed(AUDIO[lo : lo + size])
        out.extend((i, bytes(v)) for i, v in r.ready_chunks())
    out.extend((i, bytes(v)) for i, v in r.flush_chunks())
    return out


def test_block_sizes_do_not_change_the_records(chain):
    whole = render_in_blocks(chain, 100000)
    # 95000 samples: chunks 0 .. 2 when due, 3 and 4 by the flush.
    assert indices(whole) == list(range(3, 3 + 22 + 32 * 4))
    assert render_in_blocks(chain, 800) == whole
    assert render_in_blocks(chain, 1, total=30000)[:22] == whole[:22]
    assert render_in_blocks(chain, 7919) == whole


def expect_windows(windows, fed, first=0):
    """Windows of chunks first, first + 1, ...: each holds the fed samples it
    reaches, then zeros (missing audio is silence)."""
    for ci, w in enumerate(windows, first):
        start = 0 if ci <= 1 else (ci - 1) * 25600
        hi = min(start + 44000, (ci + 1) * 25600, fed)
        assert np.array_equal(w[: max(0, hi - start)], AUDIO[start:hi]) and not w[max(0, hi - start):].any(), ci


# The rest of AUDIO (120000 samples) makes chunks up to 3 due (chunk 4 needs
# 120800), so `then` chunks follow the flush in every row.
@pytest.mark.parametrize("fed, ready, flushed, then", [
    (0, 0, 22, 3),
    (16000, 0, 22, 3),
    (16800, 0, 22, 3),
    (16801, 0, 54, 2),
    (25600, 22, 32, 2),
    (44000, 54, 32, 1),
    (50000, 54, 32, 1),
])
def test_flush(chain, windows, fed, ready, flushed, then):
    r = Renderer(chain)
    r.feed(AUDIO[:fed])
    assert len(r.ready_chunks()) == ready
    recs = r.flush_chunks()
    assert len(recs) == flushed and indices(recs) == list(range(3 + ready, 3 + ready + flushed))
    assert r.flush_chunks() == []
    # What the engine adapter counts beforehand.
    assert _schedule.records_through_flush(fed) == ready + flushed
    expect_windows(windows, fed)
    # Audio fed afterwards continues the same stream: the next chunks are due
    # as the whole stream's sample count says, their indices follow the
    # flushed ones and their windows hold the audio at its place.
    done = len(windows)
    r.feed(AUDIO[fed:])
    more = r.ready_chunks()
    first = 3 + ready + flushed
    assert indices(more) == list(range(first, first + 32 * then)) and r.ci == done + then
    expect_windows(windows[done:], len(AUDIO), first=done)


def test_step_wiring(chain, interp):
    r = Renderer(chain)
    r.feed(AUDIO[:44000])
    r.ready_chunks()
    calls = [(k, v) for k, v in interp.log if k in ("enc", "step")]
    lat = None
    rows = []
    for key, inputs in calls:
        if key == "enc":
            tok = tm.np_tok(tm.np_enc(inputs["args_0"]))
            # The encoder gets the stretched window times 3.
            assert inputs["args_0"].shape == (1, 35200)
            row = 0 if not rows else 6
        else:
            hist, atok = inputs["args_0"], inputs["args_1"]
            assert np.array_equal(atok.reshape(16, 384), tok[row])
            if lat is not None:
                assert np.array_equal(hist[0, :, 15], lat)  # the previous step's latent
            lat = tm.np_step(hist, atok)
            rows.append(row)
            row += 1
    assert rows == list(range(6)) + list(range(6, 14))
    assert np.array_equal(r.hist[0, :, 15], lat)


def test_encoder_gets_the_stretch_times_three(chain, interp):
    r = Renderer(chain)
    r.feed(AUDIO[:25600])
    r.ready_chunks()
    w = np.zeros(44000, np.float32)
    w[:25600] = AUDIO[:25600]
    want = _renderer.tempo_wsola(w) * np.float32(3.0)
    [enc] = [v["args_0"] for k, v in interp.log if k == "enc"]
    assert np.array_equal(enc[0], want)


def test_reset(chain, monkeypatch):
    ticks = iter(np.arange(0.0, 100.0, 0.4))
    monkeypatch.setattr(_renderer, "_clock", lambda: next(ticks))
    r = Renderer(chain)
    assert r.rtf() is None
    r.feed(AUDIO[:30000])
    first = r.ready_chunks()
    kept = [bytes(v) for _, v in first]
    assert r.rtf() == pytest.approx(0.4 / 1.6) and r._c_n == 1
    r.reset()
    assert r.rtf() is None and r.ci == 0 and r.prev_lat is None and r.px_frame == 3
    assert r.fed_samples == 0 and r.buf_base == 0 and len(r.buf) == 0 and r._c_wall == 0.0
    assert np.array_equal(r.hist, chain.new_hist())
    r.feed(AUDIO[:25600])
    again = r.ready_chunks()
    assert indices(again) == list(range(3, 25)) and again[0][1] is again[1][1]
    assert [bytes(v) for _, v in again] == kept  # same audio, same history: same frames
    assert [bytes(v) for _, v in first] == kept  # earlier records untouched


def test_empty_block_and_refused_block_change_nothing(chain):
    r = Renderer(chain)
    r.feed(AUDIO[:100])
    r.feed(np.zeros(0, np.float32))
    assert r.fed_samples == 100
    with pytest.raises(ValueError, match="one-dimensional PCM required"):
        r.feed(np.zeros((2, 2), np.float32))
    assert r.fed_samples == 100 and r.ready_chunks() == []


def test_colour_correction_and_pool_reach_the_frames(chain, monkeypatch):
    from velmora._cadrel2._tflite_host import parse_color_correct
    from tests.fixtures import color_members

    cc, _ = parse_color_correct(color_members.lut_json(color_members.shifted_lut()))
    monkeypatch.setenv("CADREL2_RGB_THREADS", "2")
    monkeypatch.setattr(_state, "_RGB_POOL", None)
    try:
        plain = Renderer(chain)
        corrected = Renderer(chain, cc)
        assert corrected.rgb_threads == 2 and corrected.cc is cc
        plain.feed(AUDIO[:25600])
        corrected.feed(AUDIO[:25600])
        a, b = plain.ready_chunks(), corrected.ready_chunks()
        for (_, x), (_, y) in zip(a, b):
            assert np.array_equal(cc.apply(np.frombuffer(x, np.uint8).reshape(720, 416, 3)),
                                  np.frombuffer(y, np.uint8).reshape(720, 416, 3))
        assert _state._RGB_POOL is not None
    finally:
        if _state._RGB_POOL is not None:
            _state._RGB_POOL.shutdown()


def test_errors_propagate_and_keep_earlier_progress(chain, monkeypatch):
    r = Renderer(chain)
    r.feed(AUDIO[:69600])
    real = chain.run_dec_frames
    calls = []

    def failing(xs, n):
        calls.append(n)
        if len(calls) == 2:
            raise RuntimeError("decoder failed")
        return real(xs, n)

    monkeypatch.setattr(chain, "run_dec_frames", failing)
    with pytest.raises(RuntimeError, match="decoder failed"):
        r.ready_chunks()
    # Chunk 0 finished and advanced; chunk 1 failed after its steps.
    assert r.ci == 1 and r.px_frame == 25 and r._c_n == 1
