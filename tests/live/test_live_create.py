"""Making a session: the path checks, the engine identification and the
load off the event loop."""

import os
import pathlib
import threading

import pytest

from tests.fixtures.live_runtime import ScriptedAvatar, ScriptedRuntime, patch_engine_id, scripted_avatar
from velmora._avatar import AsyncAvatar
from velmora._exceptions import ModelLoadError, ModelNotFoundError


@pytest.fixture
def model(tmp_path):
    p = tmp_path / "avatar.imx"
    p.write_bytes(b"imx")
    return p


class Counting(ScriptedAvatar):
    made = 0

    def __init__(self, **kw):
        type(self).made += 1
        super().__init__(**kw)


@pytest.mark.parametrize("kwargs", [{}, {"model_path": None}, {"model_path": None, "output_size": None}])
def test_a_path_is_required(run, monkeypatch, kwargs):
    asked = patch_engine_id(monkeypatch, "lumeth2-light")
    Counting.made = 0
    with pytest.raises(ValueError, match=r"^AsyncAvatar\.create: model_path is required$"):
        run(Counting.create(**kwargs))
    assert Counting.made == 0 and asked == []


@pytest.mark.parametrize("given, shown", [
    ("~/avatars/none.imx", "{home}/avatars/none.imx"),
    ("{tmp}/none.imx", "{tmp}/none.imx"),
    ("", ""),  # no path at all; the working directory is not taken for it
])
def test_a_missing_model(run, monkeypatch, tmp_path, given, shown):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(tmp_path)
    asked = patch_engine_id(monkeypatch, "lumeth2-light")
    Counting.made = 0
    with pytest.raises(ModelNotFoundError) as e:
        run(Counting.create(model_path=given.format(tmp=tmp_path)))
    assert str(e.value) == "Lumeth model not found: " + shown.format(home=home, tmp=tmp_path)
    assert Counting.made == 0 and asked == []


def test_positional_arguments_are_refused(model):
    with pytest.raises(TypeError):
        AsyncAvatar.create(str(model))


def test_create_loads_off_the_loop_with_the_engine_known(run, monkeypatch, tmp_path, model):
    home = tmp_path
    monkeypatch.setenv("HOME", str(home))
    asked = patch_engine_id(monkeypatch, "lumeth2-light")
    cls = scripted_avatar(spt=800, width=8, height=6)
    s = run(cls.create(model_path="~/" + model.name, input_buffer_size=2, output_buffer_size=3, num_threads=5,
                       verbose=True, batch_workers=9, quality="high", identity="someone", output_size=None))
    assert type(s) is cls
    path, engine_id, thread = s.load_log
    assert path == str(model) and asked == [str(model)] and engine_id == "lumeth2-light"
    assert thread != threading.current_thread().name and not thread.startswith("velmora-engine")
    assert s._engine_id == "lumeth2-light" and isinstance(s._runtime, ScriptedRuntime)
    assert (s._in_queue.maxsize, s._out_queue.maxsize, s._num_threads, s._output_size) == (2, 3, 5, None)
    assert (s.fps, s.frame_width, s.frame_height) == (20, 8, 6)
    assert s._engine_executor is None and s._producer_task is None and s._runtime.calls == []
    assert not any(hasattr(s, a) for a in ("verbose", "quality", "identity", "batch_workers"))


def test_create_takes_a_directory_and_a_path_object(run, monkeypatch, tmp_path):
    patch_engine_id(monkeypatch, lambda p: "cadrel2" if os.path.isdir(p) else "lumeth1")
    s = run(ScriptedAvatar.create(model_path=tmp_path))
    assert s.load_log[0] == str(tmp_path) and s._engine_id == "cadrel2"
    assert (s.frame_width, s.frame_height) == (1280, 720)  # composed at the default size
    assert s._is_v2_stream() and not s._is_c2_stream()


def test_load_errors_reach_the_caller(run, monkeypatch, model):
    patch_engine_id(monkeypatch, "lumeth2-unified")

    class Refusing(AsyncAvatar):
        def _load_fixture_blocking(self, path):
            raise ModelLoadError(f"{path}: engine lumeth2-unified has no live runtime")

    with pytest.raises(ModelLoadError, match="lumeth2-unified"):
        run(Refusing.create(model_path=pathlib.Path(model)))

    def unknown(path):
        raise OSError("unreadable manifest")

    patch_engine_id(monkeypatch, unknown)
    with pytest.raises(OSError, match="unreadable manifest"):
        run(ScriptedAvatar.create(model_path=model))
