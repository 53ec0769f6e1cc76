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
``frames_for(clip)`` (optional)
    How many frames a render of the whole clip (PCM bytes) will give, for a
    progress total; without it the count the clip implies at
    ``frames_per_second`` is shown.

An engine serves one ``frames`` run at a time, all calls on the thread that
iterates the render.

Only standard modules and the error kinds are imported here at load; the
engine modules, NumPy and PyAV are imported where first used.
"""

import hashlib
import io
import json
import logging
import math
import os
import re
import shutil
import stat
import subprocess
import threading
import time
from typing import Iterator, NamedTuple

from velmora._errors import AvatarError, Failed, InvalidAvatar, NotSupported, refuse

try:
    import fcntl as _fcntl
except ImportError:  # no advisory file locks on this platform
    _fcntl = None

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
        from velmora._mp4 import _write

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


# ---- avatar cache ------------------------------------------------------------
#
# <root>/avatars/sha256-<32 hex>            an unfolded avatar, complete when its
#                                           manifest.json is a regular file
# <root>/avatars/sha256-<32 hex>.tmp.<pid>  an unfold in progress by that process
# <root>/avatars/.idx/<32 hex>              content key of one file identity
# <root>/avatars/.idx/<32 hex>.<pid>        an index entry being written
#
# A process that hands out an entry touches its directory (last use) and
# holds a shared flock on its manifest.json until it exits (in use). The
# sweep removes stale temporaries and evicts idle, unlocked entries, least
# recently used first, until the cache is within its cap. Only names of the
# two forms above are ever sized, counted or removed.


def _cache_root() -> str:
    """VELMORA_CACHE_DIR, or ~/.cache/velmora, with a leading ~ expanded; an
    empty value is the working directory."""
    root = os.environ.get("VELMORA_CACHE_DIR")
    return os.path.expanduser("~/.cache/velmora" if root is None else root)


_DEFAULT_CACHE_GB = 10.0
_EVICT_MIN_IDLE_S = 3600
_ENTRY_RE = re.compile(r"sha256-[0-9a-f]{32}")
_TMP_RE = re.compile(r"sha256-[0-9a-f]{32}\.tmp\.([0-9]+)")
_SWEPT = False
_HELD = {}
# Serialises _materialise (and its sweep) across the threads of a process:
# temporary names carry only the process id.
_CACHE_LOCK = threading.Lock()
_HASH_BLOCK = 1024 * 1024
# How many times _materialise looks again when entries vanish under it.
_MATERIALISE_TRIES = 8
# How long _hold waits for another process's exclusive lock on an entry (a
# sweep removing it) before it hands the entry out without its shared lock:
# a stopped process must not hold up every open of that avatar.
_HOLD_WAIT_S = 10.0
_HOLD_POLL_S = 0.01


def _cache_cap_bytes() -> int:
    """VELMORA_AVATAR_CACHE_GB in bytes (decimal gigabytes), at least 0;
    _DEFAULT_CACHE_GB when unset, empty or not a number. NaN and +inf raise."""
    text = os.environ.get("VELMORA_AVATAR_CACHE_GB", "")
    gb = _DEFAULT_CACHE_GB
    if text != "":
        try:
            gb = float(text)
        except ValueError:
            gb = _DEFAULT_CACHE_GB
    if 0.0 > gb:
        gb = 0.0
    return int(gb * 1e9)


def _du(path: str) -> int:
    """Apparent bytes of the files and links under ``path``; links to
    folders are neither followed nor counted, unreadable parts add 0."""
    total = 0
    for top, _dirs, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(top, name)).st_size
            except OSError:
                pass
    return total


def _pid_alive(pid: int) -> bool:
    """False only when the system says no process has this id."""
    if os.name == "nt":
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True
    return True


def _probe(entry, idle_s):
    """(in use, descriptor): whether the entry is in use and, when it is not
    and locks exist, a descriptor holding its exclusive lock, for the caller
    to keep until the entry is gone and then close."""
    if _fcntl is None:
        return idle_s < 604800, None
    try:
        fd = os.open(os.path.join(entry, "manifest.json"), os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return False, None
    try:
        _fcntl.flock(fd, _fcntl.LOCK_EX | _fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return True, None
    return False, fd


def _sweep(avatars: str, keep: str) -> None:
    """Removes stale unfold temporaries, then evicts idle entries that no
    process uses, least recent first, until the cache is within its cap.
    ``keep`` is never removed. Silent: any failure ends the sweep."""
    try:
        now = time.time()
        cap = _cache_cap_bytes()
        total = 0
        entries = []
        for name in os.listdir(avatars):
            if name.startswith("."):
                continue
            path = os.path.join(avatars, name)
            st = os.lstat(path)
            if not stat.S_ISDIR(st.st_mode):
                continue
            idle = now - st.st_mtime
            tmp = _TMP_RE.fullmatch(name)
            if tmp is not None:
                if idle > _EVICT_MIN_IDLE_S and (idle > 86400 or not _pid_alive(int(tmp.group(1)))):
                    shutil.rmtree(path, ignore_errors=True)
                continue
            if _ENTRY_RE.fullmatch(name) is None:
                continue
            size = _du(path)
            total += size
            if path != keep:
                entries.append((idle, size, path))
        entries.sort(reverse=True)
        for idle, size, path in entries:
            if total <= cap:
                break
            if idle < _EVICT_MIN_IDLE_S:
                continue
            busy, fd = _probe(path, idle)
            if busy:
                continue
            # The exclusive lock stays until the tree is gone, so no process
            # can take the entry up in between.
            try:
                gone = _evict(path)
            finally:
                if fd is not None:
                    os.close(fd)
            if gone:
                total -= size
    except Exception:
        pass


def _evict(path: str) -> bool:
    """Removes a cache entry. The entry is first renamed to an unfold
    temporary of this process, so a removal stopped part-way (a killed
    process) leaves a temporary that later sweeps clear, never a
    half-removed entry under the name an unfold must rename onto. True when
    nothing of it is left."""
    trash = path + ".tmp." + str(os.getpid())
    try:
        _remove(trash)
        os.rename(path, trash)
    except OSError:
        trash = path
    shutil.rmtree(trash, ignore_errors=True)
    return not os.path.lexists(trash)


def _content_key(source: str, st, avatars: str) -> str:
    """"sha256-" + the first 32 hex digits of the SHA-256 of the file's bytes,
    remembered in the index under the file's path, size, time and inode."""
    identity = f"{os.path.abspath(source)} {st.st_size} {st.st_mtime_ns} {st.st_ino}"
    name = hashlib.sha256(identity.encode("utf-8", "surrogateescape")).hexdigest()[:32]
    known = _index_read(avatars, name)
    if known is not None:
        return "sha256-" + known
    # 1 MiB reads: a block that stays in the processor's cache between the
    # read and the hash keeps pace with hashlib.file_digest; 4 MiB does not.
    digest = hashlib.sha256()
    buf = bytearray(_HASH_BLOCK)
    view = memoryview(buf)
    with io.open(source, "rb", buffering=0) as f:
        while n := f.readinto(buf):
            digest.update(view[:n])
    key = digest.hexdigest()[:32]
    _index_write(avatars, name, key)
    return "sha256-" + key


def _index_dir(avatars, make):
    """A descriptor on the index folder, or None. The folder is shared by
    every user of the cache, so it is opened without following a link: a
    link, a file or anything else planted at its name leaves the index
    unused (and in place), and nothing is read or written through it. With
    ``make``, a missing folder is made (with the avatars folder)."""
    idx = os.path.join(avatars, ".idx")
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        try:
            return os.open(idx, flags)
        except FileNotFoundError:
            if not make:
                return None
        os.makedirs(avatars, exist_ok=True)
        try:
            os.mkdir(idx)
        except FileExistsError:
            pass  # made meanwhile by another process, or planted: the open decides
        return os.open(idx, flags)
    except OSError:
        return None


def _index_read(avatars, name):
    """The 32 hex digits the index holds under ``name``, or None. Only a
    regular file is read, opened without blocking (a planted pipe would
    hold the open for ever) and without following a link."""
    dfd = _index_dir(avatars, make=False)
    if dfd is None:
        return None
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dfd)
        with os.fdopen(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                return None
            known = f.read(256).strip()
    except OSError:
        return None
    finally:
        os.close(dfd)
    return known.decode() if re.fullmatch(rb"[0-9a-f]{32}", known) else None


def _index_write(avatars, name, key):
    """Writes ``key`` under ``name`` through a temporary of this process and
    a rename, both inside the index folder. Silent."""
    dfd = _index_dir(avatars, make=True)
    if dfd is None:
        return
    try:
        part = f"{name}.{os.getpid()}"
        _remove(part, dir_fd=dfd)  # made afresh
        fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666, dir_fd=dfd)
        with os.fdopen(fd, "w") as f:
            f.write(key)
        os.replace(part, name, src_dir_fd=dfd, dst_dir_fd=dfd)
    except OSError:
        pass
    finally:
        os.close(dfd)


def _remove(path, dir_fd=None):
    """Removes whatever is at ``path`` (relative to ``dir_fd`` when given)
    without following a link there: a folder with its contents, anything
    else by unlinking it. Errors are ignored."""
    try:
        if stat.S_ISDIR(os.stat(path, dir_fd=dir_fd, follow_symlinks=False).st_mode):
            shutil.rmtree(path, ignore_errors=True, dir_fd=dir_fd)
        else:
            os.unlink(path, dir_fd=dir_fd)
    except OSError:
        pass


def _hold(dest: str) -> bool:
    """Marks the entry as just used and, once per process, share-locks its
    manifest.json. False when the entry is gone (or was replaced) by the time
    the lock is had, as when a sweep removed it: it must not be handed out.
    True otherwise, also when the lock cannot be taken for another reason or
    another process kept its exclusive lock for _HOLD_WAIT_S."""
    try:
        os.utime(dest)
    except OSError:
        pass
    if _fcntl is None or dest in _HELD:
        return True
    marker = os.path.join(dest, "manifest.json")
    try:
        fd = os.open(marker, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return False
    except OSError:
        return True
    try:
        # A sweep holds the exclusive lock while it removes the entry.
        locked = _lock_shared(fd, _HOLD_WAIT_S)
        if not _same_file(fd, marker):
            os.close(fd)
            return False
    except OSError:
        os.close(fd)
        return True
    if not locked:
        os.close(fd)
        return True
    _HELD[dest] = fd
    return True


def _lock_shared(fd, wait_s):
    """Takes a shared lock on ``fd``, waiting at most ``wait_s`` seconds for
    an exclusive one to go; whether it was taken."""
    deadline = time.monotonic() + wait_s
    while True:
        try:
            _fcntl.flock(fd, _fcntl.LOCK_SH | _fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            if time.monotonic() >= deadline:
                return False
            time.sleep(_HOLD_POLL_S)


def _same_file(fd, path):
    mine = os.fstat(fd)
    try:
        now = os.stat(path)
    except FileNotFoundError:
        return False
    return (now.st_dev, now.st_ino) == (mine.st_dev, mine.st_ino)


def _is_regular(path):
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


def _materialise(source: str) -> str:
    """The directory to open for ``source``: itself when it is one, else the
    cache entry of the unfolded avatar file, complete and held by this
    process."""
    if os.path.isdir(source):
        return source
    with _CACHE_LOCK:
        return _materialise_file(source)


def _materialise_file(source):
    global _SWEPT
    st = os.stat(source)
    avatars = os.path.join(_cache_root(), "avatars")
    try:
        key = _content_key(source, st, avatars)
    except OSError as e:
        raise refuse(Failed, "could not prepare that avatar", e) from None
    dest = os.path.join(avatars, key)
    marker = os.path.join(dest, "manifest.json")
    for _ in range(_MATERIALISE_TRIES):
        if os.path.isfile(marker):
            if not _hold(dest):
                continue  # removed while this process waited: look again
            if not _SWEPT:
                _SWEPT = True
                _sweep(avatars, dest)
            return dest
        from velmora._offline import unfold_imx

        tmp = dest + ".tmp." + str(os.getpid())
        try:
            # Made afresh: whatever is left at this name, a planted link
            # above all, is removed without being followed, never taken over.
            _remove(tmp)
            os.makedirs(avatars, exist_ok=True)
            os.mkdir(tmp)
            unfold_imx(source, tmp)
            if not _is_regular(os.path.join(tmp, "manifest.json")):
                _remove(tmp)
                raise refuse(InvalidAvatar, "that is not a usable avatar", "it holds no manifest.json")
            os.rename(tmp, dest)
        except AvatarError:
            raise
        except OSError as e:
            _remove(tmp)
            if os.path.isfile(marker):
                if _hold(dest):
                    return dest
                continue
            raise refuse(Failed, "could not prepare that avatar", e) from None
        except Exception as e:
            _remove(tmp)
            raise refuse(InvalidAvatar, "that is not a usable avatar", e) from None
        if not _hold(dest):
            continue
        _SWEPT = True
        _sweep(avatars, dest)
        return dest
    raise refuse(Failed, "could not prepare that avatar",
                 f"{dest} was removed each of {_MATERIALISE_TRIES} times it was about to be used")



# ---- engine adapters ----------------------------------------------------------


def _quiet_seconds():
    """VELMORA_RENDER_QUIET in seconds (10 when unset). A value that never
    passes (nan, inf) would keep a render whose engine fell silent waiting
    for ever, so it counts as unset; a text that is no number is an error."""
    text = os.environ.get("VELMORA_RENDER_QUIET", "10")
    try:
        value = float(text)
    except ValueError:
        raise ValueError(f"VELMORA_RENDER_QUIET must be a number of seconds; got {text!r}") from None
    return value if math.isfinite(value) else 10.0


# Seconds without a frame, after the end of the input, before a render stops.
_QUIET = _quiet_seconds()
_POLL_S = 0.005


class _SessionEngine:
    """The engine of lumeth2-light and -golden avatars: one utterance session
    of `velmora._session` per avatar, one utterance per render.

    Frames before the avatar first speaks are dropped. After the end of the
    input the render waits for the tail and ends at the first rest frame
    after speech, or when no frame came for `_QUIET` seconds."""

    def __init__(self, source, session=None):
        from velmora import _session
        from velmora._borrow import BorrowUnavailable

        self._session_mod = _session
        self.frames_per_second = _session.FPS
        if session is not None:
            self._s = session
            return
        bundle = _materialise(source)
        with io.open(os.path.join(bundle, "manifest.json"), encoding="utf-8") as f:
            man = json.load(f)
        try:
            # Every render starts at the first source frame, whatever the
            # idle loop's position: the same audio gives the same video.
            self._s = _session.Session(bundle, man, onset_source=0)
        except BorrowUnavailable as e:
            kind = NotSupported if getattr(e, "kind", "") == "install" else InvalidAvatar
            raise refuse(kind, e.args[0], e.detail) from None

    def frames(self, chunks):
        s = self._s
        mod = self._session_mod
        borrow = s.borrow
        s.reset()
        self.stop_reason = "unfinished"
        speaking = False
        for chunk in chunks:
            s.push(chunk)
            while True:
                got = s.pull()
                if got is None:
                    s.check_render()
                    break
                frame, kind = got
                if not speaking:
                    if kind != mod.LE_UTT_SPEECH:
                        continue
                    speaking = True
                if borrow is not None:
                    borrow.check()
                yield frame
        s.end()
        deadline = time.monotonic() + _QUIET
        while True:
            got = s.pull()
            if got is None:
                if time.monotonic() > deadline:
                    s.check_render()
                    self.stop_reason = f"quiet-deadline ({_QUIET:.0f}s with no frame)"
                    return
                time.sleep(_POLL_S)
                continue
            frame, kind = got
            if not speaking:
                if kind != mod.LE_UTT_SPEECH:
                    if time.monotonic() > deadline:
                        s.check_render()
                        self.stop_reason = "no-speech-in-utterance"
                        return
                    continue
                speaking = True
            elif kind == mod.LE_UTT_IDLE:
                self.stop_reason = "idle-frame (avatar returned to rest)"
                return
            deadline = time.monotonic() + _QUIET
            if borrow is not None:
                borrow.check()
            yield frame

    def frames_for(self, clip):
        """One frame per started hop of the clip, then the ramp back to rest."""
        mod = self._session_mod
        n = -(-len(clip) // mod.BYTES_PER_FRAME)
        return n + mod.RAMP_FRAMES if n else 0

    def interrupt(self):
        try:
            self._s.reset()
        except Exception:
            pass

    def close(self):
        self._s.close()


class _FixtureEngine:
    """The engine of lumeth1 avatars, over the native runtime `velmora._core`:
    each chunk is pushed as float samples and every tick it makes ready is
    handed out at once, as a new contiguous RGB array."""

    def __init__(self, source):
        from velmora import _core
        from velmora._loader import NativeFixtureLoaderMixin
        from velmora._threads import LUMETH1, default_threads

        NativeFixtureLoaderMixin._register_default_audio_encoder()
        threads = default_threads(LUMETH1)
        try:
            self._fx = _core.Fixture(source, preferred_ep=_core.EP_AUTO, intra_op_threads=threads)
        except Exception as e:
            raise refuse(InvalidAvatar, "that is not a usable avatar", e) from None
        self._rt = _core.Runtime(self._fx)

    def frames(self, chunks):
        import numpy as np

        rt = self._rt
        for chunk in chunks:
            if not chunk:
                continue
            rt.push_audio(np.frombuffer(chunk, dtype=np.int16).astype(np.float32) / 32768.0)
            while rt.ticks_available() > 0:
                out = rt.pull_frame()
                frame = out[1] if isinstance(out, tuple) else out
                yield np.ascontiguousarray(frame[..., ::-1])
        # The tail shorter than a tick is never rendered; drop it so that it
        # does not open the next render.
        rt.reset_stream()

    def interrupt(self):
        try:
            self._rt.reset_stream()
        except Exception:
            pass

    def close(self):
        self._rt = None
        self._fx = None


# ---- open and engine-family dispatch -------------------------------------------

# The identifier of an avatar held by the service.
_CODE = re.compile(r"^[A-Z][A-Z0-9]{9}$")
_SESSION = frozenset({"lumeth2-light", "lumeth2-golden"})
_FIXTURE = frozenset({"lumeth1"})
_LITERT = frozenset({"cadrel2"})
_UNIFIED = frozenset({"lumeth2-unified"})
# The Python modules an engine family needs beyond the base install, and
# the extra of the package that brings them.
_EXTRAS = {
    "cadrel2": ("cadrel2", ("ai_edge_litert",)),
    "lumeth2-unified": ("unified", ("onnxruntime", "cv2")),
}
_CANNOT_RUN = ("that avatar cannot run on this machine. Render it in the cloud with the Video API "
               "(POST /v1/video/generate), or open it on Apple Silicon macOS or Linux.")


def open(source) -> Avatar:
    """Open an avatar and return it.

    ``source`` is the path (text or path object) of an avatar on this
    machine: an avatar file or an unpacked avatar directory. The returned
    `Avatar` renders speech with ``render``; use it in a ``with`` block, or
    let it go, to release its engine.

    Raises `InvalidAvatar` when the avatar cannot be found or is not usable,
    `NotSupported` when it cannot run on this machine, and `Failed` when
    something else went wrong; `TypeError` when ``source`` is not a path.
    """
    if isinstance(source, os.PathLike):
        source = os.fspath(source)
    if not isinstance(source, str):
        raise TypeError("open() takes the path of an avatar; got " + type(source).__name__)
    if not source:
        raise InvalidAvatar("open() needs an avatar to open")
    if not os.path.exists(source):
        if _CODE.match(source):
            raise NotSupported(source + " names an avatar held by the service, and this package renders an "
                               "avatar that is on this machine. Run `python -m velmora render " + source
                               + " <audio>` to fetch it and render it here, or render it in the cloud with the "
                               "Video API (POST /v1/video/generate).")
        raise InvalidAvatar("no avatar at " + source)
    try:
        engine_id = _engine_of(source)
    except OSError as e:
        raise refuse(InvalidAvatar, "that is not a usable avatar", e) from None
    # Every engine renders with NumPy: its first import is made here, where
    # an interrupt cannot break it.
    from velmora._session import import_numpy

    import_numpy()
    if engine_id in _FIXTURE and not _lumeth1_runtime_present():
        raise NotSupported(_CANNOT_RUN)
    return _open_engine(source, engine_id)


def _engine_of(source: str) -> str:
    from velmora._imx_engine import read_manifest, resolve_engine

    manifest = read_manifest(source)
    if manifest is None:
        return "lumeth1"
    return resolve_engine(manifest)


def _lumeth1_runtime_present() -> bool:
    try:
        from velmora import _core
    except ImportError:
        return True  # the engine's own import fails later, with its own error
    return not getattr(_core, "ENGINE_ONLY", False)


def _require_extra(engine_id):
    """Refuses (NotSupported, naming the extra to install) when a module the
    family's engine needs is not installed; nothing is imported."""
    import importlib.util

    extra, modules = _EXTRAS.get(engine_id, (None, ()))
    missing = [m for m in modules if importlib.util.find_spec(m) is None]
    if missing:
        raise refuse(NotSupported,
                     f"the {engine_id} engine is not installed here: pip install 'velmora[{extra}]'",
                     "missing Python module" + "s" * (len(missing) > 1) + ": " + ", ".join(missing)) from None


def _open_engine(source, engine_id) -> Avatar:
    from velmora._session import AvatarOutdated, EngineFailed, EngineUnavailable

    _require_extra(engine_id)
    try:
        if engine_id in _SESSION:
            engine = _SessionEngine(source)
        elif engine_id in _FIXTURE:
            engine = _FixtureEngine(source)
        elif engine_id in _LITERT:
            from velmora._cadrel2 import Cadrel2Engine

            engine = Cadrel2Engine(source)
        elif engine_id in _UNIFIED:
            engine = _unified_engine(source)
        else:
            raise NotSupported(_CANNOT_RUN)
    except AvatarError:
        raise
    except EngineUnavailable as e:
        raise refuse(NotSupported, e.args[0], e.detail) from None
    except AvatarOutdated as e:
        from velmora._errors import _Outdated

        raise _Outdated(e.args[0], e.code) from None
    except EngineFailed as e:
        raise refuse(Failed, e.args[0], e.detail) from None
    except OSError as e:
        raise refuse(Failed, "could not prepare that avatar", e) from None
    return Avatar(engine, engine_id)


def _unified_engine(source):
    from velmora._l2u.engine import L2UEngine, L2UInvalid, L2UUnavailable

    bundle = _materialise(source)
    try:
        return L2UEngine(bundle)
    except L2UUnavailable as e:
        raise refuse(NotSupported, str(e.args[0]), repr(e.__cause__ or e)) from None
    except L2UInvalid as e:
        raise refuse(InvalidAvatar, str(e.args[0]), repr(e.__cause__ or e)) from None
