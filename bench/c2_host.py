"""The cadrel-2 render-stream host as a program, as ratios against outside
baselines timed in the same run (best of the repetitions).

    .venv/bin/python bench/c2_host.py [--seconds 60] [--reps 5] [--real-seconds 10]

- Frame bytes per second out of the program through a pipe, its renderer
  replaced by one that costs nothing (so the serve loop, the record writes
  and the pipe are what is timed), against `cat` piping as many bytes from
  a file in the page cache into the same reader (target >= 0.5x); the same
  records read through the package's host client, against the same `cat`.
- The tiny generated model's end-to-end real-time factor through the
  program (first audio byte written -> flush marker read, over the audio's
  duration), and against the render core run in process on the same audio.
"""

import argparse
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

FRAME = 720 * 416 * 3
PIPE_BYTES = 1 << 20
_F_SETPIPE_SZ = 1031
FLUSH = struct.pack("<I", 0xFFFFFFFF)


def serve_fake():
    """Child mode: the serve loop over this process's standard streams with a
    renderer whose frames cost nothing (one shared zero frame)."""
    from tests.c2_fake_renderer import FakeRenderer
    from velmora._cadrel2._tflite_host import _serve

    try:
        import fcntl

        fcntl.fcntl(1, _F_SETPIPE_SZ, PIPE_BYTES)
    except OSError:
        pass
    return _serve(FakeRenderer(stamp=False), None, "zero-cost")


def env():
    e = dict(os.environ)
    e["PYTHONPATH"] = str(ROOT)
    return e


def audio(samples):
    import numpy as np

    samples = np.asarray(samples, dtype="<f4")
    return struct.pack("<I", samples.size) + samples.tobytes()


def widen(fd):
    try:
        import fcntl

        fcntl.fcntl(fd, _F_SETPIPE_SZ, PIPE_BYTES)
    except OSError:
        pass


def read_records(f, buf):
    """Reads frame records into ``buf`` until a flush marker; their count."""
    view = memoryview(buf)
    head = bytearray(4)
    n = 0
    while True:
        got = 0
        while got < 4:
            k = f.readinto(memoryview(head)[got:])
            if not k:
                raise EOFError("host output ended")
            got += k
        if struct.unpack("<i", head)[0] == -1:
            return n
        got = 0
        while got < FRAME:
            k = f.readinto(view[got:FRAME])
            if not k:
                raise EOFError("host output ended")
            got += k
        n += 1


def read_all(f, buf):
    view, total = memoryview(buf), 0
    while k := f.readinto(view):
        total += k
    return total


def time_host_bare(data):
    """(seconds, frames): the fake-renderer program from its first input byte
    to the flush marker, read by a bare reader."""
    proc = subprocess.Popen([sys.executable, __file__, "--serve-fake"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0, env=env())
    widen(proc.stdout.fileno())
    line = b""
    while not line.endswith(b"\n"):
        line += proc.stdout.read(1)
    buf = bytearray(FRAME)
    writer = threading.Thread(target=lambda: (proc.stdin.write(data), proc.stdin.flush()))
    t0 = time.perf_counter()
    writer.start()
    frames = read_records(proc.stdout, buf)
    t = time.perf_counter() - t0
    writer.join()
    proc.stdin.close()
    proc.wait()
    return t, frames


def time_host_client(data_records):
    """(seconds, frames): the same program through the package's host client."""
    from velmora._cadrel2._client import HostClient

    client = HostClient("unused", program=[sys.executable, __file__, "--serve-fake"], env=env())
    try:
        t0 = time.perf_counter()
        frames = 0
        for record in data_records:
            for _ in client.exchange(record):
                frames += 1
        for r in client.exchange(FLUSH):
            frames += r[0] >= 0
        while client.markers_owed:
            frames += client.read_record()[0] >= 0
        return time.perf_counter() - t0, frames
    finally:
        client.close()


def time_cat(path, size):
    proc = subprocess.Popen(["cat", str(path)], stdout=subprocess.PIPE, bufsize=0)
    widen(proc.stdout.fileno())
    buf = bytearray(4 << 20)
    t0 = time.perf_counter()
    total = read_all(proc.stdout, buf)
    t = time.perf_counter() - t0
    proc.wait()
    assert total == size
    return t


def report(what, ours, base, baseline, target=None):
    ratio = base / ours
    flag = "" if target is None else f"; target >= {target}x: {'ok' if ratio >= target else 'BELOW TARGET'}"
    print(f"{what:<44} {ratio:5.2f}x {baseline} (ours {ours * 1e3:8.1f} ms, baseline {base * 1e3:8.1f} ms{flag})")


def real_model(seconds, reps):
    import numpy as np

    from tests.c2_reference import signal
    from tests.fixtures import cadrel2_bundles as cb
    from velmora._cadrel2._client import HostClient, audio_record
    from velmora._cadrel2._tflite_host import LitertChain, Renderer

    pcm = signal("noise", int(seconds * 16000), seed=5) * np.float32(0.5)
    records = [audio_record(pcm[i:i + 25600]) for i in range(0, pcm.size, 25600)]
    with tempfile.TemporaryDirectory(prefix="c2_host_") as tmp:
        bundle = cb.write_forms(pathlib.Path(tmp), cb.combined_members())["dir"]
        host_t, core_t = [], []
        for _ in range(reps):
            client = HostClient(bundle, env=env())
            try:
                t0 = time.perf_counter()
                n = 0
                for record in records:
                    n += sum(1 for _ in client.exchange(record))
                n += sum(1 for r in client.exchange(FLUSH) if r[0] >= 0)
                while client.markers_owed:
                    n += client.read_record()[0] >= 0
                host_t.append(time.perf_counter() - t0)
            finally:
                client.close()
            r = Renderer(LitertChain([str(bundle / cb.COMBINED)], cb.canon(), min(24, os.cpu_count() or 1)))
            t0 = time.perf_counter()
            m = 0
            for i in range(0, pcm.size, 25600):
                r.feed(pcm[i:i + 25600])
                m += len(r.ready_chunks())
            m += len(r.flush_chunks())
            core_t.append(time.perf_counter() - t0)
            assert m == n
    host, core = min(host_t), min(core_t)
    print(f"{'tiny model, real-time factor through the host':<44} {host / seconds:5.3f} "
          f"(wall {host:.2f} s for {seconds:.0f} s of audio, {n} frames; < 1 is faster than real time)")
    report("tiny model, in-process render core / host", host, core, "render core in process")


def main():
    if "--serve-fake" in sys.argv:
        return serve_fake()
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--real-seconds", type=float, default=10.0)
    args = ap.parse_args()

    samples = int(args.seconds * 16000)
    record_samples = [min(25600, samples - i) for i in range(0, samples, 25600)]
    records = [audio([0.0] * n) for n in record_samples]
    data = b"".join(records) + FLUSH
    print(f"c2_host: {args.seconds:.0f} s of audio per run, best of {args.reps}, load {os.getloadavg()[0]:.2f}")

    bare, client, cat = [], [], []
    frames = None
    with tempfile.TemporaryDirectory(prefix="c2_host_", dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as d:
        for _ in range(args.reps):
            t, frames = time_host_bare(data)
            bare.append(t)
            size = frames * (FRAME + 4) + 4
            path = pathlib.Path(d) / "records.bin"
            if not path.exists():
                block = bytes(16 << 20)
                with open(path, "wb") as f:
                    for start in range(0, size, len(block)):
                        f.write(block[: min(len(block), size - start)])
            cat.append(time_cat(path, size))
            t, n = time_host_client(records)
            assert n == frames
            client.append(t)
    best_cat = min(cat)
    print(f"{frames} frames, {frames * (FRAME + 4) / 1e9:.2f} GB of records per run")
    report("host frame records, bare reader", min(bare), best_cat, "cat | same reader", 0.5)
    report("host frame records, host client", min(client), best_cat, "cat | same reader")
    print(f"{'':<44} ({frames * (FRAME + 4) / min(bare) / 1e9:.2f} GB/s bare, "
          f"{frames * (FRAME + 4) / best_cat / 1e9:.2f} GB/s cat)")
    real_model(args.real_seconds, max(1, min(args.reps, 3)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
