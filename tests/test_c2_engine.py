"""The cadrel-2 engine adapter and its host client: real renders through the
host program, and stand-in host programs that misbehave."""

import importlib.util
import os
import signal
import struct
import sys
import threading

import numpy as np
import pytest

from tests.c2_raw_client import host_env
from tests.fixtures import cadrel2_bundles as cb
from velmora._cadrel2 import FPS, Cadrel2Engine, _client
from velmora._cadrel2._client import FLUSH, RESET, HostClient, HostError, audio_record
from velmora._open import Avatar
from velmora._session import EngineFailed, EngineUnavailable


@pytest.fixture(scope="module")
def bundles(tmp_path_factory):
    root = tmp_path_factory.mktemp("c2_engine")
    return {"good": cb.write_forms(root / "good", cb.combined_members())["zip"], "empty": root / "empty"}


@pytest.fixture
def clean_env(monkeypatch):
    for key in list(os.environ):
        if key.startswith(("CADREL2_", "LIBSTREAM_THREADS")):
            monkeypatch.delenv(key)


def clip(seconds, seed=0):
    """s16le speech-like noise."""
    rng = np.random.default_rng(seed)
    return (rng.normal(0, 6000, int(seconds * 16000)).clip(-32768, 32767)).astype("<i2").tobytes()


def test_renders_a_clip_and_restarts_after_an_interrupt(bundles, clean_env):
    engine = Cadrel2Engine(str(bundles["good"]))
    try:
        assert engine.frames_per_second == FPS == 20
        a, b = clip(2.0, 1), clip(1.3, 2)
        first = [f.copy() for f in engine.frames(iter([a]))]
        assert len(first) >= 40 and engine.stop_reason == "end of audio (flushed)"
        assert all(f.shape == (720, 416, 3) and f.dtype == np.uint8 for f in first)
        # The same clip in pieces, split inside samples, gives the same frames.
        cuts = [a[:1], a[1:7777], a[7777:7778], a[7778:40001], a[40001:]]
        assert all(np.array_equal(x, y) for x, y in zip(engine.frames(iter(cuts)), first, strict=True))
        # A run abandoned half way, interrupted, then a new clip from its first frame.
        whole_b = [f.copy() for f in engine.frames(iter([b]))]
        run = engine.frames(iter([a[:20000], a[20000:]]))
        for _ in range(25):
            next(run)
        run.close()
        engine.interrupt()
        assert engine.stop_reason == "interrupted"
        again = list(engine.frames(iter([b])))
        assert len(again) == len(whole_b) and all(np.array_equal(x, y) for x, y in zip(again, whole_b))
    finally:
        engine.close()
        engine.close()


def test_renders_through_the_offline_render_loop(bundles, clean_env):
    with Avatar(Cadrel2Engine(str(bundles["good"])), "cadrel2") as avatar:
        frames = list(avatar.render(clip(2.0)))
    assert len(frames) >= 40


# (samples, an odd byte after them, frames): the flush renders whole chunks
# (22 frames, then 32 each), as many as cover the frame periods that hold
# audio; 16800 and 42400 samples are the last that one and two chunks cover.
COUNTS = [(0, False, 22), (16800, False, 22), (16801, False, 54), (42400, True, 54), (42401, False, 86)]


def test_frames_for_is_the_count_a_run_gives(bundles, clean_env):
    engine = Cadrel2Engine(str(bundles["good"]))
    try:
        speech = clip(3.0, 7)
        for samples, odd, want in COUNTS:
            pcm = speech[:2 * samples] + b"\x01" * odd
            got = sum(1 for _ in engine.frames(iter([pcm])))
            assert (got, engine.frames_for(pcm)) == (want, want), (samples, odd)
    finally:
        engine.close()


def test_a_refused_bundle_is_an_engine_failure(bundles, clean_env, tmp_path):
    with pytest.raises(EngineFailed) as e:
        Cadrel2Engine(str(tmp_path))
    assert str(e.value) == f"that avatar cannot be loaded: no canon.bin in {tmp_path} (per-identity canon latent" \
                           " required)"
    assert "exit status 3" in e.value.detail


def test_without_the_runtime_the_engine_is_unavailable(monkeypatch, bundles):
    real = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec", lambda name, *a: None if name == "ai_edge_litert" else real(name))
    with pytest.raises(EngineUnavailable):
        Cadrel2Engine(str(bundles["good"]))


def test_a_killed_host_fails_the_next_run(bundles, clean_env):
    engine = Cadrel2Engine(str(bundles["good"]))
    try:
        os.kill(engine._host.pid, signal.SIGKILL)
        with pytest.raises(EngineFailed) as e:
            list(engine.frames(iter([clip(1.0)])))
        assert "exit status -9" in e.value.detail and engine.stop_reason == e.value.detail
        engine.interrupt()  # a broken host is left alone
        with pytest.raises(EngineFailed):
            list(engine.frames(iter([clip(1.0)])))
    finally:
        engine.close()


# ------------------------------------------------------- stand-in programs

FAKE_HOST = r'''
import json, struct, sys
out, inp = sys.stdout.buffer, sys.stdin.buffer
mode = sys.argv[1]
sys.stderr.write("[render-stream-host-tflite] fake host " + mode + "\n"); sys.stderr.flush()
if mode == "exit":
    sys.stderr.write("[render-stream-host-tflite] FATAL: it broke\n"); sys.exit(5)
if mode == "garbage":
    out.write(b"HELLO\n"); out.flush(); inp.read(); sys.exit(0)
if mode == "silent":
    inp.read(); sys.exit(0)
out.write(b"READY " + json.dumps({"fps": 20, "width": 4, "height": 2, "sample_rate": 16000, "color": None}).encode()
          + b"\n")
out.flush()
if mode in ("skip", "marker", "cut"):
    inp.read(4)
    out.write({"skip": struct.pack("<i", 7) + bytes(24), "marker": struct.pack("<i", -1),
               "cut": struct.pack("<i", 3) + bytes(10)}[mode])
    out.flush()
    if mode != "cut":
        inp.read()
    sys.exit(0)
# echo: one 24-byte frame per 24 bytes of audio read, written as they are read
# hung: the first flush (a live load's resting picture) gets frame 3 and its
# marker; later flushes and all audio get nothing, as from a host that hangs
idx, flushes = 3, 0
while True:
    head = inp.read(4)
    if len(head) < 4:
        break
    (n,) = struct.unpack("<I", head)
    if n == 0xFFFFFFFF:
        flushes += 1
        if mode == "hung":
            if flushes == 1:
                out.write(struct.pack("<i", 3) + bytes(24) + struct.pack("<i", -1)); out.flush()
            continue
        out.write(struct.pack("<i", -1)); out.flush(); continue
    if n == 0xFFFFFFFE:
        idx = 3; continue
    if mode == "hung":
        inp.read(4 * n); continue
    left, done, written = 4 * n, 0, 0
    while left:
        got = inp.read(min(left, 65536)); left -= len(got); done += len(got)
        while written < done // 24:
            out.write(struct.pack("<i", idx) + bytes(24)); idx += 1; written += 1
        out.flush()
'''


def fake_client(mode, **options):
    return HostClient("bundle", program=[sys.executable, "-c", FAKE_HOST, mode], env=host_env(), **options)


@pytest.mark.parametrize("mode, message", [
    ("exit", "the cadrel-2 render-stream host ended before it was ready (exit status 5): FATAL: it broke"),
    ("garbage", "the cadrel-2 render-stream host sent a malformed start line b'HELLO\\n' (exit status -9)"),
    # It never writes, so any wait ends the same way.
    ("silent", "the cadrel-2 render-stream host sent no start line within 0.5 s (exit status -9): fake host silent"),
])
def test_start_failures(monkeypatch, mode, message):
    monkeypatch.setattr(_client, "READY_WAIT_S", 0.5)
    with pytest.raises(HostError) as e:
        fake_client(mode)
    assert str(e.value).startswith(message)


def test_a_host_that_never_gets_ready_fails_the_engine(monkeypatch, tmp_path, clean_env):
    (tmp_path / "hung_host.py").write_text("import sys\nsys.stdin.buffer.read()\n")
    monkeypatch.setenv("PYTHONPATH", str(tmp_path))
    monkeypatch.setattr(_client, "HOST_MODULE", "hung_host")
    monkeypatch.setattr(_client, "READY_WAIT_S", 0.5)
    with pytest.raises(EngineFailed) as e:
        Cadrel2Engine(str(tmp_path))
    assert str(e.value) == "the cadrel-2 engine did not start"
    assert e.value.detail == "the cadrel-2 render-stream host sent no start line within 0.5 s (exit status -9)"


@pytest.mark.parametrize("mode, message", [
    ("skip", "sent frame 7 where frame 3 was due (exit status -9)"),
    ("marker", "sent a flush marker nobody asked for (exit status -9)"),
    ("cut", "ended its output (exit status 0)"),
])
def test_protocol_breaks_end_the_host(mode, message):
    client = fake_client(mode)
    client.send(audio_record(np.zeros(6, "<f4")))
    with pytest.raises(HostError) as e:
        client.read_record()
    assert str(e.value) == f"the cadrel-2 render-stream host {message}: fake host {mode}"
    # Broken for good: every later call says the same.
    with pytest.raises(HostError, match="^" + str(e.value).replace("(", r"\(").replace(")", r"\)") + "$"):
        client.send(FLUSH)
    client.close()


def test_exchange_reads_while_it_writes():
    """The stand-in writes 28 bytes for every 24 it reads; 4 MiB of audio in
    one record would stall both sides of a client that only writes."""
    client = fake_client("echo")
    n = 1 << 20
    got = []

    def talk():
        for record in client.exchange(audio_record(np.zeros(n, "<f4"))):
            got.append(record[0])
        for record in client.exchange(FLUSH):
            got.append(record[0])
        while client.markers_owed:
            got.append(client.read_record()[0])

    worker = threading.Thread(target=talk)
    worker.start()
    worker.join(60)
    try:
        assert not worker.is_alive(), "client and host stalled"
        frames = 4 * n // 24
        assert got == list(range(3, 3 + frames)) + [-1]
        # Two threads: one sends, the other reads.
        client.send(RESET)
        reader = threading.Thread(target=lambda: got.extend(client.read_record()[0] for _ in range(1000)))
        reader.start()
        client.send(audio_record(np.zeros(6000, "<f4")))
        reader.join(60)
        assert got[-1000:] == list(range(3, 1003))
    finally:
        assert client.close() == 0


def test_closing_a_host_blocked_on_its_output_is_quick():
    client = fake_client("echo")
    run = client.exchange(audio_record(np.zeros(1 << 20, "<f4")))
    next(run)
    run.close()  # nobody reads now: the stand-in fills the pipe and blocks on its next write
    # Its pipes are closed before the wait, so its write fails and it exits
    # with a status of its own; one left blocked is killed after the wait (-9).
    assert client.close() > 0
    with pytest.raises(HostError, match="client is closed"):
        client.read_record()


def test_the_client_takes_a_bundle_named_like_an_option(tmp_path, monkeypatch):
    bundle = tmp_path / "-bundle"
    cb.write_forms(tmp_path, cb.combined_members())["dir"].rename(bundle)
    monkeypatch.chdir(tmp_path)
    client = HostClient("-bundle", env=host_env())
    try:
        assert client.ready["fps"] == 20
    finally:
        client.close()
    assert any(line.startswith("warming up identity=./-bundle ") for line in client.log_lines)
