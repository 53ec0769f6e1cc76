"""The chunk scheduler: fed audio in, frame records out, one 32-frame chunk
(21 for a stream's first) at a time.

Chunk ci renders from a 44000-sample window that starts (ci - 1) x 32
frames into the stream (chunks 0 and 1 share the first); it is due once the
audio it needs has been fed, and the audio no later window reaches is
dropped right after it. Each record is (frame index, read-only view of one
frame's RGB888 bytes); the records of a chunk share one byte block.
"""

import time

import numpy as np

from ._chain import build_dec_inputs
from ._geometry import (
    CHUNK0_LAT,
    FH,
    FPS,
    FW,
    PRESENT_DELAY_FRAMES,
    SPC,
    STEADY_PX,
    WIN_SAMPLES,
)
from ._pcm import _SlidingPCM
from ._rgb import px_to_rgb888_chunk, rgb_threads
from ._schedule import chunk_latents, flush_chunk_count, need, window_start
from ._wsola import tempo_wsola

FIRST_INDEX = 3
TEMPO_GAIN = 3.0

# The clock behind the chunk timings (seconds, monotonic).
_clock = time.perf_counter


class Renderer:
    """Renders chunks of audio through ``chain`` with the colour correction
    ``cc`` (or none). Feed, then ask for ready chunks; flush at the end of
    the audio; reset before an independent stream."""

    def __init__(self, chain, cc=None):
        self.chain = chain
        self.cc = cc
        self.rgb_threads = rgb_threads()
        self.reset()

    def reset(self):
        """Starts a new stream; records already returned stay valid."""
        self._pcm = _SlidingPCM()
        self._sync_audio()
        self.ci = 0
        self.hist = self.chain.new_hist()
        self.prev_lat = None
        self.px_frame = FIRST_INDEX
        self._c_wall = 0.0
        self._c_n = 0

    def _sync_audio(self):
        pcm = self._pcm
        self.buf = pcm.live
        self.buf_base = pcm.base
        self.fed_samples = pcm.fed
        self.audio_compaction_samples = pcm.moved_samples

    def feed(self, pcm):
        """Appends a one-dimensional block of float32 samples."""
        self._pcm.append(pcm)
        self._sync_audio()

    @staticmethod
    def _need(ci):
        """Samples that must have been fed before chunk ci renders."""
        return need(ci)

    def _window(self, ci):
        """Chunk ci's window: its fed samples (chunk 0: the first SPC only),
        then zeros, WIN_SAMPLES float32 samples in all."""
        s0 = window_start(ci)
        hi = min(s0 + WIN_SAMPLES, (ci + 1) * SPC, self.fed_samples)
        w = np.zeros(WIN_SAMPLES, dtype=np.float32)
        if hi > s0:
            if s0 < self.buf_base:
                raise RuntimeError("consumed audio context requested")
            w[: hi - s0] = self.buf[s0 - self.buf_base : hi - self.buf_base]
        return w

    def _process_chunk(self, ci):
        t0 = _clock()
        chain = self.chain
        blk, row_base = chunk_latents(ci), (0 if ci == 0 else CHUNK0_LAT)
        tempo = tempo_wsola(self._window(ci))
        tempo *= TEMPO_GAIN
        tok = chain.run_tok(chain.run_enc(tempo))
        lats = []
        for j in range(blk):
            lat = chain.run_step(self.hist, tok[row_base + j])
            chain.shift_hist(self.hist, lat)
            lats.append(lat)
        xs, n = build_dec_inputs(lats, blk, self.prev_lat)
        px = chain.run_dec_frames(xs, n)
        self.prev_lat = lats[blk - 1]
        rgb = px_to_rgb888_chunk(px, self.cc, self.rgb_threads)
        rgb.flags.writeable = False
        flat = rgb.reshape(n, FH * FW * 3)
        records = []
        for k in range(n):
            view = memoryview(flat[k])
            for _ in range(1 + PRESENT_DELAY_FRAMES if ci == 0 and k == 0 else 1):
                records.append((self.px_frame, view))
                self.px_frame += 1
        self._c_wall += _clock() - t0
        self._c_n += 1
        return records

    def _trim_audio(self):
        self._pcm.discard_before(window_start(self.ci))
        self._sync_audio()

    def ready_chunks(self):
        """Renders every chunk whose audio is complete; their records in index
        order (empty when none is due)."""
        out = []
        while self.fed_samples >= self._need(self.ci):
            out.extend(self._process_chunk(self.ci))
            self.ci += 1
            self._trim_audio()
        return out

    def flush_chunks(self):
        """Renders the chunks the fed audio calls for, silence standing in for
        the audio not fed; changes nothing else."""
        n_chunks = flush_chunk_count(self.fed_samples)
        out = []
        while self.ci < n_chunks:
            out.extend(self._process_chunk(self.ci))
            self.ci += 1
            self._trim_audio()
        return out

    def rtf(self):
        """Mean wall time per chunk over the 1.6 s of video a steady chunk
        holds; None before the first chunk of a stream."""
        if self._c_n == 0:
            return None
        return (self._c_wall / self._c_n) / (STEADY_PX / FPS)
