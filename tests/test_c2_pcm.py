"""The render core's sliding PCM buffer."""

import numpy as np
import pytest

from velmora._cadrel2._tflite_host import _SlidingPCM


def ramp(n, start=0):
    return np.arange(start, start + n, dtype=np.float32)


def state(b):
    return dict(cap=len(b.storage), start=b.start, end=b.end, base=b.base, fed=b.fed, moved=b.moved_samples,
                allocs=b.allocations)


def check_invariants(b, first):
    """Every live sample is where its absolute offset says: the buffer was
    fed ramp(fed, first)."""
    assert 0 <= b.start <= b.end <= len(b.storage)
    assert b.fed == b.base + (b.end - b.start) == b.appended_samples
    assert np.array_equal(b.live, ramp(b.end - b.start, first + b.base))
    assert b.storage.dtype == np.float32 and b.live.base is not None


def steps_800(b):
    b.append(ramp(800))


def compact(b):
    b.append(ramp(51000))
    b.discard_before(30000)
    b.append(ramp(1000, 51000))  # tail 200 < 1000, capacity holds 21000 + 1000


def grow(b):
    b.append(ramp(51000))
    b.append(ramp(1000, 51000))


def shrink(b):
    b.append(ramp(51000))
    b.append(ramp(1000, 51000))  # capacity 102400
    b.append(ramp(50000, 52000))
    b.discard_before(102000 - 25600)  # 25600 live <= 102400 / 4


def lower_minimum(b):
    """Lowers the minimum capacity below a quarter of the array, which no
    call of the buffer can bring about: only the next discard's shrink test
    can then shrink it."""
    b.minimum_capacity = 1000
    assert len(b.storage) > b.minimum_capacity and b.end - b.start <= len(b.storage) // 4


def discard_past_fed(b):
    grow(b)
    b.discard_before(10**9)


@pytest.mark.parametrize("ops, want", [
    (steps_800, dict(cap=51200, start=0, end=800, base=0, fed=800, moved=0, allocs=1)),
    (lambda b: b.append(ramp(60000)), dict(cap=60000, start=0, end=60000, base=0, fed=60000, moved=0, allocs=1)),
    (compact, dict(cap=51200, start=0, end=22000, base=30000, fed=52000, moved=21000, allocs=1)),
    (grow, dict(cap=102400, start=0, end=52000, base=0, fed=52000, moved=51000, allocs=2)),
    (shrink, dict(cap=51200, start=0, end=25600, base=76400, fed=102000, moved=51000 + 25600, allocs=3)),
    (discard_past_fed, dict(cap=51200, start=0, end=0, base=52000, fed=52000, moved=51000, allocs=3)),
    # At the minimum capacity nothing shrinks, however little is live.
    (lambda b: (b.append(ramp(51200)), b.discard_before(51199)),
     dict(cap=51200, start=51199, end=51200, base=51199, fed=51200, moved=0, allocs=1)),
    # An offset at or below base drops nothing, but still runs the shrink test
    # (a lowered minimum makes the live 12000 of 51200 small enough).
    (lambda b: (grow(b), b.discard_before(40000), lower_minimum(b), b.discard_before(5)),
     dict(cap=24000, start=0, end=12000, base=40000, fed=52000, moved=51000 + 2 * 12000, allocs=4)),
    (lambda b: (grow(b), b.discard_before(40000), lower_minimum(b), b.discard_before(40000)),
     dict(cap=24000, start=0, end=12000, base=40000, fed=52000, moved=51000 + 2 * 12000, allocs=4)),
    # Empty input of any shape changes nothing.
    (lambda b: (b.append([]), b.append(np.zeros((0, 4))), b.append(np.zeros((3, 0), np.float64))),
     dict(cap=0, start=0, end=0, base=0, fed=0, moved=0, allocs=0)),
])
def test_buffer_cases(ops, want):
    b = _SlidingPCM()
    ops(b)
    assert state(b) == want
    check_invariants(b, 0)


def test_own_live_view_is_snapshotted():
    b = _SlidingPCM(64)
    b.append(ramp(40))
    b.discard_before(10)
    live = b.live
    b.append(live)  # overlaps storage; the tail is short, so it compacts
    assert b.aliased_samples_snapshotted == 30
    assert np.array_equal(b.live, np.concatenate([ramp(30, 10), ramp(30, 10)]))
    # A copy does not overlap and is not counted.
    b.append(b.live.copy())
    assert b.aliased_samples_snapshotted == 30


def test_input_types():
    b = _SlidingPCM()
    f32 = ramp(4)
    b.append(f32)
    b.append(np.arange(4, 8, dtype=np.int16))
    b.append([8.0, 9.0])
    b.append(np.arange(10, 12, dtype=np.float64)[::-1][::-1])
    check_invariants(b, 0)
    with pytest.raises(ValueError):
        b.append(["x"])
    assert b.fed == 12


@pytest.mark.parametrize("call, message", [
    (lambda b: b.append(np.float32(1.0)), "one-dimensional PCM required"),
    (lambda b: b.append(np.zeros((2, 3), np.float32)), "one-dimensional PCM required"),
    (lambda b: b.discard_before(-1), "nonnegative absolute sample offset required"),
    (lambda b: b.discard_before(True), "nonnegative absolute sample offset required"),
    (lambda b: b.discard_before(3.0), "nonnegative absolute sample offset required"),
    (lambda b: b.discard_before(np.float64(3)), "nonnegative absolute sample offset required"),
    (lambda b: _SlidingPCM(0), "positive capacity required"),
    (lambda b: _SlidingPCM(-5), "positive capacity required"),
    (lambda b: _SlidingPCM(True), "positive capacity required"),
    (lambda b: _SlidingPCM(512.0), "positive capacity required"),
])
def test_refusals_change_nothing(call, message):
    b = _SlidingPCM()
    b.append(ramp(100))
    before = state(b)
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(b)
    assert state(b) == before
    b.discard_before(np.int64(10))  # numpy integers are integers
    assert b.base == 10


def test_long_stream_stays_bounded():
    b = _SlidingPCM()
    fed = 0
    rng = np.random.default_rng(0)
    for _ in range(400):
        n = int(rng.integers(1, 5000))
        b.append(ramp(n, fed))
        fed += n
        b.discard_before(max(0, fed - 44000))
        check_invariants(b, 0)
    assert len(b.storage) <= 4 * 51200
    c = b.counters()
    assert list(c) == ["live_samples", "backing_bytes", "peak_backing_bytes", "input_samples_copied",
                       "retained_samples_moved", "aliased_samples_snapshotted", "allocations", "absolute_base",
                       "absolute_fed"]
    assert c["absolute_fed"] == c["input_samples_copied"] == fed
    assert c["backing_bytes"] == 4 * len(b.storage) <= c["peak_backing_bytes"]
