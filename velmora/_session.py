"""Utterance sessions over the lumeth2-light engine of libquill_core.

A `Session` opens an avatar bundle with ``le_create`` and an utterance
engine on it with ``le_utt_create``; speech is pushed as 16 kHz mono s16le
PCM and frames are pulled as H x W x 3 RGB arrays with their kind.

Importing this module loads nothing; the library is loaded by the first
`Session`.
"""

import ctypes
import os
import signal
import threading
import time

# Output frames per second, and input PCM bytes per output frame (640
# samples of 2 bytes): BYTES_PER_FRAME * FPS bytes are one second of audio.
FPS = 25
BYTES_PER_FRAME = 1280

# Frame kinds of a pull: rest, speech. Ramp frames back to rest (2) are
# neither.
LE_UTT_IDLE = 0
LE_UTT_SPEECH = 1
# Frames of the ramp back to rest after an utterance's speech.
RAMP_FRAMES = 6


class EngineUnavailable(Exception):
    """The engine cannot run here (its library or a model is missing)."""

    def __init__(self, message, detail=None):
        super().__init__(message)
        self.detail = detail


class EngineFailed(Exception):
    """The engine refused the avatar or failed while rendering; ``detail``
    holds the core's own text."""

    def __init__(self, message, detail=None):
        super().__init__(message)
        self.detail = detail


class AvatarOutdated(Exception):
    """The avatar needs a newer engine; ``code`` is the engine's code."""

    def __init__(self, message, code):
        super().__init__(message)
        self.code = code


# Render models in the order they are preferred; the first the bundle holds
# is used.
MODEL_KEYS = ("b1_int8", "b1_fp32", "b24_int8", "b24_fp32")
# How long a new session waits for the engine to load its speech models.
READY_TIMEOUT_S = 120.0
_READY_POLL_S = 0.005
_STATUS_BYTES = 1024
_NOT_INSTALLED = "the lumeth2-light engine is not installed on this machine"
# Samples per le_utt_push_audio call (its count is 32-bit).
_PUSH_SAMPLES = 1 << 24


def _text(raw):
    return (raw or b"").decode("utf-8", "replace")


class _HeldSignals:
    """While the block runs, a signal whose handler is a Python function is
    only noted; when the block is left the handlers are put back and each
    runs then for the signal it missed. Python runs a handler between two
    bytecodes of the main thread, and a KeyboardInterrupt raised as a native
    call returns would lose what the call returned: a handle taken inside the
    block is kept before any handler can run. Off the main thread, where no
    handler runs, nothing is held."""

    def __enter__(self):
        self._saved = {}
        self._noted = {}
        try:
            if threading.current_thread() is threading.main_thread():
                for signum in signal.valid_signals():
                    handler = signal.getsignal(signum)
                    if callable(handler):
                        self._saved[signum] = handler
                        signal.signal(signum, self._note)
        except Exception:
            # Late in the interpreter's shutdown, when the modules are
            # cleared, nothing is held: the block runs all the same.
            self._restore()
        except BaseException:
            self._restore()
            raise
        return self

    def _note(self, signum, frame):
        self._noted.setdefault(signum, frame)

    def _restore(self):
        # Putting a handler back first runs the handlers of pending
        # signals; those still held only note theirs.
        for signum, handler in self._saved.items():
            signal.signal(signum, handler)

    def __exit__(self, *exc):
        self._restore()
        _run_handlers([(self._saved[signum], signum, frame) for signum, frame in self._noted.items()])
        return False


def _run_handlers(calls):
    """Runs each (handler, signal, frame) as Python would have run it, also
    when one of them raises."""
    if calls:
        handler, signum, frame = calls[0]
        try:
            handler(signum, frame)
        finally:
            _run_handlers(calls[1:])


_np = None


def import_numpy():
    """The NumPy module, imported with the signals held (`_HeldSignals`) the
    first time: an interrupt that lands while NumPy's C extension loads is
    made an ImportError by NumPy, and the extension, which loads once per
    process, stays broken for the rest of it. Held, the interrupt comes
    after the import, as itself."""
    global _np
    if _np is None:
        with _HeldSignals():
            import numpy as np
        _np = np
    return _np


def _model_key(lib, bundle):
    """The first model key whose "model_<key>.onnx" opens in the bundle."""
    out = ctypes.create_string_buffer(8192)
    for key in MODEL_KEYS:
        if lib.le_bundle_resolve_member(bundle, f"model_{key}.onnx".encode(), out, len(out)) == 1:
            return key
    return None


class Session:
    """One avatar bundle opened by the core library with an utterance engine
    on it, ready for speech.

    ``push`` takes 16 kHz mono s16le PCM in playing order (an odd trailing
    byte waits for the next push); ``pull`` returns ``(frame, kind)`` with a
    new H x W x 3 uint8 RGB array, or None when no frame is ready; ``end``
    marks the end of the utterance; ``reset`` drops it (barge-in);
    ``check_render`` raises `EngineFailed` once rendering has failed;
    ``close`` frees the engine and the bundle, and is safe to call twice.

    With ``onset_source`` every utterance starts at that source frame of the
    avatar's idle video, rather than wherever the idle loop happens to be
    when its first audio arrives: the same audio then gives the same frames.
    """

    def __init__(self, bundle_dir, manifest, onset_source=None):
        from velmora import _libquill
        from velmora._loader import NativeFixtureLoaderMixin

        self.borrow = None
        self.manifest = manifest
        self._ctx = self._utt = None
        self._carry = b""
        self._spare = None
        try:
            lib = _libquill.lib()
        except OSError as e:
            raise EngineUnavailable(_NOT_INSTALLED, str(e)) from None
        self._lib = lib
        NativeFixtureLoaderMixin._register_default_audio_encoder()
        bundle = os.fsencode(bundle_dir)
        key = _model_key(lib, bundle)
        if key is None:
            names = ", ".join(f"model_{k}.onnx" for k in MODEL_KEYS)
            raise EngineFailed("that avatar has no render model this engine can use",
                               f"none of {names} opens in {os.fsdecode(bundle)}")
        self.model_key = key
        # From the moment the core hands out a handle it is this session's:
        # the handlers of signals wait until it is kept (see _HeldSignals),
        # and whatever ends the open early, a KeyboardInterrupt included,
        # frees what was made.
        try:
            with _HeldSignals():
                self._ctx = lib.le_create(bundle, key.encode(), 0, None)
            if not self._ctx:
                raise EngineFailed("the engine could not open that avatar", _text(lib.le_last_error()))
            ctx = self._ctx
            self.width, self.height = lib.le_width(ctx), lib.le_height(ctx)
            try:
                _libquill.with_utterance()
            except OSError as e:
                raise EngineUnavailable(_NOT_INSTALLED, str(e)) from None
            opts = _libquill.le_utt_opts(motion_dir=bundle, ramp_frames=RAMP_FRAMES)
            if onset_source is not None:
                opts.onset_fixed, opts.onset_source = 1, onset_source
            with _HeldSignals():
                self._utt = lib.le_utt_create(ctx, ctypes.byref(opts))
            if not self._utt:
                raise EngineFailed("the engine could not start on that avatar", _text(lib.le_utt_last_error()))
            self._info = _libquill.le_utt_frame_info()
            self._wait_ready()
        except BaseException:
            self.close()
            raise

    def _wait_ready(self):
        """Waits for the speech models to warm up; EngineFailed when they do
        not (the open frees the engine)."""
        lib = self._lib
        deadline = time.monotonic() + READY_TIMEOUT_S
        while True:
            state = lib.le_utt_ready(self._utt)
            if state == 1:
                return
            if state != 0:
                from velmora._loader import speech_encoder_advice

                why = _text(lib.le_utt_last_error())
                advice = speech_encoder_advice(why)
                raise EngineFailed("the engine could not load its speech models" + (f": {advice}" if advice else ""),
                                   why)
            if time.monotonic() > deadline:
                raise EngineFailed("the engine did not get ready in time",
                                   f"still warming up after {READY_TIMEOUT_S:g} s")
            time.sleep(_READY_POLL_S)

    def _live(self):
        if not self._utt:
            raise EngineFailed("this session is closed", "the engine was already freed")
        return self._utt

    def reset(self):
        self._lib.le_utt_interrupt(self._live())
        self._carry = b""

    def push(self, chunk):
        utt = self._live()
        data = self._carry + bytes(chunk) if self._carry else bytes(chunk)
        n = len(data) // 2
        self._carry = data[2 * n:]
        if n == 0:
            return
        base = ctypes.cast(data, ctypes.c_void_p).value
        for at in range(0, n, _PUSH_SAMPLES):
            if self._lib.le_utt_push_audio(utt, base + 2 * at, min(_PUSH_SAMPLES, n - at)) != 1:
                raise EngineFailed("the engine refused that audio", _text(self._lib.le_utt_last_error()))

    def pull(self):
        np = import_numpy()
        utt = self._live()
        frame = self._spare
        if frame is None:
            frame = np.empty((self.height, self.width, 3), np.uint8)
        if self._lib.le_utt_pull_frame(utt, frame.ctypes.data, frame.nbytes, ctypes.byref(self._info)) != 1:
            self._spare = frame
            return None
        self._spare = None
        return frame, self._info.kind

    def end(self):
        self._lib.le_utt_end_utterance(self._live())

    def check_render(self):
        buf = ctypes.create_string_buffer(_STATUS_BYTES)
        count = ctypes.c_int64(0)
        if self._lib.le_utt_render_status(self._live(), buf, len(buf), ctypes.byref(count)) == -1:
            raise EngineFailed("the engine failed while rendering",
                               f"{_text(buf.value)} ({count.value} failed renders)")

    def close(self):
        """Frees the engine, then the bundle; a second call does nothing."""
        # A handle is let go of and freed with no signal handler between.
        with _HeldSignals():
            utt, ctx = self._utt, self._ctx
            self._utt = self._ctx = None
            if utt:
                self._lib.le_utt_destroy(utt)
            if ctx:
                self._lib.le_destroy(ctx)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass
