"""The lumeth1 family of the native runtime: first-generation avatars.

A lumeth1 avatar is a directory without "manifest.json" that holds
"lumeth1.json", a small descriptor::

    {"format": "lumeth1-avatar-v0", "face": "face.ppm", "mouth": [x, y, w, h]}

and the face picture it names: a binary PPM (P6, 8-bit RGB) file beside it.
``mouth`` is the rectangle of the face, in pixels, that opens with speech.

The runtime makes one picture per tick of 640 samples (25 per second at
16 kHz): the face in BGR order with the mouth opened in proportion to the
loudness (RMS) of that tick's samples. A tick is rendered once all of its
samples are in; a shorter tail is never rendered.
"""

import json
import math
import os
import threading

from velmora import _runtime_base as _base
from velmora._offline import open_container

__all__ = ["Lumeth1Fixture", "Lumeth1Runtime", "DESCRIPTOR", "FORMAT", "SAMPLE_RATE", "SAMPLES_PER_TICK",
           "MOUTH_BGR", "MOUTH_GAIN", "MAX_SIDE", "mouth_rows"]

DESCRIPTOR = "lumeth1.json"
FORMAT = "lumeth1-avatar-v0"
SAMPLE_RATE = 16000
SAMPLES_PER_TICK = 640
# The inside of an open mouth, BGR.
MOUTH_BGR = (40, 30, 110)
# Openness is the tick's RMS times this, at most 1: speech at an RMS of a
# quarter of full scale opens the mouth fully.
MOUTH_GAIN = 4.0
MAX_SIDE = 4096
_MAX_DESCRIPTOR_BYTES = 64 * 1024
# The PPM header (magic, width, height, levels) must end within this many
# bytes; comments included.
_MAX_PPM_HEADER = 4096
_PPM_SPACE = b" \t\n\r\f\v"


def mouth_rows(samples, height):
    """How many of the mouth rectangle's ``height`` rows a tick of float
    ``samples`` opens."""
    import numpy as np

    x = np.nan_to_num(np.asarray(samples, np.float64), nan=0.0, posinf=1.0, neginf=-1.0)
    rms = math.sqrt(float(np.mean(x * x))) if x.size else 0.0
    return int(round(min(1.0, rms * MOUTH_GAIN) * height))


def _refuse(path, why):
    return ValueError(f"{path}: not a lumeth1 avatar ({why})")


def _ppm_header(raw):
    """(width, height, levels, offset of the first pixel byte) of the binary
    PPM whose bytes begin ``raw``, or None when it does not begin with a P6
    header. One pass over at most `_MAX_PPM_HEADER` bytes: "P6", then three
    decimal numbers, each after blanks or "#" comments running to a line
    end, then the one blank that ends the header."""
    head = raw[:_MAX_PPM_HEADER]
    if not head.startswith(b"P6"):
        return None
    at, values = 2, []
    while len(values) < 3:
        start = at
        while at < len(head):
            if head[at] in _PPM_SPACE:
                at += 1
            elif head[at] == ord("#"):
                end = head.find(b"\n", at)
                if end < 0:
                    return None
                at = end + 1
            else:
                break
        if at == start:
            return None
        digits = at
        while at < len(head) and 0x30 <= head[at] <= 0x39:
            at += 1
        if at == digits:
            return None
        values.append(int(head[digits:at]))
    if at >= len(head) or head[at] not in _PPM_SPACE:
        return None
    return (*values, at + 1)


def _read_ppm(path, shown):
    """The binary PPM at ``path`` as an H x W x 3 uint8 RGB array."""
    import numpy as np

    limit = 64 + MAX_SIDE * MAX_SIDE * 3
    try:
        with open_container(path) as f:
            raw = f.read(limit + 1)
    except OSError as e:
        raise _refuse(shown, f"cannot read its face picture: {e.strerror or e}") from None
    if len(raw) > limit:
        raise _refuse(shown, "the face picture is too large")
    header = _ppm_header(raw)
    if header is None:
        raise _refuse(shown, "the face picture is not a binary PPM (P6) file")
    w, h, maxval, start = header
    if maxval != 255:
        raise _refuse(shown, f"the face picture has {maxval} levels, not 255")
    if not (1 <= w <= MAX_SIDE and 1 <= h <= MAX_SIDE):
        raise _refuse(shown, f"the face picture is {w}x{h}; sides must be 1 to {MAX_SIDE}")
    body = raw[start:]
    if len(body) < w * h * 3:
        raise _refuse(shown, f"the face picture ends early ({len(body)} of {w * h * 3} pixel bytes)")
    return np.frombuffer(body, np.uint8, w * h * 3).reshape(h, w, 3)


def _plain_name(name):
    return isinstance(name, str) and name not in ("", ".", "..") and "/" not in name and "\0" not in name


class Lumeth1Fixture(_base.Fixture):
    """A lumeth1 avatar loaded from its directory. ``face`` is the picture
    as H x W x 3 BGR, ``mouth`` its (x, y, w, h) rectangle. Raises
    ValueError for anything that is not a lumeth1 avatar."""

    engine_ids = ("lumeth1",)
    audio_sample_rate = SAMPLE_RATE
    audio_samples_per_tick = SAMPLES_PER_TICK

    def __init__(self, path, preferred_ep=None, intra_op_threads=0):
        import numpy as np

        shown = os.fsdecode(os.fspath(path))
        if not os.path.isdir(shown):
            raise _refuse(shown, "not a directory")
        if os.path.lexists(os.path.join(shown, "manifest.json")):
            raise _refuse(shown, "it has a manifest.json, so it belongs to a later engine")
        try:
            with open_container(os.path.join(shown, DESCRIPTOR)) as f:
                raw = f.read(_MAX_DESCRIPTOR_BYTES + 1)
        except OSError as e:
            raise _refuse(shown, f"cannot read {DESCRIPTOR}: {e.strerror or e}") from None
        if len(raw) > _MAX_DESCRIPTOR_BYTES:
            raise _refuse(shown, f"{DESCRIPTOR} is larger than {_MAX_DESCRIPTOR_BYTES} bytes")
        try:
            desc = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError) as e:
            raise _refuse(shown, f"{DESCRIPTOR} is not valid JSON: {e}") from None
        if not isinstance(desc, dict) or desc.get("format") != FORMAT:
            raise _refuse(shown, f"{DESCRIPTOR} does not declare the format {FORMAT!r}")
        face = desc.get("face")
        if not _plain_name(face):
            raise _refuse(shown, "its face picture must be named by a plain file name in the avatar")
        mouth = desc.get("mouth")
        if not (isinstance(mouth, list) and len(mouth) == 4
                and all(type(v) is int for v in mouth)):
            raise _refuse(shown, "its mouth must be four whole numbers [x, y, w, h]")
        rgb = _read_ppm(os.path.join(shown, face), shown)
        x, y, w, h = mouth
        if x < 0 or y < 0 or w < 1 or h < 1 or x + w > rgb.shape[1] or y + h > rgb.shape[0]:
            raise _refuse(shown, f"its mouth {mouth} is not inside the {rgb.shape[1]}x{rgb.shape[0]} face")
        self.path = shown
        self.preferred_ep = preferred_ep
        self.intra_op_threads = int(intra_op_threads or 0)
        self.face = np.ascontiguousarray(rgb[:, :, ::-1])
        self.face.setflags(write=False)
        self.mouth = (x, y, w, h)
        self.frame_height, self.frame_width = rgb.shape[:2]

    def render(self, samples):
        """The picture of one tick of float ``samples``: a new BGR array."""
        frame = self.face.copy()
        x, y, w, h = self.mouth
        rows = mouth_rows(samples, h)
        top = y + (h - rows) // 2
        frame[top:top + rows, x:x + w] = MOUTH_BGR
        return frame


class Lumeth1Runtime(_base.Runtime):
    """A stream of ticks over a `Lumeth1Fixture`. Calls may come from
    several threads; each runs under one lock."""

    def __init__(self, fixture):
        import numpy as np

        self._np = np
        self._fx = fixture
        self._lock = threading.Lock()
        self._closed = False
        self._clear()

    def _clear(self):
        self._buf = self._np.zeros(0, self._np.float32)
        self._at = 0       # first sample not yet rendered
        self._tick = 0     # ticks pulled in this stream
        self._cursor = 0   # next tick tick_compose_to_size composes
        self._composed = None  # the buffer it was last given

    def _live(self):
        if self._closed:
            raise RuntimeError("this lumeth1 runtime is closed")

    def push_audio(self, samples):
        """Appends 16 kHz mono float samples (a 1-D array) to the stream."""
        np = self._np
        x = np.asarray(samples, np.float32)
        if x.ndim != 1:
            raise ValueError(f"push_audio takes a 1-D array of samples, not {x.ndim}-D")
        with self._lock:
            self._live()
            self._buf = np.concatenate([self._buf[self._at:], x])
            self._at = 0

    def ticks_available(self):
        """Whole ticks pushed and not yet pulled."""
        with self._lock:
            return (len(self._buf) - self._at) // SAMPLES_PER_TICK

    def pull_frame(self, index=None):
        """The next ready tick's picture (H x W x 3 BGR); with -1, the pair
        (tick number, picture). RuntimeError when no tick is ready."""
        if index is not None and index != -1:
            raise ValueError(f"pull_frame takes -1 or nothing, not {index!r}")
        with self._lock:
            self._live()
            if len(self._buf) - self._at < SAMPLES_PER_TICK:
                raise RuntimeError("pull_frame: no tick is ready")
            samples = self._buf[self._at:self._at + SAMPLES_PER_TICK]
            self._at += SAMPLES_PER_TICK
            tick = self._tick
            self._tick += 1
        frame = self._fx.render(samples)
        return frame if index is None else (tick, frame)

    def tick_compose_to_size(self, pcm, index, width, height):
        """The pair (tick number, picture at width x height) of the next tick
        of the whole utterance buffer ``pcm``; a tick the buffer only begins
        is completed with silence. ValueError "cursor past end" when the
        buffer holds no further tick. A buffer that does not continue the
        last one (`velmora._runtime_base.continues`) starts again at tick 0."""
        np = self._np
        if index != -1:
            raise ValueError(f"tick_compose_to_size takes -1 as its index, not {index!r}")
        width, height = int(width), int(height)
        if not (1 <= width <= MAX_SIDE and 1 <= height <= MAX_SIDE):
            raise ValueError(f"tick_compose_to_size: {width}x{height} is not a picture size")
        x = np.asarray(pcm, np.float32).ravel()
        with self._lock:
            self._live()
            if self._composed is not None and not _base.continues(self._composed, x, SAMPLES_PER_TICK):
                self._cursor = 0
            self._composed = x
            tick = self._cursor
            start = tick * SAMPLES_PER_TICK
            if start >= len(x):
                raise ValueError(f"tick_compose_to_size: cursor past end (tick {tick}, "
                                 f"the buffer holds {len(x)} samples)")
            self._cursor += 1
        samples = np.zeros(SAMPLES_PER_TICK, np.float32)
        part = x[start:start + SAMPLES_PER_TICK]
        samples[:len(part)] = part
        return tick, _resize(self._fx.render(samples), width, height)

    def end_utterance(self):
        """Nothing to do: every whole tick is ready as soon as it is pushed."""

    def reset_stream(self):
        """Drops pending audio and starts the ticks again from 0."""
        with self._lock:
            self._clear()

    def get_source_frame(self, index):
        """The face (index 0) or the resting picture (-1, the face with the
        mouth closed) as a new BGR array; None for any other index."""
        if index not in (0, -1):
            return None
        return self._fx.face.copy()

    def close(self):
        with self._lock:
            self._closed = True
            self._clear()


Lumeth1Fixture.runtime_class = Lumeth1Runtime


def _resize(frame, width, height):
    """Nearest-neighbour resize of an H x W x C array to height x width."""
    import numpy as np

    h, w = frame.shape[:2]
    if (w, h) == (width, height):
        return frame
    rows = (np.arange(height) * h) // height
    cols = (np.arange(width) * w) // width
    return np.ascontiguousarray(frame[rows][:, cols])
