"""The lumeth1 adapter of the offline API: over an injected runtime for the
exact conversions and call order, and over the package's lumeth1 runtime
for whole renders."""

import types

import numpy as np
import pytest

import velmora
from tests.fixtures import lumeth1_avatar
from tests.scripted_engine import inject_module
from velmora import InvalidAvatar, _loader, _lumeth1
from velmora._open import Avatar, _FixtureEngine


class FakeRuntime:
    """Hands out ``frames`` (each an array, or a tuple) one per pushed chunk;
    records every call."""

    def __init__(self, fx, frames_per_push=1, reset_error=None):
        self.fx = fx
        self.queue = []
        self.pushed = []
        self.calls = []
        self.frames_per_push = frames_per_push
        self.reset_error = reset_error

    def push_audio(self, samples):
        self.calls.append("push")
        self.pushed.append(samples)
        for _ in range(self.frames_per_push):
            self.queue.append(self.fx.make(len(self.pushed)))

    def ticks_available(self):
        self.calls.append("ticks")
        return len(self.queue)

    def pull_frame(self):
        self.calls.append("pull")
        return self.queue.pop(0)

    def reset_stream(self):
        self.calls.append("reset")
        if self.reset_error is not None:
            raise self.reset_error
        self.queue.clear()


@pytest.fixture
def core(monkeypatch):
    """An injected velmora._core whose Fixture records its arguments and
    whose frames come from ``core.make`` (default: a 2x2 BGR (10, 20, 30))."""
    mod = types.ModuleType("velmora._core")
    mod.EP_AUTO = "auto-ep"
    mod.made = []
    mod.make = lambda i: np.full((2, 2, 3), (10, 20, 30), np.uint8)
    mod.runtime_options = {}

    class Fixture:
        def __init__(self, path, preferred_ep, intra_op_threads):
            if path.endswith("bad"):
                raise RuntimeError("no lumeth1 avatar at " + path)
            mod.made.append((path, preferred_ep, intra_op_threads))
            self.make = lambda i: mod.make(i)

    mod.Fixture = Fixture
    mod.Runtime = lambda fx: FakeRuntime(fx, **mod.runtime_options)
    inject_module(monkeypatch, "velmora._core", mod)
    registered = []
    monkeypatch.setattr(_loader.NativeFixtureLoaderMixin, "_register_default_audio_encoder",
                        classmethod(lambda cls: registered.append(cls)))
    mod.registered = registered
    return mod


def pcm(*samples):
    return np.array(samples, np.int16).tobytes()


def test_construction_registers_the_encoder_then_loads_with_the_family_threads(core, monkeypatch):
    from velmora import _threads

    monkeypatch.setattr(_threads, "default_threads", lambda family: {"lumeth1": 3}[family])
    eng = _FixtureEngine("/avatars/anna")
    assert core.registered == [_loader.NativeFixtureLoaderMixin]
    assert core.made == [("/avatars/anna", "auto-ep", 3)]
    assert isinstance(eng._rt, FakeRuntime) and eng._rt.fx is eng._fx
    assert not hasattr(eng, "frames_per_second") and not hasattr(eng, "stop_reason")


def test_a_fixture_that_does_not_load_is_invalid(core):
    with pytest.raises(InvalidAvatar) as e:
        _FixtureEngine("/avatars/bad")
    assert str(e.value) == "that is not a usable avatar"
    assert isinstance(e.value.detail, RuntimeError) and str(e.value.detail) == "no lumeth1 avatar at /avatars/bad"
    assert e.value.__cause__ is None and e.value.__suppress_context__


def test_samples_are_scaled_by_32768_and_pushed_as_float32(core):
    eng = _FixtureEngine("a")
    list(eng.frames(iter([pcm(16384, -32768), pcm(32767, 0, -1)])))
    a, b = eng._rt.pushed
    assert a.dtype == np.float32 and a.ndim == 1 and a.tolist() == [0.5, -1.0]
    assert b.tolist() == [np.float32(32767 / 32768), 0.0, np.float32(-1 / 32768)]


def test_frames_are_new_contiguous_rgb_arrays(core):
    got = next(_FixtureEngine("a").frames(iter([pcm(1)])))
    assert got.shape == (2, 2, 3) and got.dtype == np.uint8 and got.flags["C_CONTIGUOUS"]
    assert (got == (30, 20, 10)).all()


def test_a_frame_changed_by_the_runtime_afterwards_stays_as_handed_out(core):
    shared = np.full((2, 3, 3), (1, 2, 3), np.uint8)
    core.make = lambda i: shared
    got = list(_FixtureEngine("a").frames(iter([pcm(1), pcm(2)])))
    shared[:] = 99
    assert all((g == (3, 2, 1)).all() for g in got)
    assert not np.shares_memory(got[0], got[1])


def test_a_tuple_from_pull_frame_hands_out_its_second_element(core):
    core.make = lambda i: ("ignored", np.full((1, 1, 3), (i, 0, 200), np.uint8))
    got = list(_FixtureEngine("a").frames(iter([pcm(1), pcm(2)])))
    assert [g[0, 0].tolist() for g in got] == [[200, 0, 1], [200, 0, 2]]


def test_every_ready_tick_is_pulled_after_each_push_and_ticks_asked_before_each_pull(core):
    core.runtime_options = {"frames_per_push": 3}
    eng = _FixtureEngine("a")
    gen = eng.frames(iter([pcm(1), b"", pcm(2)]))
    assert next(gen) is not None
    assert eng._rt.calls == ["push", "ticks", "pull"]
    rest = list(gen)
    assert len(rest) == 5
    assert eng._rt.calls == ["push"] + ["ticks", "pull"] * 3 + ["ticks", "push"] + ["ticks", "pull"] * 3 + [
        "ticks", "reset"]


@pytest.mark.parametrize("chunks", [[], [b""], [b"", b""]])
def test_no_audio_pushes_nothing_and_yields_nothing(core, chunks):
    eng = _FixtureEngine("a")
    assert list(eng.frames(iter(chunks))) == []
    assert eng._rt.calls == ["reset"]


def test_an_odd_chunk_fails_after_the_frames_before_it(core):
    eng = _FixtureEngine("a")
    got = []
    with pytest.raises(ValueError):
        for f in eng.frames(iter([pcm(1, 2), pcm(3), b"\1\2\3", pcm(4)])):
            got.append(f)
    assert len(got) == 2 and len(eng._rt.pushed) == 2 and "reset" not in eng._rt.calls


def test_interrupt_resets_and_swallows_errors_and_close_lets_go(core):
    eng = _FixtureEngine("a")
    rt = eng._rt
    assert eng.interrupt() is None and rt.calls == ["reset"]
    rt.reset_error = RuntimeError("stream gone")
    assert eng.interrupt() is None
    assert eng.close() is None
    assert (eng._rt, eng._fx) == (None, None)
    assert eng.interrupt() is None
    members = {k for k in vars(_FixtureEngine) if not k.startswith("__") or k == "__init__"}
    assert members == {"__init__", "frames", "interrupt", "close"}


def test_an_early_stop_through_the_avatar_interrupts(core):
    core.runtime_options = {"frames_per_push": 3}
    with Avatar(_FixtureEngine("a"), "lumeth1") as avatar:
        it = avatar.render([pcm(1), pcm(2)])
        next(it)
        it.close()
        rt = avatar._engine._rt
        assert rt.calls[-1] == "reset" and rt.calls.count("reset") == 1


# ---- the package's lumeth1 runtime ----------------------------------------------

SPT = _lumeth1.SAMPLES_PER_TICK


@pytest.fixture
def avatar_dir(tmp_path):
    return lumeth1_avatar.build(tmp_path / "anna", width=20, height=12, mouth=(4, 4, 12, 8))


def ticks(*levels, tail=0):
    """int16 PCM: one tick of a square wave per level (a fraction of full
    scale), then ``tail`` samples of the last level."""
    out = []
    for lv in levels:
        out.append(np.where(np.arange(SPT) % 2, 1, -1) * int(lv * 32767))
    if tail:
        out.append(np.full(tail, int(levels[-1] * 32767)))
    return np.concatenate(out).astype(np.int16).tobytes()


def reference(fx, data):
    """The runtime's own pictures of ``data``, flipped to RGB: what the
    adapter must hand out."""
    x = np.frombuffer(data, np.int16).astype(np.float32) / 32768.0
    return [fx.render(x[i * SPT:(i + 1) * SPT])[:, :, ::-1] for i in range(len(x) // SPT)]


def test_renders_follow_the_audio_tick_by_tick(avatar_dir):
    data = ticks(0.0, 0.05, 0.1, 0.2, 0.3, 0.0)
    with velmora.open(str(avatar_dir.dir)) as avatar:
        got = list(avatar.render(data))
        fx = avatar._engine._fx
    want = reference(fx, data)
    assert len(got) == 6 and all((g == w).all() for g, w in zip(got, want))
    # louder ticks open the mouth wider; silence shows the face itself
    dark = [int((g == _lumeth1.MOUTH_BGR[::-1]).all(axis=2).sum()) for g in got]
    assert dark == sorted(dark[:5]) + [0] and dark[0] == 0 and dark[4] > dark[1] > 0
    assert (got[0] == avatar_dir.face_rgb).all()


def test_two_renders_on_one_avatar_equal_two_fresh_avatars(avatar_dir):
    first = ticks(0.3, 0.3, tail=SPT // 2)  # a tail shorter than a tick
    second = ticks(0.0, 0.1)

    def render(avatar, data):
        return list(avatar.render(data))

    with velmora.open(str(avatar_dir.dir)) as a:
        together = render(a, first) + render(a, second)
    with velmora.open(str(avatar_dir.dir)) as a, velmora.open(str(avatar_dir.dir)) as b:
        apart = render(a, first) + render(b, second)
    assert len(together) == len(apart) == 4
    assert all((x == y).all() for x, y in zip(together, apart))


@pytest.mark.parametrize("form", ["text file", "empty directory", "unknown format"])
def test_paths_that_are_no_lumeth1_avatar_are_invalid(tmp_path, form):
    path = tmp_path / "thing"
    if form == "text file":
        path.write_text("just text")
    elif form == "empty directory":
        path.mkdir()
    else:
        lumeth1_avatar.build(path, descriptor={"format": "lumeth1-avatar-v9"})
    with pytest.raises(InvalidAvatar) as e:
        velmora.open(str(path))
    assert str(e.value) == "that is not a usable avatar" and isinstance(e.value.detail, ValueError)
    assert "not a lumeth1 avatar" in str(e.value.detail)
