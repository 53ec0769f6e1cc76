"""A stand-in for the cadrel-2 render-stream host: a small program that
speaks the host's protocol and follows its chunk schedule (a stream's first
chunk 22 frame records, later ones 32, each due once its audio is in; a
flush renders what the audio calls for, then its marker), with frames of
4 x 2 pixels made at no cost. At each reset it logs how many samples it read
of the stream that ends there ("reset after N samples").

Modes: "answers" serves every stream. "steps" serves them too, but after
the resting picture it stops itself (SIGSTOP) after each chunk it sends,
saying how many records it has sent since then; SIGCONT lets it go on, and
a SIGUSR1 before it lets it run freely from then on (`go_on`). The others
stop answering in the middle of the first utterance after the resting
picture, once they have sent its first chunk: "mute" reads on and sends
nothing more, "stops" neither reads nor writes any more, so a client's
writes block once the pipe is full. Its last log line then says so
(`silent`).

The fixture `host` makes cadrel-2 fixtures over stand-ins; `c2_session` a
live session on one."""

import importlib.util
import os
import re
import select
import signal
import sys
import time
import weakref

import pytest

from tests.c2_raw_client import host_env
from velmora import _avatar, _core
from velmora._cadrel2 import _live
from velmora._cadrel2._client import HostClient

STAND_IN = r'''
import json, os, signal, struct, sys, time
from velmora._cadrel2._tflite_host._schedule import flush_chunk_count, need
out, inp = sys.stdout.buffer, sys.stdin.buffer
mode = sys.argv[1]
W, H = 4, 2

def log(text):
    sys.stderr.write("[render-stream-host-tflite] stand-in " + text + "\n"); sys.stderr.flush()

log(mode)
out.write(b"READY " + json.dumps({"fps": 20, "width": W, "height": H, "sample_rate": 16000, "color": None}).encode()
          + b"\n")
out.flush()
idx, fed, ci, rested, quiet, free, sent = 3, 0, 0, False, False, mode != "steps", 0

def run_freely(*_):
    global free
    free = True

signal.signal(signal.SIGUSR1, run_freely)

def chunk():
    global idx, ci, quiet, sent
    ci += 1
    if quiet:
        return
    for _ in range(22 if ci == 1 else 32):
        out.write(struct.pack("<i", idx) + bytes(W * H * 3))
        idx += 1
    out.flush()
    if rested:
        sent += 22 if ci == 1 else 32
    if rested and not free:
        log(mode + ": paused after " + str(sent) + " records")
        os.kill(os.getpid(), signal.SIGSTOP)
    if rested and mode in ("mute", "stops"):
        quiet = True
        log(mode + ": no answer from now on")
        while mode == "stops":
            time.sleep(3600)

while True:
    head = inp.read(4)
    if len(head) < 4:
        break
    (n,) = struct.unpack("<I", head)
    if n == 0xFFFFFFFF:
        while ci < flush_chunk_count(fed):
            chunk()
        if not quiet:
            out.write(struct.pack("<i", -1))
            out.flush()
            if rested:
                sent += 1
        rested = True
        continue
    if n == 0xFFFFFFFE:
        log(mode + ": reset after " + str(fed) + " samples")
        idx, fed, ci = 3, 0, 0
        continue
    fed += len(inp.read(4 * n)) // 4
    while fed >= need(ci):
        chunk()
'''


def stand_in_client(mode, **options):
    """A `HostClient` over the stand-in in ``mode`` (``options``: the
    client's, such as its input pipe's size)."""
    return HostClient("bundle", program=[sys.executable, "-c", STAND_IN, mode], env=host_env(), **options)


def until(condition, limit_s=10.0):
    """Waits (in real time) until ``condition()`` holds; False after
    ``limit_s``."""
    deadline = time.monotonic() + limit_s
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def gone(pid):
    """True once the process ``pid`` has exited and been reaped."""
    def reaped():
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        return False

    return until(reaped)


def write_blocked(client):
    """True while a write to the host waits for good: it is under way, the
    host's input pipe has no room, and the host reads no more."""
    poll = select.poll()
    poll.register(client._in_fd, select.POLLOUT)
    return len(client._pending) > 0 and not poll.poll(0)


def silent(client):
    """True once the stand-in behind ``client`` has stopped answering."""
    return any(line.endswith(": no answer from now on") for line in client.log_lines)


def resets(client):
    """The samples the stand-in behind ``client`` read of each stream that
    a reset ended, in order (the resting picture's stream first)."""
    return [int(m.group(1)) for line in client.log_lines for m in [re.search(r": reset after (\d+) samples$", line)]
            if m]


def ended(pid):
    """True once the process ``pid`` has exited (reaped or not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def stopped(pid):
    """True while the process ``pid`` is stopped by a signal."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "T"
    except FileNotFoundError:
        return False


def paused(client):
    """The records a "steps" stand-in had sent when it stopped itself last,
    while it is stopped; else None."""
    if not stopped(client.pid):
        return None
    counts = [int(m.group(1)) for line in client.log_lines for m in [re.search(r": paused after (\d+) records$", line)]
              if m]
    return counts[-1] if counts else None


def go_on(client, freely=False):
    """Lets a stopped "steps" stand-in go on, to its next chunk or, with
    ``freely``, for good."""
    try:
        if freely:
            os.kill(client.pid, signal.SIGUSR1)
        os.kill(client.pid, signal.SIGCONT)
    except ProcessLookupError:
        pass  # ended meanwhile: what waits for it says so


@pytest.fixture
def host(monkeypatch):
    """``host(mode)``: a cadrel-2 fixture over a stand-in host (no LiteRT
    needed); a model path loads over the stand-in its file name names
    ("hung": `tests.test_c2_engine.fake_client`, else a mode of the
    stand-in above). Every fixture made and still in use is closed at the
    end."""
    from tests.test_c2_engine import fake_client

    find_spec = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec",
                        lambda name, *a: object() if name == "ai_edge_litert" else find_spec(name, *a))

    def client(path, threads=None, **options):
        mode = os.path.basename(path)
        return fake_client(mode, **options) if mode == "hung" else stand_in_client(mode, **options)

    monkeypatch.setattr(_live, "HostClient", client)
    made = []

    def start(mode):
        fx = _live.Cadrel2Fixture(mode)
        made.append(weakref.ref(fx))
        return fx

    yield start
    for ref in made:
        fx = ref()
        if fx is not None:
            try:
                os.kill(fx._stream.client.pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
            fx.close()


def c2_session(fx, *, output_size=None, executor=None):
    """A session streaming the runtime of ``fx``; its engine worker is
    ``executor`` when given, else a real thread of its own."""
    s = _avatar.AsyncAvatar(output_size=output_size)
    s._engine_id = "cadrel2"
    s._fixture = fx
    s._runtime = _core.Runtime(fx)
    if executor is not None:
        s._engine_executor = executor
    return s
