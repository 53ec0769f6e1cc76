"""The live avatar session `AsyncAvatar`.

A live application makes a session from an avatar model (`create`), pushes
speech into it as 16-bit PCM while the speech is being made (`push_audio`,
`push`, `flush`) and iterates it for `VideoFrame` records, each one tick of
audio with the picture that belongs to it. Every coroutine of a session runs
on the caller's event loop; blocking runtime calls of the stream run on one
engine worker thread per session, and the model load on the loop's default
executor.

Time is read only through the module names ``monotonic`` and ``sleep``, so a
test can put the module on a virtual clock.
"""

import asyncio
import logging
import os
from concurrent.futures import ThreadPoolExecutor
from dataclasses import replace  # noqa: F401  (frame copies of the consumer)
from time import monotonic, sleep

import numpy as np

from velmora import _core  # noqa: F401  (runtimes for fresh utterances)
from velmora._exceptions import ModelLoadError, ModelNotFoundError, RuntimeNotReadyError, VelmoraError  # noqa: F401
from velmora._loader import NativeFixtureLoaderMixin
from velmora._models import INT16_MAX, AudioChunk, VideoControl, VideoFrame  # noqa: F401

_log = logging.getLogger("velmora")

# Rate of all audio fed to the engine and of every emitted audio chunk.
_SAMPLE_RATE_HZ = 16000
# Frame rate reported when the model gives none.
_FPS = 25
# Ticks held back while more audio of the utterance may follow; also the
# end-of-speech pad of the composed mode.
_LOOKBACK_TICKS = 3
# End-of-speech pad of native-size streaming.
_STREAM_FLUSH_PAD_TICKS = 8
# (width, height) of composed frames unless the caller chooses.
_DEFAULT_OUTPUT_SIZE = (1280, 720)
# The second-generation tail drain gives up after this long without a tick.
_V2_DRAIN_STALL_S = 2.0
# Smallest end-of-speech pad of second-generation engines.
_V2_FLUSH_PAD_TICKS = 16
# How long, and how often, the first-frame query polls for a resting frame.
_FIRST_FRAME_WAIT_S = 1.0
_FIRST_FRAME_POLL_S = 0.01
# End of a session's output stream; compared by identity.
_STREAM_END = object()
# A held picture is released this long before its voice starts playing.
_SYNC_LEAD_S = 0.025

# Cadrel-2 playout: frames ready before the clock starts, the frames of the
# first and of later chunks, the early-start margin, the render-time factor
# of chunk 1, the largest slice of audio fed at once (1.6 s) and the most the
# schedule may lag the clock.
_C2_PREROLL_FRAMES = 36
_C2_CHUNK0_FRAMES = 21
_C2_CHUNK_FRAMES = 32
_C2_START_MARGIN_S = 0.15
_C2_R1_FACTOR = 1.35
_C2_FEED_SLICE_SAMPLES = 25600
_C2_CATCHUP_S = 0.5


def _i16_to_f32(arr):
    """16-bit samples as float32 of full scale 1.0 (a new array)."""
    return np.asarray(arr).astype(np.float32) / float(INT16_MAX)


def _resample_linear(pcm, src_sr, dst_sr):
    """``pcm`` (1-D) from ``src_sr`` to ``dst_sr`` Hz by linear interpolation,
    in ``pcm``'s dtype; ``pcm`` itself when the rates are equal or it is
    empty. Output sample j reads the input at index j * N / n_out; past the
    last input sample the last sample repeats. No anti-alias filter."""
    if src_sr == dst_sr or pcm.size == 0:
        return pcm
    n = int(pcm.size)
    n_out = round((n * dst_sr) / src_sr)
    if n_out <= 0:
        return np.zeros(0, dtype=pcm.dtype)
    xp = np.arange(n, dtype=np.float64) / n
    xq = np.arange(n_out, dtype=np.float64) / n_out
    return np.interp(xq, xp, pcm).astype(pcm.dtype, copy=False)


class AsyncAvatar(NativeFixtureLoaderMixin):
    """A live avatar session over one loaded model.

    Make it with ``await AsyncAvatar.create(model_path=...)``. With an
    ``output_size`` (the default is 1280 x 720) every frame is composed at
    that size; with ``output_size=None`` frames come at the model's own size.
    """

    class _SettingsProxy:
        """The settings the agent plugin reads: frame rate, input rate and
        the fixed flags."""

        FPS = _FPS
        INPUT_SAMPLE_RATE = _SAMPLE_RATE_HZ
        PROCESS_IDLE_VIDEO = False
        ALLOW_VIDEO_SCRIPT_UPDATE = True
        OUTPUT_WIDTH = 1280

        def __init__(self, fps=_FPS):
            self.FPS = int(fps)

    def __init__(self, *, input_buffer_size=0, output_buffer_size=6, output_size=_DEFAULT_OUTPUT_SIZE,
                 num_threads=0):
        from collections import deque

        self._num_threads = num_threads
        self._output_size = output_size
        self._fixture = None
        self._runtime = None
        self._model_path = None
        self._in_queue = asyncio.Queue(maxsize=input_buffer_size)
        self._out_queue = asyncio.Queue(maxsize=output_buffer_size)
        self._producer_task = None
        self._running = False
        self._stop_event = asyncio.Event()
        self._interrupt_event = asyncio.Event()
        self._audio_queued = None
        self._sync_pend = deque()
        self._stream_pushed = 0
        self._engine_executor = None
        self._playout = None
        self._emitter_task = None
        self._playout_reset = False

    # ---- rate, size and settings ----

    @property
    def _engine_fps(self):
        """The model's frame rate: its sample rate over its samples per tick,
        at least 1; 25 without a model or when its tick fields are unusable."""
        fx = self._fixture
        if fx is None:
            return _FPS
        try:
            spt = int(fx.audio_samples_per_tick)
            rate = int(fx.audio_sample_rate)
            if spt > 0 and rate > 0:
                return max(1, rate // spt)
        except Exception:
            pass
        return _FPS

    @property
    def fps(self):
        return self._engine_fps

    @property
    def sample_rate(self):
        return _SAMPLE_RATE_HZ

    @property
    def samples_per_tick(self):
        fx = self._fixture
        if fx is None:
            raise RuntimeNotReadyError("Fixture not loaded; await create() first.")
        return int(fx.audio_samples_per_tick)

    def _frame_side(self, axis, field):
        fx = self._fixture
        if fx is None:
            return None
        if self._output_size is not None:
            return int(self._output_size[axis])
        return int(getattr(fx, field))

    @property
    def frame_width(self):
        """Width of the session's frames; None without a model."""
        return self._frame_side(0, "frame_width")

    @property
    def frame_height(self):
        """Height of the session's frames; None without a model."""
        return self._frame_side(1, "frame_height")

    @property
    def settings(self):
        return self._SettingsProxy(self._engine_fps)

    @property
    def video_graph(self):
        """Always None: the native runtime has no video graph."""
        return None

    async def start(self, **kwargs):
        """Kept for older callers; the runtime is set up by `create` and the
        producer starts with the first iteration of `run()`."""
        return None

    def set_identity(self, identity):
        """Kept for older callers: a model's face is fixed when it is packed."""
        return None

    def _is_v2_stream(self):
        """True when the loaded model's engine is a second-generation one."""
        from velmora import unified_header
        return bool(unified_header.is_second_generation(getattr(self, "_engine_id", None)))

    def _is_c2_stream(self):
        """True when the session streams a cadrel-2 engine at its own size."""
        from velmora import unified_header
        if getattr(self, "_engine_id", None) != unified_header.ENGINE_CADREL2:
            return False
        return self._output_size is None

    # ---- creation ----

    @classmethod
    async def create(cls, *, model_path=None, input_buffer_size=0, output_buffer_size=6, num_threads=0,
                     verbose=None, batch_workers=1, quality="medium", identity=None,
                     output_size=_DEFAULT_OUTPUT_SIZE):
        """A session on the model at ``model_path`` (``~`` expanded), loaded
        off the event loop. ``verbose``, ``batch_workers``, ``quality`` and
        ``identity`` are accepted for older callers and have no effect.
        Raises ValueError without a path and ModelNotFoundError for a path
        that does not exist."""
        if model_path is None:
            raise ValueError("AsyncAvatar.create: model_path is required")
        path = os.path.expanduser(os.fsdecode(os.fspath(model_path)))
        if not os.path.exists(path):
            raise ModelNotFoundError("Lumeth model not found: " + path)
        session = cls(input_buffer_size=input_buffer_size, output_buffer_size=output_buffer_size,
                      output_size=output_size, num_threads=num_threads)
        from velmora._imx_engine import engine_id_for_path
        session._engine_id = engine_id_for_path(path)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, session._load_fixture_blocking, path)
        return session

    # ---- audio input ----

    async def push_audio(self, data, sample_rate, last_chunk=True):
        """Queues ``data`` (little-endian 16-bit PCM bytes at ``sample_rate``
        Hz) as the utterance's next piece; ``last_chunk`` ends the utterance.
        A rate that is not a positive integer, or PCM of an odd number of
        bytes, raises ValueError and queues nothing."""
        control = VideoControl.from_audio(data, sample_rate, last_chunk)
        chunk = control.audio
        self._note_arrival(chunk.data.size / float(chunk.sample_rate))
        if last_chunk:
            self._arrival_ended()
        await self._in_queue.put(control)

    async def push(self, control):
        """Queues a control record built by the caller, unchanged."""
        await self._in_queue.put(control)

    async def flush(self):
        """Marks the end of the utterance's speech."""
        self._arrival_ended()
        await self._in_queue.put(VideoControl(end_of_speech=True))

    def _note_arrival(self, seconds):
        if getattr(self, "_arr_t0", None) is None or getattr(self, "_arr_done", False):
            self._arr_t0 = monotonic()
            self._arr_s = 0.0
            self._arr_done = False
        self._arr_s = getattr(self, "_arr_s", 0.0) + (seconds if seconds > 0.0 else 0.0)

    def _arrival_ended(self):
        if not getattr(self, "_arr_done", False):
            self._arr_t_end = monotonic()
        self._arr_done = True

    def _arrival_dropped(self):
        self._arr_t0 = None
        self._arr_s = 0.0
        self._arr_done = False

    # ---- engine worker and output routing ----

    async def _engine(self, fn, *args):
        """``fn(*args)`` on the session's one engine worker thread."""
        executor = self._engine_executor
        if executor is None:
            executor = ThreadPoolExecutor(max_workers=1, thread_name_prefix="velmora-engine")
            self._engine_executor = executor
        return await asyncio.get_running_loop().run_in_executor(executor, fn, *args)

    async def _emit_out(self, item):
        """Hands ``item`` to the playout queue while a playout clock runs,
        else to the output queue (waiting while it is full)."""
        playout = self._playout
        if playout is not None:
            await playout.put(item)
        else:
            await self._out_queue.put(item)

    # ---- first frame ----

    def get_first_frame(self):
        """An image of the size the session's frames will have: black at the
        output size when one is set, else the model's first source frame
        (waited for up to a second), else black at the model's declared
        size; None, with a warning saying why, when no size can be given."""
        fx, rt = self._fixture, self._runtime
        if fx is None or rt is None:
            _log.warning("velmora: no first frame — no model is loaded (await AsyncVelmora.create(model_path=...))")
            return None
        if self._output_size is not None:
            width, height = int(self._output_size[0]), int(self._output_size[1])
            return np.zeros((height, width, 3), dtype=np.uint8)
        frame = self._wait_source_frame(_FIRST_FRAME_WAIT_S)
        if frame is not None:
            return frame
        try:
            width = int(fx.frame_width)
            height = int(fx.frame_height)
        except Exception as e:
            _log.warning("velmora: no first frame — this model cannot say how big a frame is (%s: %s)",
                         type(e).__name__, e)
            return None
        if width > 0 and height > 0:
            _log.warning("velmora: the engine produced no resting frame in %.1fs; reporting this model's own "
                         "%dx%d geometry with a blank frame so the session can still start",
                         _FIRST_FRAME_WAIT_S, width, height)
            return np.zeros((height, width, 3), dtype=np.uint8)
        _log.warning("velmora: no first frame — this model reports a %dx%d frame size", width, height)
        return None

    def _wait_source_frame(self, timeout_s):
        """The first non-empty source frame 0 the runtime gives within
        ``timeout_s`` seconds (one poll at least), or None."""
        deadline = monotonic() + max(timeout_s, 0.0)
        failure = None
        while True:
            try:
                frame = self._runtime.get_source_frame(0)
            except Exception as e:
                failure, frame = e, None
            if frame is not None and getattr(frame, "size", 0) > 0:
                return frame
            if monotonic() >= deadline:
                break
            sleep(_FIRST_FRAME_POLL_S)
        if failure is not None:
            _log.warning("velmora: the engine had no resting frame after %.1fs (%s: %s)",
                         timeout_s, type(failure).__name__, failure)
        return None


__all__ = ["AsyncAvatar"]
