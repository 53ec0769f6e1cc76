"""The session object: its initial state, the rate and size it reports, its
settings record and the engine-kind tests."""

import asyncio

import pytest

from tests.fixtures.live_runtime import ScriptedFixture
from velmora import _core, unified_header
from velmora._avatar import AsyncAvatar
from velmora._exceptions import RuntimeNotReadyError


def loaded(output_size=None, **fields):
    s = AsyncAvatar(output_size=output_size)
    s._fixture = ScriptedFixture("model", **fields)
    s._runtime = _core.Runtime(s._fixture)
    return s


def test_default_construction():
    s = AsyncAvatar()
    assert s._in_queue.maxsize == 0 and s._out_queue.maxsize == 6
    assert s._output_size == (1280, 720) and s._num_threads == 0
    assert (s._fixture, s._runtime, s._model_path, s._producer_task, s._engine_executor) == (None,) * 5
    assert (s._running, s._stream_pushed, len(s._sync_pend), s._playout, s._playout_reset) == (False, 0, 0, None,
                                                                                            False)
    assert isinstance(s._stop_event, asyncio.Event) and not s._stop_event.is_set()
    assert isinstance(s._interrupt_event, asyncio.Event) and not s._interrupt_event.is_set()
    assert not hasattr(s, "_engine_id") and not hasattr(s, "_arr_t0")
    t = AsyncAvatar(input_buffer_size=3, output_buffer_size=2, output_size=None, num_threads=4)
    assert (t._in_queue.maxsize, t._out_queue.maxsize, t._output_size, t._num_threads) == (3, 2, None, 4)
    with pytest.raises(TypeError):
        AsyncAvatar(0)


@pytest.mark.parametrize("fields, fps", [
    (dict(spt=640), 25),
    (dict(spt=800), 20),
    (dict(spt=20000), 1),
    (dict(spt=0), 25),
    (dict(spt=-640), 25),
    (dict(spt=AttributeError("no tick")), 25),
    (dict(spt="640"), 25),               # converts
    (dict(spt="many"), 25),              # does not convert
    (dict(spt=320, sample_rate=0), 25),
    (dict(spt=320, sample_rate=OSError("gone")), 25),
    (dict(spt=320, sample_rate=8000), 25),
    (dict(spt=441, sample_rate=44100), 100),
])
def test_frame_rate_follows_the_model(fields, fps):
    s = loaded(**fields)
    assert (s.fps, s._engine_fps, s.settings.FPS) == (fps, fps, fps)
    assert s.sample_rate == 16000


def test_without_a_model():
    s = AsyncAvatar()
    assert (s.fps, s.settings.FPS, s.sample_rate, s.frame_width, s.frame_height) == (25, 25, 16000, None, None)
    with pytest.raises(RuntimeNotReadyError, match=r"^Fixture not loaded; await create\(\) first\.$"):
        s.samples_per_tick


@pytest.mark.parametrize("output_size, size", [
    (None, (8, 6)),
    ((640, 360), (640, 360)),
    ((1280.0, "720"), (1280, 720)),
])
def test_frame_size(output_size, size):
    s = loaded(output_size=output_size, width=8, height=6)
    assert (s.frame_width, s.frame_height) == size
    assert s.samples_per_tick == 640


def test_frame_size_that_is_no_pair_raises_when_read():
    s = loaded(output_size=("wide", 360))
    with pytest.raises(ValueError):
        s.frame_width
    assert s.frame_height == 360


def test_settings_record():
    s = loaded(spt=800)
    a, b = s.settings, s.settings
    assert a is not b and isinstance(a, AsyncAvatar._SettingsProxy)
    assert (a.FPS, a.INPUT_SAMPLE_RATE, a.PROCESS_IDLE_VIDEO, a.ALLOW_VIDEO_SCRIPT_UPDATE, a.OUTPUT_WIDTH) == (
        20, 16000, False, True, 1280)
    assert AsyncAvatar._SettingsProxy.FPS == 25 and AsyncAvatar._SettingsProxy().FPS == 25
    assert AsyncAvatar._SettingsProxy(fps=24.9).FPS == 24
    s._fixture = ScriptedFixture("other", spt=640)  # a model swap shows at the next read
    assert s.settings.FPS == 25 and a.FPS == 20


def test_kept_members_do_nothing():
    s = loaded()
    assert asyncio.run(s.start(room="x", anything=1)) is None
    assert s.set_identity(object()) is None
    assert s.video_graph is None
    assert s._runtime.calls == []


ENGINES = [*unified_header.ENGINE_IDS, None, "lumeth3", "CADREL2"]
V2 = {"lumeth2-light", "lumeth2-golden", "lumeth2-unified", "cadrel2"}


@pytest.mark.parametrize("engine_id", ENGINES)
@pytest.mark.parametrize("output_size", [None, (1280, 720)])
def test_engine_kind(engine_id, output_size):
    s = AsyncAvatar(output_size=output_size)
    s._engine_id = engine_id
    assert s._is_v2_stream() is (engine_id in V2)
    assert s._is_c2_stream() is (engine_id == "cadrel2" and output_size is None)


def test_engine_kind_without_an_engine_id_and_looked_up_at_call_time(monkeypatch):
    s = AsyncAvatar(output_size=None)
    assert s._is_v2_stream() is False and s._is_c2_stream() is False
    seen = []
    monkeypatch.setattr(unified_header, "is_second_generation", lambda e: seen.append(e) or 1)
    monkeypatch.setattr(unified_header, "ENGINE_CADREL2", "c2-next")
    s._engine_id = "c2-next"
    assert s._is_v2_stream() is True and seen == ["c2-next"]
    assert s._is_c2_stream() is True
