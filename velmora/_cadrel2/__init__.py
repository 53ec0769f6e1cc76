"""The cadrel-2 engine: renders in a render-stream host child process (the
``_tflite_host`` package run as a program), one per opened avatar, through
the host client of ``_client``.

Loading this package imports only standard modules: the host imports it
before anything else. NumPy is imported by the first render.
"""

import importlib.util

from ._client import FLUSH, RESET, HostClient, HostError, audio_record

__all__ = ["Cadrel2Engine", "FPS"]

FPS = 20
SAMPLE_RATE = 16000
# Samples per audio record: one steady chunk's audio, so frames come back
# while a long clip is still being written.
RECORD_SAMPLES = 25600
_INT16_SCALE = 1.0 / 32768.0


def _unavailable(message, detail=None):
    from velmora._session import EngineUnavailable

    return EngineUnavailable(message, detail)


def _failed(message, detail=None):
    from velmora._session import EngineFailed

    return EngineFailed(message, detail)


class Cadrel2Engine:
    """The engine of one cadrel-2 avatar (a bundle directory, zip archive or
    IMX container at ``source``). ``frames(chunks)`` turns 16 kHz mono s16le
    PCM into RGB frames (height x width x 3 uint8 arrays) at
    ``frames_per_second``; each run is an utterance of its own, starting at
    the stream's first frame."""

    def __init__(self, source):
        if importlib.util.find_spec("ai_edge_litert") is None:
            raise _unavailable("the cadrel-2 engine needs the LiteRT runtime, which is not installed here",
                               "no module ai_edge_litert (package ai-edge-litert)")
        try:
            self._host = HostClient(source)
        except HostError as e:
            if e.status == 3 and e.last_line.startswith("FATAL: "):
                raise _failed("that avatar cannot be loaded: " + e.last_line[len("FATAL: "):], str(e)) from None
            raise _failed("the cadrel-2 engine did not start", str(e)) from None
        ready = self._host.ready
        if ready["sample_rate"] != SAMPLE_RATE:
            self._host.close()
            raise _failed("the cadrel-2 engine did not start",
                          f"the host takes {ready['sample_rate']} Hz audio, not {SAMPLE_RATE} Hz")
        self.frames_per_second = ready["fps"]
        self.width, self.height = ready["width"], ready["height"]
        self.color = ready.get("color")
        self.stop_reason = "no render yet"
        # True while the host's stream holds audio or frames of a run that
        # has not been flushed and reset.
        self._dirty = False
        self._closed = False

    def _records(self, chunks):
        """Audio records of the s16le ``chunks``, at most RECORD_SAMPLES
        samples each; a byte split between chunks is carried over, a last
        odd byte dropped."""
        import numpy as np

        carry = b""
        for chunk in chunks:
            data = carry + bytes(chunk)
            whole = len(data) & ~1
            carry = data[whole:]
            samples = np.frombuffer(data, dtype="<i2", count=whole // 2)
            for start in range(0, len(samples), RECORD_SAMPLES):
                part = samples[start:start + RECORD_SAMPLES].astype("<f4")
                part *= np.float32(_INT16_SCALE)
                yield audio_record(part)

    def _frame(self, record):
        import numpy as np

        return np.frombuffer(record[1], dtype=np.uint8).reshape(self.height, self.width, 3)

    def frames(self, chunks):
        """A generator of the frames of ``chunks`` (an iterator of PCM byte
        strings), taken as needed; it ends after the host's flush marker."""
        if self._closed:
            raise _failed("this cadrel-2 engine is closed")
        return self._run(chunks)

    def _run(self, chunks):
        host = self._host
        try:
            if self._dirty:
                self._settle()
            self._dirty = True
            self.stop_reason = "rendering"
            for record in self._records(chunks):
                for r in host.exchange(record):
                    yield self._frame(r)
            for r in host.exchange(FLUSH):
                if r[0] >= 0:
                    yield self._frame(r)
            while host.markers_owed:
                r = host.read_record()
                if r[0] >= 0:
                    yield self._frame(r)
            host.send(RESET)
            self._dirty = False
            self.stop_reason = "end of audio (flushed)"
        except HostError as e:
            self.stop_reason = str(e)
            raise _failed("the cadrel-2 engine stopped", str(e)) from None

    def _settle(self):
        """Drops what is left of an unfinished run and starts a new stream."""
        self._host.drain()
        self._host.send(RESET)
        self._dirty = False

    def frames_for(self, clip):
        """The frames a run over ``clip`` (s16le PCM bytes, a last odd byte
        dropped) gives: the host renders whole chunks, those due while the
        audio comes in and those its flush adds."""
        from ._tflite_host._schedule import records_through_flush

        return records_through_flush(len(clip) // 2)

    def interrupt(self):
        """Drops the rest of an unfinished run: its frames are read and
        discarded up to a flush marker, then the stream is reset. A host that
        has failed is left as it is (the next run reports it)."""
        if self._closed or not self._dirty:
            return
        try:
            self._settle()
        except HostError as e:
            self.stop_reason = str(e)
            return
        self.stop_reason = "interrupted"

    def close(self):
        """Ends the host process. Safe to call twice."""
        if self._closed:
            return
        self._closed = True
        self._host.close()
