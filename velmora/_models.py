"""Records of the live API: the audio that goes into a session and the frames
that come out of it.

`AudioChunk` holds 16-bit mono samples with their rate; `VideoControl` carries
a chunk (or only an end-of-speech mark) into a session; `VideoFrame` carries
one picture with the audio it belongs to out of it. Frames accept attributes
beyond their fields; `dataclasses.replace` copies the fields only.
"""

import operator
import uuid
from dataclasses import dataclass, field

import numpy as np

__all__ = ["AudioChunk", "VideoControl", "VideoFrame", "INT16_MAX", "MIN_SAMPLE_RATE"]

# Positive full scale of 16-bit samples: float samples in [-1, 1] times this
# fit in int16.
INT16_MAX = 32767
# Lowest audio rate taken, in Hz: below any speech source (telephone audio is
# 8000). Audio is brought to 16 kHz, so a piece never grows by more than
# 16000 / 4000 = 4 times its samples.
MIN_SAMPLE_RATE = 4000
_PCM16_ONLY = "audio data must be 16-bit PCM (an int16 array, or its bytes)"
# Item formats of a memoryview over bytes.
_BYTE_FORMATS = ("B", "b", "c")


def _refuse_unless_pcm16(data):
    """TypeError, naming its element type, for a NumPy array of anything
    but 16-bit signed integers (of either byte order): float samples read
    as 16-bit PCM would play as noise."""
    if isinstance(data, np.ndarray) and (data.dtype.kind != "i" or data.dtype.itemsize != 2):
        raise TypeError(f"{_PCM16_ONLY}, not an array of {data.dtype}: convert float samples in [-1, 1] with "
                        f'(np.clip(x, -1, 1) * {INT16_MAX}).astype("<i2")')


def _refuse_unless_int16_array(data):
    """TypeError for an audio chunk's data that is not an array of 16-bit
    signed integers: bytes-like data would be read a byte to a sample."""
    if not isinstance(data, np.ndarray):
        raise TypeError(f"an AudioChunk's data must be an int16 array, not {type(data).__name__}: read 16-bit PCM "
                        'bytes with np.frombuffer(data, dtype="<i2")')
    _refuse_unless_pcm16(data)


def _samples_of(data):
    """``data`` (an int16 array, 16-bit PCM bytes, or a memoryview of bytes
    or of int16 items) as a new int16 array; TypeError for other data, the
    same as for an array of its items when it is a memoryview of them."""
    if isinstance(data, np.ndarray):
        _refuse_unless_pcm16(data)
        return data.astype(np.int16).reshape(-1)
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"{_PCM16_ONLY}, not {type(data).__name__}") from None
    if view.format.lstrip("@=<>!") not in _BYTE_FORMATS:
        try:
            items = np.asarray(view)
        except (TypeError, ValueError):
            raise TypeError(f"{_PCM16_ONLY}, not a memoryview of {view.format!r} items") from None
        return _samples_of(items)
    if view.nbytes % 2:
        raise ValueError(f"16-bit PCM has an even number of bytes, got {view.nbytes}")
    return np.frombuffer(view.tobytes(), dtype="<i2").astype(np.int16)


def _empty_pcm():
    return np.zeros(0, dtype=np.int16)


@dataclass(eq=False)
class AudioChunk:
    """Mono 16-bit samples (``data``, a 1-D int16 array) at ``sample_rate`` Hz;
    ``last_chunk`` marks the end of an utterance's speech."""

    data: np.ndarray = field(default_factory=_empty_pcm)
    sample_rate: int = 16000
    last_chunk: bool = False


def _pcm_rate(sample_rate):
    """The rate as an int; ValueError unless it is an integer of at least
    `MIN_SAMPLE_RATE` Hz."""
    if isinstance(sample_rate, bool):
        raise ValueError(f"audio sample rate must be a positive integer number of Hz, got {sample_rate!r}")
    try:
        rate = operator.index(sample_rate)
    except TypeError:
        raise ValueError(f"audio sample rate must be a positive integer number of Hz, got {sample_rate!r}") from None
    if rate <= 0:
        raise ValueError(f"audio sample rate must be a positive integer number of Hz, got {rate}")
    if rate < MIN_SAMPLE_RATE:
        raise ValueError(f"audio sample rate {rate} Hz is below {MIN_SAMPLE_RATE} Hz, the lowest rate taken")
    return rate


@dataclass(eq=False)
class VideoControl:
    """One input record of a session: an audio chunk (or None) of the
    utterance ``message_id``, or an end-of-speech mark."""

    audio: AudioChunk | None = None
    message_id: str | None = None
    end_of_speech: bool = False

    @classmethod
    def from_audio(cls, data, sample_rate, last_chunk=True):
        """A control carrying ``data`` (little-endian 16-bit PCM bytes, an
        int16 NumPy array or a memoryview of int16 items, copied) at
        ``sample_rate`` Hz, with a new message id. ValueError for a rate that
        is not an integer of at least `MIN_SAMPLE_RATE` Hz or PCM of an odd
        number of bytes; TypeError for data that is neither bytes-like nor
        int16 samples (a memoryview of floats included)."""
        samples = _samples_of(data)
        rate = _pcm_rate(sample_rate)
        chunk = AudioChunk(data=samples, sample_rate=rate, last_chunk=bool(last_chunk))
        return cls(audio=chunk, message_id=uuid.uuid4().hex)


@dataclass(eq=False)
class VideoFrame:
    """One output frame: ``bgr_image`` (H x W x 3 uint8, BGR) or None, the
    tick's ``audio_chunk`` or None, its ``frame_index`` in the utterance, the
    utterance's ``source_message_id`` and the ``end_of_speech`` mark."""

    bgr_image: np.ndarray | None = None
    audio_chunk: AudioChunk | None = None
    frame_index: int = 0
    source_message_id: str | None = None
    end_of_speech: bool = False
