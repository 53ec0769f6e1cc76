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
import re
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
_PPM_SPACE = b" \t\n\r\f\v"
# Blanks and "#" comments, which run to the next CR or LF; group 2 is the
# last item when that is a comment. Each byte has one reading, and a match
# is only taken as far as it goes, so it never backtracks.
_PPM_SEPARATOR = re.compile(rb"(?:([ \t\n\r\f\v])|(#[^\r\n]*))*")
_PPM_COMMENT_TEXT = re.compile(rb"[^\r\n]+")
_PPM_ZEROS = re.compile(rb"0+")
_PPM_DIGITS = re.compile(rb"[0-9]+")
# Significant digits a header number may have: more are far past every bound.
_PPM_DIGITS_MAX = 18
# The face file is read in pieces of this many bytes while its header lasts.
_PPM_PIECE = 1 << 16


def mouth_rows(samples, height):
    """How many of the mouth rectangle's ``height`` rows a tick of float
    ``samples`` opens."""
    import numpy as np

    x = np.nan_to_num(np.asarray(samples, np.float64), nan=0.0, posinf=1.0, neginf=-1.0)
    rms = math.sqrt(float(np.mean(x * x))) if x.size else 0.0
    return int(round(min(1.0, rms * MOUTH_GAIN) * height))


def _refuse(path, why):
    return ValueError(f"{path}: not a lumeth1 avatar ({why})")


class _Scan:
    """An open file read forward in pieces of _PPM_PIECE bytes."""

    def __init__(self, f):
        self.f, self.buf, self.at, self.start = f, b"", 0, 0

    @property
    def offset(self):
        return self.start + self.at

    def peek(self):
        """The next byte, or None at the file's end."""
        if self.at == len(self.buf):
            self.start += len(self.buf)
            self.buf, self.at = self.f.read(_PPM_PIECE), 0
        return self.buf[self.at] if self.buf else None

    def run(self, pattern, keep=0):
        """Passes the run of bytes from here that ``pattern`` (one byte class,
        repeated) matches, across pieces: (its length, its first ``keep`` bytes)."""
        n, kept = 0, b""
        while self.peek() is not None:
            m = pattern.match(self.buf, self.at)
            if m is None:
                break
            kept += self.buf[self.at:min(m.end(), self.at + keep - len(kept))]
            n += m.end() - self.at
            self.at = m.end()
            if self.at < len(self.buf):
                break
        return n, kept

    def read(self, n):
        """The next ``n`` bytes, fewer at the file's end."""
        out = self.buf[self.at:self.at + n]
        self.at += len(out)
        if len(out) < n:
            more = self.f.read(n - len(out))
            self.start += len(self.buf) + len(more)
            self.buf, self.at = b"", 0
            out += more
        return out


def _ppm_header(scan, shown):
    """(width, height, levels) of the binary PPM read through ``scan``, left
    at its first pixel byte. One pass: "P6", then three decimal numbers,
    each after blanks or "#" comments (which run to the next CR or LF),
    then the one blank that ends the header. A header that breaks these
    rules is refused naming where and how."""
    if scan.read(2) != b"P6":
        raise _refuse(shown, "the face picture is not a binary PPM (P6) file")

    def broken(expected):
        b = scan.peek()
        if b is None:
            return _refuse(shown, f"the face picture ends inside its header, where {expected} should be")
        return _refuse(shown, f"the face picture's header has {bytes([b])!r} at byte {scan.offset} "
                              f"where {expected} should be")

    values = []
    for after, what in (("its magic", "width"), ("its width", "height"), ("its height", "levels")):
        if not _ppm_separator(scan):
            raise broken(f"a blank or comment after {after}")
        zeros, _ = scan.run(_PPM_ZEROS)
        n, digits = scan.run(_PPM_DIGITS, keep=_PPM_DIGITS_MAX)
        if not zeros + n:
            raise broken(f"its {what}")
        if n > _PPM_DIGITS_MAX:
            raise _refuse(shown, f"the face picture's {what} has {n} digits")
        values.append(int(digits or b"0"))
    b = scan.peek()
    if b is None or b not in _PPM_SPACE:
        raise broken("the blank that ends it")
    scan.at += 1
    return values


def _ppm_separator(scan):
    """Passes blanks and comments, across pieces; whether there was any."""
    seen = False
    while scan.peek() is not None:
        m = _PPM_SEPARATOR.match(scan.buf, scan.at)
        if m.end() == scan.at:
            break
        seen, scan.at = True, m.end()
        if scan.at < len(scan.buf):
            break
        if m.lastindex == 2:
            scan.run(_PPM_COMMENT_TEXT)  # the comment goes on in the next piece
    return seen


def _read_ppm(path, shown):
    """The binary PPM at ``path`` as an H x W x 3 uint8 RGB array. Only its
    header and pixels are read; bytes after them are left."""
    import numpy as np

    try:
        with open_container(path) as f:
            scan = _Scan(f)
            w, h, maxval = _ppm_header(scan, shown)
            if maxval != 255:
                raise _refuse(shown, f"the face picture has {maxval} levels, not 255")
            if not (1 <= w <= MAX_SIDE and 1 <= h <= MAX_SIDE):
                raise _refuse(shown, f"the face picture is {w}x{h}; sides must be 1 to {MAX_SIDE}")
            body = scan.read(w * h * 3)
    except OSError as e:
        raise _refuse(shown, f"cannot read its face picture: {e.strerror or e}") from None
    if len(body) < w * h * 3:
        raise _refuse(shown, f"the face picture ends early ({len(body)} of {w * h * 3} pixel bytes)")
    return np.frombuffer(body, np.uint8).reshape(h, w, 3)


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
