"""velmora._session over a scripted stand-in of the core library's calls:
model choice, start-up failures, the push/pull/reset/end protocol and the
release of both handles. The same session on the real library runs in
test_session_real.py once the library has the utterance engine."""

import ctypes
import os

import numpy as np
import pytest

from velmora import _libquill, _session
from velmora._session import EngineFailed, EngineUnavailable, Session


class ScriptedCore:
    """The core's calls as Session makes them, recording what it is told.
    Every handle it makes is new, and a second destroy of one fails the
    test, there and then and (for one in a finaliser) at its end."""

    def __init__(self, members=("model_b1_fp32.onnx", "model_b24_int8.onnx"), ready=(0, 0, 1), w=6, h=4):
        self.members, self.ready_states = set(members), list(ready)
        self.w, self.h = w, h
        self.calls, self.pushed, self.frames = [], b"", []
        self.create_fails = self.utt_fails = False
        self.status = (0, b"", 0)
        self.utt_error = b"le_a2x_create: $W2V_ONNX not set"
        self.made, self.freed, self.freed_twice = 0, set(), []

    def le_bundle_resolve_member(self, bundle, member, out, n):
        path = bundle + b"/" + member
        ctypes.memmove(out, path + b"\0", len(path) + 1)
        return 1 if member.decode() in self.members else 0

    def _new(self, kind):
        self.made += 1
        return kind(0x1000 * self.made)

    def _destroy(self, name, handle):
        self.calls.append((name,))
        if handle.value in self.freed:
            self.freed_twice.append(name)
            pytest.fail(f"{name} of a handle already destroyed ({handle.value:#x})")
        self.freed.add(handle.value)

    def le_create(self, bundle, key, threads, ep):
        self.calls.append(("le_create", bundle, key, threads, ep))
        return None if self.create_fails else self._new(_libquill.le_ctx_p)

    def le_destroy(self, ctx):
        self._destroy("le_destroy", ctx)

    def le_last_error(self):
        return b"le_create: manifest: missing NT"

    def le_width(self, ctx):
        return self.w

    def le_height(self, ctx):
        return self.h

    def le_utt_create(self, ctx, opts):
        self.calls.append(("le_utt_create", opts._obj.motion_dir))
        return None if self.utt_fails else self._new(_libquill.le_utt_p)

    def le_utt_destroy(self, utt):
        self._destroy("le_utt_destroy", utt)

    def le_utt_last_error(self):
        return self.utt_error

    def le_utt_ready(self, utt):
        return self.ready_states.pop(0) if len(self.ready_states) > 1 else self.ready_states[0]

    def le_utt_push_audio(self, utt, addr, n):
        self.pushed += ctypes.string_at(addr, 2 * n)
        return 1

    def le_utt_pull_frame(self, utt, addr, cap, info):
        if not self.frames:
            return 0
        kind, value = self.frames.pop(0)
        assert cap == self.w * self.h * 3
        ctypes.memset(addr, value, cap)
        info._obj.kind = kind
        return 1

    def le_utt_render_status(self, utt, buf, n, count):
        fatal, text, k = self.status
        ctypes.memmove(buf, text + b"\0", len(text) + 1)
        count._obj.value = k
        return -1 if fatal else 0

    def __getattr__(self, name):  # the calls that only need recording
        if not name.startswith("le_"):
            raise AttributeError(name)
        return lambda *a: self.calls.append((name,))


@pytest.fixture
def core(monkeypatch):
    c = ScriptedCore()
    monkeypatch.setattr(_libquill, "lib", lambda: c)
    monkeypatch.setattr(_libquill, "with_utterance", lambda: c)
    monkeypatch.setattr(_session, "_READY_POLL_S", 0)
    yield c
    assert c.freed_twice == [], "a handle was destroyed twice"


def names(core):
    return [c[0] for c in core.calls]


def test_open_push_pull_close(core, tmp_path):
    s = Session(str(tmp_path), {"format": "le-bundle-v0"})
    assert s.borrow is None and s.model_key == "b1_fp32" and (s.width, s.height) == (6, 4)
    assert core.calls[0] == ("le_create", bytes(tmp_path), b"b1_fp32", 0, None)
    assert core.calls[1] == ("le_utt_create", bytes(tmp_path))
    # An odd trailing byte waits for the next push; a reset drops it.
    s.push(b"\x01\x02\x03")
    s.push(b"\x04")
    s.push(b"\x05")
    s.reset()
    s.push(b"\x06\x07")
    assert core.pushed == b"\x01\x02\x03\x04\x06\x07"
    assert s.pull() is None
    core.frames = [(1, 9), (2, 7)]
    a, b = s.pull(), s.pull()
    assert a[1] == 1 and b[1] == 2 and a[0].shape == (4, 6, 3) and a[0].dtype == np.uint8
    assert (a[0] == 9).all() and (b[0] == 7).all() and a[0] is not b[0]
    s.end()
    s.check_render()
    s.close()
    s.close()
    assert names(core)[2:] == ["le_utt_interrupt", "le_utt_end_utterance", "le_utt_destroy", "le_destroy"]
    with pytest.raises(EngineFailed):
        s.push(b"\0\0")


@pytest.mark.parametrize("members, key", [
    (("model_b24_fp32.onnx", "model_b1_int8.onnx", "model_b1_fp32.onnx"), "b1_int8"),
    (("model_b24_fp32.onnx", "model_b24_int8.onnx"), "b24_int8"),
    (("model_b24_fp32.onnx",), "b24_fp32"),
])
def test_model_key_order(core, tmp_path, members, key):
    core.members = set(members)
    assert Session(str(tmp_path), {}).model_key == key


def test_start_up_failures_free_what_was_made(core, tmp_path, monkeypatch):
    for name in ("W2V_ONNX", "VELMORA_W2V_ONNX", "VELMORA_MODELS_ROOT"):
        monkeypatch.delenv(name, raising=False)
    core.members = {"model_b3_fp32.onnx"}
    with pytest.raises(EngineFailed) as e:
        Session(str(tmp_path), {})
    assert "model_b1_int8.onnx, model_b1_fp32.onnx, model_b24_int8.onnx, model_b24_fp32.onnx" in e.value.detail
    assert core.calls == []
    core.members = {"model_b1_fp32.onnx"}
    core.create_fails = True
    with pytest.raises(EngineFailed) as e:
        Session(str(tmp_path), {})
    assert e.value.detail == "le_create: manifest: missing NT"
    core.create_fails, core.utt_fails, core.calls = False, True, []
    with pytest.raises(EngineFailed) as e:
        Session(str(tmp_path), {})
    assert e.value.detail == "le_a2x_create: $W2V_ONNX not set" and names(core)[-1] == "le_destroy"
    core.utt_fails, core.ready_states, core.calls = False, [0, -1], []
    with pytest.raises(EngineFailed) as e:
        Session(str(tmp_path), {})
    # What to set, and where the encoder was looked for; the core's own text in the detail.
    assert str(e.value) == ("the engine could not load its speech models: no speech encoder was found; set "
                            "VELMORA_MODELS_ROOT to the folder that holds it, or VELMORA_W2V_ONNX to its file "
                            "(looked at W2V_ONNX: not set; VELMORA_W2V_ONNX: not set; VELMORA_MODELS_ROOT: not "
                            "set, so no folder was searched)")
    assert e.value.detail == "le_a2x_create: $W2V_ONNX not set"
    assert names(core)[-2:] == ["le_utt_destroy", "le_destroy"]


def test_a_broken_avatar_model_is_not_blamed_on_the_speech_encoder(core, tmp_path, monkeypatch):
    # The encoder the package found under VELMORA_MODELS_ROOT loads; the
    # avatar's own a2x_dec.onnx does not: the message says no more than it
    # knows, and the detail is the core's reason.
    for name in ("W2V_ONNX", "VELMORA_W2V_ONNX", "LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX"):
        # Set first, so that what the package sets is undone too.
        monkeypatch.setenv(name, "")
        monkeypatch.delenv(name)
    (tmp_path / "models").mkdir()
    (tmp_path / "models" / "a2x_w2v.onnx").write_bytes(b"onnx")
    monkeypatch.setenv("VELMORA_MODELS_ROOT", str(tmp_path / "models"))
    core.ready_states = [0, -1]
    core.utt_error = f"le_a2x_create: Load model from {tmp_path}/a2x_dec.onnx failed:Protobuf parsing failed.".encode()
    with pytest.raises(EngineFailed) as e:
        Session(str(tmp_path), {})
    assert (str(e.value), e.value.detail) == ("the engine could not load its speech models", core.utt_error.decode())
    assert os.environ["W2V_ONNX"] == str(tmp_path / "models" / "a2x_w2v.onnx")


def test_warm_up_wait_is_bounded(core, tmp_path, monkeypatch):
    core.ready_states = [0]
    monkeypatch.setattr(_session, "READY_TIMEOUT_S", 0.05)
    with pytest.raises(EngineFailed) as e:
        Session(str(tmp_path), {})
    assert str(e.value) == "the engine did not get ready in time"
    assert names(core)[-2:] == ["le_utt_destroy", "le_destroy"]


def test_render_failure_is_raised(core, tmp_path):
    s = Session(str(tmp_path), {})
    core.status = (0, b"ep=cpu warm-up: slow", 1)
    s.check_render()  # a failure that is not fatal is not raised
    core.status = (1, b"ep=cpu render: bad crop", 3)
    with pytest.raises(EngineFailed) as e:
        s.check_render()
    assert e.value.detail == "ep=cpu render: bad crop (3 failed renders)"


def test_missing_library_is_unavailable(monkeypatch, tmp_path):
    monkeypatch.setattr(_libquill, "_lib", None)
    monkeypatch.setattr(_libquill, "_NATIVE_DIR", tmp_path / "native")
    monkeypatch.setenv("LE_BUILD_DIR", str(tmp_path / "build"))
    with pytest.raises(EngineUnavailable) as e:
        Session(str(tmp_path), {})
    assert "libquill_core not found" in e.value.detail and str(tmp_path / "native") in e.value.detail


def test_library_without_the_utterance_engine(core, monkeypatch, tmp_path):
    def missing():
        raise OSError("libquill_core.so has no utterance engine: undefined symbol: le_utt_create")

    monkeypatch.setattr(_libquill, "with_utterance", missing)
    with pytest.raises(EngineUnavailable) as e:
        Session(str(tmp_path), {})
    assert "le_utt_create" in e.value.detail and names(core) == ["le_create", "le_destroy"]
