"""A renderer for the render-stream serve loop that renders nothing: the real
chunk schedule (which audio makes a chunk due, 22 records for a stream's
first chunk and 32 for later ones, flush and reset), frames of
``frame_bytes`` made at no cost, and a log of every call."""

import struct

import numpy as np

from velmora._cadrel2._tflite_host._renderer import Renderer


class _NoChain:
    def new_hist(self):
        return None


class FakeRenderer(Renderer):
    """``frame_bytes`` per frame; ``stamp`` writes each frame's index into
    its bytes (else every frame shares one zero block); ``cost`` is the wall
    time booked per chunk. ``log`` holds ("feed", samples as bytes),
    ("ready", records), ("flush", records) and ("reset",) in call order."""

    def __init__(self, frame_bytes=720 * 416 * 3, *, stamp=True, cost=0.0, cc=None):
        self.frame_bytes, self.stamp, self.cost = frame_bytes, stamp, cost
        self._zero = memoryview(bytes(frame_bytes))
        self.log = []
        super().__init__(_NoChain(), cc)
        self.log.clear()

    def _frame(self, idx):
        if not self.stamp:
            return self._zero
        word = struct.pack("<i", idx)
        return memoryview((word * (self.frame_bytes // 4 + 1))[: self.frame_bytes])

    def _process_chunk(self, ci):
        records = []
        for k in range(21 if ci == 0 else 32):
            copies = 2 if ci == 0 and k == 0 else 1
            view = self._frame(self.px_frame)
            for _ in range(copies):
                records.append((self.px_frame, view))
                self.px_frame += 1
        self._c_wall += self.cost
        self._c_n += 1
        return records

    def feed(self, pcm):
        self.log.append(("feed", np.asarray(pcm, dtype="<f4").tobytes()))
        super().feed(pcm)

    def ready_chunks(self):
        out = super().ready_chunks()
        self.log.append(("ready", out))
        return out

    def flush_chunks(self):
        out = super().flush_chunks()
        self.log.append(("flush", out))
        return out

    def reset(self):
        super().reset()
        self.log.append(("reset",))
