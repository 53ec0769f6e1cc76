"""The offline API: open an avatar, render speech to frames or to an MP4.

The avatar engine interface
---------------------------
`Avatar` drives one engine per opened avatar through a duck-typed interface;
there is no base class, and any object with these members serves:

``frames(chunks)``
    Returns a generator. ``chunks`` is an iterator of byte strings of 16 kHz
    mono signed 16-bit little-endian PCM, in playing order and of any length
    (a whole clip may come as one piece). The generator takes chunks as it
    needs them, yields video frames in display order and ends once the input
    is exhausted and every frame owed for that audio has been delivered. One
    call is one render; frames go to the caller unchanged.
``interrupt()``
    Called when a render ends before the generator did (the caller stopped,
    or a failure): drops the rest of the utterance so the next ``frames``
    starts clean.
``close()``
    Called once, when the avatar is released.
``frames_per_second`` (optional)
    The output frame rate, used to work out how many frames a clip should
    give; an engine without it is only held to delivering one frame.
``stop_reason`` (optional)
    Why the last ``frames`` run ended, shown when a render comes out short.

An engine serves one ``frames`` run at a time, all calls on the thread that
iterates the render.

Only standard modules and the error kinds are imported here at load; the
engine modules, NumPy and PyAV are imported where first used.
"""

import logging
import os
import subprocess
import time
from typing import Iterator, NamedTuple

from velmora._errors import AvatarError, Failed, NotSupported, refuse

_log = logging.getLogger("velmora")

# ---- render clock and statistics ----------------------------------------


class RenderStats(NamedTuple):
    """Statistics of one render that ran to its end."""

    frames: int
    render_seconds: float
    render_fps: float


class _RenderClock:
    """Times a render from the engine's first audio chunk to its last frame."""

    __slots__ = ("_t0", "_t1", "_n")

    def __init__(self):
        self._t0 = None
        self._t1 = None
        self._n = 0

    def chunks(self, it):
        for chunk in it:
            if self._t0 is None:
                self._t0 = time.perf_counter()
            yield chunk

    def frame(self):
        self._t1 = time.perf_counter()
        self._n += 1

    def stats(self):
        if self._t0 is None or self._t1 is None or self._n == 0:
            return None
        secs = self._t1 - self._t0
        if 1e-9 > secs:
            secs = 1e-9
        return RenderStats(frames=self._n, render_seconds=secs, render_fps=self._n / secs)


def _expected_frames(clip, fps) -> 'int | None':
    """Frames a whole clip of PCM bytes should give at ``fps``; None for a
    stream, no rate, or less than one frame."""
    if clip is None or not fps:
        return None
    from velmora._session import BYTES_PER_FRAME, FPS

    seconds = len(clip) / (BYTES_PER_FRAME * FPS)
    n = int(seconds * fps)
    return n if n >= 1 else None


# ---- audio input -----------------------------------------------------------

_SAMPLE_RATE = 16000

_TYPE_MESSAGE = ("audio must be 16 kHz mono samples (bytes / int16 or float array), an audio file path, "
                 "or an iterable of those; got ")
_ARRAY_MESSAGE = "audio arrays must be int16, or float32/float64 in [-1, 1]; got "


def _file_url(path):
    """The input name that makes ffmpeg read ``path`` as a plain file: a name
    such as "concat:a.wav|b.wav" or "http:x" is otherwise taken as a protocol."""
    return "file:" + os.path.abspath(path)


def _pcm(obj) -> bytes:
    """One piece of audio as 16 kHz mono s16le PCM bytes."""
    if isinstance(obj, (bytes, bytearray, memoryview)):
        return bytes(obj)
    if isinstance(obj, (str, os.PathLike)):
        path = os.fsdecode(os.fspath(obj))
        if not os.path.isfile(path):
            raise FileNotFoundError("no audio at " + path)
        # Only the file protocol, also for names a playlist inside the file gives.
        cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-protocol_whitelist", "file",
               "-i", _file_url(path), "-ar", str(_SAMPLE_RATE), "-ac", "1", "-f", "s16le", "-"]
        try:
            proc = subprocess.run(cmd, capture_output=True)
        except FileNotFoundError:
            return _decode(path)
        if proc.returncode != 0:
            raise refuse(Failed, "could not read that audio", proc.stderr.decode("utf-8", "replace")[:300])
        return proc.stdout
    try:
        import numpy as np
    except Exception:
        np = None
    if np is not None and isinstance(obj, np.ndarray):
        if obj.dtype == np.int16:
            return obj.tobytes()
        if obj.dtype == np.float32 or obj.dtype == np.float64:
            return (np.clip(obj, -1.0, 1.0) * obj.dtype.type(32767.0)).astype(np.int16).tobytes()
        raise TypeError(_ARRAY_MESSAGE + str(obj.dtype))
    raise TypeError(_TYPE_MESSAGE + type(obj).__name__)


def _decode(path: str) -> bytes:
    """An audio file as PCM through PyAV, for when the ffmpeg program is missing."""
    try:
        import av
    except Exception as e:
        raise refuse(Failed, "could not read that audio", e) from None
    try:
        buf = bytearray()
        with av.open(_file_url(path), options={"protocol_whitelist": "file"}) as container:
            resampler = av.AudioResampler(format="s16", layout="mono", rate=_SAMPLE_RATE)
            decoded = list(container.decode(audio=0))
        for frame in decoded + [None]:
            for out in resampler.resample(frame) or ():
                buf += out.to_ndarray().tobytes()
        if not buf:
            raise ValueError("no audio in that file")
        return bytes(buf)
    except Exception as e:
        raise refuse(Failed, "could not read that audio", e) from None


def _whole_clip(audio):
    """The whole clip as PCM when ``audio`` is one piece; None for a stream."""
    if isinstance(audio, (bytes, bytearray, memoryview, str, os.PathLike)):
        return _pcm(audio)
    try:
        import numpy as np

        if isinstance(audio, np.ndarray):
            return _pcm(audio)
    except Exception:
        pass
    try:
        iter(audio)
    except TypeError:
        return _pcm(audio)
    return None


def _chunks(audio, clip=None) -> Iterator[bytes]:
    """The PCM chunks of a render: the whole clip as one, or one per item of
    a stream, each converted when it is asked for."""
    if clip is None:
        clip = _whole_clip(audio)
    if clip is not None:
        yield clip
        return
    for item in audio:
        yield _pcm(item)


# ---- avatar and the render loop ------------------------------------------

_SHORT_FRAC = 0.02


class Avatar:
    """An open avatar.  Get one from :func:`velmora.open`."""

    __slots__ = ("_engine", "_engine_id", "_closed", "_render_stats")

    def __init__(self, engine, engine_id):
        self._engine = engine
        self._engine_id = engine_id
        self._closed = False
        self._render_stats = None

    def render(self, audio, out_mp4: 'str | None' = None):
        """render(self, audio, out_mp4: 'str | None' = None)

        Yield the frames for ``audio``, or, with ``out_mp4=``, write them to an MP4.

        ``audio`` is 16 kHz mono speech: bytes of signed 16-bit samples, an
        int16 or float array, the path of an audio file, or an iterable of
        those pieces. Frames come lazily as the loop is stepped. With
        ``out_mp4`` the frames are written as H.264 to that path (with the
        speech when the audio is one piece) and the frame count is returned.
        Failures raise `Failed`, or `NotSupported` when the engine cannot run.
        """
        if out_mp4 is None:
            return self._render_frames(audio)
        from velmora.__main__ import _write

        return _write(self, audio, out_mp4 if isinstance(out_mp4, str) else str(out_mp4))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._release()
        return False

    def __del__(self):
        try:
            self._release()
        except Exception:
            pass

    def _release(self):
        if self._closed:
            return
        self._closed = True
        self._engine.close()

    def _render_frames(self, audio) -> Iterator['object']:
        if self._closed:
            raise Failed("this avatar is closed")
        from velmora._borrow import BorrowUnavailable
        from velmora._session import EngineFailed, EngineUnavailable

        clip = _whole_clip(audio)
        clock = _RenderClock()
        engine = self._engine
        gen = engine.frames(clock.chunks(_chunks(audio, clip)))
        done = False
        delivered = 0
        try:
            try:
                for frame in gen:
                    delivered += 1
                    clock.frame()
                    yield frame
                done = True
                st = clock.stats()
                self._render_stats = st
                if st is not None:
                    _log.info("velmora: render %d frames in %.2f s = %.1f fps steady state "
                              "(first audio push -> last frame; model load excluded)",
                              st.frames, st.render_seconds, st.render_fps)
            finally:
                if not done:
                    engine.interrupt()
            fps = getattr(engine, "frames_per_second", None)
            expected = _expected_frames(clip, fps)
            if expected is not None:
                floor_ = expected - max(int(expected * _SHORT_FRAC), 2)
                short = delivered < floor_
            else:
                floor_ = None
                short = delivered == 0
            if short:
                if delivered == 0:
                    raise refuse(Failed,
                                 "no frames came out of that render \u2014 check that the audio has speech in it, "
                                 "then try again",
                                 f"engine={self._engine_id} delivered 0 frames")
                rate = "?" if fps is None else fps
                reason = getattr(engine, "stop_reason", "not recorded")
                raise refuse(Failed,
                             f"that render stopped early \u2014 {delivered} frames came out of the {expected} "
                             "this audio should produce, so the video would be short. Render it again.",
                             f"engine={self._engine_id} delivered {delivered} frames, expected >= {floor_} "
                             f"(audio implies {expected} at {rate} fps); the render ended on: {reason}")
        except GeneratorExit:
            raise
        except AvatarError:
            raise
        except EngineUnavailable as e:
            raise refuse(NotSupported, e.args[0], e.detail) from None
        except EngineFailed as e:
            raise refuse(Failed, e.args[0], e.detail) from None
        except BorrowUnavailable as e:
            raise refuse(Failed, e.args[0], e.detail) from None
        except Exception as e:
            raise refuse(Failed, "the render stopped", e) from None
