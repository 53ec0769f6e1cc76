"""Loading a model into a session by engine family."""

import pytest

from tests.fixtures.live_runtime import ScriptedFixture, ScriptedRuntime, patch_engine_id
from velmora import _core, _loader
from velmora._avatar import AsyncAvatar
from velmora._exceptions import ModelLoadError


class WarmingRuntime(ScriptedRuntime):
    """A scripted runtime whose warm-up fails when the fixture says so."""

    waited = []

    def wait_ready(self, timeout_s):
        self.waited.append((self, timeout_s))
        if self.fixture.path.endswith("broken"):
            raise ModelLoadError("warm-up failed: a2x_enc_stream.onnx did not load")


class WarmingFixture(ScriptedFixture):
    runtime_class = WarmingRuntime

    def __init__(self, path, *, intra_op_threads=0):
        super().__init__(path)
        self.threads = intra_op_threads


class NoLiveFixture(ScriptedFixture):
    runtime_class = None


@pytest.fixture
def families(monkeypatch):
    monkeypatch.setitem(_core._FAMILIES, "test-live", WarmingFixture)
    monkeypatch.setitem(_core._FAMILIES, "test-offline", NoLiveFixture)
    registered = []
    monkeypatch.setattr(_loader.NativeFixtureLoaderMixin, "_register_default_audio_encoder",
                        classmethod(lambda cls: registered.append(cls)))
    return registered


def test_the_family_of_the_engine_is_loaded(run, monkeypatch, tmp_path, families):
    patch_engine_id(monkeypatch, "test-live")
    s = run(AsyncAvatar.create(model_path=tmp_path, num_threads=3, output_size=None))
    assert families == [_loader.NativeFixtureLoaderMixin]
    assert type(s._fixture) is WarmingFixture and type(s._runtime) is WarmingRuntime
    assert s._fixture.path == str(tmp_path) and s._fixture.threads == 3 and s._model_path == str(tmp_path)
    assert WarmingRuntime.waited[-1] == (s._runtime, _loader._READY_WAIT_S) and not s._runtime.closed
    assert (s.fps, s.frame_width, s.frame_height) == (25, 8, 6)


@pytest.mark.parametrize("engine_id", ["test-offline", "lumeth2-unified-next", None])
def test_engines_without_a_live_runtime(monkeypatch, tmp_path, families, engine_id):
    patch_engine_id(monkeypatch, engine_id)
    s = AsyncAvatar()
    with pytest.raises(ModelLoadError, match=f"{engine_id!r} engine has no live runtime"):
        s._load_fixture_blocking(str(tmp_path))
    assert (s._fixture, s._runtime, s._model_path) == (None, None, None)


def test_a_failed_warm_up_closes_the_runtime_and_keeps_the_loaded_model(monkeypatch, tmp_path, families):
    patch_engine_id(monkeypatch, "test-live")
    s = AsyncAvatar()
    s._fixture, s._runtime, s._model_path = before = ("fixture", "runtime", "path")
    with pytest.raises(ModelLoadError, match="a2x_enc_stream.onnx did not load"):
        s._load_fixture_blocking(str(tmp_path / "broken"))
    assert (s._fixture, s._runtime, s._model_path) == before
    failed = WarmingRuntime.waited[-1][0]
    assert failed.fixture.path.endswith("broken") and failed.closed
