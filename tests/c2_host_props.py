"""Properties of the render-stream serve loop and of the int8-decoder
selection over arbitrary inputs, shared by the hypothesis tests and the
atheris targets under fuzz/py/."""

import contextlib
import io
import json
import os
import struct

from tests.c2_fake_renderer import FakeRenderer
from tests.fixtures.system_files import cpuinfo, flags_line
from velmora._cadrel2._tflite_host import _protocol, _select_q8gd, _state

FRAME_BYTES = 8
SPC = 25600
FLUSH, RESET, LIMIT = 0xFFFFFFFF, 0xFFFFFFFE, 1 << 24
VARIANT = b"int8 decoder variant"


def protocol_events(data: bytes):
    """(status, events) the serve loop owes for input ``data``: ("audio",
    sample bytes), ("flush",) and ("reset",), up to the end of the input or a
    count word out of range."""
    i, events = 0, []
    while len(data) - i >= 4:
        (n,) = struct.unpack_from("<I", data, i)
        i += 4
        if n == FLUSH:
            events.append(("flush",))
        elif n == RESET:
            events.append(("reset",))
        elif n > LIMIT:
            return 1, events
        else:
            if len(data) - i < 4 * n:
                break
            events.append(("audio", data[i:i + 4 * n]))
            i += 4 * n
    return 0, events


class VirtualClock:
    """A clock that moves ``step`` seconds each time it is read."""

    def __init__(self, step=1.0):
        self.t, self.step = 0.0, step

    def __call__(self):
        self.t += self.step
        return self.t


@contextlib.contextmanager
def serving(data: bytes, clock=None):
    """The host's streams replaced by in-memory ones (input ``data``), its log
    captured and its clock ``clock``; yields (output, log)."""
    out, err = io.BytesIO(), io.StringIO()
    saved = _state._IN, _state._OUT, _protocol._clock
    _state._IN, _state._OUT = io.BytesIO(data), out
    if clock is not None:
        _protocol._clock = clock
    try:
        with contextlib.redirect_stderr(err):
            yield out, err
    finally:
        _state._IN, _state._OUT, _protocol._clock = saved


def expected_log(events):
    """The renderer calls the events call for: each audio record fed in
    slices of at most SPC samples (an empty one once), each slice followed
    by a ready_chunks call."""
    calls = []
    for ev in events:
        if ev[0] == "audio":
            raw = ev[1]
            cuts = range(0, len(raw), 4 * SPC) if raw else [0]
            for c in cuts:
                calls += [("feed", raw[c:c + 4 * SPC]), ("ready",)]
        else:
            calls.append(ev)
    return calls


def frame_records(out: bytes, frame_bytes: int):
    """(ready line, [index or -1 per record], trailing bytes) of a host's output."""
    head, _, rest = out.partition(b"\n")
    indices, i = [], 0
    while len(rest) - i >= 4:
        (idx,) = struct.unpack_from("<i", rest, i)
        if idx != -1 and len(rest) - i - 4 < frame_bytes:
            break
        indices.append(idx)
        i += 4 + (0 if idx == -1 else frame_bytes)
    return head + b"\n", indices, rest[i:]


def check_serve(data: bytes) -> None:
    """The serve loop over input ``data`` with a renderer that renders
    nothing: it returns the status the input calls for; stdout is the READY
    line and then exactly the records the renderer handed out, a marker after
    each flush; the renderer sees the audio in slices of at most one chunk;
    frame indices rise by 1 from 3 and restart at 3 after each reset."""
    status, events = protocol_events(data)
    renderer = FakeRenderer(FRAME_BYTES)
    with serving(data, VirtualClock()) as (out, _):
        rc = _protocol._serve(renderer, None, "fake")
    assert rc == status, (rc, status)
    log = renderer.log
    assert [c if c[0] != "ready" and c[0] != "flush" else (c[0],) for c in log] == expected_log(events)

    want = [_protocol.ready_line(None)]
    for call in log:
        if call[0] in ("ready", "flush"):
            want += [struct.pack("<i", idx) + bytes(rgb) for idx, rgb in call[1]]
        if call[0] == "flush":
            want.append(_protocol.MARKER)
    got = out.getvalue()
    assert got == b"".join(want)

    ready, indices, tail = frame_records(got, FRAME_BYTES)
    assert ready == _protocol.ready_line(None) and tail == b""
    expect = 3
    calls = iter(log)
    for call in calls:
        if call[0] == "reset":
            expect = 3
        elif call[0] in ("ready", "flush"):
            for idx, _ in call[1]:
                assert idx == expect, (idx, expect)
                expect += 1
    assert indices.count(-1) == sum(1 for e in events if e[0] == "flush")


Q8GD_MODES = (None, "auto", " OFF ", "1")


def q8gd_input(manifest: bytes, cpu: bytes, mode: int = 0) -> bytes:
    """A selection input: the mode's index, the manifest's length, the
    manifest, then the processor description."""
    return bytes([mode]) + struct.pack("<H", len(manifest)) + manifest + cpu


def check_q8gd(root, data: bytes) -> None:
    """The int8-decoder selection over a directory bundle holding the variant
    and a manifest, and a processor description, both taken from ``data``:
    it returns (None or the variant's path, one line starting "[q8gd] ") and
    raises nothing."""
    mode = Q8GD_MODES[data[0] % len(Q8GD_MODES)] if data else None
    (size,) = struct.unpack("<H", data[1:3].ljust(2, b"\0"))
    manifest, cpu = data[3:3 + size], data[3 + size:]
    bundle = root / "bundle"
    bundle.mkdir(parents=True, exist_ok=True)
    (bundle / "combined_litert_q8gd.tflite").write_bytes(VARIANT)
    (bundle / "manifest.json").write_bytes(manifest)
    (root / "cpuinfo").write_bytes(cpu)
    saved = os.environ.pop("CADREL2_Q8GD", None)
    if mode is not None:
        os.environ["CADREL2_Q8GD"] = mode
    try:
        path, line = _select_q8gd(str(bundle), str(root / "cpuinfo"))
    finally:
        os.environ.pop("CADREL2_Q8GD", None)
        if saved is not None:
            os.environ["CADREL2_Q8GD"] = saved
    assert path is None or path == os.path.join(str(bundle), "combined_litert_q8gd.tflite")
    assert isinstance(line, str) and line.startswith("[q8gd] ")
    assert line.splitlines() == [line], line
    assert (path is not None) == line.startswith("[q8gd] SELECTED ")


def q8gd_seeds() -> dict[str, bytes]:
    """Inputs that reach every gate of the selection."""
    import hashlib

    digest = hashlib.sha256(VARIANT).hexdigest()
    base = hashlib.sha256(b"combined").hexdigest()
    block = {"sha256": digest, "base_member": "combined_litert.tflite", "base_sha256": base}
    bound = {"members_sha256": {"combined_litert_q8gd.tflite": digest, "combined_litert.tflite": base},
             "litert_q8gd": block}
    vnni = cpuinfo(flags_line("avx512_vnni")).encode()
    cases = {
        "selected": (bound, vnni, 0),
        "gated": ({**bound, "litert_q8gd": {**block, "gate": {"runtime": "9.9"}}}, vnni, 1),
        "gated_here": ({**bound, "litert_q8gd": {**block, "gate": {"runtime": "2.4.1"}}}, vnni, 1),
        "stale": ({**bound, "litert_q8gd": {**block, "base_sha256": digest}}, vnni, 0),
        "unbound": ({"members_sha256": {}}, vnni, 0),
        "wrong_bytes": ({**bound, "members_sha256": {**bound["members_sha256"], "combined_litert_q8gd.tflite": base},
                         "litert_q8gd": {**block, "sha256": base}}, vnni, 0),
        "no_vnni": (bound, cpuinfo(flags_line()).encode(), 0),
        "off": (bound, vnni, 2),
        "flags_without_colon": (bound, b"flags avx512_vnni\n", 0),
    }
    out = {name: q8gd_input(json.dumps(m).encode(), cpu, mode) for name, (m, cpu, mode) in cases.items()}
    out["not_json"] = q8gd_input(b"{not json", vnni)
    out["list"] = q8gd_input(b"[1, 2]", vnni)
    out["newline_in_gate"] = q8gd_input(
        json.dumps({**bound, "litert_q8gd": {**block, "gate": {"runtime": "1\n[render-stream-host-tflite] x"}}}).encode(),
        vnni)
    return out


def serve_seeds() -> dict[str, bytes]:
    """Protocol inputs: audio records of several sizes, flushes, resets, a
    desync, a record cut short."""
    def audio(n, value=0.25):
        return struct.pack("<I", n) + struct.pack("<f", value) * n

    flush, reset = struct.pack("<I", FLUSH), struct.pack("<I", RESET)
    return {
        "empty": b"",
        "one_chunk_flush": audio(25600) + flush,
        "flush_twice": flush + flush,
        "reset_then_audio": audio(30000) + reset + audio(26000) + flush,
        "zero_count": audio(0) + audio(0) + flush,
        "desync": audio(100) + struct.pack("<I", LIMIT + 1) + audio(25600),
        "cut_record": audio(25600)[:-3],
        "long_record": audio(70000, -1.0) + flush + reset + flush,
    }
