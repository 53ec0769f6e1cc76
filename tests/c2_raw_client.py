"""A raw-byte client of the render-stream host program, for tests: it starts
``python -m velmora._cadrel2._tflite_host``, writes protocol bytes as they
are and splits what comes back into records."""

import os
import pathlib
import struct
import subprocess
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
FRAME = 720 * 416 * 3
FLUSH = struct.pack("<I", 0xFFFFFFFF)
RESET = struct.pack("<I", 0xFFFFFFFE)
HOST_VARS = ("CADREL2_", "LIBSTREAM_THREADS", "VELMORA_DEPS_DIR")


def audio(samples) -> bytes:
    """An audio record of float32 ``samples``."""
    samples = np.asarray(samples, dtype="<f4")
    return struct.pack("<I", samples.size) + samples.tobytes()


def host_env(**extra: str) -> dict:
    """Our environment without the host's own variables, this tree on the
    module path, then ``extra``."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(HOST_VARS)}
    env["PYTHONPATH"] = str(ROOT)
    env.update(extra)
    return env


def start(*args: str, env: dict | None = None) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-m", "velmora._cadrel2._tflite_host", *map(str, args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=host_env() if env is None else env)


def run(*args: str, data: bytes = b"", env: dict | None = None, timeout: float = 120):
    """(status, stdout, stderr lines) of one whole run fed ``data``."""
    proc = start(*args, env=env)
    out, err = proc.communicate(data, timeout=timeout)
    return proc.returncode, out, err.decode("utf-8").splitlines()


def records(body: bytes) -> list:
    """(index, frame bytes) per frame record and (-1, None) per marker;
    asserts the body ends on a record boundary."""
    out, i = [], 0
    while i < len(body):
        (idx,) = struct.unpack_from("<i", body, i)
        i += 4
        if idx == -1:
            out.append((-1, None))
            continue
        assert len(body) - i >= FRAME, "frame record cut short"
        out.append((idx, body[i:i + FRAME]))
        i += FRAME
    return out
