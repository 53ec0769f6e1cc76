"""The live module's constants, records and PCM conversion."""

import dataclasses

import numpy as np
import pytest

import velmora._avatar as m
from velmora._models import INT16_MAX, AudioChunk, VideoControl, VideoFrame


def test_module_surface():
    assert m.__all__ == ["AsyncAvatar"]
    assert (m._FPS, m._DEFAULT_OUTPUT_SIZE, m._C2_FEED_SLICE_SAMPLES, m._SAMPLE_RATE_HZ) == (25, (1280, 720), 25600,
                                                                                           16000)
    assert m._log.name == "velmora"
    assert m._STREAM_END is not None and not isinstance(m._STREAM_END, (VideoFrame, BaseException))
    assert INT16_MAX * 1.0 == np.iinfo(np.int16).max


def f32(*v):
    return np.array(v, dtype=np.float32)


@pytest.mark.parametrize("pcm, src, dst, want", [
    (np.arange(320, dtype=np.float32), 32000, 16000, np.arange(0, 320, 2, dtype=np.float32)),
    (f32(7), 32000, 16000, f32()),            # 0.5 rounds to 0: empty, dtype kept
    (f32(1, 2, 3), 32000, 16000, f32(1, 2.5)),  # 1.5 rounds to 2
    (f32(1, 2, 3, 4, 5), 32000, 16000, f32(1, 3.5)),  # 2.5 rounds to 2 (ties to even)
    (f32(0, 1), 8000, 16000, f32(0, 0.5, 1, 1)),  # past the last point: the last sample
    (f32(0.25), 16000, 48000, f32(0.25, 0.25, 0.25)),
    (np.array([0, 100, 200], dtype=np.int16), 16000, 32000, np.array([0, 50, 100, 150, 200, 200], dtype=np.int16)),
    (np.array([0.0, 1.0], dtype=np.float64), 16000, 24000, np.array([0, 2 / 3, 1.0])),
    (f32(1, 2, 3), 16000, -16000, f32()),     # a negative rate gives no samples
])
def test_resample_table(pcm, src, dst, want):
    out = m._resample_linear(pcm, src, dst)
    assert out.dtype == pcm.dtype and out.shape == want.shape
    np.testing.assert_allclose(out, want, rtol=1e-6)


def test_resample_returns_the_input_itself():
    x = f32(1, 2, 3)
    empty = f32()
    assert m._resample_linear(x, 16000, 16000) is x
    assert m._resample_linear(pcm=empty, src_sr=32000, dst_sr=16000) is empty
    with pytest.raises(ZeroDivisionError):
        m._resample_linear(x, 0, 16000)


def test_resample_reads_input_at_fractional_positions():
    x = np.linspace(-1, 1, 441, dtype=np.float32)
    out = m._resample_linear(x, 44100, 16000)
    assert out.size == 160  # 441 * 16000 / 44100 = 160
    pos = np.arange(160) * 441 / 160
    np.testing.assert_allclose(out, np.interp(pos, np.arange(441), x), rtol=0, atol=1e-6)


def test_i16_to_f32():
    src = np.array([0, INT16_MAX, -INT16_MAX, -32768, 16384], dtype=np.int16)
    keep = src.copy()
    out = m._i16_to_f32(src)
    assert out.dtype == np.float32 and out.shape == src.shape
    np.testing.assert_array_equal(out, np.array([0, 32767, -32767, -32768, 16384], dtype=np.float32) / np.float32(32767))
    assert out[1] == 1.0 and out[2] == -1.0
    np.testing.assert_array_equal(src, keep)
    assert m._i16_to_f32(np.zeros((2, 3), dtype=np.int16)).shape == (2, 3)


def test_frames_take_extra_attributes_that_copies_drop():
    f = VideoFrame()
    assert (f.bgr_image, f.audio_chunk, f.frame_index, f.source_message_id, f.end_of_speech) == (None, None, 0, None,
                                                                                             False)
    f._vm_note = print
    f._vm_resting = True
    g = dataclasses.replace(f, frame_index=4)
    assert g.frame_index == 4 and not hasattr(g, "_vm_note") and getattr(g, "_vm_resting", False) is False
    assert AudioChunk(data=np.zeros(3, np.int16), sample_rate=16000, last_chunk=True).data.size == 3


@pytest.mark.parametrize("data, rate, error", [
    (b"\x01\x00\x02", 16000, ValueError),   # odd number of bytes
    (b"\x01\x00", 0, ValueError),
    (b"\x01\x00", None, ValueError),
    (b"\x01\x00", -16000, ValueError),
    (b"\x01\x00", 16000.0, ValueError),
    (b"\x01\x00", "16000", ValueError),
    (b"\x01\x00", True, ValueError),
    (b"\x01\x00", 1, ValueError),         # no source is that slow: refused, not resampled 16000-fold
    (b"\x01\x00", 3999, ValueError),
    ("\x01\x00", 16000, TypeError),
    ([1, 0], 16000, TypeError),
])
def test_from_audio_refuses(data, rate, error):
    with pytest.raises(error) as e:
        VideoControl.from_audio(data, rate, True)
    if error is TypeError:
        assert str(e.value) == ("audio data must be 16-bit PCM (an int16 array, or its bytes), not "
                                + type(data).__name__)


def test_from_audio_record():
    pcm = np.array([1, -2, 32767, -32768], dtype="<i2").tobytes()
    a = VideoControl.from_audio(pcm, np.int32(8000), False)
    b = VideoControl.from_audio(bytearray(pcm), 16000, 1)
    assert a.message_id is not None and b.message_id is not None and a.message_id != b.message_id
    assert a.audio.data.dtype == np.int16 and a.audio.data.flags.c_contiguous and a.audio.data.flags.writeable
    assert a.audio.data.tolist() == [1, -2, 32767, -32768]
    assert (a.audio.sample_rate, a.audio.last_chunk, b.audio.last_chunk, a.end_of_speech) == (8000, False, True, False)
    assert type(a.audio.sample_rate) is int
    assert VideoControl.from_audio(b"", 16000).audio.data.size == 0
    eos = VideoControl(end_of_speech=True)
    assert (eos.audio, eos.message_id) == (None, None)


# 0.1 s of a sine at half scale, as a speech synthesiser hands it out, and
# as the 16-bit samples a session takes.
SINE = 0.5 * np.sin(2 * np.pi * 440 * np.arange(1600) / 16000)
PCM = (np.clip(SINE, -1, 1) * 32767).astype("<i2")
CONVERSION = '(np.clip(x, -1, 1) * 32767).astype("<i2")'
# Forms of the samples: (data, taken by push_audio and from_audio, taken as
# an AudioChunk's data). An array, or a memoryview, of anything but 16-bit
# integers is refused, whatever its byte count; a chunk takes an int16 array
# only.
FORMS = {
    "float32": (SINE.astype(np.float32), False, False),
    "float64": (SINE, False, False),
    "int32": (PCM.astype(np.int32), False, False),
    "uint16": (PCM.astype(np.uint16), False, False),
    "uint8 view of the bytes": (PCM.view(np.uint8), False, False),
    "memoryview of float32": (memoryview(SINE.astype(np.float32)), False, False),
    "int16": (PCM, True, True),
    "big-endian int16": (PCM.astype(">i2"), True, True),
    "bytes": (PCM.tobytes(), True, False),
    "bytearray": (bytearray(PCM.tobytes()), True, False),
    "memoryview of the bytes": (memoryview(PCM.tobytes()), True, False),
    "memoryview of int16": (memoryview(PCM), True, False),
}


def refusal(data):
    """What an array (or a memoryview) of ``data``'s element type is refused
    with."""
    return (f"audio data must be 16-bit PCM (an int16 array, or its bytes), not an array of "
            f"{np.asarray(data).dtype}: convert float samples in [-1, 1] with {CONVERSION}")


def chunk_refusal(data):
    """What an AudioChunk whose data is ``data`` is refused with."""
    if isinstance(data, np.ndarray):
        return refusal(data)
    return (f"an AudioChunk's data must be an int16 array, not {type(data).__name__}: read 16-bit PCM bytes with "
            'np.frombuffer(data, dtype="<i2")')


@pytest.mark.parametrize("form", FORMS)
def test_from_audio_takes_16_bit_samples_only(form):
    data, taken, _ = FORMS[form]
    if not taken:
        with pytest.raises(TypeError) as e:
            VideoControl.from_audio(data, 16000, True)
        assert str(e.value) == refusal(data)
        return
    samples = VideoControl.from_audio(data, 16000, True).audio.data
    assert samples.dtype == np.int16 and samples.flags.c_contiguous and samples.flags.writeable
    np.testing.assert_array_equal(samples, PCM)
    assert not np.shares_memory(samples, np.asarray(data))


@pytest.mark.parametrize("rate, samples", [(4000, 1600), (8000, 320), (44100, 882), (16000, 640)])
def test_a_push_grows_at_most_four_times_at_16_khz(rate, samples):
    from velmora._avatar import _chunk_pcm16

    chunk = VideoControl.from_audio(np.ones(samples, np.int16).tobytes(), rate, False).audio
    out = _chunk_pcm16(chunk)
    assert out.dtype == np.int16 and out.size == round(samples * 16000 / rate) <= 4 * samples
