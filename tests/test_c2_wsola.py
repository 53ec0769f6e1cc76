"""The cadrel-2 tempo stretch: the native kernel against the numpy
reference, output lengths, code conversions and the factor rules."""

import math
import tracemalloc

import numpy as np
import pytest

from tests.c2_reference import signal, wsola_reference
from velmora._cadrel2._tflite_host import _wsola, _wsola_from_buf, _wsola_to_buf, take, tempo_wsola

HOP = 1120
HALF = 117


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("factor", [0.5, 1.0, 1.25, 2.0])
def test_kernel_equals_the_reference_bit_for_bit(factor):
    # Lengths around one hop, around the input that gives whole output
    # blocks, and the host's window.
    whole = math.ceil(3 * HOP * factor)
    lengths = [1, 5, HOP - 1, HOP, HOP + 1, whole - 1, whole, whole + 1, 44000 if factor >= 1.25 else 9001]
    for kind in ("noise", "sweep", "square", "wild"):
        for n in lengths:
            x = signal(kind, n, seed=n)
            got, want = tempo_wsola(x, factor), wsola_reference(x, factor)
            assert same_bits(got, want), (kind, n)
            assert np.all(np.abs(got) <= 1.0)


def test_loud_input_sums_past_exact_doubles_and_still_matches():
    x = signal("square", 44000)
    codes = _wsola_to_buf(x).astype(np.float64)
    # One candidate's SSD against its inverse: 192 squares of 2^25.
    assert np.cumsum((codes[:192] + codes[:192]) ** 2)[-1] > 2.0**53
    assert same_bits(tempo_wsola(x), wsola_reference(x))
    # Samples as doubles go through the same codes.
    assert same_bits(tempo_wsola(x.astype(np.float64)), tempo_wsola(x))
    ints = np.arange(-3, 3000, dtype=np.int16)
    assert same_bits(tempo_wsola(ints, 1.0), wsola_reference(ints.astype(np.float64), 1.0))


def test_host_window_gives_the_stretched_length_in_32_blocks():
    picks = []
    x = signal("noise", 44000)
    y = tempo_wsola(x)
    wsola_reference(x, picks=picks)
    assert y.shape == (35200,) and y.dtype == np.float32
    assert len(picks) == 31 and 35200 - 31 * HOP == 480
    # The first block is the input's first hop after the round trip.
    assert same_bits(y[:HOP], _wsola_from_buf(_wsola_to_buf(x[:HOP])))


@pytest.mark.parametrize("n, factor, n_out", [
    (5, 2.0, 3),  # floor(2.5 + 0.5): halves round up
    (0, 1.25, 0),
    (44000, 1.25, 35200),
    (100, -1.0, 0),
    (100, 2241.0, 0),
    (1, 1 / 2241, 2241),  # the lowest factor: 2 x hop + 1 times as long
    (3, 0.5, 6),
    (1000, 1.0, 1000),
])
def test_output_length(n, factor, n_out):
    x = signal("noise", n)
    y = tempo_wsola(x, factor)
    assert y.shape == (n_out,) and y.dtype == np.float32
    if 0 < n_out <= HOP:
        # No search: the input's first samples, then zeros past its end.
        want = np.zeros(n_out, np.float32)
        want[: min(n, n_out)] = _wsola_from_buf(_wsola_to_buf(x[:n_out]))
        assert same_bits(y, want)


@pytest.mark.parametrize("factor, error", [
    (0, ZeroDivisionError),
    (0.0, ZeroDivisionError),
    (float("nan"), ValueError),
    (2241.5, ValueError),
    (float("inf"), ValueError),
    (1e9, ValueError),
    # An output more than 2 x hop + 1 times as long as the input (1e-9 would
    # ask for 8 TB here) is refused before anything is allocated.
    (1e-9, ValueError),
    (5e-324, ValueError),
    (math.nextafter(1 / 2241, 0), ValueError),
])
def test_factor_rules(factor, error):
    with pytest.raises(error):
        tempo_wsola(signal("noise", 2000), factor)


CEILING = 1 << 24  # the longest output


@pytest.mark.parametrize("n, factor", [
    (CEILING, 1.0),
    (7486, 1 / 2241),  # the most the lowest factor may make of its input
])
def test_the_longest_outputs_are_made(n, factor):
    y = tempo_wsola(signal("noise", n, seed=3), factor)
    assert y.shape == (math.floor(n / factor + 0.5),) and y.size <= CEILING
    assert _wsola._MAX_OUT == CEILING


@pytest.mark.parametrize("n, factor, dtype", [
    (CEILING + 1, 1.0, np.float32),
    (CEILING + 1, 1.0, np.int16),  # no float64 copy of the input either
    (7487, 1 / 2241, np.float32),
    (2 * CEILING, 1.999999, np.float64),
])
def test_longer_outputs_are_refused_before_anything_is_allocated(n, factor, dtype):
    x = np.zeros(n, dtype)
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match=f"output of {math.floor(n / factor + 0.5)} samples .* more than the "
                                             f"{CEILING} a stretch may make"):
            tempo_wsola(x, factor)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20


def test_kernel_refuses_an_output_past_the_ceiling_without_writing():
    x = np.zeros(CEILING + 1, np.float32)
    out = np.full(CEILING + 1, 9.0, np.float32)
    with pytest.raises(ValueError, match="count"):
        _wsola._kernels.wsola(x, 1.0, 1312, 192, 235, out)
    assert np.all(out == 9.0)


def test_input_is_not_changed_and_odd_inputs():
    x = signal("wild", 3000)
    before = x.copy()
    tempo_wsola(x)
    assert same_bits(x, before)
    with pytest.raises(ValueError):
        tempo_wsola(["a", "b"])
    assert tempo_wsola(np.zeros(0, np.float64), 3.0).shape == (0,)


@pytest.mark.parametrize("sample, code, back", [
    (0.5, 8388608, 0.5),
    (1.0, 16777216, 1.0),
    (7.5, 16777216, 1.0),
    (math.inf, 16777216, 1.0),
    (-1.0, -16777216, -1.0),
    (-3.0, -16777216, -1.0),
    (-math.inf, -16777216, -1.0),
    (1 - 2.0**-24, 16777215, 1 - 2.0**-24),
    (2.0**-25, 1, 2.0**-24),
    (-(2.0**-25), 0, 0.0),
    (math.nan, 0, 0.0),
])
def test_code_round_trip(sample, code, back):
    for dtype in (np.float32, np.float64):
        c = _wsola_to_buf(np.array([sample], dtype))
        assert c.dtype == np.float32 and c[0] == code
        assert _wsola_from_buf(c)[0] == np.float32(back)
    # The native stretch quantises the same way (a block shorter than a hop).
    assert tempo_wsola(np.array([sample], np.float32), 1.0)[0] == np.float32(back)


def test_from_buf_rounds_fractional_codes_halves_up():
    v = np.array([2.5, -2.5, 2.49, 16777216.4, -16777217.0], np.float32)
    got = _wsola_from_buf(v) * np.float32(2.0**24)
    assert got.tolist() == [3.0, -2.0, 2.0, 16777216.0, -16777216.0]


@pytest.mark.parametrize("a, cnt, want", [
    (10, 3, [0, 0, 0]),  # at or past the end
    (-3, 3, [0, 0, 0]),  # a + cnt <= 0
    (-2, 4, [0, 0, 1, 2]),
    (3, 4, [4, 5, 0, 0]),
    (0, 0, []),
    (-1, 7, [0, 1, 2, 3, 4, 5, 0]),
])
def test_take(a, cnt, want):
    buf = np.arange(1, 6, dtype=np.float32)
    got = take(buf, a, cnt)
    assert got.dtype == np.float32 and got.tolist() == want


def test_silence_picks_the_earliest_candidate():
    # Silence over the template and every candidate window of block 1, then
    # a ramp of codes 1, 2, 3 ...: the block copies the ramp from its pick,
    # so the output tells where the pick was.
    nom = round(1 * 1.25 * HOP)
    quiet_end = nom + HALF + 192
    x = np.zeros(8000, np.float32)
    x[quiet_end:] = np.arange(1, 8000 - quiet_end + 1, dtype=np.float32) * np.float32(2.0**-24)
    picks = []
    y = tempo_wsola(x)
    wsola_reference(x, picks=picks)
    assert picks[0] == (nom, nom - HALF)
    qj = nom - HALF
    block = y[HOP : 2 * HOP] * np.float32(2.0**24)
    assert np.all(block[:192] == 0)
    positions = np.arange(qj + 192, qj + HOP)
    assert np.array_equal(block[192:], np.maximum(positions - quiet_end + 1, 0))


def test_kernel_refuses_what_the_wrapper_would_not_pass():
    x = np.zeros(100, np.float32)
    out = np.full(7, 9.0, np.float32)
    with pytest.raises(ValueError, match="output length"):
        _wsola._kernels.wsola(x, 1.0, 1312, 192, 235, out)
    with pytest.raises(ValueError, match="factor"):
        _wsola._kernels.wsola(x, float("nan"), 1312, 192, 235, out)
    with pytest.raises(ValueError, match="contiguous"):
        _wsola._kernels.wsola(np.zeros(200, np.float32)[::2], 1.0, 1312, 192, 235, np.zeros(100, np.float32))
    assert np.all(out == 9.0)
