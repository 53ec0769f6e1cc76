"""The lumeth2 family of the native runtime over the real utterance engine
and the generated lumeth2-light bundle: loading, ticks in order, barge-in,
composing, calls from two threads, release; and a session on it."""

import asyncio
import os
import shutil
import threading
import time

import numpy as np
import pytest

from tests.fixtures import a2x_models, light_bundle
from tests.live.streams import speech
from velmora import _core, _loader, _lumeth2, _picture
from velmora._avatar import AsyncAvatar
from velmora._exceptions import ModelLoadError

SPT = _lumeth2.SAMPLES_PER_TICK


def threads_now():
    """The ids of the process's threads."""
    return set(os.listdir("/proc/self/task"))


def threads_settle_to(before, limit_s=5.0):
    """True once every thread of the process was already there in
    ``before`` (a thread that was joined may still be leaving the process
    list; threads of earlier work may end meanwhile)."""
    deadline = time.monotonic() + limit_s
    while not threads_now() <= before and time.monotonic() < deadline:
        time.sleep(0.01)
    return threads_now() <= before


def ticks_of(seconds, seed):
    return speech(seconds, seed).astype(np.float32) / 32767.0


def loaded(light):
    _loader.NativeFixtureLoaderMixin._register_default_audio_encoder()
    fx = _core.Fixture(str(light.dir))
    rt = _core.Runtime(fx)
    rt.wait_ready(60)
    return fx, rt


def pull_until(rt, n, limit_s=30.0):
    got = []
    deadline = time.monotonic() + limit_s
    while len(got) < n and time.monotonic() < deadline:
        k = rt.ticks_available()
        got += [rt.pull_frame(-1) for _ in range(min(k, n - len(got)))]
        if not k:
            time.sleep(0.01)
    return got


def test_fixture_and_runtime(light, encoder):
    w, h = light.options.canvas
    fx, rt = loaded(light)
    try:
        assert type(fx) is _lumeth2.Lumeth2Fixture and type(rt) is _lumeth2.Lumeth2Runtime
        assert (fx.model_key, fx.frame_width, fx.frame_height) == ("b1_int8", w, h)
        assert (fx.audio_sample_rate, fx.audio_samples_per_tick) == (16000, 640)
        with pytest.raises(RuntimeError, match="already has a live runtime"):
            _core.Runtime(fx)
        deadline = time.monotonic() + 5
        while rt.get_source_frame(0) is None and time.monotonic() < deadline:
            time.sleep(0.01)
        first, rest = rt.get_source_frame(0), rt.get_source_frame(-1)
        assert first.shape == rest.shape == (h, w, 3) and first.dtype == np.uint8 and first.any()
        assert rt.get_source_frame(3) is None

        # Speech in 20 ms pieces, its padding and the end: every tick, in order.
        pcm = ticks_of(1.2, seed=50)
        for i in range(0, pcm.size, 320):
            rt.push_audio(pcm[i:i + 320])
        rt.push_audio(np.zeros(16 * SPT, np.float32))
        rt.end_utterance()
        got = pull_until(rt, 46)
        assert [t for t, _ in got] == list(range(46))
        assert all(img.shape == (h, w, 3) and img.flags.c_contiguous for _, img in got)
        with pytest.raises(RuntimeError, match="not rendered yet"):
            rt.pull_frame(-1)

        # A barge-in drops the queued ticks; the next audio starts at tick 0.
        rt.push_audio(pcm)
        assert pull_until(rt, 1)[0][0] == 0
        rt.reset_stream()
        assert rt.ticks_available() == 0
        rt.push_audio(pcm)
        rt.push_audio(np.zeros(16 * SPT, np.float32))
        assert [t for t, _ in pull_until(rt, 3)] == [0, 1, 2]
    finally:
        rt.close()
        rt.close()
        fx.close()
        fx.close()
    with pytest.raises(RuntimeError, match="closed"):
        rt.push_audio(pcm)


def test_composing(light, encoder):
    fx, rt = loaded(light)
    try:
        one = ticks_of(0.04, seed=51)
        # Without look-ahead the tick is not rendered: said, and still said later.
        for _ in range(2):
            with pytest.raises(ValueError, match="status=6"):
                rt.tick_compose_to_size(one, -1, 160, 90)
            time.sleep(0.2)
        rt.end_utterance()
        deadline = time.monotonic() + 10
        while True:
            try:
                tick, img = rt.tick_compose_to_size(one, -1, 160, 90)
                break
            except ValueError:
                assert time.monotonic() < deadline
                time.sleep(0.01)
        assert tick == 0 and img.shape == (90, 160, 3)
        assert not img[:, :12].any() and not img[:, 148:].any() and img[:, 12:148].any()
        with pytest.raises(ValueError, match="cursor past end"):
            rt.tick_compose_to_size(one, -1, 160, 90)
        # A buffer that does not continue the last one is the next utterance;
        # its end is marked between two calls with the same buffer, as the
        # session's tail drain does.
        two = np.concatenate([ticks_of(0.2, seed=52), np.zeros(16 * SPT, np.float32)])
        ticks = []
        deadline = time.monotonic() + 20
        while len(ticks) < 5 and time.monotonic() < deadline:
            try:
                ticks.append(rt.tick_compose_to_size(two, -1, 48, 32)[0])
            except ValueError as e:
                assert "status=6" in str(e)
                if not rt._ended:
                    rt.end_utterance()
                time.sleep(0.01)
        assert ticks == [0, 1, 2, 3, 4]
        # After that end, a buffer that repeats its audio, exact zeros where
        # its padding was and then more speech is the next utterance too: it
        # starts at tick 0, not where the last one was composed to.
        three = np.concatenate([two, ticks_of(0.2, seed=54)])
        deadline = time.monotonic() + 20
        while True:
            try:
                tick = rt.tick_compose_to_size(three, -1, 48, 32)[0]
                break
            except ValueError as e:
                assert "status=6" in str(e) and time.monotonic() < deadline
                time.sleep(0.01)
        assert tick == 0
    finally:
        rt.close()
        fx.close()


def test_calls_from_two_threads(light, encoder):
    # The loop's calls come while the worker's utterance is pushed and pulled.
    fx, rt = loaded(light)
    pcm = np.concatenate([ticks_of(1.0, seed=53), np.zeros(16 * SPT, np.float32)])
    stop, calling = threading.Event(), threading.Event()
    got = []
    seen = []  # (ticks the other thread had pulled, picture shape or None)

    def loop_side():
        while not stop.is_set():
            img = rt.get_source_frame(-1)
            seen.append((len(got), None if img is None else img.shape))
            calling.set()

    t = threading.Thread(target=loop_side)
    t.start()
    try:
        assert calling.wait(10.0)  # the other thread is calling before the first push
        rt.push_audio(pcm)
        rt.end_utterance()
        got += pull_until(rt, 20)
        calling.clear()
        assert calling.wait(10.0)  # and still calling between two pulls
        got += pull_until(rt, 21)
    finally:
        stop.set()
        t.join()
        rt.close()
        fx.close()
    assert [k for k, _ in got] == list(range(41))
    assert any(0 < pulled < 41 for pulled, _ in seen)
    assert {shape for _, shape in seen} <= {None, (fx.frame_height, fx.frame_width, 3)}


def lock_in_the_way(folder, monkeypatch):
    (folder / "avatar.lebundle.lock").mkdir()  # where the unwrap's lock file goes
    return r"cannot lock .*/avatar\.lebundle\.lock .*beside their file unless LE_IMX_UNWRAP_ROOT names"


def unwrap_root_under_a_file(folder, monkeypatch):
    (folder / "file").write_bytes(b"")
    monkeypatch.setenv("LE_IMX_UNWRAP_ROOT", str(folder / "file" / "sub"))
    return r"cannot create unwrap dir .*/file/sub\); .*under LE_IMX_UNWRAP_ROOT \(now .*/file/sub\)"


def read_only_folder(folder, monkeypatch):
    if os.geteuid() == 0:
        pytest.skip("root writes into read-only folders")
    folder.chmod(0o555)
    return r"cannot lock .*/avatar\.lebundle\.lock .*beside their file unless LE_IMX_UNWRAP_ROOT names"


@pytest.mark.parametrize("obstacle", [lock_in_the_way, unwrap_root_under_a_file, read_only_folder])
def test_a_packed_avatar_that_cannot_be_unwrapped(light, encoder, tmp_path, monkeypatch, obstacle):
    # The core's own reason, and the variable that unwraps it elsewhere.
    monkeypatch.delenv("LE_IMX_UNWRAP_ROOT", raising=False)
    packed = tmp_path / "avatar.imx"
    packed.write_bytes(light.imx.read_bytes())
    reason = obstacle(tmp_path, monkeypatch)
    try:
        with pytest.raises(ModelLoadError, match="could not unwrap the packed avatar .*" + reason):
            asyncio.run(AsyncAvatar.create(model_path=packed, output_size=None))
    finally:
        tmp_path.chmod(0o755)
    assert not (tmp_path / "avatar.lebundle").exists()


def without_an_encoder(light, tmp_path):
    """The bundle, and no speech encoder where the package looks."""
    return light.dir, {"VELMORA_MODELS_ROOT": str(tmp_path)}


def with_a_broken_model(light, tmp_path):
    """A copy of the bundle whose own a2x_dec.onnx does not parse; its
    speech encoder works, and the package puts it in W2V_ONNX."""
    copy = tmp_path / "bundle"
    shutil.copytree(light.dir, copy)
    (copy / "a2x_dec.onnx").write_bytes(b"not a model")
    return copy, {"VELMORA_W2V_ONNX": str(light.w2v / a2x_models.FULL_NAME)}


# Each case: the avatar and variables (made by the function), and the
# error, with {path} for the avatar and {tmp} for tmp_path.
@pytest.mark.parametrize("avatar, said", [
    (without_an_encoder,
     "{path}: the lumeth2-light engine could not load its speech models (le_a2x_create: $W2V_ONNX not set): no "
     "speech encoder was found; set VELMORA_MODELS_ROOT to the folder that holds it, or VELMORA_W2V_ONNX to its file "
     "(looked at W2V_ONNX: not set; VELMORA_W2V_ONNX: not set; then for a file named a2x_w2v*.onnx, "
     "wav2vec2*8s*.onnx, wav2vec2_int8.onnx, audio_encoder_fp32.onnx or audio_encoder_fp16.onnx in {tmp} and "
     "{tmp}/lumeth2-resources (no such folder): none there)"),
    # The speech encoder is not to blame, and not named.
    (with_a_broken_model,
     "{path}: the lumeth2-light engine could not load its speech models (le_a2x_create: Load model from "
     "{path}/a2x_dec.onnx failed:Protobuf parsing failed.)"),
], ids=["without its speech encoder", "with a broken model of its own"])
def test_a_failed_warm_up_says_what_to_mend(light, monkeypatch, tmp_path, avatar, said):
    for name in ("W2V_ONNX", "VELMORA_W2V_ONNX", "LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX"):
        # Set first, so that what the package sets is undone too.
        monkeypatch.setenv(name, "")
        monkeypatch.delenv(name)
    path, variables = avatar(light, tmp_path)
    for name, value in variables.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ModelLoadError) as e:
        asyncio.run(AsyncAvatar.create(model_path=path, output_size=None))
    assert str(e.value) == said.format(path=path, tmp=tmp_path)


def test_create_on_the_bundle(light, encoder):
    w, h = light.options.canvas

    async def play():
        s = await AsyncAvatar.create(model_path=light.dir, output_size=None)
        try:
            first = s.get_first_frame()
            assert (s.fps, s.frame_width, s.frame_height, s.samples_per_tick) == (25, w, h, 640)
            assert first.shape == (h, w, 3) and first.any()
            assert np.array_equal(first, s._runtime.get_source_frame(0))
        finally:
            s.cleanup()

    asyncio.run(play())
    # The process-wide pools stay after the first engine; a session leaves
    # no thread of its own behind.
    settled = threads_now()
    asyncio.run(play())
    assert threads_settle_to(settled)


A = np.arange(4000, dtype=np.float32)


@pytest.mark.parametrize("prev, pcm, ended, same", [
    (A[:2000], A, False, True),                                        # grown
    (A, A, False, True),                                               # the same buffer again
    (A, A[:3999], False, False),                                       # shorter
    (A[:2000], np.concatenate([A[:1000], -A[1000:]]), False, False),   # other samples from the middle
    (A[:2000], np.concatenate([A[:1990], -A[1990:]]), False, False),   # another last tick
    (A[:2000], np.concatenate([A[:1] + 5, A[1:]]), False, False),      # another first sample
    (np.zeros(3000, np.float32), np.zeros(5000, np.float32), False, True),  # silence grown: indistinguishable
    (A[:0], A, False, True),
    # After the end of the utterance only the very buffer it was given.
    (A, A, True, True),
    (A, A.ravel(), True, True),                                        # a view of it
    (A[:2000], A, True, False),                                        # grown: the next utterance
    (A, A.copy(), True, False),                                        # the same samples again
])
def test_a_buffer_continues_the_last(prev, pcm, ended, same):
    assert _core.continues(prev, pcm, SPT, ended=ended) is same


@pytest.mark.parametrize("opencv", [True, False])
@pytest.mark.parametrize("size, box", [
    ((160, 90), (0, 12, 90, 135)),   # wider: bars left and right
    ((96, 128), (32, 0, 64, 96)),    # taller: bars above and below
    ((48, 32), (0, 0, 32, 48)),      # the same shape, smaller
])
def test_fitting_and_channel_order(monkeypatch, opencv, size, box):
    if not opencv:
        monkeypatch.setattr(_picture, "_cv2", [None])
    rgb = np.zeros((64, 96, 3), np.uint8)
    rgb[..., 0], rgb[..., 1], rgb[..., 2] = 200, 100, 10
    bgr = _picture.to_bgr(rgb)
    assert bgr is rgb and tuple(bgr[0, 0]) == (10, 100, 200)
    out = _picture.Fit(96, 64, *size)(bgr)
    top, left, nh, nw = box
    assert out.shape == (size[1], size[0], 3) and out.dtype == np.uint8
    inside = np.zeros(out.shape[:2], bool)
    inside[top:top + nh, left:left + nw] = True
    assert (out[inside] == (10, 100, 200)).all() and not out[~inside].any()
