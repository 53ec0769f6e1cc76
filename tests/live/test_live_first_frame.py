"""The first-frame query on the virtual clock: what it returns, how long it
waits and the warnings it gives."""

import numpy as np
import pytest

from tests.fixtures.live_runtime import SOURCE_TICK, ScriptedFailure, ScriptedFixture, read_stamp
from velmora import _core
from velmora._avatar import AsyncAvatar

NO_MODEL = "velmora: no first frame — no model is loaded (await AsyncVelmora.create(model_path=...))"
FAILED_POLLS = "velmora: the engine had no resting frame after 1.0s (ScriptedFailure: decoder not ready)"
UNREADABLE = "velmora: no first frame — this model cannot say how big a frame is (ValueError: no geometry)"
BLANK = ("velmora: the engine produced no resting frame in 1.0s; reporting this model's own {}x{} geometry "
         "with a blank frame so the session can still start")
NON_POSITIVE = "velmora: no first frame — this model reports a {}x{} frame size"


def warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "velmora" and r.levelname == "WARNING"]


def session(clock, output_size=None, **options):
    s = AsyncAvatar(output_size=output_size)
    s._fixture = ScriptedFixture("model", clock=clock, **options)
    s._runtime = _core.Runtime(s._fixture)
    return s


def late(after_s, t0):
    """A source that gives None until ``after_s`` seconds past ``t0``."""
    return lambda index, n, now: np.full((6, 8, 3), 9, np.uint8) if now - t0 >= after_s - 1e-9 else None


def test_no_model(caplog):
    for s in (AsyncAvatar(), AsyncAvatar(output_size=None)):
        assert s.get_first_frame() is None
    s = AsyncAvatar()
    s._fixture = ScriptedFixture("model")  # a fixture without a runtime is no model either
    assert s.get_first_frame() is None
    assert warnings(caplog) == [NO_MODEL] * 3


def test_composed_mode_is_black_at_the_output_size_without_polling(clock, caplog):
    s = session(clock, output_size=(1280, 720))
    img = s.get_first_frame()
    assert img.shape == (720, 1280, 3) and img.dtype == np.uint8 and not img.any()
    assert s._runtime.calls == [] and warnings(caplog) == []
    with pytest.raises(ValueError):
        session(clock, output_size=("wide", 720)).get_first_frame()


def test_a_ready_source_frame_is_returned_unchanged(clock, caplog):
    s = session(clock)
    t0 = clock()
    img = s.get_first_frame()
    assert read_stamp(img) == (SOURCE_TICK, s._runtime.serial)
    assert s._runtime.calls == [("get_source_frame", "MainThread", t0)] and clock() == t0
    assert warnings(caplog) == []


def test_a_frame_that_comes_late_is_waited_for(clock, caplog):
    t0 = clock()
    s = session(clock, source=late(0.3, t0))
    img = s.get_first_frame()
    assert img.shape == (6, 8, 3) and img[0, 0, 0] == 9
    assert clock() - t0 == pytest.approx(0.3, abs=0.011)
    assert 30 <= s._runtime.count("get_source_frame") <= 32 and warnings(caplog) == []


WARNING_CASES = {
    "empty frames, model size given": (
        dict(width=512, height=512, source=[np.zeros((0, 0, 3), np.uint8)]), [BLANK.format(512, 512)], (512, 512)),
    "objects without a size": (dict(width=16, height=4, source=[[1, 2, 3]]), [BLANK.format(16, 4)], (4, 16)),
    "every poll fails": (
        dict(width=10, height=6, source=[ScriptedFailure("decoder not ready")]),
        [FAILED_POLLS, BLANK.format(10, 6)], (6, 10)),
    "some polls fail, the last gives None": (
        dict(width=10, height=6, source=[ScriptedFailure("decoder not ready"), None]),
        [FAILED_POLLS, BLANK.format(10, 6)], (6, 10)),
    "size unreadable": (dict(width=ValueError("no geometry"), source=[None]), [UNREADABLE], None),
    "zero width": (dict(width=0, height=512, source=[None]), [NON_POSITIVE.format(0, 512)], None),
    "negative height": (dict(width=8, height=-6, source=[None]), [NON_POSITIVE.format(8, -6)], None),
}


@pytest.mark.parametrize("options, want_warnings, shape", WARNING_CASES.values(), ids=WARNING_CASES.keys())
def test_no_frame_within_the_wait(clock, caplog, options, want_warnings, shape):
    t0 = clock()
    s = session(clock, **options)
    img = s.get_first_frame()
    assert warnings(caplog) == want_warnings
    if shape is None:
        assert img is None
    else:
        assert img.shape == (*shape, 3) and img.dtype == np.uint8 and not img.any()
    # Polled every 10 ms for a second, one poll after the last sleep.
    assert clock() - t0 == pytest.approx(1.0, abs=0.011)
    assert 100 <= s._runtime.count("get_source_frame") <= 102


@pytest.mark.parametrize("timeout", [0.0, -1.0])
def test_a_zero_wait_polls_once(clock, caplog, timeout):
    s = session(clock, source=[ScriptedFailure("decoder not ready")])
    t0 = clock()
    assert s._wait_source_frame(timeout) is None
    assert s._runtime.count("get_source_frame") == 1 and clock() == t0
    assert warnings(caplog) == [f"velmora: the engine had no resting frame after {timeout:.1f}s "
                                "(ScriptedFailure: decoder not ready)"]
