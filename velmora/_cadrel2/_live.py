"""The cadrel2 family of the native runtime: a live stream over one
render-stream host child process (`velmora._cadrel2._client.HostClient`).

A `Cadrel2Fixture` starts the host on the avatar (a bundle directory, zip
archive or IMX container), reads its start line and renders one resting
picture from silence. A `Cadrel2Runtime` is the live stream on it: pushed
audio goes to the host as audio records, and a reader thread turns the
frame records coming back into BGR ticks, in order. The host renders in
chunks (21 frames, then 32), so ticks become available in bursts; frame 3
of a stream is tick 0 (the host repeats a stream's first frame once: that
is its presentation delay, and it stays).

Everything sent to the host goes through a writer thread of the stream, in
order, one record at a time, so no call waits while the host's input pipe
is full. A new utterance starts with `reset_stream`: the records of the
abandoned stream that the writer has not begun are dropped (the one it is
writing is finished, as the framing needs), then the reset command goes.
The host's input pipe holds little more than one record, so it has little
of the abandoned stream left to render before it sees the reset. Frames of
the abandoned stream may still be on their way then; they are dropped,
never served: when the old stream has delivered a frame, the new stream is
the one whose frames start again at 3; when it has not, a flush goes before
the reset and the new stream starts after the flush's marker.

The caller watches the host through `progress` (records sent so far, and
whether it owes one now). A host that owes frames but sends nothing for
longer than its caller will wait is ended with `end_hung`; every call then
fails with a HostError, as after a host that died. `close` may come from
any thread and returns at once: the wait for the host to exit, its kill
and its reaping run on a thread of the stream; a host still alive when the
interpreter exits is ended then by the client's finalizer.
"""

import collections
import os
import threading
import weakref

import numpy as np

from velmora import _runtime_base as _base
from velmora._cadrel2 import RECORD_SAMPLES, SAMPLE_RATE
from velmora._cadrel2._client import EXIT_WAIT_S, FIRST_INDEX, FLUSH, MARKER, RESET, HostClient, HostError, \
    audio_record
from velmora._exceptions import ModelLoadError
from velmora._picture import Fit, to_bgr

__all__ = ["Cadrel2Fixture", "Cadrel2Runtime", "samples_for_chunk"]

ENGINE_ID = "cadrel2"
# Text of the error by which tick_compose_to_size says its tick is not
# rendered yet.
NOT_RENDERED = "status=6"
# The host's chunk geometry: audio window, steady chunk, frames per steady
# chunk, and the records of a stream's first chunk (its 21 frames, the
# first one sent twice).
_WINDOW_SAMPLES = 44000
_CHUNK_SAMPLES = 25600
_STEADY_FRAMES = 32
_CHUNK0_RECORDS = 22
# The host's input pipe: room for one audio record (25600 samples) and a
# little more. A cut leaves the host what the pipe holds and the record
# being written to render before it sees the reset; a wide pipe would hold
# seconds of an abandoned answer.
_INPUT_PIPE_BYTES = 1 << 17


def samples_for_chunk(k, spf=_CHUNK_SAMPLES // _STEADY_FRAMES):
    """Samples from the start of a stream that the host must have before it
    renders chunk ``k``: chunk 0 needs its first 25600, every later chunk
    the whole 44000-sample window that starts 32 frames after the last."""
    k = int(k)
    start = 0 if k <= 1 else (k - 1) * _STEADY_FRAMES * spf
    return min(start + _WINDOW_SAMPLES, (k + 1) * _CHUNK_SAMPLES)


def _rgb_to_bgr(record, height, width):
    """A frame record's bytes (a fresh bytearray) as an H x W x 3 BGR array
    over the same memory."""
    return to_bgr(np.frombuffer(record, dtype=np.uint8).reshape(height, width, 3))


class _Stream:
    """The host, what goes to it and what comes back from it. Holds no
    reference to the fixture or runtime over it, so dropping those closes it
    (finalizers). Sends are queued record by record (the outbox) and written
    by the writer thread; frame records are read by the reader thread.

    Cuts: each reset that may leave frames of the old stream behind queues
    a cut; the reader drops records until the cut is passed ("three": the
    next frame 3; ("marker", n): the n-th flush marker) and serves only
    frames read with no cut pending."""

    def __init__(self, client):
        self.client = client
        self.ready = client.ready
        self.height, self.width = client.ready["height"], client.ready["width"]
        self._lock = threading.Lock()
        self._queued = threading.Condition(self._lock)
        # Records not begun yet: (number of the stream they belong to, or
        # None for the commands of a cut; the record; flushes it counts).
        self._outbox = collections.deque()
        self._stream_no = 0                  # number of the current stream
        self._begun = False                  # a record of the current stream was begun
        self._ticks = collections.deque()   # (tick, BGR picture) of the current stream
        self._cuts = collections.deque()
        self._flushes = 0                    # flushes sent
        self._markers = 0                    # markers read
        self._records = 0                    # records read, dropped ones included
        self._sent = 0                       # samples of the current stream sent
        self._got = 0                        # frames of the current stream received
        self._writing = False                # the writer is writing a record
        self._has_frame = False              # the current stream delivered a frame
        self._error = None
        self._closed = False
        self._reader = None
        self._writer = None
        self.closer = None
        self.rest = None

    # ---- start ----

    def render_rest(self):
        """The first picture of a stream rendered from silence; then the
        stream is reset. Runs before the reader and the writer start."""
        picture = None
        records = list(self.client.exchange(FLUSH))
        while self.client.markers_owed:
            records.append(self.client.read_record())
        self._flushes = self._markers = 1
        for idx, data in records:
            if idx != MARKER and picture is None:
                picture = _rgb_to_bgr(data, self.height, self.width)
        self.client.send(RESET)
        if picture is None:
            raise HostError("the cadrel-2 render-stream host rendered no frame from silence")
        picture.flags.writeable = False
        self.rest = picture

    def start(self):
        """Starts the reader and the writer threads."""
        self._reader = threading.Thread(target=self._read_loop, name="c2-live-reader", daemon=True)
        self._writer = threading.Thread(target=self._write_loop, name="c2-live-writer", daemon=True)
        self._reader.start()
        self._writer.start()

    # ---- the reader thread ----

    def _read_loop(self):
        client = self.client
        while True:
            try:
                idx, data = client.read_record()
            except Exception as e:
                with self._lock:
                    if not self._closed and self._error is None:
                        self._error = e if isinstance(e, HostError) else HostError(
                            f"the cadrel-2 render-stream host could not be read ({type(e).__name__}: {e})")
                return
            with self._lock:
                self._records += 1
                if idx == MARKER:
                    self._markers += 1
                    while self._cuts and self._cuts[0][0] == "marker" and self._markers >= self._cuts[0][1]:
                        self._cuts.popleft()
                    continue
                if self._cuts and self._cuts[0][0] == "three" and idx == FIRST_INDEX:
                    self._cuts.popleft()
                if self._cuts:
                    continue  # a frame of an abandoned stream
                self._has_frame = True
                self._got += 1
                self._ticks.append((idx - FIRST_INDEX, _rgb_to_bgr(data, self.height, self.width)))

    # ---- the writer thread ----

    def _write_loop(self):
        """Writes the outbox in order, each record whole, until the stream
        is closed or the host failed (what is left is dropped then)."""
        while True:
            with self._lock:
                while not self._outbox and not self._closed and self._error is None:
                    self._queued.wait()
                if self._closed or self._error is not None:
                    self._outbox.clear()
                    return
                stream_no, data, _ = self._outbox.popleft()
                if stream_no == self._stream_no:
                    self._begun = True
                self._writing = True
            try:
                self.client.send(data)
            except Exception as e:
                with self._lock:
                    self._writing = False
                    if not self._closed and self._error is None:
                        self._error = e if isinstance(e, HostError) else HostError(
                            f"the cadrel-2 render-stream host could not be written to ({type(e).__name__}: {e})")
                return
            with self._lock:
                self._writing = False

    # ---- calls ----

    def check(self):
        """Raises the host's failure (a new HostError each time)."""
        e = self._error
        if e is None and self._closed:
            raise RuntimeError("the cadrel-2 live runtime is closed")
        if e is not None:
            raise HostError(str(e), getattr(e, "status", None), getattr(e, "last_line", ""))

    def send(self, records, *, samples=0):
        """Queues ``records`` (whole records: audio records of ``samples``
        in all, or the flush command) for the writer, each an entry of its
        own; returns at once."""
        with self._lock:
            self.check()
            for data in records:
                flushes = int(data == FLUSH)
                self._flushes += flushes
                self._outbox.append((self._stream_no, data, flushes))
            self._sent += samples
            self._queued.notify()

    def reset(self):
        """A new stream. The records of the old one that the writer has not
        begun are dropped (a dropped flush is owed no marker); unless none
        was begun, the reset command follows, with a cut so nothing of the
        old stream is served."""
        with self._lock:
            self.check()
            self._ticks.clear()
            kept = collections.deque()
            for entry in self._outbox:
                if entry[0] == self._stream_no:
                    self._flushes -= entry[2]
                else:
                    kept.append(entry)
            self._outbox = kept
            self._stream_no += 1
            self._sent = self._got = 0
            if not self._begun:
                return  # the host has seen nothing of it
            self._begun = False
            if self._has_frame and not self._cuts:
                self._cuts.append(("three",))
                commands = ((None, RESET, 0),)
            else:
                self._flushes += 1
                self._cuts.append(("marker", self._flushes))
                commands = ((None, FLUSH, 1), (None, RESET, 0))
            self._has_frame = False
            # The client counts a flush it is given alone.
            self._outbox.extend(commands)
            self._queued.notify()

    def available(self):
        with self._lock:
            self.check()
            return len(self._ticks)

    def rendering(self):
        """True while a flush sent to the host has not been answered by its
        marker: the host is still rendering what it was given."""
        with self._lock:
            return self._markers < self._flushes

    def progress(self):
        """(records read from the host so far, whether it owes one now): it
        owes one while it has not taken all that was sent, while a flush is
        not answered by its marker, and while the current stream's audio
        makes a chunk due that has not come."""
        with self._lock:
            self.check()
            got = self._got
            chunks = 0 if got < _CHUNK0_RECORDS else 1 + (got - _CHUNK0_RECORDS) // _STEADY_FRAMES
            owed = (self._writing or bool(self._outbox) or self._markers < self._flushes
                    or self._sent >= samples_for_chunk(chunks))
            return self._records, owed

    def take(self):
        with self._lock:
            self.check()
            if not self._ticks:
                return None
            return self._ticks.popleft()

    def end_hung(self, what):
        """Ends a host taken as hung: it is killed, and this call and every
        later one raise HostError "the cadrel-2 render-stream host <what>"
        (with its last log line), as for a host that died."""
        with self._lock:
            hung = self._error is None and not self._closed
            if hung:
                lines = self.client.log_lines
                last = lines[-1] if lines else ""
                self._error = HostError(f"the cadrel-2 render-stream host {what}" + (f": {last}" if last else ""),
                                        None, last)
        if hung:
            self.client.kill()
        self.check()

    def close(self):
        """Ends the host; returns at once. Safe twice, from any thread. What
        is not written yet is dropped. A host that has not taken the record
        being written is killed (one that stopped reading would hold the
        writer for ever); any other has its input closed, so it exits once
        it has written what it owes, and is killed when it has not within
        `EXIT_WAIT_S`. That wait, the reaping and the joins run on the
        stream's closing thread (`closer`)."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            writing = self._writing
            self._queued.notify()
        if writing:
            self.client.kill()
        self.closer = threading.Thread(target=self._finish_close, name="c2-live-closer", daemon=True)
        self.closer.start()

    def _finish_close(self):
        # A daemon: at the interpreter's exit, the client's finalizer ends a
        # host this has not reaped yet.
        writer = self._writer
        if writer is not None:
            writer.join()  # it writes nothing more; a killed host fails its write at once
        self.client.end_input()
        reader = self._reader
        if reader is not None:
            reader.join(EXIT_WAIT_S)
            if reader.is_alive():
                self.client.kill()
        self.client.close()
        if reader is not None:
            reader.join(EXIT_WAIT_S)


def _start(path, threads):
    """A started `_Stream` on the avatar at ``path``, with its resting
    picture; ModelLoadError naming the host's refusal."""
    import importlib.util

    if importlib.util.find_spec("ai_edge_litert") is None:
        raise ModelLoadError(f"{path}: the cadrel-2 engine needs the LiteRT runtime (package ai-edge-litert), "
                             "which is not installed here: pip install 'velmora[cadrel2]'")
    try:
        client = HostClient(path, threads=threads or None, input_pipe_bytes=_INPUT_PIPE_BYTES)
    except HostError as e:
        why = e.last_line[len("FATAL: "):] if e.status == 3 and e.last_line.startswith("FATAL: ") else str(e)
        raise ModelLoadError(f"{path}: the cadrel-2 engine cannot load it ({why})") from None
    stream = _Stream(client)
    try:
        ready = client.ready
        if ready["sample_rate"] != SAMPLE_RATE or ready["sample_rate"] % ready["fps"]:
            raise ModelLoadError(f"{path}: the cadrel-2 host streams {ready['sample_rate']} Hz audio at "
                                 f"{ready['fps']} frames per second; this session takes {SAMPLE_RATE} Hz")
        stream.render_rest()
    except HostError as e:
        stream.close()
        raise ModelLoadError(f"{path}: the cadrel-2 engine did not start ({e})") from None
    except BaseException:
        stream.close()
        raise
    stream.start()
    return stream


class Cadrel2Fixture(_base.Fixture):
    """A cadrel-2 avatar served by its own render-stream host. Raises
    ModelLoadError when the host cannot run or refuses the avatar."""

    engine_ids = (ENGINE_ID,)

    def __init__(self, path, preferred_ep=None, intra_op_threads=0):
        self.path = os.fsdecode(os.fspath(path))
        self.intra_op_threads = int(intra_op_threads or 0)
        self.preferred_ep = preferred_ep
        stream = _start(self.path, self.intra_op_threads)
        self._stream = stream
        self._finalizer = weakref.finalize(self, stream.close)
        ready = stream.ready
        self.audio_sample_rate = int(ready["sample_rate"])
        self.audio_samples_per_tick = int(ready["sample_rate"]) // int(ready["fps"])
        self.frame_width = int(ready["width"])
        self.frame_height = int(ready["height"])
        self.fps = int(ready["fps"])
        self._runtime_open = False

    def close(self):
        """Ends the host; safe twice."""
        self._finalizer()


class Cadrel2Runtime(_base.Runtime):
    """The live stream of a `Cadrel2Fixture` (one per fixture). Calls come
    from the loop, the engine worker and callers' threads; none of them
    waits for rendering, nor for the host to take what is sent to it."""

    def __init__(self, fixture):
        if fixture._runtime_open:
            raise RuntimeError(f"{fixture.path}: the avatar already has a live runtime")
        fixture._stream.check()
        fixture._runtime_open = True
        self._fx = fixture
        self._stream = fixture._stream
        self._finalizer = weakref.finalize(self, self._stream.close)
        self._spt = fixture.audio_samples_per_tick
        self._ended = False
        self._composed = None   # the last buffer tick_compose_to_size was given
        self._pushed = 0        # samples of that buffer pushed
        self._next = 0          # next tick a composing call hands out
        self._fit = None

    def samples_for_chunk(self, k):
        """Samples from the start of the utterance that chunk ``k`` needs."""
        return samples_for_chunk(k, self._spt)

    def push_audio(self, samples):
        """Sends 16 kHz mono float samples (1-D, full scale 1.0) as audio
        records of at most 25600 samples; after `end_utterance` they start
        the next utterance."""
        x = np.ascontiguousarray(samples, dtype="<f4")
        if x.ndim != 1:
            raise ValueError(f"push_audio takes a 1-D array of samples, not {x.ndim}-D")
        if self._ended:
            self.reset_stream()
        self._send_audio(x)

    def _send_audio(self, x):
        if x.size:
            self._stream.send([audio_record(x[at:at + RECORD_SAMPLES]) for at in range(0, x.size, RECORD_SAMPLES)],
                              samples=x.size)

    def ticks_available(self):
        """Ticks of the utterance received and not yet pulled."""
        return self._stream.available()

    def rendering(self):
        """True while the host still renders the ended utterance's last
        chunks (its flush is not answered yet), however long that takes."""
        return self._stream.rendering()

    def progress(self):
        """(records the host has sent so far, whether it owes one now: it
        holds audio that makes a chunk due, a flush it has not answered, or
        has not taken all that was sent to it)."""
        return self._stream.progress()

    def end_hung(self, waited_s):
        """The host owed frames and sent none for ``waited_s`` seconds: it is
        taken as hung and ended, and this call and every later one raise
        HostError."""
        self._stream.end_hung(f"sent no frame for {waited_s:g} s while it owed frames, and was ended as hung")

    def pull_frame(self, index=-1):
        """The pair (tick, BGR picture) of the next tick; RuntimeError when it
        has not arrived yet."""
        if index != -1:
            raise ValueError(f"pull_frame takes -1, not {index!r}")
        got = self._stream.take()
        if got is None:
            raise RuntimeError("pull_frame: no tick has arrived yet")
        return got

    def tick_compose_to_size(self, pcm, index, width, height):
        """The pair (tick, picture fitted into width x height, BGR) of the
        next tick of the utterance buffer ``pcm`` (its samples from the
        start; those not sent yet are sent). ValueError "cursor past end"
        when ``pcm`` does not hold that tick, "status=6" at once while it has
        not arrived. A buffer that does not continue the last one
        (`velmora._runtime_base.continues`; after `end_utterance` any but
        that very buffer) starts the next utterance."""
        x, width, height = _base.compose_args(pcm, index, width, height)
        if self._composed is not None and not _base.continues(self._composed, x, self._spt, ended=self._ended):
            self.reset_stream()
        self._composed = x
        if x.size > self._pushed:
            self._send_audio(np.ascontiguousarray(x[self._pushed:], dtype="<f4"))
            self._pushed = x.size
        tick = self._next
        if (tick + 1) * self._spt > x.size:
            raise ValueError(f"tick_compose_to_size: cursor past end (tick {tick}, the buffer holds {x.size} "
                             "samples)")
        got = self._stream.take()
        if got is None:
            raise ValueError(f"tick_compose_to_size: tick {tick} has not arrived yet ({NOT_RENDERED})")
        self._next += 1
        fit = self._fit
        if fit is None or fit.size != (width, height):
            fit = self._fit = Fit(self._fx.frame_width, self._fx.frame_height, width, height)
        return got[0], fit(got[1])

    def end_utterance(self):
        """The utterance's audio is complete: a flush has the host render
        its last chunks (its marker closes the tail)."""
        self._stream.send([FLUSH])
        self._ended = True

    def reset_stream(self):
        """Barge-in or a new utterance: what is queued is dropped and no frame
        of the abandoned stream is served afterwards."""
        self._stream.reset()
        self._ended = False
        self._composed = None
        self._pushed = 0
        self._next = 0

    def get_source_frame(self, index):
        """The resting picture rendered from silence at load (0 or -1), as a
        new array; None for another index."""
        if index not in (0, -1):
            return None
        return self._stream.rest.copy()

    def close(self):
        """Ends the host (see `_Stream.close`): returns at once; safe twice,
        from any thread."""
        self._finalizer()
        self._fx._runtime_open = False


Cadrel2Fixture.runtime_class = Cadrel2Runtime
