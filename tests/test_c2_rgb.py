"""Planar float frames to RGB888: both conversion paths, colour correction,
the chunk split over the "c2-rgb" pool, the worker count and the kernel
library loader."""

import concurrent.futures
import pathlib
import shutil
import threading

import numpy as np
import pytest

from velmora._cadrel2._tflite_host import _kernels, _rgb, _state
from velmora._cadrel2._tflite_host import (
    ColorCorrect,
    _rgb_convert_range,
    px_to_rgb888,
    px_to_rgb888_chunk,
    rgb_threads,
)
from velmora._cadrel2._tflite_host._geometry import FH, FW

WORKED = [(-0.2, 0), (0.1, 25), (0.5, 127), (0.999, 254), (1.0, 255), (1.7, 255), (np.inf, 255), (-np.inf, 0),
          (np.nan, 0)]


def frame(seed, specials=True):
    """A (3, FH, FW) float32 frame of values around [0, 1], with the worked
    values (NaN and infinities included) scattered in."""
    rng = np.random.default_rng(seed)
    f = rng.uniform(-0.3, 1.3, (3, FH, FW)).astype(np.float32)
    if specials:
        flat = f.reshape(-1)
        idx = rng.integers(0, flat.size, 3000)
        flat[idx] = np.array([v for v, _ in WORKED], np.float32)[np.arange(idx.size) % len(WORKED)]
    return f


def plain(f):
    """The expected plain bytes, (FH, FW, 3)."""
    s = np.fmin(np.fmax(f * np.float32(255), 0), 255)
    return s.astype(np.uint8).transpose(1, 2, 0)


LUT = ColorCorrect("lut", lut=np.stack([(np.arange(256) * k + 7 * k) % 256 for k in (1, 3, 5)]).astype(np.uint8))
GAIN_BIAS = ColorCorrect("gain_bias", gain=np.array([1.05, 0.98, 1.0], np.float32),
                         bias=np.array([-2.5, 0.0, 3.25], np.float32))


@pytest.fixture
def fresh_pool(monkeypatch):
    """No pool yet; any pool a test makes is shut down afterwards."""
    monkeypatch.setattr(_state, "_RGB_POOL", None)
    yield
    if _state._RGB_POOL is not None:
        _state._RGB_POOL.shutdown(wait=True)


@pytest.mark.parametrize("value, byte", WORKED)
def test_worked_values_on_both_paths(value, byte):
    f = np.full((3, FH, FW), value, np.float32)
    assert set(px_to_rgb888(f)) == {byte}
    u8 = px_to_rgb888_chunk([f])
    assert np.all(u8 == byte)


@pytest.mark.parametrize("cc", [None, LUT, GAIN_BIAS], ids=["plain", "lut", "gain_bias"])
def test_both_paths_give_the_same_bytes(cc):
    f = frame(1)
    copied = px_to_rgb888(f, cc)
    want = plain(f) if cc is None else cc.apply(plain(f))
    assert copied == want.tobytes()
    # The copying path leaves its frame alone; the in-place path leaves it
    # scaled and clipped, NaN at 0.
    ro = f.copy()
    ro.flags.writeable = False
    writable = f.copy()
    u8 = px_to_rgb888_chunk([ro, writable], cc)
    assert u8.shape == (2, FH, FW, 3) and u8.dtype == np.uint8
    assert u8[0].tobytes() == copied and u8[1].tobytes() == copied
    assert ro.tobytes() == f.tobytes()
    assert np.array_equal(writable, np.fmin(np.fmax(f * np.float32(255), 0), 255))
    # A strided writable frame takes the in-place path in numpy.
    wide = np.zeros((3, FH, 2 * FW), np.float32)
    wide[:, :, ::2] = f
    strided = wide[:, :, ::2]
    assert px_to_rgb888_chunk([strided], cc)[0].tobytes() == copied
    assert np.array_equal(strided, writable)


def test_table_and_gain_bias_equal_apply_on_the_plain_frame():
    f = frame(2)
    base = px_to_rgb888_chunk([f.copy()])[0]
    assert np.array_equal(px_to_rgb888_chunk([f.copy()], LUT)[0], LUT.apply(base))
    assert np.array_equal(px_to_rgb888_chunk([f.copy()], GAIN_BIAS)[0], GAIN_BIAS.apply(base))
    for c in range(3):
        assert np.array_equal(px_to_rgb888_chunk([f.copy()], LUT)[0][..., c], LUT.lut[c][base[..., c]])


def test_double_frames_multiply_in_double():
    # Values whose float32 product reaches the next byte while the double
    # product stays below it.
    cands = (np.arange(1, 255) / 255.0 - 1e-12)
    hits = cands[(cands.astype(np.float32) * np.float32(255)).astype(np.uint8) != (cands * 255.0).astype(np.uint8)]
    assert hits.size
    f64 = np.full((3, FH, FW), hits[0], np.float64)
    assert set(px_to_rgb888(f64)) == {int(hits[0] * 255.0)}
    assert np.all(px_to_rgb888_chunk([f64]) == int(hits[0] * 255.0))


def test_other_frame_shapes_take_the_copying_path():
    f = frame(3)
    turned = np.ascontiguousarray(f.reshape(3, FW, FH))
    u8 = px_to_rgb888_chunk([turned])
    assert u8[0].tobytes() == px_to_rgb888(turned)
    with pytest.raises(ValueError, match="frame 0"):
        px_to_rgb888_chunk([np.zeros((3, 10, 10), np.float32)])


def test_empty_and_single_frames_convert_inline(fresh_pool):
    empty = px_to_rgb888_chunk([], None, 8)
    assert empty.shape == (0, FH, FW, 3)
    px_to_rgb888_chunk([frame(4)], None, 8)
    px_to_rgb888_chunk([frame(4), frame(5)], None, 0)
    px_to_rgb888_chunk([frame(4), frame(5)], None, -3)
    assert _state._RGB_POOL is None
    # The calling thread got a scratch of its own.
    assert _state._RGB_TLS.planar.shape == (3, FH, FW)


class RecordingPool:
    """Runs nothing; records the ranges submitted."""

    def __init__(self):
        self.ranges = []

    def submit(self, fn, px, u8, lo, hi, cc):
        self.ranges.append((lo, hi))
        f = concurrent.futures.Future()
        f.set_result(None)
        return f


@pytest.mark.parametrize("n, threads, ranges", [
    (32, 8, [(i, i + 4) for i in range(0, 32, 4)]),
    (21, 8, [(i, i + 3) for i in range(0, 21, 3)]),
    (32, 5, [(0, 7), (7, 14), (14, 21), (21, 28), (28, 32)]),
    (5, 4, [(0, 2), (2, 4), (4, 5)]),
    (3, 8, [(0, 1), (1, 2), (2, 3)]),
])
def test_chunk_split(monkeypatch, n, threads, ranges):
    pool = RecordingPool()
    monkeypatch.setattr(_state, "_RGB_POOL", pool)
    px_to_rgb888_chunk([None] * n, None, threads)
    assert pool.ranges == ranges


def test_first_pooled_call_sizes_the_pool(fresh_pool):
    frames = [frame(k, specials=False) for k in range(5)]
    want = [plain(f) for f in frames]
    u8 = px_to_rgb888_chunk(frames, None, 8)
    pool = _state._RGB_POOL
    assert pool._max_workers == 5
    assert all(t.name.startswith("c2-rgb") for t in pool._threads)
    assert all(np.array_equal(u8[k], want[k]) for k in range(5))
    # A later call keeps the pool and cuts its chunk into 8 tasks.
    submitted = []
    real_submit = pool.submit
    pool.submit = lambda fn, *a: submitted.append(a[2:4]) or real_submit(fn, *a)
    frames = [frame(k % 3, specials=False) for k in range(32)]
    want = [plain(f) for f in frames]
    u8 = px_to_rgb888_chunk(frames, LUT, 8)
    assert _state._RGB_POOL is pool and pool._max_workers == 5
    assert submitted == [(i, i + 4) for i in range(0, 32, 4)]
    assert all(np.array_equal(u8[k], LUT.apply(want[k])) for k in range(32))


def test_a_failing_task_lets_the_others_finish(fresh_pool):
    frames = [frame(k, specials=False) for k in range(12)]
    originals = [f.copy() for f in frames]
    frames[2] = np.zeros((3, 4, 4), np.float32)
    frames[9] = np.zeros((3, 5, 5), np.float32)
    with pytest.raises(ValueError, match="frame 2 "):
        px_to_rgb888_chunk(frames, None, 4)  # ranges 0-3, 3-6, 6-9, 9-12
    scaled = lambda k: np.array_equal(frames[k], np.fmin(np.fmax(originals[k] * np.float32(255), 0), 255))
    assert scaled(0) and scaled(1) and all(scaled(k) for k in range(3, 9))
    assert np.array_equal(frames[10], originals[10]) and np.array_equal(frames[11], originals[11])
    # The pool still works.
    assert np.array_equal(px_to_rgb888_chunk([frame(0), frame(1)], None, 4)[1], plain(frame(1)))


def test_each_worker_uses_its_own_scratch(fresh_pool):
    seen = {}
    real = _rgb._planar_scratch

    def spy():
        p = real()
        seen.setdefault(threading.current_thread().name, set()).add(id(p))
        return p

    _rgb._planar_scratch, saved = spy, real
    try:
        px_to_rgb888_chunk([frame(k, specials=False) for k in range(6)], None, 3)
        px_to_rgb888_chunk([frame(k, specials=False) for k in range(6)], None, 3)
    finally:
        _rgb._planar_scratch = saved
    ids = [next(iter(s)) for s in seen.values()]
    assert all(len(s) == 1 for s in seen.values()) and len(set(ids)) == len(ids)
    assert all(name.startswith("c2-rgb") for name in seen)


@pytest.mark.parametrize("value, result, logged", [
    (None, 4, None),
    ("", 4, None),
    ("   ", 4, None),
    ("4", 4, None),
    (" 6 ", 6, None),
    ("0", 1, None),
    ("-3", 1, None),
    ("+2", 2, None),
    ("32", 32, None),
    ("abc", 4, "'abc'"),
    ("2.5", 4, "'2.5'"),
    ("0x4", 4, "'0x4'"),
    ("it's", 4, "'it\\'s'"),
])
def test_rgb_threads_setting(monkeypatch, capsys, value, result, logged):
    monkeypatch.setattr(_rgb, "effective_cpu_count", lambda: 12)
    if value is None:
        monkeypatch.delenv("CADREL2_RGB_THREADS", raising=False)
    else:
        monkeypatch.setenv("CADREL2_RGB_THREADS", value)
    assert rgb_threads() == result
    err = capsys.readouterr().err
    if logged is None:
        assert err == ""
    else:
        assert err == (f"[render-stream-host-tflite] CADREL2_RGB_THREADS={logged} is not an integer"
                       " — using the default\n")


@pytest.mark.parametrize("cpus, threads", [(1, 1), (5, 1), (6, 2), (8, 2), (9, 3), (23, 7), (24, 8), (96, 8)])
def test_rgb_threads_default(monkeypatch, cpus, threads):
    monkeypatch.delenv("CADREL2_RGB_THREADS", raising=False)
    monkeypatch.setattr(_rgb, "effective_cpu_count", lambda: cpus)
    assert rgb_threads() == threads


def test_range_conversion_checks_the_kernel_buffers():
    f = frame(6)
    with pytest.raises(ValueError, match="scratch and output"):
        _kernels.planes_to_rgb888(f, None, np.empty(10, np.uint8), np.empty((FH, FW, 3), np.uint8))
    u8 = np.zeros((3, FH, FW, 3), np.uint8)
    _rgb_convert_range([f, f.copy(), f.copy()], u8, 1, 2, None)
    assert not u8[0].any() and not u8[2].any() and u8[1].any()


def test_missing_library_names_both_places(monkeypatch, tmp_path):
    built = pathlib.Path(_kernels.lib()._name)
    monkeypatch.setattr(_kernels, "_lib", None)
    monkeypatch.setattr(_kernels, "_NATIVE_DIR", tmp_path / "native")
    monkeypatch.setenv("LE_BUILD_DIR", str(tmp_path / "build"))
    with pytest.raises(OSError) as e:
        _kernels.lib()
    assert str(tmp_path / "native" / "libc2_kernels.so") in str(e.value)
    assert str(tmp_path / "build" / "engine" / "cadrel2" / "libc2_kernels.so") in str(e.value)
    monkeypatch.delenv("LE_BUILD_DIR")
    with pytest.raises(OSError, match=r"\$LE_BUILD_DIR/engine/cadrel2/libc2_kernels.so \(LE_BUILD_DIR is not set\)"):
        _kernels.lib()
    # The package's own copy comes first.
    (tmp_path / "native").mkdir()
    shutil.copy(built, tmp_path / "native")
    monkeypatch.setenv("LE_BUILD_DIR", str(built.parents[2]))
    assert _kernels.lib()._name == str(tmp_path / "native" / "libc2_kernels.so")
