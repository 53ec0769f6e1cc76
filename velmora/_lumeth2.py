"""The lumeth2 family of the native runtime: second-generation avatar
bundles (lumeth2-light and its variant lumeth2-golden) on the utterance
engine of libquill_core.

A `Lumeth2Fixture` is one bundle, a directory or a packed avatar file,
opened with ``le_create`` (the first render model the bundle holds, in the
order of `velmora._session.MODEL_KEYS`); its ``bundle_dir`` is the directory
the core resolved for it (a packed file is unwrapped once). A
`Lumeth2Runtime` is an utterance engine (``le_utt_``) on it, whose speech
models come from that directory, with the engine's own end-of-silence rule
off: the live session marks the end of each utterance itself.

The engine renders on threads of its own and hands finished frames out of a
ring of 8; every call of the runtime first empties that ring: speech frames
become the utterance's ticks, placed by their ordinal, and idle and ramp
frames the resting picture. An utterance ends at `end_utterance` or
`reset_stream` (which drops what is queued); the next audio starts the next
one at tick 0, and so does a composing call whose buffer does not continue
the last one. Pictures are handed out as new H x W x 3 BGR arrays.
"""

import ctypes
import os
import threading
import time

import numpy as np

from velmora import _libquill, _runtime_base as _base
from velmora._exceptions import ModelLoadError
from velmora._loader import speech_encoder_advice
from velmora._picture import Fit, to_bgr
from velmora._session import _PUSH_SAMPLES, _STATUS_BYTES, MODEL_KEYS, _model_key, _text

__all__ = ["Lumeth2Fixture", "Lumeth2Runtime", "SAMPLE_RATE", "SAMPLES_PER_TICK", "NOT_RENDERED"]

SAMPLE_RATE = 16000
SAMPLES_PER_TICK = 640
# Text of the error by which tick_compose_to_size says its tick is not
# rendered yet: the caller tries again later.
NOT_RENDERED = "status=6"
# le_utt_frame_info kinds.
_SPEECH = 1
_IDLE = 0
_READY_POLL_S = 0.005
# Room for the resolved bundle directory.
_PATH_BYTES = 8192
# The core's variable naming the folder packed avatars are unwrapped under
# (beside their file when it is unset or empty).
_UNWRAP_ROOT = "LE_IMX_UNWRAP_ROOT"

def _engine_name(path):
    try:
        from velmora._imx_engine import engine_id_for_path
        return engine_id_for_path(path)
    except Exception:
        return "lumeth2-light"


class Lumeth2Fixture(_base.Fixture):
    """A lumeth2 bundle opened by the core library. Raises ModelLoadError
    when the library, a render model or the bundle itself is unusable."""

    engine_ids = ("lumeth2-light", "lumeth2-golden")
    audio_sample_rate = SAMPLE_RATE
    audio_samples_per_tick = SAMPLES_PER_TICK

    def __init__(self, path, preferred_ep=None, intra_op_threads=0):
        self._ctx = None
        self._lock = threading.Lock()
        self._engine_open = False
        self.path = os.fsdecode(os.fspath(path))
        self.engine_id = _engine_name(self.path)
        try:
            lib = _libquill.lib()
            _libquill.with_utterance()
        except OSError as e:
            raise ModelLoadError(f"{self.path}: the {self.engine_id} engine is not installed here ({e})") from None
        self._lib = lib
        bundle = os.fsencode(self.path)
        # A packed avatar is unwrapped here, once: a failure keeps the
        # core's reason rather than passing for a missing render model.
        out = ctypes.create_string_buffer(_PATH_BYTES)
        if lib.le_bundle_resolve_handle(bundle, out, len(out)) != 1:
            raise ModelLoadError(self._unwrap_refusal(_text(lib.le_last_error())))
        self.bundle_dir = os.fsdecode(out.value)
        key = _model_key(lib, bundle)
        if key is None:
            names = ", ".join(f"model_{k}.onnx" for k in MODEL_KEYS)
            raise ModelLoadError(f"{self.path}: the avatar has none of the render models {names}")
        self.model_key = key
        self.intra_op_threads = int(intra_op_threads or 0)
        self.preferred_ep = preferred_ep
        ep = None if preferred_ep in (None, _base.EP_AUTO) else os.fsencode(preferred_ep)
        ctx = lib.le_create(bundle, key.encode(), self.intra_op_threads, ep)
        if not ctx:
            raise ModelLoadError(f"{self.path}: the {self.engine_id} engine could not open the avatar "
                                 f"({_text(lib.le_last_error())})")
        self._ctx = ctx
        self.frame_width, self.frame_height = int(lib.le_width(ctx)), int(lib.le_height(ctx))

    def _unwrap_refusal(self, reason):
        """The error text for a packed avatar the core could not unwrap:
        its reason, where packed avatars unwrap and how to choose elsewhere."""
        root = os.environ.get(_UNWRAP_ROOT, "")
        if root:
            where = f"under {_UNWRAP_ROOT} (now {root}): point it at a folder that can be written"
        else:
            where = f"beside their file unless {_UNWRAP_ROOT} names a folder that can be written to unwrap them in"
        return (f"{self.path}: the {self.engine_id} engine could not unwrap the packed avatar ({reason}); packed "
                f"avatars are unwrapped {where}")

    def close(self):
        """Frees the opened bundle once no runtime uses it; safe twice."""
        with self._lock:
            if self._engine_open:
                raise RuntimeError(f"{self.path}: close the avatar's runtime first")
            ctx, self._ctx = self._ctx, None
        if ctx:
            self._lib.le_destroy(ctx)

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


class Lumeth2Runtime(_base.Runtime):
    """An utterance engine on a `Lumeth2Fixture` (one at a time per fixture).
    Calls may come from several threads; each runs under one lock and none
    of them waits for rendering."""

    def __init__(self, fixture):
        self._utt = None
        self._fx = fixture
        self._lib = fixture._lib
        with fixture._lock:
            if fixture._ctx is None:
                raise RuntimeError(f"{fixture.path}: the avatar is closed")
            if fixture._engine_open:
                raise RuntimeError(f"{fixture.path}: the avatar already has a live runtime")
            opts = _libquill.le_utt_opts(motion_dir=os.fsencode(fixture.bundle_dir),
                                         threads=fixture.intra_op_threads, end_silence_s=-1.0)
            utt = self._lib.le_utt_create(fixture._ctx, ctypes.byref(opts))
            if not utt:
                raise ModelLoadError(f"{fixture.path}: the {fixture.engine_id} engine could not start "
                                     f"({_text(self._lib.le_utt_last_error())})")
            fixture._engine_open = True
        self._utt = utt
        self._lock = threading.Lock()
        self._info = _libquill.le_utt_frame_info()
        self._shape = (fixture.frame_height, fixture.frame_width, 3)
        self._first_idle = None
        self._rest = None
        self._failures = 0
        self._status = (ctypes.c_int64(0), ctypes.create_string_buffer(_STATUS_BYTES))
        self._spare = None
        self._fit = None
        self._new_utterance()

    # ---- state, under the lock ----

    def _new_utterance(self):
        self._ticks = {}      # ordinal -> RGB picture, not yet handed out
        self._next = 0        # next tick to hand out
        self._pushed = 0      # samples of the utterance pushed
        self._ended = False   # end_utterance was called
        self._composed = None  # the last buffer tick_compose_to_size was given

    def _live(self):
        if not self._utt:
            raise RuntimeError(f"{self._fx.path}: the runtime is closed")
        return self._utt

    def _drain(self):
        """Takes every finished frame out of the engine's ring."""
        utt, lib, info = self._live(), self._lib, self._info
        while True:
            frame = self._spare if self._spare is not None else np.empty(self._shape, np.uint8)
            self._spare = frame
            if lib.le_utt_pull_frame(utt, frame.ctypes.data, frame.nbytes, ctypes.byref(info)) != 1:
                break
            self._spare = None
            if info.kind == _SPEECH:
                if info.ordinal >= self._next:
                    self._ticks[info.ordinal] = frame
                else:
                    self._spare = frame  # a tick already handed out or dropped
            else:
                self._rest = frame
                if info.kind == _IDLE and self._first_idle is None:
                    self._first_idle = frame
        count, buf = self._status
        if lib.le_utt_render_status(utt, buf, len(buf), ctypes.byref(count)) == -1 and count.value > self._failures:
            self._failures = count.value
            raise RuntimeError(f"{self._fx.engine_id}: rendering failed, frames were lost ({_text(buf.value)})")

    def _restart(self):
        """Drops what is left of the utterance in the engine and here."""
        self._lib.le_utt_interrupt(self._live())
        self._new_utterance()

    def _push(self, samples):
        x = np.asarray(samples, np.float32)
        if x.ndim != 1:
            raise ValueError(f"push_audio takes a 1-D array of samples, not {x.ndim}-D")
        pcm = np.clip(np.rint(x * 32767.0), -32768, 32767).astype(np.int16)
        utt = self._live()
        for at in range(0, pcm.size, _PUSH_SAMPLES):
            part = pcm[at:at + _PUSH_SAMPLES]
            if self._lib.le_utt_push_audio(utt, part.ctypes.data, part.size) != 1:
                raise RuntimeError(f"{self._fx.engine_id}: the engine refused audio "
                                   f"({_text(self._lib.le_utt_last_error())})")
        self._pushed += pcm.size

    # ---- runtime operations ----

    def wait_ready(self, timeout_s):
        """Returns once the engine has loaded its speech models (audio pushed
        before that would give no speech); ModelLoadError when they fail to
        load or take longer than ``timeout_s`` seconds."""
        deadline = time.monotonic() + timeout_s
        while True:
            with self._lock:
                state = self._lib.le_utt_ready(self._live())
                if state == -1:
                    why = _text(self._lib.le_utt_last_error())
                    advice = speech_encoder_advice(why)
                    raise ModelLoadError(f"{self._fx.path}: the {self._fx.engine_id} engine could not load its "
                                         f"speech models ({why})" + (f": {advice}" if advice else ""))
            if state == 1:
                return
            if time.monotonic() > deadline:
                raise ModelLoadError(f"{self._fx.path}: the {self._fx.engine_id} engine was not ready after "
                                     f"{timeout_s:g} s")
            time.sleep(_READY_POLL_S)

    def push_audio(self, samples):
        """Appends 16 kHz mono float samples (1-D, full scale 1.0) to the
        utterance; after its end they start the next one."""
        with self._lock:
            if self._ended:
                self._restart()
            self._push(samples)
            self._drain()

    def ticks_available(self):
        """Ticks of the utterance rendered and not yet pulled, in order."""
        with self._lock:
            self._drain()
            n = 0
            while self._next + n in self._ticks:
                n += 1
            return n

    def pull_frame(self, index=-1):
        """The pair (tick, BGR picture) of the next rendered tick (-1);
        RuntimeError when it is not rendered yet."""
        if index != -1:
            raise ValueError(f"pull_frame takes -1, not {index!r}")
        with self._lock:
            self._drain()
            tick = self._next
            rgb = self._ticks.pop(tick, None)
            if rgb is None:
                raise RuntimeError(f"pull_frame: tick {tick} is not rendered yet")
            self._next += 1
        return tick, to_bgr(rgb)

    def tick_compose_to_size(self, pcm, index, width, height):
        """The pair (tick, picture fitted into width x height, BGR) of the
        next tick of the utterance buffer ``pcm`` (its samples from the
        start; those not pushed yet are pushed). ValueError "cursor past
        end" when ``pcm`` does not hold that tick, and "status=6" at once
        while the tick is not rendered. A buffer that does not continue the
        last one (`velmora._runtime_base.continues`; after `end_utterance`
        any but that very buffer) starts the next utterance."""
        x, width, height = _base.compose_args(pcm, index, width, height)
        with self._lock:
            if self._composed is not None and not _base.continues(self._composed, x, SAMPLES_PER_TICK,
                                                                  ended=self._ended):
                self._restart()
            self._composed = x
            if x.size > self._pushed:
                self._push(x[self._pushed:])
            self._drain()
            tick = self._next
            if (tick + 1) * SAMPLES_PER_TICK > x.size:
                raise ValueError(f"tick_compose_to_size: cursor past end (tick {tick}, the buffer holds "
                                 f"{x.size} samples)")
            rgb = self._ticks.pop(tick, None)
            if rgb is None:
                raise ValueError(f"tick_compose_to_size: tick {tick} is not rendered yet ({NOT_RENDERED})")
            self._next += 1
            fit = self._fit
            if fit is None or fit.size != (width, height):
                fit = self._fit = Fit(self._shape[1], self._shape[0], width, height)
        return tick, fit(to_bgr(rgb))

    def end_utterance(self):
        """The utterance's audio is complete: its last ticks follow."""
        with self._lock:
            self._lib.le_utt_end_utterance(self._live())
            self._ended = True

    def reset_stream(self):
        """Barge-in or a new utterance: drops queued audio and ticks."""
        with self._lock:
            self._restart()

    def get_source_frame(self, index):
        """The engine's first idle picture (0) or its latest resting picture
        (-1), as a new BGR array; None before there is one, or for another
        index."""
        if index not in (0, -1):
            return None
        with self._lock:
            self._drain()
            rgb = self._first_idle if index == 0 else self._rest
            # Kept for later calls: hand out a copy.
            return None if rgb is None else to_bgr(rgb.copy())

    def close(self):
        """Stops and frees the engine; safe to call twice."""
        with self._lock:
            utt, self._utt = self._utt, None
            if utt:
                self._lib.le_utt_destroy(utt)
                with self._fx._lock:
                    self._fx._engine_open = False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


Lumeth2Fixture.runtime_class = Lumeth2Runtime
