"""The live avatar session `AsyncAvatar`.

A live application makes a session from an avatar model (`create`), pushes
speech into it as 16-bit PCM while the speech is being made (`push_audio`,
`push`, `flush`) and iterates it for `VideoFrame` records, each one tick of
audio with the picture that belongs to it. Every coroutine of a session runs
on the caller's event loop; blocking runtime calls of the stream run on one
engine worker thread per session, and the model load on the loop's default
executor. `interrupt()` abandons the utterance under way (barge-in) while
the stream goes on; `sync_to(sink)` holds each picture back until its voice
plays out of the application's audio sink; `stop()`, `set_model()`,
`shutdown()` and `cleanup()` end the run, the last two also handing the
engine back.

Time is read only through the module names ``monotonic`` and ``sleep``, so a
test can put the module on a virtual clock.
"""

import asyncio
import logging
import os
from concurrent.futures import ThreadPoolExecutor
from dataclasses import replace
from time import monotonic, sleep
from typing import NamedTuple

import numpy as np

from velmora import _core
from velmora._exceptions import ModelLoadError, ModelNotFoundError, RuntimeNotReadyError, VelmoraError  # noqa: F401
from velmora._loader import NativeFixtureLoaderMixin
from velmora._models import INT16_MAX, AudioChunk, VideoControl, VideoFrame, _pcm_rate, _refuse_unless_int16_array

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
# A runtime that says it is still rendering the tail holds the drain past
# the stall span, but for at most this long without a new tick; then its
# engine is taken as hung and ended. A loaded machine has been seen to take
# 4.5 s for a cadrel-2 tail, a hung host takes for ever. The same bound
# holds wherever the utterance is: an engine host that owes frames and
# sends none for this long is ended (`_watch_engine`).
_V2_RENDER_HOLD_S = 30.0
# Smallest end-of-speech pad of second-generation engines.
_V2_FLUSH_PAD_TICKS = 16
# How long, and how often, the first-frame query polls for a resting frame.
_FIRST_FRAME_WAIT_S = 1.0
_FIRST_FRAME_POLL_S = 0.01
# End of a session's output stream; compared by identity.
_STREAM_END = object()
# A held picture is released this long before its voice starts playing.
_SYNC_LEAD_S = 0.025
# How long `stop()` lets the producer end by itself, then after cancelling it.
_STOP_WAIT_S = 5.0
_STOP_CANCEL_WAIT_S = 1.0
# How often the drain of `stop()` looks at the producer.
_STOP_DRAIN_POLL_S = 0.1
# Longest input wait of the composed mode's producer.
_COMPOSED_WAIT_S = 1.0
_NOT_READY = "AsyncAvatar: no fixture loaded. Call create(model_path=...)."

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


async def _get_within(queue, timeout_s):
    """The next item of ``queue``, waiting at most ``timeout_s`` seconds
    (TimeoutError after that). A cancellation that arrives while the item
    comes in is raised and leaves the item queued."""
    async with asyncio.timeout(timeout_s):
        return await queue.get()


class _Input(NamedTuple):
    """An item of the input queue: the control as it was pushed, and the
    number of `stop()` calls made before it was pushed."""

    control: object
    stops: int


class _Run:
    """One run of a session, from `_ensure_running` until `stop()`, the
    teardown or its replacement ends it. The iterations of `run()` that
    joined it wait for items through takes it holds, so ending it wakes
    every one of them; an iteration that resumes after its run ended ends
    too, and never reads the output queue of a later run."""

    __slots__ = ("over", "takes")

    def __init__(self):
        self.over = False
        self.takes = set()

    def end(self):
        """Marks the run over and cancels the pending takes (a take
        cancelled before its item is handed over leaves the item queued).
        No take is made for a run that is over."""
        self.over = True
        for take in self.takes:
            take.cancel()
        self.takes.clear()


def _queued_reader(sink):
    """A function of no arguments giving the seconds of voice queued in
    ``sink`` and not yet played: ``sink`` itself when it is such a function,
    else a reader of ``queued_duration`` at the end of the chain plugin
    session -> runner -> synchronizer -> audio source (the walk may start at
    any link). TypeError for anything else."""
    if callable(sink) and not hasattr(sink, "queued_duration"):
        return sink
    src = sink
    for name in ("_avatar_runner", "av_sync", "_audio_source"):
        link = getattr(src, name, None)
        if link is not None:
            src = link
    if hasattr(src, "queued_duration"):
        return lambda: src.queued_duration
    raise TypeError("sync_to() needs the LiveKit plugin's AvatarSession (after start()), an AvatarRunner, its "
                    "AVSynchronizer, an rtc.AudioSource or a function returning the seconds of audio queued; got "
                    + type(sink).__name__)


def _chunk_pcm16(chunk):
    """A pushed chunk's samples as contiguous 16-bit samples at 16 kHz:
    audio at another rate is resampled and requantised by truncation.
    ValueError for a rate that is not a positive integer; TypeError for
    data that is not an array of 16-bit integers."""
    _refuse_unless_int16_array(chunk.data)
    pcm = np.ascontiguousarray(chunk.data, dtype=np.int16).reshape(-1)
    rate = _pcm_rate(chunk.sample_rate)
    if rate != _SAMPLE_RATE_HZ:
        pcm = (_resample_linear(_i16_to_f32(pcm), rate, _SAMPLE_RATE_HZ) * INT16_MAX).astype(np.int16)
    return pcm


def _model_file(model_path):
    """``model_path`` as text with ``~`` expanded; ModelNotFoundError when
    nothing is there."""
    path = os.path.expanduser(os.fsdecode(os.fspath(model_path)))
    if not os.path.exists(path):
        raise ModelNotFoundError("Lumeth model not found: " + path)
    return path


def _compose_ended(error):
    """True for the errors by which a runtime says no further tick can be
    composed."""
    text = str(error)
    return "cursor past end" in text or "status=6" in text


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
        # The playout clock of the current run failed: the next iteration
        # of run() starts a new run.
        self._clock_failed = False
        # The current run (None before the first), and whether its producer
        # has left its loop.
        self._run = None
        self._producer_over = False
        # stop() calls so far, those on a session that was not running
        # included; each queued control carries the count of its push.
        self._stop_calls = 0
        # shutdown() and cleanup() calls so far: a model load that one of
        # them overtook is released again.
        self._teardowns = 0
        # Barge-ins so far; tick frames carry the count at which they were
        # made (`_vm_barge`), so one made before a barge-in is never shown
        # after it.
        self._barge_count = 0
        # The watched engine's last progress: (runtime, records, when they
        # were first seen while it owed frames), None while it owes none.
        self._engine_seen = None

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
        path = _model_file(model_path)
        session = cls(input_buffer_size=input_buffer_size, output_buffer_size=output_buffer_size,
                      output_size=output_size, num_threads=num_threads)
        from velmora._imx_engine import engine_id_for_path
        session._engine_id = engine_id_for_path(path)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, session._load_fixture_blocking, path)
        return session

    # ---- audio input ----

    async def push_audio(self, data, sample_rate, last_chunk=True):
        """Queues ``data`` (little-endian 16-bit PCM bytes, an int16 NumPy
        array or a memoryview of int16 items, at ``sample_rate`` Hz) as the
        utterance's next piece; ``last_chunk`` ends the utterance. A rate
        that is not an integer of at least 4000 Hz (`MIN_SAMPLE_RATE`), or
        PCM of an odd number of bytes, raises ValueError; samples other than
        int16 (floats, say, in an array or a memoryview) raise TypeError.
        Neither queues anything."""
        control = VideoControl.from_audio(data, sample_rate, last_chunk)
        chunk = control.audio
        self._note_arrival(chunk.data.size / float(chunk.sample_rate))
        if last_chunk:
            self._arrival_ended()
        await self._queue_input(control)

    async def push(self, control):
        """Queues a control record built by the caller, unchanged. Its audio
        adds to the utterance under way, whatever its ``message_id``, unless
        `stop()` was called after that utterance began: then the utterance
        ends there and this audio begins the next one. Audio whose ``data``
        is not an int16 array (bytes, floats) raises TypeError and queues
        nothing."""
        audio = getattr(control, "audio", None) if isinstance(control, VideoControl) else None
        if audio is not None:
            _refuse_unless_int16_array(audio.data)
        await self._queue_input(control)

    async def flush(self):
        """Marks the end of the utterance's speech."""
        self._arrival_ended()
        await self._queue_input(VideoControl(end_of_speech=True))

    async def _queue_input(self, control):
        # The count is the one at the push, also when the put waits for room.
        await self._in_queue.put(_Input(control, self._stop_calls))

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

    def _watch_engine(self, rt):
        """Ends the engine host of ``rt`` when it owes frames and has sent
        nothing for more than `_V2_RENDER_HOLD_S`, as seen at the calls of
        this: its ``end_hung`` raises the error every later call raises. A
        runtime is watched when it reports its ``progress()`` (records the
        host has sent, whether it owes one now) and offers ``end_hung``.
        Returns whether the host owes a record now; None for a runtime that
        is not watched."""
        progress, end_hung = getattr(rt, "progress", None), getattr(rt, "end_hung", None)
        if progress is None or end_hung is None:
            return None
        records, owed = progress()
        now = monotonic()
        seen = self._engine_seen
        if not owed:
            self._engine_seen = None
        elif seen is None or seen[0] is not rt or seen[1] != records:
            self._engine_seen = (rt, records, now)
        elif now - seen[2] > _V2_RENDER_HOLD_S:
            self._engine_seen = None
            end_hung(_V2_RENDER_HOLD_S)
        return bool(owed)

    async def _emit_out(self, item):
        """Hands ``item`` to the playout queue while a playout clock runs,
        else to the output queue (waiting while it is full)."""
        playout = self._playout
        if playout is not None:
            await playout.put(item)
        else:
            await self._out_queue.put(item)

    # ---- tick emission ----

    async def _emit_ready_ticks(self, *, rt, pcm_buf, spt, out_size, ticks_emitted, message_id, eos_padding,
                                tail_total=None, mark_last=True):
        """Emits every tick of ``pcm_buf`` from ``ticks_emitted`` on that may
        go now, one frame per tick in order, and returns how many it emitted.

        ``out_size`` None streams: new samples are pushed into ``rt`` and
        each picture is pulled at the model's size on the engine worker. A
        (width, height) composes each picture at that size on the loop.
        While the buffer may still grow (no ``eos_padding``) its last
        `_LOOKBACK_TICKS` complete ticks are held back; ticks from
        ``tail_total`` on (padding) are never emitted. A stop or a barge-in
        ends the call between two frames."""
        streaming = out_size is None
        if streaming and self._is_c2_stream():
            # Long runs are fed a slice at a time so the first frames leave
            # before the rest of the audio is in.
            early = 0
            while (pcm_buf.size - self._stream_pushed > _C2_FEED_SLICE_SAMPLES
                   and not self._stop_event.is_set() and not self._interrupt_event.is_set()):
                early += await self._emit_ready_ticks(
                    rt=rt, pcm_buf=pcm_buf[:self._stream_pushed + _C2_FEED_SLICE_SAMPLES], spt=spt,
                    out_size=out_size, ticks_emitted=ticks_emitted + early, message_id=message_id,
                    eos_padding=False, mark_last=False)
            if early:
                return early + await self._emit_ready_ticks(
                    rt=rt, pcm_buf=pcm_buf, spt=spt, out_size=out_size, ticks_emitted=ticks_emitted + early,
                    message_id=message_id, eos_padding=eos_padding, tail_total=tail_total, mark_last=mark_last)

        if streaming and pcm_buf.size > self._stream_pushed:
            new_pcm = np.ascontiguousarray(pcm_buf[self._stream_pushed:], dtype=np.float32)
            c2 = self._is_c2_stream()
            had = int(rt.ticks_available()) if c2 else 0
            t_feed = monotonic()
            await self._engine(rt.push_audio, new_pcm)
            if c2 and int(rt.ticks_available()) > had:
                self._note_feed_time(monotonic() - t_feed)
            self._stream_pushed = pcm_buf.size

        if streaming:
            n_to_emit = int(rt.ticks_available())
            if not eos_padding:
                ready_total = max(pcm_buf.size // spt - _LOOKBACK_TICKS, 0)
                n_to_emit = min(n_to_emit, max(ready_total - ticks_emitted, 0))
            elif tail_total is not None:
                n_to_emit = min(n_to_emit, max(tail_total - ticks_emitted, 0))
        elif eos_padding:
            assert tail_total is not None, "the composed mode closes an utterance at a known tick count"
            n_to_emit = tail_total - ticks_emitted
        else:
            n_to_emit = max(pcm_buf.size // spt - _LOOKBACK_TICKS, 0) - ticks_emitted
        if n_to_emit <= 0:
            return 0

        talking = streaming and hasattr(rt, "note_talking_delivered")
        emitted = 0
        for k in range(n_to_emit):
            if self._stop_event.is_set() or self._interrupt_event.is_set():
                return emitted
            barge = self._barge_count
            tick_idx = ticks_emitted + k
            seg = pcm_buf[tick_idx * spt:(tick_idx + 1) * spt]
            if seg.size < spt:
                seg = np.concatenate([seg, np.zeros(spt - seg.size, dtype=np.float32)])
            audio = (np.clip(seg, -1.0, 1.0) * INT16_MAX).astype(np.int16)
            if streaming:
                if talking:
                    rt.defer_talking_note = True
                    rt.last_pull_talking = False
                picture = (await self._engine(rt.pull_frame, -1))[1]
            else:
                try:
                    picture = rt.tick_compose_to_size(pcm_buf, -1, int(out_size[0]), int(out_size[1]))[1]
                except ValueError as e:
                    if _compose_ended(e):
                        return emitted
                    raise
            if streaming:
                is_last = mark_last and eos_padding and k == n_to_emit - 1
            else:
                is_last = mark_last and eos_padding and tick_idx == tail_total - 1
            frame = VideoFrame(bgr_image=picture,
                               audio_chunk=AudioChunk(data=audio, sample_rate=_SAMPLE_RATE_HZ, last_chunk=is_last),
                               frame_index=tick_idx, source_message_id=message_id, end_of_speech=is_last)
            if talking and rt.last_pull_talking:
                frame._vm_note = rt.note_talking_delivered
            frame._vm_barge = barge
            await self._emit_out(frame)
            emitted += 1
        return emitted

    def _note_feed_time(self, dur):
        """Records how long a cadrel-2 feed took until new ticks were ready:
        the utterance's first such feed, then a smoothed figure of the
        later ones."""
        if getattr(self, "_c2_r0", None) is None:
            self._c2_r0 = dur
            return
        steady = getattr(self, "_c2_steady_s", None)
        self._c2_steady_s = dur if steady is None else 0.7 * steady + 0.3 * dur

    # ---- second-generation streams ----

    def _fresh_runtime(self, fx):
        """The runtime of the next utterance: a second-generation engine's
        one runtime reset in place, else a new runtime on ``fx``."""
        if self._is_v2_stream():
            rt = self._runtime
            try:
                rt.reset_stream()
            except Exception as e:
                _log.warning("velmora: could not reset the engine between utterances (%s: %s)", type(e).__name__, e)
            return rt
        return _core.Runtime(fx)

    async def _drain_v2_tail(self, *, rt, pcm_buf, spt, ticks_emitted, tail_total, message_id):
        """Emits an ended utterance's last ticks up to ``tail_total`` as the
        engine makes them ready after `end_utterance`; gives up after a stop,
        a barge-in or `_V2_DRAIN_STALL_S` without a new tick. An engine host
        that is watched (`_watch_engine`) and owes records is answering,
        however long it takes, as long as it sends records (of an abandoned
        stream, say): the watch ends it after `_V2_RENDER_HOLD_S` without
        one. Another runtime that says it is still rendering (its optional
        ``rendering()``) is making progress, however slowly: that time is no
        stall, up to `_V2_RENDER_HOLD_S` without a new tick. Then its engine
        is taken as hung: a runtime that can end it (its optional
        ``end_hung(seconds)``) does, and raises the error every later call
        raises; the drain of any other gives up. Marks no frame as the end of
        speech. Returns the frames emitted."""
        async def emit(done):
            return await self._emit_ready_ticks(rt=rt, pcm_buf=pcm_buf, spt=spt, out_size=self._output_size,
                                                ticks_emitted=ticks_emitted + done, message_id=message_id,
                                                eos_padding=True, tail_total=tail_total, mark_last=False)

        emitted = await emit(0)
        try:
            await self._engine(rt.end_utterance)
        except Exception:
            pass
        rendering = getattr(rt, "rendering", None)
        stall = monotonic() + _V2_DRAIN_STALL_S
        hung = monotonic() + _V2_RENDER_HOLD_S
        while ticks_emitted + emitted < tail_total:
            if self._stop_event.is_set() or self._interrupt_event.is_set():
                break
            n = await emit(emitted)
            if n:
                emitted += n
                stall = monotonic() + _V2_DRAIN_STALL_S
                hung = monotonic() + _V2_RENDER_HOLD_S
                continue
            owed = self._watch_engine(rt)
            if owed is not None:
                if owed:
                    stall = monotonic() + _V2_DRAIN_STALL_S
                elif monotonic() > stall:
                    break
            elif rendering is not None and rendering():
                if monotonic() > hung:
                    end_hung = getattr(rt, "end_hung", None)
                    if end_hung is not None:
                        end_hung(_V2_RENDER_HOLD_S)
                    break
                stall = monotonic() + _V2_DRAIN_STALL_S
            elif monotonic() > stall:
                break
            await asyncio.sleep(1.0 / self._engine_fps)
        return emitted

    # ---- cadrel-2 playout clock ----

    async def _emit_clock(self):
        """The playout clock of a cadrel-2 run: takes what the producer hands
        to `_playout` and releases one picture per frame period to the output
        queue once enough are buffered (`_C2StartRule`), repeating the last
        picture with silence on an underrun and showing resting frames while
        nobody speaks. Returns after it has put `_STREAM_END`. Its own
        failure goes to the consumer followed by `_STREAM_END`, and ends the
        run (the next iteration of `run()` starts a new one)."""
        q = self._playout
        assert q is not None, "the playout clock starts together with its queue"
        try:
            await self._clock_loop(q)
        except Exception as e:
            if self._emitter_task is not asyncio.current_task():
                return
            # Without this the producer would fill the playout queue for
            # ever and the consumer wait for ever.
            self._clock_failed = True
            self._stop_event.set()
            for item in (e, _STREAM_END):
                await self._out_queue.put(item)

    async def _clock_loop(self, q):
        from collections import deque

        period = 1.0 / self._engine_fps
        fx = self._fixture
        spt = int(fx.audio_samples_per_tick) if fx is not None else 800
        silence = np.zeros(spt, dtype=np.int16)
        rule = _C2StartRule(self, period, spt)
        out = self._out_queue
        buf = deque()
        playing = False
        last_bgr = None
        # The barge-in count of the utterance last_bgr belongs to.
        last_barge = None
        next_due = monotonic()

        def silent(bgr):
            return VideoFrame(bgr_image=bgr,
                              audio_chunk=AudioChunk(data=silence, sample_rate=_SAMPLE_RATE_HZ, last_chunk=False))

        def terminal(it):
            return it is _STREAM_END or isinstance(it, BaseException)

        def picture(it):
            return isinstance(it, VideoFrame) and it.bgr_image is not None

        while True:
            while True:
                try:
                    buf.append(q.get_nowait())
                except asyncio.QueueEmpty:
                    break
            if self._playout_reset:
                self._playout_reset = False
                # A frame made since the barge-in (it may have come in while
                # this waited) belongs to the next utterance: it stays.
                barge = self._barge_count
                kept = [it for it in buf if terminal(it) or getattr(it, "_vm_barge", None) == barge]
                buf.clear()
                buf.extend(kept)
                playing = False
                rule.forget()
            if self._stop_event.is_set() and any(terminal(it) for it in buf):
                for it in buf:
                    if terminal(it):
                        await out.put(it)
                        if it is _STREAM_END:
                            return
                buf.clear()
            now = monotonic()
            if now < next_due:
                try:
                    buf.append(await _get_within(q, next_due - now))
                except TimeoutError:
                    pass
                continue
            next_due = max(next_due + period, monotonic() - _C2_CATCHUP_S)
            if not playing and buf:
                ready = sum(1 for it in buf if picture(it))
                ended = any(terminal(it) or (isinstance(it, VideoFrame) and it.end_of_speech) for it in buf)
                playing = (ready >= _C2_PREROLL_FRAMES or ended
                           or (ready >= _C2_CHUNK0_FRAMES and rule.next_chunk_in_time(ready, monotonic())))
                if playing:
                    rule.forget()
                    self._drop_queued_resting()
            shown = False
            while playing and buf and not shown:
                it = buf.popleft()
                await out.put(it)
                if it is _STREAM_END:
                    return
                if isinstance(it, VideoFrame):
                    if it.bgr_image is not None:
                        last_bgr = it.bgr_image
                        last_barge = getattr(it, "_vm_barge", None)
                        shown = True
                    if it.end_of_speech:
                        playing = False
            if shown:
                continue
            if playing and last_bgr is not None:
                # A repeat of the utterance's picture: never shown after a
                # barge-in on that utterance.
                fr = silent(last_bgr)
                if last_barge is not None:
                    fr._vm_barge = last_barge
                await out.put(fr)
                continue
            idle = None
            rt = self._runtime
            if rt is not None:
                try:
                    idle = rt.get_source_frame(-1)
                except Exception:
                    idle = None
            if idle is None:
                idle = last_bgr
            if idle is None:
                continue
            fr = silent(idle)
            fr._vm_resting = True
            await out.put(fr)

    def _drop_queued_resting(self):
        """Removes the resting frames waiting in the output queue; the other
        items stay in their order. Never awaits."""
        q = self._out_queue
        keep = []
        while True:
            try:
                it = q.get_nowait()
            except asyncio.QueueEmpty:
                break
            if not getattr(it, "_vm_resting", False):
                keep.append(it)
        for it in keep:
            q.put_nowait(it)

    # ---- producer ----

    async def _ensure_running(self):
        """Starts a run (fresh events, on cadrel-2 streams the playout clock,
        then the producer task) unless one is going on. A run whose producer
        has ended by itself, or whose playout clock failed, is replaced by a
        new one. Raises RuntimeNotReadyError without a loaded model. Holds no
        await: no other task runs between the test and the start."""
        if self._fixture is None or self._runtime is None:
            raise RuntimeNotReadyError(_NOT_READY)
        if self._running:
            old = self._producer_task
            if not self._clock_failed and (old is None or self._stop_event.is_set()
                                           or not (self._producer_over or old.done())):
                return
            # The producer ended by itself (a handed-on error) or the clock
            # failed: what is left of the old run must not reach the new one.
            if old is not None:
                old.cancel()
        if self._run is not None:
            self._run.end()
        self._run = _Run()
        self._drain_queue(self._out_queue)
        self._stop_event = asyncio.Event()
        self._interrupt_event = asyncio.Event()
        self._running = True
        self._producer_over = False
        loop = asyncio.get_running_loop()
        clock = self._emitter_task
        if clock is not None and not clock.done():
            # A cancelled put of the old clock never lands its item.
            clock.cancel()
        self._emitter_task = None
        self._clock_failed = False
        if self._is_c2_stream():
            self._playout = asyncio.Queue()
            self._playout_reset = False
            self._emitter_task = loop.create_task(self._emit_clock(), name="velmora-c2-playout-clock")
        else:
            self._playout = None
        self._producer_task = loop.create_task(self._produce_frames(), name="velmora-lumeth-async-producer")

    def _owns_output(self):
        """True while the calling task is the producer of the current run."""
        return self._producer_task is asyncio.current_task()

    async def _produce_frames(self):
        """The producer task of one run: controls in, frames out, until the
        stop event, an error (handed on to the consumer) or a cancellation;
        ends with `_STREAM_END`."""
        cancelled = False
        if self._fixture is None or self._runtime is None:
            failure = RuntimeNotReadyError(_NOT_READY)
        else:
            failure = None
            try:
                await self._producer_loop()
                self._cut_after_stop()
            except asyncio.CancelledError:
                cancelled = True
            except Exception as e:
                failure = e
        if self._owns_output():
            self._producer_over = True
        for item in ((failure, _STREAM_END) if failure is not None else (_STREAM_END,)):
            # A run torn down or replaced has had its end marker put for it.
            if not self._owns_output():
                break
            try:
                await self._emit_out(item)
            except Exception:
                pass
        if cancelled:
            raise asyncio.CancelledError()

    def _cut_after_stop(self):
        """The stop ended the run, and with it the utterance under way: a
        second-generation engine is reset, so it renders no more of it."""
        if self._is_v2_stream() and self._owns_output() and self._runtime is not None:
            self._fresh_runtime(self._fixture)

    async def _producer_loop(self):
        fx = self._fixture
        rt = self._runtime
        spt = int(fx.audio_samples_per_tick)
        if spt <= 0:
            raise ValueError(f"velmora: the loaded model gives {spt} audio samples per frame")
        fps = self._engine_fps
        out_size = self._output_size
        streaming = out_size is None
        wait_s = 1.0 / fps if streaming else _COMPOSED_WAIT_S
        empty = np.zeros(0, dtype=np.float32)
        pcm_buf = empty
        ticks_emitted = 0
        current_message_id = None
        in_utterance = False
        # The stop() count of the control that opened the utterance, and
        # the barge-in count then.
        opened_at = None
        opened_barge = self._barge_count

        def emit_args():
            return dict(rt=rt, pcm_buf=pcm_buf, spt=spt, ticks_emitted=ticks_emitted,
                        message_id=current_message_id)

        while True:
            if self._stop_event.is_set():
                return
            if self._interrupt_event.is_set():
                rt, pcm_buf, ticks_emitted, current_message_id, in_utterance = self._barge_in(fx)
            self._watch_engine(rt)
            try:
                item = await _get_within(self._in_queue, wait_s)
            except TimeoutError:
                if self._stop_event.is_set():
                    return
                if streaming and self._playout is None and pcm_buf.size // spt <= ticks_emitted:
                    await self._send_idle_frame(rt, spt)
                continue
            if self._interrupt_event.is_set():
                # A barge-in came while this pass waited. It emptied the
                # input queue, so this control was pushed after it: it
                # belongs to the next utterance, not to the dropped one.
                rt, pcm_buf, ticks_emitted, current_message_id, in_utterance = self._barge_in(fx)
            control = item.control if isinstance(item, _Input) else None
            if not isinstance(control, VideoControl):
                continue
            chunk = control.audio
            if chunk is not None and in_utterance and item.stops != opened_at:
                # Pushed after a stop() that came after this utterance
                # began: the utterance ends here, and this audio begins the
                # next one. (Audio left queued across a stop() is never
                # merged with what is pushed after it.)
                await self._end_speech(out_size=out_size, barge=opened_barge, **emit_args())
                pcm_buf, ticks_emitted, current_message_id, in_utterance = empty, 0, None, False
            if chunk is not None and not in_utterance:
                if self._runtime is not rt or pcm_buf.size or ticks_emitted > 0:
                    rt = self._fresh_runtime(fx)
                    self._runtime = rt
                    pcm_buf, ticks_emitted = empty, 0
                elif streaming:
                    rt.reset_stream()
                self._stream_pushed = 0
                self._c2_r0 = None
                current_message_id = control.message_id
                in_utterance = True
                opened_at = item.stops
                opened_barge = self._barge_count
            if chunk is not None:
                pcm_buf = np.concatenate([pcm_buf, _i16_to_f32(_chunk_pcm16(chunk))])
            if control.end_of_speech:
                is_terminal = True
            else:
                is_terminal = bool(chunk.last_chunk) if chunk is not None else False
            if not pcm_buf.size and not is_terminal:
                continue
            ticks_emitted += await self._emit_ready_ticks(out_size=out_size, eos_padding=False, **emit_args())
            if is_terminal:
                await self._end_speech(out_size=out_size, barge=opened_barge if in_utterance else self._barge_count,
                                       **emit_args())
                pcm_buf, ticks_emitted, current_message_id, in_utterance = empty, 0, None, False

    async def _end_speech(self, *, rt, pcm_buf, spt, out_size, ticks_emitted, message_id, barge):
        """The end of an utterance's speech: its ticks not emitted yet go
        out over silence padding (through the tail drain on a
        second-generation engine), then, when nothing was left to emit or
        after the drain, the bare end-of-speech frame; a streaming runtime
        is reset. ``barge`` is the barge-in count when the utterance began:
        an utterance interrupted since, before its tail or during it, ends
        with nothing more, and its end-of-speech frame carries the count,
        so one still on its way at a later barge-in is never shown."""
        streaming = out_size is None
        total_audio_ticks = -(-pcm_buf.size // spt)
        remaining = max(total_audio_ticks - ticks_emitted, 0)
        if remaining > 0 and self._barge_count == barge:
            pad = _STREAM_FLUSH_PAD_TICKS if streaming else _LOOKBACK_TICKS
            v2 = self._is_v2_stream()
            if v2:
                pad = max(pad, _V2_FLUSH_PAD_TICKS)
            target_len = (ticks_emitted + remaining + pad) * spt
            if pcm_buf.size < target_len:
                pcm_buf = np.concatenate([pcm_buf, np.zeros(target_len - pcm_buf.size, dtype=np.float32)])
            tail = dict(rt=rt, pcm_buf=pcm_buf, spt=spt, ticks_emitted=ticks_emitted, message_id=message_id,
                        tail_total=ticks_emitted + remaining)
            if v2:
                ticks_emitted += await self._drain_v2_tail(**tail)
                remaining = 0
            else:
                ticks_emitted += await self._emit_ready_ticks(out_size=out_size, eos_padding=True, **tail)
        if remaining == 0 and self._barge_count == barge:
            end = VideoFrame(bgr_image=None, audio_chunk=None, frame_index=ticks_emitted,
                             source_message_id=message_id, end_of_speech=True)
            end._vm_barge = barge
            await self._emit_out(end)
        if streaming:
            rt.reset_stream()
        self._stream_pushed = 0

    def _barge_in(self, fx):
        """Acts on a barge-in: the next utterance starts on a fresh runtime
        with an empty buffer. Returns the producer's new (runtime, buffer,
        ticks emitted, message id, utterance open)."""
        self._interrupt_event.clear()
        rt = self._fresh_runtime(fx)
        self._runtime = rt
        self._stream_pushed = 0
        return rt, np.zeros(0, dtype=np.float32), 0, None, False

    async def _send_idle_frame(self, rt, spt):
        """One resting picture with a tick of silence, when the runtime has
        one."""
        try:
            picture = rt.get_source_frame(-1)
        except Exception:
            picture = None
        if picture is not None:
            silence = AudioChunk(data=np.zeros(spt, dtype=np.int16), sample_rate=_SAMPLE_RATE_HZ, last_chunk=False)
            await self._out_queue.put(VideoFrame(bgr_image=picture, audio_chunk=silence))

    # ---- barge-in and stop ----

    def interrupt(self):
        """Barge-in: drops the queued audio and frames of the utterance
        under way and has the producer start the next one afresh. The
        stream keeps running."""
        if not self._running:
            return
        self._drain_queue(self._in_queue)
        self._drain_queue(self._out_queue)
        self._sync_pend.clear()
        if self._playout is not None:
            self._drain_queue(self._playout)
            self._playout_reset = True
            self._arrival_dropped()
            self._c2_r0 = None
        self._barge_count += 1
        self._interrupt_event.set()

    @staticmethod
    def _drain_queue(q):
        """Empties ``q`` without waiting; each item taken lets one waiting
        put go on."""
        while True:
            try:
                q.get_nowait()
            except asyncio.QueueEmpty:
                return

    async def stop(self):
        """Ends the run: the producer gets `_STOP_WAIT_S` to end by itself
        (end of speech queued), then is cancelled and gets
        `_STOP_CANCEL_WAIT_S` more; the output queue is emptied and left
        empty. Iterations of `run()` in other tasks then end, and so does
        one that was left open and resumes later; the next iteration starts
        a new run. Every call is counted, also one on a session that is not
        running: audio pushed after it never adds to an utterance that audio
        pushed before it began."""
        self._stop_calls += 1
        if not self._running:
            return
        if self._run is None:
            self._run = _Run()
        run = self._run
        try:
            await self._stop_run(run)
        finally:
            run.end()

    async def _stop_run(self, run):
        self._stop_event.set()
        try:
            self._in_queue.put_nowait(_Input(VideoControl(end_of_speech=True), self._stop_calls))
        except asyncio.QueueFull:
            pass
        task = self._producer_task
        if task is not None:
            drain = asyncio.get_running_loop().create_task(self._drain_out_queue_until(task))
            try:
                await self._wait_producer(task)
            finally:
                drain.cancel()
                try:
                    await drain
                except (asyncio.CancelledError, Exception):
                    pass
            if task.done() and not task.cancelled() and task.exception() is not None:
                raise task.exception()
        if self._run is not run:
            return  # torn down meanwhile: nothing of the session is this run's any more
        self._producer_task = None
        emitter, self._emitter_task = self._emitter_task, None
        if emitter is not None and not emitter.done():
            emitter.cancel()
            try:
                await emitter
            except (asyncio.CancelledError, Exception):
                pass
            if self._run is not run:
                return
        self._playout = None
        self._running = False
        self._drain_queue(self._out_queue)

    @staticmethod
    async def _wait_producer(task):
        """Waits for the producer to end, cancelling it after
        `_STOP_WAIT_S`; a cancellation of the waiting task cancels the
        producer and is absorbed."""
        try:
            done, _ = await asyncio.wait({task}, timeout=_STOP_WAIT_S)
        except asyncio.CancelledError:
            task.cancel()
            return
        if done:
            return
        task.cancel()
        try:
            await asyncio.wait({task}, timeout=_STOP_CANCEL_WAIT_S)
        except asyncio.CancelledError:
            pass

    async def _drain_out_queue_until(self, producer_task):
        """Discards output items while ``producer_task`` runs, so a producer
        waiting on a full output queue reaches its end."""
        try:
            while not producer_task.done():
                try:
                    await _get_within(self._out_queue, _STOP_DRAIN_POLL_S)
                except TimeoutError:
                    pass
        except asyncio.CancelledError:
            return None

    # ---- consumer ----

    def run(self):
        """The frame stream: ``async for frame in avatar.run()``. Starts the
        session's run at the first step of the iteration."""
        return self._run_iter()

    def sync_to(self, sink):
        """Holds each picture back until its voice starts playing out of
        ``sink`` (see `_queued_reader`); None turns this off."""
        self._audio_queued = None if sink is None else _queued_reader(sink)

    async def _run_iter(self):
        await self._ensure_running()
        run = self._run
        pend = self._sync_pend
        q = self._out_queue
        # The take of the next item: a task of the run, so that the end of
        # the run wakes it (it is then cancelled, its item left queued); it
        # outlives a wait for a held picture.
        nxt = None
        try:
            while True:
                if run.over:
                    item = _STREAM_END
                else:
                    if nxt is None:
                        nxt = asyncio.ensure_future(q.get())
                        run.takes.add(nxt)
                    timeout = max(0.0, pend[0][0] - monotonic()) if pend else None
                    await asyncio.wait({nxt}, timeout=timeout)
                    while pend and pend[0][0] <= monotonic():
                        yield pend.popleft()[1]
                    if not nxt.done():
                        continue
                    taken, nxt = nxt, None
                    run.takes.discard(taken)
                    if taken.cancelled():
                        continue  # the run ended
                    item = taken.result()
                if item is _STREAM_END:
                    while pend:
                        release, picture = pend.popleft()
                        await asyncio.sleep(max(0.0, release - monotonic()))
                        yield picture
                    return
                if isinstance(item, BaseException):
                    raise item
                if getattr(item, "_vm_barge", self._barge_count) != self._barge_count:
                    # Made before a barge-in and still on its way then.
                    continue
                note = getattr(item, "_vm_note", None)
                if note is not None:
                    item._vm_note = None
                    note()
                if (self._audio_queued is not None and isinstance(item, VideoFrame)
                        and item.bgr_image is not None and item.audio_chunk is not None):
                    ac = item.audio_chunk
                    yield replace(item, bgr_image=None)
                    try:
                        queued = float(self._audio_queued())
                    except Exception:
                        queued = 0.0
                    if not queued > 0.0:
                        queued = 0.0
                    dur = ac.data.size / float(ac.sample_rate)
                    pend.append((monotonic() + max(queued - dur, 0.0) - _SYNC_LEAD_S,
                                 replace(item, audio_chunk=None, end_of_speech=False)))
                    continue
                yield item
        except asyncio.CancelledError:
            if nxt is not None:
                nxt.cancel()
                run.takes.discard(nxt)
                nxt = None
            if self._run is run:
                await self.stop()
            raise
        finally:
            if nxt is not None:
                nxt.cancel()
                run.takes.discard(nxt)

    # ---- model swap and teardown ----

    async def set_model(self, model_path):
        """Stops the run and loads the model at ``model_path`` into this
        session; the next iteration of `run()` streams from it. A
        `shutdown()` or `cleanup()` made while the model loads wins: the
        model is released once loaded, the session stays without one, and
        this raises ModelLoadError (a cancelled caller's load is released
        the same way)."""
        path = _model_file(model_path)
        await self.stop()
        self._engine_seen = None
        loop = asyncio.get_running_loop()
        from velmora._imx_engine import engine_id_for_path
        self._engine_id = engine_id_for_path(path)
        teardowns, model_path_before = self._teardowns, self._model_path
        load = loop.run_in_executor(None, self._load_fixture_blocking, path)

        def loaded(done):
            if self._teardowns != teardowns and not done.cancelled() and done.exception() is None:
                self._release_model()
                self._model_path = model_path_before

        load.add_done_callback(loaded)
        await asyncio.shield(load)
        if self._teardowns != teardowns:
            raise ModelLoadError(f"{path}: the session was shut down while this model loaded, so the model was "
                                 "released again")

    def _release_model(self):
        """Releases the runtime and the fixture and drops both."""
        self._close_runtime()
        fx, self._fixture, self._runtime = self._fixture, None, None
        if fx is not None and callable(getattr(fx, "close", None)):
            try:
                fx.close()
            except Exception as e:
                _log.warning("velmora: releasing the engine failed (%s: %s)", type(e).__name__, e)

    async def shutdown(self):
        """Stops the run, then releases the engine worker and the runtime."""
        await self.stop()
        self._teardowns += 1
        self._close_runtime()
        self._runtime = None
        self._fixture = None

    def cleanup(self):
        """Synchronous teardown for a consumer still inside `run()`: ends
        the stream (its iterations end, `_STREAM_END` is queued), then waits
        for the engine worker's calls and releases the runtime."""
        self._teardowns += 1
        self._end_stream_before_close()
        self._close_runtime()
        if self._fixture is None:
            return
        self._fixture = None
        self._runtime = None

    def _end_stream_before_close(self):
        if not getattr(self, "_running", False):
            return
        if getattr(self, "_stop_event", None) is not None:
            try:
                self._stop_event.set()
            except Exception:
                pass
        for name in ("_producer_task", "_emitter_task"):
            task = getattr(self, name, None)
            setattr(self, name, None)
            if task is not None and not task.done():
                try:
                    task.cancel()
                except Exception:
                    pass
        self._playout = None
        self._running = False
        if self._run is not None:
            # Its iterations end, the waiting ones at once; none of them
            # takes anything of a later run.
            self._run.end()
        try:
            self._drain_queue(self._out_queue)
            self._out_queue.put_nowait(_STREAM_END)
        except Exception:
            pass

    def _close_runtime(self):
        executor = getattr(self, "_engine_executor", None)
        self._engine_executor = None
        self._engine_seen = None
        if executor is not None:
            executor.shutdown(wait=True)
        rt = self._runtime
        if rt is not None and callable(getattr(rt, "close", None)):
            try:
                rt.close()
            except Exception as e:
                _log.warning("velmora: releasing the engine failed (%s: %s)", type(e).__name__, e)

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


class _C2StartRule:
    """The early-start test of one run of the cadrel-2 playout clock: may
    playback of an utterance begin with ``ready`` pictures (21 to 35) in
    hand, because they will last until the engine's next chunk is there?
    It predicts from the session's arrival record when the audio of chunk 1
    will be in and from its feed timings how long that chunk takes to
    render. ``t_chunk0`` and ``lag0`` describe the first chunk of the
    utterance being held; `forget` clears them (playback started, barge-in).
    """

    def __init__(self, session, period, spt):
        self.session = session
        self.period = period
        # Audio a chunk needs beyond the frames it shows.
        self.ahead_s = _C2_CHUNK_FRAMES * spt / float(_SAMPLE_RATE_HZ) - _C2_CHUNK0_FRAMES * period
        self.t_chunk0 = None
        self.lag0 = None

    def forget(self):
        self.t_chunk0 = None
        self.lag0 = None

    def audio_for(self, frames):
        """Seconds of audio from the utterance start that its first
        ``frames`` frames need."""
        return frames * self.period + self.ahead_s

    def chunk1_audio_s(self):
        """Seconds of audio from the utterance start that chunk 1 needs: the
        runtime's own figure when it has one, else `audio_for(53)`."""
        samples_for_chunk = getattr(self.session._runtime, "samples_for_chunk", None)
        if samples_for_chunk is not None:
            try:
                return float(samples_for_chunk(1)) / float(_SAMPLE_RATE_HZ)
            except Exception:
                pass
        return self.audio_for(_C2_CHUNK0_FRAMES + _C2_CHUNK_FRAMES)

    def next_chunk_in_time(self, ready, now):
        """True when ``ready`` pictures, played from ``now`` on, last until
        chunk 1 is rendered (with `_C2_START_MARGIN_S` to spare)."""
        s = self.session
        t0 = getattr(s, "_arr_t0", None)
        got = float(getattr(s, "_arr_s", 0.0) or 0.0)
        if t0 is None or got <= 0:
            return False
        done = bool(getattr(s, "_arr_done", False))
        if self.t_chunk0 is None:
            self.t_chunk0 = now
            rate0 = got / max(now - t0, 0.001)
            self.lag0 = max(now - (t0 + self.audio_for(ready) / rate0), 0.0)
        need1 = self.chunk1_audio_s()
        t_end = getattr(s, "_arr_t_end", None) if done else None
        window_end = t_end if t_end is not None else now
        rate = got / max(window_end - t0, 0.001)
        t_audio1 = t0 + need1 / rate
        steady = getattr(s, "_c2_steady_s", None)
        if steady is not None:
            r1 = steady
        else:
            r0 = getattr(s, "_c2_r0", None)
            r1 = (r0 if r0 is not None else (self.lag0 or 0.0)) * _C2_R1_FACTOR
        return now + ready * self.period >= max(self.t_chunk0, t_audio1) + r1 + _C2_START_MARGIN_S


__all__ = ["AsyncAvatar"]
