"""The render-stream wire protocol and its serve loop.

Host to client: one line "READY <json>\\n", then frame records (int32 index,
FH x FW x 3 RGB888 bytes) and flush markers (int32 -1). Client to host:
records opening with a uint32 count word: 0xFFFFFFFF flush, 0xFFFFFFFE
reset, 0 .. 2^24 an audio record of that many float32 samples, anything
else a desync. All integers and samples are little-endian.
"""

import json
import math
import struct
import time

from . import _state
from ._geometry import FH, FPS, FW, SPC, SR, STEADY_PX
from ._stream import _elog, emit, read_exact

FLUSH = 0xFFFFFFFF
RESET = 0xFFFFFFFE
MAX_SAMPLES = 1 << 24
MARKER = struct.pack("<i", -1)
PROGRESS_EVERY_S = 5.0

_COUNT = struct.Struct("<I")

# The clock behind the progress line (seconds, monotonic).
_clock = time.perf_counter


def ready_line(cc_descriptor):
    """The start line's bytes for a colour descriptor (None when no
    correction is applied)."""
    obj = {"fps": FPS, "width": FW, "height": FH, "sample_rate": SR, "color": cc_descriptor}
    return b"READY " + json.dumps(obj, separators=(",", ":")).encode("utf-8") + b"\n"


def _progress(renderer):
    n, wall = renderer._c_n, renderer._c_wall
    per_chunk = wall / max(n, 1)
    # A coarse clock or a renderer that costs nothing can leave the wall time at 0.
    fps = STEADY_PX / per_chunk if per_chunk else math.inf
    return f"rtf={renderer.rtf():.3f} chunks={n} fps={fps:.1f}"


def _feed_record(renderer, pcm):
    """Feeds one audio record in slices of at most one steady chunk's audio,
    writing each slice's frames before the next is fed, so a long record
    never holds more than a few chunks' frames. Windows do not depend on how
    the audio was cut, so the frames are those of one feed."""
    if len(pcm) == 0:
        renderer.feed(pcm)
        emit(renderer.ready_chunks())
        return
    for start in range(0, len(pcm), SPC):
        renderer.feed(pcm[start:start + SPC])
        emit(renderer.ready_chunks())


def _serve(renderer, chain, nm):
    """Serves the protocol until the input ends (0) or a count word is out of
    range (1). ``chain`` is accepted for the caller's sake and not used."""
    import numpy as np

    from ._color import color_descriptor

    out = _state._OUT
    out.write(ready_line(color_descriptor(getattr(renderer, "cc", None))))
    out.flush()
    _elog(f"ready {FW}x{FH} @{FPS}fps  model={nm}")
    last = _clock()
    while True:
        head = read_exact(4)
        if head is None:
            break
        (n,) = _COUNT.unpack(head)
        if n == FLUSH:
            emit(renderer.flush_chunks())
            out.write(MARKER)
            out.flush()
            continue
        if n == RESET:
            renderer.reset()
            continue
        if n > MAX_SAMPLES:
            _elog(f"bad step size {n} — protocol desync")
            return 1
        if n:
            payload = read_exact(4 * n)
            if payload is None:
                break
            pcm = np.frombuffer(payload, dtype="<f4")
        else:
            pcm = np.empty(0, dtype=np.float32)
        _feed_record(renderer, pcm)
        now = _clock()
        if now - last > PROGRESS_EVERY_S and renderer.rtf() is not None:
            _elog(_progress(renderer))
            last = now
    _elog("stdin closed — exiting")
    return 0
