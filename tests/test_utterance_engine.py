"""The utterance engine through the ctypes mirror: its records line up with
the C ones and one utterance comes out as speech, ramp and idle frames."""

import ctypes
import time

import numpy as np
import pytest

from tests.fixtures import a2x_models, light_bundle as lb
from velmora import _libquill


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return lb.build(tmp_path_factory.mktemp("utt") / "bundle")


def speak_once(lib, ctx, utt, samples: int) -> list[tuple[int, int, int, int]]:
    """Waits until the engine is ready, speaks `samples` of the fixture speech
    as one utterance and pulls frames through its ramp to the first idle
    frame after it: (seq, kind, source_index, ordinal) of each."""
    deadline = time.monotonic() + 10
    while lib.le_utt_ready(utt) == 0 and time.monotonic() < deadline:
        time.sleep(0.002)
    assert lib.le_utt_ready(utt) == 1, lib.le_utt_last_error()
    pcm = np.clip(a2x_models.speech(samples / 16000) * 32767, -32768, 32767).astype(np.int16)
    assert lib.le_utt_push_audio(utt, pcm.ctypes.data, pcm.size) == 1
    lib.le_utt_end_utterance(utt)
    w, h = lib.le_width(ctx), lib.le_height(ctx)
    rgb = np.zeros(w * h * 3, np.uint8)
    info = _libquill.le_utt_frame_info()
    frames = []
    while time.monotonic() < deadline + 10:
        if lib.le_utt_pull_frame(utt, rgb.ctypes.data, rgb.size, ctypes.byref(info)) == 1:
            frames.append((info.seq, info.kind, info.source_index, info.ordinal))
            if frames[-1][1] == 0 and any(f[1] == 2 for f in frames):
                break
        else:
            time.sleep(0.001)
    return frames


def test_one_utterance_through_the_mirror(bundle, monkeypatch):
    built = _libquill.library_paths()[1]
    if built is None or not built.is_file():
        pytest.skip("LE_BUILD_DIR does not point at a built tree")
    monkeypatch.setenv("W2V_ONNX", str(bundle.w2v / a2x_models.FULL_NAME))
    lib = _libquill.with_utterance()
    ctx = lib.le_create(str(bundle.dir).encode(), b"b1_fp32", 1, None)
    assert ctx, lib.le_last_error()
    utt = lib.le_utt_open(ctx, str(bundle.dir).encode())
    try:
        assert utt, lib.le_utt_last_error()
        frames = speak_once(lib, ctx, utt, 9000)
        assert [f[0] for f in frames] == list(range(len(frames)))
        speech = [f for f in frames if f[1] == 1]
        assert [f[3] for f in speech] == list(range(-(-9000 // 640)))
        assert [f[3] for f in frames if f[1] == 2] == [-1] * 6
        stats = _libquill.le_utt_stats()
        lib.le_utt_get_stats(utt, ctypes.byref(stats))
        assert (stats.speech_frames_out, stats.utterances, stats.state) == (len(speech), 1, 0)
        skipped, last = ctypes.c_int64(-5), ctypes.c_int64(-5)
        latency = ctypes.c_double(0)
        assert lib.le_utt_playout_stats(utt, ctypes.byref(skipped), ctypes.byref(last), ctypes.byref(latency)) == 0
        assert (skipped.value, last.value, latency.value) == (0, -1, -1.0)
        text = ctypes.create_string_buffer(64)
        count = ctypes.c_int64(-1)
        assert lib.le_utt_render_status(utt, text, len(text), ctypes.byref(count)) == 0
        assert count.value == 0 and text.value == b""
    finally:
        lib.le_utt_destroy(utt)
        lib.le_destroy(ctx)
