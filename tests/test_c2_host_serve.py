"""The render-stream serve loop in process, over in-memory streams and a
renderer that renders nothing (the real chunk schedule, no models)."""

import json
import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tests import c2_host_props as props
from tests.c2_fake_renderer import FakeRenderer
from tests.fixtures import color_members
from tests.fuzz_regressions import regression_inputs
from velmora._cadrel2._tflite_host import _protocol, _serve, color_descriptor, parse_color_correct

FLUSH, RESET = struct.pack("<I", 0xFFFFFFFF), struct.pack("<I", 0xFFFFFFFE)
PREFIX = "[render-stream-host-tflite] "


def audio(n, value=0.5):
    return struct.pack("<I", n) + struct.pack("<f", value) * n


def serve(data, renderer=None, clock=None):
    """(status, stdout bytes, log lines without the prefix, renderer)."""
    renderer = renderer or FakeRenderer(props.FRAME_BYTES)
    with props.serving(data, clock or props.VirtualClock(0.0)) as (out, err):
        rc = _serve(renderer, None, "combined_litert.tflite")
    lines = err.getvalue().splitlines()
    assert all(line.startswith(PREFIX) for line in lines)
    return rc, out.getvalue(), [line[len(PREFIX):] for line in lines], renderer


@pytest.mark.parametrize("color, ready", [
    (None, b'READY {"fps":20,"width":416,"height":720,"sample_rate":16000,"color":null}\n'),
    (color_members.lut_json(color_members.shifted_lut()), None),
])
def test_ready_line_comes_first_and_alone(color, ready):
    cc = None if color is None else parse_color_correct(color)[0]
    rc, out, log, _ = serve(b"", FakeRenderer(props.FRAME_BYTES, cc=cc))
    if ready is None:
        desc = color_descriptor(cc)
        assert list(desc) == ["kind", "sha256"] and desc["kind"] == "lut"
        ready = b"READY " + json.dumps({"fps": 20, "width": 416, "height": 720, "sample_rate": 16000,
                                        "color": desc}).replace(" ", "").encode() + b"\n"
    assert (rc, out) == (0, ready)
    assert log == ["ready 416x720 @20fps  model=combined_litert.tflite", "stdin closed — exiting"]


FIRST = list(range(3, 25))
M = -1
SCENARIOS = [
    # (name, input, status, record indices (-1: marker), last log line)
    ("one chunk of audio", audio(25600), 0, FIRST, "stdin closed — exiting"),
    ("a sample short of a chunk", audio(25599), 0, [], "stdin closed — exiting"),
    ("flush renders the rest, then the marker; a second flush the marker alone",
     audio(25600) + FLUSH + FLUSH, 0, FIRST + list(range(25, 57)) + [M, M], "stdin closed — exiting"),
    ("flush before any audio renders the first chunk from silence", FLUSH, 0, FIRST + [M], "stdin closed — exiting"),
    ("reset writes nothing and restarts the indices", audio(25600) + RESET + audio(25600), 0, FIRST + FIRST,
     "stdin closed — exiting"),
    ("flush straight after a reset", audio(25600) + RESET + FLUSH, 0, FIRST + FIRST + [M], "stdin closed — exiting"),
    ("count 0 reads nothing more", audio(0) + audio(0) + audio(25600), 0, FIRST, "stdin closed — exiting"),
    ("record cut short", audio(25600)[:-1], 0, [], "stdin closed — exiting"),
    ("count word cut short", audio(25600) + b"\x01\x02", 0, FIRST, "stdin closed — exiting"),
    ("count above the limit", audio(25600) + struct.pack("<I", (1 << 24) + 1) + audio(25600), 1, FIRST,
     f"bad step size {(1 << 24) + 1} — protocol desync"),
    ("largest count that is no command", struct.pack("<I", 0xFFFFFFFD), 1, [],
     "bad step size 4294967293 — protocol desync"),
]


@pytest.mark.parametrize("data, status, indices, last", [s[1:] for s in SCENARIOS], ids=[s[0] for s in SCENARIOS])
def test_protocol(data, status, indices, last):
    rc, out, log, _ = serve(data)
    ready, got, tail = props.frame_records(out, props.FRAME_BYTES)
    assert (rc, got, tail, log[-1]) == (status, indices, b"", last)
    props.check_serve(data)


def test_a_record_of_the_largest_count_is_served():
    rc, out, _, renderer = serve(audio(1 << 24, 0.0) + FLUSH)
    _, indices, _ = props.frame_records(out, props.FRAME_BYTES)
    chunks = max(1, ((1 << 24) // 800 - 1 + 12 + 31) // 32)
    assert rc == 0 and indices[:-1] == list(range(3, 3 + 22 + 32 * (chunks - 1))) and indices[-1] == -1
    assert renderer.fed_samples == 1 << 24


class RecordingOut:
    """An output that notes each flush in the renderer's log."""

    def __init__(self, renderer):
        self.renderer, self.data = renderer, bytearray()

    def write(self, b):
        self.data += b

    def flush(self):
        self.renderer.log.append(("out flushed", len(self.data)))


def test_a_long_record_is_fed_and_written_chunk_by_chunk():
    n = 1 << 20
    renderer = FakeRenderer(props.FRAME_BYTES)
    with props.serving(audio(n)) as _:
        from velmora._cadrel2._tflite_host import _state

        _state._OUT = RecordingOut(renderer)
        assert _serve(renderer, None, "x") == 0
    feeds = [len(c[1]) // 4 for c in renderer.log if c[0] == "feed"]
    assert sum(feeds) == n and max(feeds) == 25600 and len(feeds) == -(-n // 25600)
    # Each slice completes one chunk, whose frames are out (and flushed)
    # before the next slice goes in.
    batches = [c[1] for c in renderer.log if c[0] == "ready"]
    assert [len(b) for b in batches] == [22] + [32] * (len(feeds) - 1)
    unflushed = 0
    for call in renderer.log:
        if call[0] == "feed":
            assert unflushed == 0
        elif call[0] == "ready":
            unflushed += bool(call[1])
        elif call[0] == "out flushed":
            unflushed = 0


def test_progress_line_every_five_seconds_after_a_chunk():
    renderer = FakeRenderer(props.FRAME_BYTES, cost=0.8)
    steps = [
        # (input, clock after it, progress line expected)
        (audio(20000), 6.0, None),                 # no chunk rendered yet: no line, checks again next record
        (audio(5600), 6.1, "rtf=0.500 chunks=1 fps=40.0"),
        (audio(25600), 11.0, None),                # 4.9 s since the last line
        (FLUSH, 20.0, None),                        # never after a command
        (RESET, 20.0, None),
        (audio(100), 20.5, None),                  # no chunk since the reset
        (audio(25500), 21.0, "rtf=0.500 chunks=1 fps=40.0"),
    ]
    data = b"".join(s[0] for s in steps)
    clock_values = iter([0.0] + [s[1] for s in steps if s[0] not in (FLUSH, RESET)])
    rc, out, log, _ = serve(data, renderer, clock=lambda: next(clock_values))
    progress = [line for line in log if line.startswith("rtf=")]
    assert progress == [s[2] for s in steps if s[2]]
    assert rc == 0


def test_progress_of_a_renderer_that_took_no_time():
    clock = iter([0.0, 10.0])
    _, _, log, _ = serve(audio(25600), FakeRenderer(props.FRAME_BYTES, cost=0.0), clock=lambda: next(clock))
    assert "rtf=0.000 chunks=1 fps=inf" in log


def test_frames_go_out_as_the_renderer_made_them():
    renderer = FakeRenderer(720 * 416 * 3)
    rc, out, _, _ = serve(audio(25600) + FLUSH, renderer)
    ready, indices, tail = props.frame_records(out, 720 * 416 * 3)
    assert rc == 0 and indices == list(range(3, 57)) + [-1] and tail == b""
    body = out[len(ready):]
    record = 4 + 720 * 416 * 3
    assert body[4:record] == bytes(renderer._frame(3)) == body[record + 4:2 * record]


SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
word = st.sampled_from([0xFFFFFFFF, 0xFFFFFFFE, 0, 1, 25600, 44000, (1 << 24) + 1]) | st.integers(0, 70000)


@st.composite
def protocol_inputs(draw):
    """Mostly well-formed record sequences, sometimes cut or with junk."""
    parts = []
    for n in draw(st.lists(word, max_size=8)):
        parts.append(struct.pack("<I", n))
        if n <= 70000:
            parts.append(draw(st.sampled_from([b"\0\0\0\0", b"\0\0\x80\x7f", b"\0\0\xc0\x7f"])) * n)
    data = b"".join(parts)
    if draw(st.booleans()):
        data = data[:draw(st.integers(0, len(data)))]
    return data + draw(st.binary(max_size=12))


@SETTINGS
@given(data=protocol_inputs() | st.binary(max_size=64))
def test_serve_property(data):
    props.check_serve(data)


@pytest.mark.parametrize("name", sorted(props.serve_seeds()))
def test_serve_property_on_seeds(name):
    props.check_serve(props.serve_seeds()[name])


@pytest.mark.parametrize("case", regression_inputs("c2_serve"), ids=lambda p: p.name)
def test_serve_regressions(case):
    props.check_serve(case.read_bytes())
