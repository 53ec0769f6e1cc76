"""The MP4 writer behind ``Avatar.render(out_mp4=)`` and ``python -m
velmora render``: H.264 video at the engine's frame rate, the speech as AAC.

PyAV and NumPy are imported by the first write.
"""

import os
import secrets
import stat

_DEFAULT_FPS = 25


def _write(avatar, audio, path, progress=None):
    """Renders ``audio`` on ``avatar`` into an MP4 at ``path``: H.264 video
    (yuv420p) at the engine's frame rate, plus the speech as AAC when the
    audio is one piece (a file path or samples). Returns the frames written.
    ``progress(done, expected)``, when given, is called after each frame is
    encoded (``expected``: the frames the render will give, None for a
    stream).

    The file is written beside ``path`` under a temporary name and renamed
    onto it once complete, so a failed render or write leaves any file
    already at ``path`` as it was and no temporary behind."""
    from velmora._errors import AvatarError, Failed, refuse
    from velmora._open import _whole_clip

    path = os.fspath(path)
    if not path:
        raise refuse(Failed, "could not write the video: no output path given", repr(path))
    kind = _not_a_video_file(path)
    if kind is not None:
        raise refuse(Failed, f"could not write the video to {path}: it is {kind}", path)
    _require_writer()
    clip = _whole_clip(audio)
    fps = _frame_rate(avatar)
    # The clip is rendered as decoded here, so a file is read once.
    frames = avatar._render_frames(audio if clip is None else clip)
    if progress is not None:
        expected = _frames_to_come(avatar, clip, fps)
        hook = lambda done: progress(done, expected)  # noqa: E731
    else:
        hook = None

    try:
        tmp, fd = _new_temporary(path)
    except OSError as e:
        why, detail = _no_new_file(path, e)
        raise refuse(Failed, f"could not write the video to {path}: {why}", detail) from None
    try:
        try:
            with os.fdopen(fd, "wb") as f:
                n = _encode(f, frames, clip, fps, hook)
            os.replace(tmp, path)
        except AvatarError:
            raise
        except Exception as e:
            raise refuse(Failed, "could not write the video to " + path, e) from None
    except BaseException:
        frames.close()
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    return n


def _new_temporary(path):
    """A new file beside ``path`` under a hidden name of this process, which
    the video is written to and then renamed from: (its path, a descriptor
    open for writing). OSError when the folder takes no new file."""
    folder, name = os.path.split(os.path.abspath(path))
    tmp = os.path.join(folder, f".{name}.{os.getpid()}.{secrets.token_hex(4)}.tmp")
    return tmp, os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)


def _no_new_file(path, error):
    """Why `_new_temporary` could not make its file beside ``path`` (its
    OSError ``error``), in the user's words, with a detail that names no
    temporary: (reason, detail or None)."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return f"there is no folder {folder}", None
    return f"no new file can be made in {folder}", error.strerror or str(error)


def _not_a_video_file(path):
    """What stands at ``path`` when the video cannot be renamed onto it ("a
    folder", "a FIFO", "a device", ...), or None: nothing, or a regular
    file, which the new video replaces. A device (/dev/null) would itself be
    replaced by the video, so it is refused like a folder."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return None
    if stat.S_ISREG(mode):
        return None
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    return "not a regular file"


# The encoders the writer uses, by the names PyAV gives them.
_ENCODERS = ("libx264", "aac")


def _require_writer():
    """Refuses (NotSupported) when PyAV, or an encoder the writer uses, is
    missing, before anything is rendered."""
    from velmora._errors import NotSupported, refuse

    try:
        import av
    except Exception as e:
        raise refuse(NotSupported, "writing an MP4 needs PyAV, which is not installed here: pip install av",
                     e) from None
    for name in _ENCODERS:
        try:
            av.codec.Codec(name, "w")
        except Exception as e:
            raise refuse(NotSupported, f"writing an MP4 needs the {name} encoder, which this PyAV does not have",
                         e) from None


def _frames_to_come(avatar, clip, fps):
    """The frames a render of ``clip`` will give: the engine's own count
    when it offers one, else the count the clip implies at ``fps``."""
    from velmora._open import _expected_frames

    count = getattr(avatar._engine, "frames_for", None)
    if clip is not None and count is not None:
        return count(clip)
    return _expected_frames(clip, fps)


def _frame_rate(avatar):
    return getattr(avatar._engine, "frames_per_second", None) or _DEFAULT_FPS


def _encode(f, frames, clip, fps, progress=None):
    """Muxes the frames (H x W x 3 uint8 RGB arrays) and the PCM clip (or
    None) into the writable, seekable file ``f``; returns the frame count.
    ``progress(done)`` is called after each frame."""
    import fractions

    import av
    import numpy as np

    from velmora._open import _SAMPLE_RATE

    def even(image):
        image = np.asarray(image)
        if image.ndim != 3 or image.shape[2] != 3 or image.dtype != np.uint8:
            raise ValueError(f"frames must be H x W x 3 uint8 RGB arrays; got {image.dtype} {image.shape}")
        # yuv420p needs even sides: an odd side repeats its last row or column.
        h, w = image.shape[:2]
        if h % 2 or w % 2:
            image = np.pad(image, ((0, h % 2), (0, w % 2), (0, 0)), mode="edge")
        return np.ascontiguousarray(image)

    frames = iter(frames)
    first = next(frames, None)
    if first is None:
        return 0
    first = even(first)
    with av.open(f, "w", format="mp4") as out:
        # Every stream is added before the first packet writes the header.
        video = out.add_stream("libx264", rate=fractions.Fraction(fps).limit_denominator(1001))
        video.height, video.width = first.shape[:2]
        video.pix_fmt = "yuv420p"
        if clip:
            audio = out.add_stream("aac", rate=_SAMPLE_RATE, layout="mono")
            samples = av.AudioFrame.from_ndarray(np.frombuffer(clip, dtype="<i2")[None, :],
                                                 format="s16", layout="mono")
            samples.sample_rate = _SAMPLE_RATE
            # A timestamp lets the encoder's priming samples go out before 0,
            # where the container's edit list hides them: without one the
            # speech would start that much after the first frame.
            samples.pts = 0
            samples.time_base = fractions.Fraction(1, _SAMPLE_RATE)
            out.mux(audio.encode(samples))
            out.mux(audio.encode(None))
        n = 0
        image = first
        while image is not None:
            if image.shape[:2] != first.shape[:2]:
                raise ValueError(f"frame {n} is {image.shape[1]}x{image.shape[0]}, "
                                 f"the video is {first.shape[1]}x{first.shape[0]}")
            out.mux(video.encode(av.VideoFrame.from_ndarray(image, format="rgb24")))
            n += 1
            if progress is not None:
                progress(n)
            image = next(frames, None)
            if image is not None:
                image = even(image)
        out.mux(video.encode(None))
    return n
