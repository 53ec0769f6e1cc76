"""The render-stream host's stream primitives, its log line, and what its
package loads."""

import io
import os
import subprocess
import sys
import threading
import time

import pytest

import velmora._cadrel2._tflite_host as host
from velmora._cadrel2._tflite_host import _elog, _state, emit, read_exact, write_frame

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class RecordingOut:
    """A byte sink that keeps every object written and counts flushes."""

    def __init__(self):
        self.writes, self.flushes = [], 0

    def write(self, b):
        self.writes.append(b)
        return len(b)

    def flush(self):
        self.flushes += 1

    def value(self):
        return b"".join(bytes(w) for w in self.writes)


@pytest.fixture
def out(monkeypatch):
    sink = RecordingOut()
    monkeypatch.setattr(_state, "_OUT", sink)
    return sink


def test_read_exact_on_in_memory_input(monkeypatch):
    monkeypatch.setattr(_state, "_IN", io.BufferedReader(io.BytesIO(b"\x01\x02")))
    assert read_exact(0) == b""
    assert read_exact(4) is None
    # The short tail is gone, not kept for a later call.
    assert read_exact(1) is None
    assert read_exact(0) == b""


def test_read_exact_gathers_a_pipe_written_in_pieces(monkeypatch):
    r, w = os.pipe()
    monkeypatch.setattr(_state, "_IN", os.fdopen(r, "rb"))

    def trickle():
        for b in b"abcdefgh":
            os.write(w, bytes([b]))
            time.sleep(0.002)
        os.close(w)

    t = threading.Thread(target=trickle)
    t.start()
    try:
        assert read_exact(6) == b"abcdef"
        assert read_exact(3) is None
    finally:
        t.join()
        _state._IN.close()


@pytest.mark.parametrize("idx, head", [(3, b"\x03\x00\x00\x00"), (-1, b"\xff\xff\xff\xff"),
                                       (2**31 - 1, b"\xff\xff\xff\x7f"), (-(2**31), b"\x00\x00\x00\x80")])
def test_write_frame_writes_index_then_pixels_unflushed(out, idx, head):
    pixels = memoryview(bytes(range(12))).toreadonly()
    write_frame(idx, pixels)
    assert out.value() == head + bytes(range(12))
    assert out.writes[1] is pixels, "pixels must be written as given, not copied"
    assert out.flushes == 0


@pytest.mark.parametrize("idx", [2**31, -(2**31) - 1])
def test_write_frame_refuses_an_index_outside_int32_before_writing(out, idx):
    with pytest.raises(Exception, match="format requires"):
        write_frame(idx, b"xyz")
    assert out.writes == []


def test_emit_writes_records_back_to_back_and_flushes_once(out):
    frames = [(3 + i, bytes([i]) * 6) for i in range(22)]
    emit(frames)
    expected = b"".join((3 + i).to_bytes(4, "little") + bytes([i]) * 6 for i in range(22))
    assert out.value() == expected
    assert out.flushes == 1


@pytest.mark.parametrize("frames", [[], (), iter([])])
def test_emit_of_nothing_neither_writes_nor_flushes(out, frames):
    emit(frames)
    assert out.writes == [] and out.flushes == 0


def test_emit_of_a_generator_flushes_once(out):
    emit((i, b"ab") for i in range(3))
    assert out.flushes == 1 and len(out.writes) == 6


@pytest.mark.parametrize("values, line", [
    ((), "[render-stream-host-tflite]\n"),
    (("warming up", 3, None, 1.5), "[render-stream-host-tflite] warming up 3 None 1.5\n"),
])
def test_elog_writes_one_flushed_line(monkeypatch, values, line):
    err = io.StringIO()
    flushes = []
    err.flush = lambda: flushes.append(err.getvalue())
    monkeypatch.setattr(sys, "stderr", err)
    _elog(*values)
    assert err.getvalue() == line
    assert flushes == [line], "the line must be flushed as soon as it is written"


def test_streams_and_staged_list_are_read_from_the_state_module(monkeypatch):
    swapped_in, staged = io.BytesIO(b"zz"), []
    monkeypatch.setattr(_state, "_IN", swapped_in)
    monkeypatch.setattr(_state, "_STAGED", staged)
    assert host._IN is swapped_in and host._STAGED is staged
    assert read_exact(2) == b"zz"


def test_import_binds_the_byte_streams_and_loads_no_litert():
    code = ("import sys, velmora._cadrel2._tflite_host as h\n"
            "print(h._IN is sys.stdin.buffer, h._OUT is sys.stdout.buffer, h._STAGED == [],\n"
            "      'ai_edge_litert' in sys.modules, 'numpy' in sys.modules)\n")
    r = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, check=True)
    assert r.stdout.split() == ["True", "True", "True", "False", "False"]


def test_the_program_starts_the_host_and_importing_the_package_does_not():
    # Importing the package (as the application does to read a bundle's
    # members) looks for no tool and registers no exit hook; the program's
    # start-up does both before main.
    code = ("import atexit, runpy, sys\n"
            "import velmora._cadrel2._tflite_host._members\n"
            "hooks, tool = atexit._ncallbacks(), 'shared_enc_dep' in sys.modules\n"
            "sys.argv = ['host']\n"
            "try:\n"
            "    runpy.run_module('velmora._cadrel2._tflite_host', run_name='__main__')\n"
            "except SystemExit as e:\n"
            "    print(tool, e.code, 'shared_enc_dep' in sys.modules, atexit._ncallbacks() - hooks)\n")
    r = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, check=True)
    assert r.stdout.split() == ["False", "2", "True", "1"]

