"""A client of the cadrel-2 render-stream host.

`HostClient` starts the host program on one bundle, reads its start line,
writes audio records and commands, and reads frame records and flush
markers. Two ways to drive it:

- one thread: `exchange(data)` writes while it reads, yielding each record
  that arrives meanwhile, so neither pipe can fill up and stall the other;
- two threads: one calls `send`, the other `read_record` (each touches only
  its own pipe).

A host that exits, or sends something that is not the protocol, makes the
call raise `HostError` naming its exit status and its last log line; the
client is then broken and every later call raises the same. A host that
sends no start line within `READY_WAIT_S` is ended the same way.

Standard library only.
"""

import collections
import json
import logging
import os
import select
import struct
import subprocess
import sys
import threading
import time
import weakref

HOST_MODULE = "velmora._cadrel2._tflite_host"
LOG_PREFIX = "[render-stream-host-tflite] "
FLUSH = struct.pack("<I", 0xFFFFFFFF)
RESET = struct.pack("<I", 0xFFFFFFFE)
MAX_RECORD_SAMPLES = 1 << 24
MARKER = -1
FIRST_INDEX = 3
READY_LIMIT = 4096
# Longest wait for the start line: loading a bundle takes seconds, so only a
# host that hangs on it takes this long.
READY_WAIT_S = 120.0
LOG_LINES = 40
EXIT_WAIT_S = 10.0
PIPE_BYTES = 1 << 20
_F_SETPIPE_SZ = 1031
_WRITE_SLICE = 1 << 16

_INDEX = struct.Struct("<i")
_COUNT = struct.Struct("<I")
_log = logging.getLogger("velmora")
# The clock of the start-line wait (seconds, monotonic).
_clock = time.monotonic


class HostError(Exception):
    """The render-stream host ended or broke the protocol. ``status`` is its
    exit status (None while it was still running), ``last_line`` its last
    log line without the prefix."""

    def __init__(self, message, status=None, last_line=""):
        super().__init__(message)
        self.status = status
        self.last_line = last_line


def audio_record(samples):
    """One audio record: the count word, then ``samples`` (a buffer of
    little-endian float32 values, at most 2^24 of them)."""
    raw = memoryview(samples).cast("B")
    n = len(raw) // 4
    if len(raw) % 4 or n > MAX_RECORD_SAMPLES:
        raise ValueError(f"an audio record holds whole float32 samples, at most {MAX_RECORD_SAMPLES}")
    return _COUNT.pack(n) + raw


def _package_root():
    import velmora

    return os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))


def _child_env(env):
    """The host's environment: ``env`` (or ours), with this velmora first on
    its module path so the child runs the same package."""
    env = dict(os.environ if env is None else env)
    root = _package_root()
    rest = env.get("PYTHONPATH", "")
    env["PYTHONPATH"] = root + (os.pathsep + rest if rest else "")
    return env


def _pump_stderr(pipe, lines):
    for raw in iter(pipe.readline, b""):
        line = raw.decode("utf-8", "replace").rstrip("\r\n")
        lines.append(line)
        _log.debug("velmora: cadrel-2 host: %s", line)
    pipe.close()


def _reap(proc, wait_s):
    """Ends the host: both its pipes closed (so it is not left blocked on a
    write nobody reads), then killed if it has not exited within ``wait_s``.
    Returns the exit status."""
    for pipe in (proc.stdin, proc.stdout):
        try:
            if pipe is not None:
                pipe.close()
        except OSError:
            pass
    try:
        return proc.wait(wait_s)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


class HostClient:
    """One running render-stream host serving ``bundle``. ``ready`` holds the
    start line's values; ``frame_bytes`` is the size of one frame."""

    def __init__(self, bundle, *, engine=None, threads=None, env=None, program=None, input_pipe_bytes=PIPE_BYTES):
        """``program``: the command that runs the host (default: this
        interpreter with ``-m velmora._cadrel2._tflite_host``); the
        sub-command and arguments follow it. ``input_pipe_bytes``: the size
        asked for the host's input pipe."""
        bundle = os.fspath(bundle)
        # An argument starting with "-" would be taken as an option.
        arg = os.path.join(".", bundle) if bundle.startswith("-") else bundle
        argv = list(program or [sys.executable, "-m", HOST_MODULE]) + ["render-stream", arg]
        if engine is not None:
            argv += ["--engine", os.fspath(engine)]
        if threads is not None:
            argv += ["--threads", str(int(threads))]
        self._lock = threading.Lock()
        self._error = None
        self._log_lines = collections.deque(maxlen=LOG_LINES)
        self._proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      bufsize=0, env=_child_env(env), close_fds=True)
        self._finalizer = weakref.finalize(self, _reap, self._proc, 2.0)
        self._stderr = threading.Thread(target=_pump_stderr, args=(self._proc.stderr, self._log_lines),
                                        name="c2-host-stderr", daemon=True)
        self._stderr.start()
        self._in_fd = self._proc.stdin.fileno()
        self._out = self._proc.stdout
        os.set_blocking(self._in_fd, False)
        try:
            import fcntl

            # Wide pipes: a short command written behind queued audio rarely
            # waits for the host.
            for fd, size in ((self._out.fileno(), PIPE_BYTES), (self._in_fd, input_pipe_bytes)):
                fcntl.fcntl(fd, _F_SETPIPE_SZ, size)
        except (ImportError, OSError):
            pass
        # Writer side: bytes of a record not written yet, flushes sent.
        self._pending = b""
        self._flushes = 0
        # Reader side: the record being assembled, markers seen, last index.
        self._head = bytearray(4)
        self._head_fill = 0
        self._frame = None
        self._frame_fill = 0
        self._frame_index = 0
        self._markers = 0
        self._last = None
        self.ready = self._read_ready()
        self.frame_bytes = self.ready["width"] * self.ready["height"] * 3

    # ------------------------------------------------------------ failures

    @property
    def log_lines(self):
        """The host's latest log lines, without the prefix."""
        return [line[len(LOG_PREFIX):] if line.startswith(LOG_PREFIX) else line for line in list(self._log_lines)]

    @property
    def pid(self):
        return self._proc.pid

    def _fail(self, what, kill=False):
        """Ends the host (killed when it broke the protocol) and raises the
        error every later call raises too."""
        with self._lock:
            if self._error is None:
                if kill and self._proc.poll() is None:
                    self._proc.kill()
                status = _reap(self._proc, EXIT_WAIT_S)
                self._stderr.join(EXIT_WAIT_S)
                lines = self.log_lines
                last = lines[-1] if lines else ""
                self._error = (f"the cadrel-2 render-stream host {what} (exit status {status})"
                               + (f": {last}" if last else ""), status, last)
        raise HostError(*self._error)

    def _check(self):
        if self._error is not None:
            raise HostError(*self._error)

    def _ended(self):
        self._fail("ended its output")

    # -------------------------------------------------------------- reading

    def _read_ready(self):
        wait_s = READY_WAIT_S
        deadline = _clock() + wait_s
        poll = select.poll()
        poll.register(self._out.fileno(), select.POLLIN)
        line = bytearray()
        while not line.endswith(b"\n"):
            if len(line) >= READY_LIMIT:
                self._fail("sent no start line", kill=True)
            left = deadline - _clock()
            if left <= 0 or not poll.poll(max(1, int(left * 1000))):
                self._fail(f"sent no start line within {wait_s:g} s", kill=True)
            b = self._out.read(1)
            if not b:
                self._fail("ended before it was ready")
            line += b
        try:
            if not line.startswith(b"READY "):
                raise ValueError("no READY word")
            ready = json.loads(line[6:].decode("utf-8"))
            for key in ("fps", "width", "height", "sample_rate"):
                if not isinstance(ready[key], int) or isinstance(ready[key], bool) or ready[key] <= 0:
                    raise ValueError(f"bad {key}")
        except (ValueError, KeyError, TypeError):
            self._fail(f"sent a malformed start line {bytes(line)!r}", kill=True)
        return ready

    def _take(self, idx):
        """Checks a record's index: -1 closes an owed flush; a frame index
        is 3 (a stream's first) or one above the last."""
        if idx == MARKER:
            if self._markers >= self._flushes:
                self._fail("sent a flush marker nobody asked for", kill=True)
            self._markers += 1
            return
        if idx != FIRST_INDEX and (self._last is None or idx != self._last + 1):
            due = FIRST_INDEX if self._last is None else f"{FIRST_INDEX} or {self._last + 1}"
            self._fail(f"sent frame {idx} where frame {due} was due", kill=True)
        self._last = idx

    def _read_some(self):
        """One read into the record being assembled; the record once it is
        whole: (index, frame bytes) or (-1, None) for a marker."""
        if self._frame is None:
            n = self._out.readinto(memoryview(self._head)[self._head_fill:])
            if not n:
                self._ended()
            self._head_fill += n
            if self._head_fill < 4:
                return None
            self._head_fill = 0
            (idx,) = _INDEX.unpack(self._head)
            self._take(idx)
            if idx == MARKER:
                return MARKER, None
            self._frame, self._frame_fill, self._frame_index = bytearray(self.frame_bytes), 0, idx
            return None
        n = self._out.readinto(memoryview(self._frame)[self._frame_fill:])
        if not n:
            self._ended()
        self._frame_fill += n
        if self._frame_fill < self.frame_bytes:
            return None
        record = (self._frame_index, self._frame)
        self._frame = None
        return record

    def read_record(self):
        """The next record, waiting for it: (index, frame as a bytearray) or
        (-1, None) for a flush marker."""
        self._check()
        while True:
            record = self._read_some()
            if record is not None:
                return record

    @property
    def markers_owed(self):
        """Flush markers the host still owes."""
        return self._flushes - self._markers

    # -------------------------------------------------------------- writing

    def _queue(self, data):
        """Queues whole records; a flush command counts only when it is
        queued alone."""
        data = bytes(data)
        if data == FLUSH:
            self._flushes += 1
        self._pending = memoryview(bytes(self._pending) + data if len(self._pending) else data)

    def _write_some(self):
        try:
            n = os.write(self._in_fd, self._pending[:_WRITE_SLICE])
        except BlockingIOError:
            return
        except OSError:
            self._fail("stopped reading its input")
        self._pending = self._pending[n:]

    def send(self, data):
        """Writes ``data`` (whole records; a flush command alone), waiting
        while the pipe is full."""
        self._check()
        self._queue(data)
        poll = select.poll()
        poll.register(self._in_fd, select.POLLOUT)
        while len(self._pending):
            poll.poll()
            self._write_some()

    def exchange(self, data=b""):
        """Writes ``data`` (and what an earlier, abandoned exchange left
        unwritten) while reading; yields each record that arrives meanwhile.
        Abandoning the generator leaves the rest of the data queued."""
        self._check()
        if data:
            self._queue(data)
        out_fd = self._out.fileno()
        poll = select.poll()
        poll.register(out_fd, select.POLLIN)
        poll.register(self._in_fd, select.POLLOUT)
        while len(self._pending):
            for fd, _ in poll.poll():
                if fd == self._in_fd:
                    self._write_some()
                else:
                    record = self._read_some()
                    if record is not None:
                        yield record
                        self._check()

    def drain(self):
        """Brings the stream to a record boundary with nothing owed: finishes
        a record half written, flushes, and reads and drops every record up
        to the last owed marker."""
        for _ in self.exchange(FLUSH):
            pass
        while self.markers_owed:
            self.read_record()

    # -------------------------------------------------------------- closing

    def kill(self):
        """Kills the host at once (one that hangs); a reader then gets the
        end of its output. Does nothing once it has exited."""
        self._proc.kill()

    def end_input(self):
        """Closes the host's input: it writes what it owes, then exits, and a
        reader gets the end of its output. Safe to call twice."""
        try:
            self._proc.stdin.close()
        except OSError:
            pass

    def close(self):
        """Closes the host's pipes, waits for it to exit (then kills it) and
        returns its exit status: 0 when it was waiting for input. Safe to
        call twice."""
        self._finalizer.detach()
        status = _reap(self._proc, EXIT_WAIT_S)
        self._stderr.join(EXIT_WAIT_S)
        with self._lock:
            if self._error is None:
                self._error = ("the cadrel-2 render-stream host client is closed", status, "")
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
