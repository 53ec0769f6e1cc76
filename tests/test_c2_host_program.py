"""The render-stream host as a program: its command line (in process, with
the start-up sequence replaced), then whole runs as a child process with
the real LiteRT runtime on generated bundles."""

import json
import os
import pathlib

import numpy as np
import pytest

from tests import c2_raw_client as rc
from tests.c2_reference import signal
from tests.fixtures import cadrel2_bundles as cb
from tests.fixtures import tflite_models as tm
from velmora._cadrel2._tflite_host import (
    LitertChain, Renderer, _chain, _main, color_descriptor, effective_cpu_count, int8_dot_isa, main,
    parse_color_correct,
)

USAGE = "[render-stream-host-tflite] usage: render_stream_host_tflite render-stream <bundle> [--engine <dir|.engine>]" \
        " [--threads N]"
AUTO = min(24, effective_cpu_count())

MAIN_CASES = [
    # (name, argv, LIBSTREAM_THREADS, (bundle, engine, threads) handed to _run, or the status returned)
    ("no arguments", [], None, 2),
    ("program name only", ["prog"], None, 2),
    ("the word alone", ["prog", "render-stream"], None, 2),
    ("program name is never the bundle", ["bundle_dir"], None, 2),
    ("bundle before the word", ["prog", "b", "render-stream"], None, ("b", None, AUTO)),
    ("second positional ignored", ["prog", "render-stream", "b", "c"], None, ("b", None, AUTO)),
    ("--threads last is ignored", ["prog", "render-stream", "b", "--threads"], None, ("b", None, AUTO)),
    ("--engine last is ignored", ["prog", "render-stream", "b", "--engine"], None, ("b", None, AUTO)),
    ("--engine takes the next entry whatever it is", ["prog", "--engine", "--threads", "4", "b"], None,
     ("4", "--threads", AUTO)),
    ("engine beginning with a dash", ["prog", "b", "--engine", "-e"], None, ("b", "-e", AUTO)),
    ("--threads 0 is automatic", ["prog", "b", "--threads", "0"], None, ("b", None, AUTO)),
    ("--threads -2 is automatic", ["prog", "b", "--threads", "-2"], None, ("b", None, AUTO)),
    ("--threads with blanks and a sign", ["prog", "b", "--threads", " +3 "], None, ("b", None, 3)),
    ("the variable when --threads is not positive", ["prog", "b", "--threads", "0"], "5", ("b", None, 5)),
    ("a positive --threads wins over the variable", ["prog", "b", "--threads", "2"], "junk", ("b", None, 2)),
    ("empty and lone dash ignored", ["prog", "", "-", "b"], None, ("b", None, AUTO)),
    ("other options ignored", ["prog", "--help", "-v", "render-stream", "b"], None, ("b", None, AUTO)),
    ("the word counts nowhere", ["prog", "b", "render-stream", "--threads", "2"], None, ("b", None, 2)),
]


@pytest.mark.parametrize("argv, env, result", [c[1:] for c in MAIN_CASES], ids=[c[0] for c in MAIN_CASES])
def test_command_line(monkeypatch, capsys, argv, env, result):
    calls = []
    monkeypatch.setattr(_main, "_run", lambda *a: calls.append(a) or 0)
    if env is None:
        monkeypatch.delenv("LIBSTREAM_THREADS", raising=False)
    else:
        monkeypatch.setenv("LIBSTREAM_THREADS", env)
    status = main(argv)
    out, err = capsys.readouterr()
    assert out == ""
    if isinstance(result, int):
        assert (status, calls, err) == (result, [], USAGE + "\n")
    else:
        assert (status, calls, err) == (0, [result], "")


@pytest.mark.parametrize("argv, env, message", [
    (["prog", "b", "--threads", "x"], None, "--threads must be an integer, not 'x'"),
    (["prog", "b", "--threads", "1_0"], None, "--threads must be an integer, not '1_0'"),
    (["prog", "b"], "four", "LIBSTREAM_THREADS must be an integer, not 'four'"),
])
def test_bad_thread_counts_escape(monkeypatch, argv, env, message):
    monkeypatch.setattr(_main, "_run", lambda *a: pytest.fail("ran"))
    monkeypatch.setenv("LIBSTREAM_THREADS", env or "")
    with pytest.raises(ValueError, match="^" + message + "$"):
        main(argv)


# ------------------------------------------------------------- child process

AUDIO = signal("noise", 25600, seed=3) * np.float32(0.5)
AUDIO2 = signal("sweep", 25600, seed=4)


def reference(model, cc, steps, monkeypatch, tmp_path):
    """The records the serve loop owes for ``steps`` ("audio", samples),
    ("flush",), ("reset",), rendered in process by the numpy model of
    ``model`` (file bytes)."""
    path = tmp_path / "reference.tflite"
    path.write_bytes(model)
    monkeypatch.setattr(_chain, "_Interpreter", tm.numpy_interpreter())
    r = Renderer(LitertChain([str(path)], cb.canon(), 1), cc)
    out = []
    for step in steps:
        if step[0] == "audio":
            r.feed(step[1])
            out += r.ready_chunks()
        elif step[0] == "flush":
            out += r.flush_chunks() + [(-1, None)]
        else:
            r.reset()
    return [(i, None if v is None else bytes(v)) for i, v in out]


def body_after_ready(out):
    head, _, body = out.partition(b"\n")
    return head + b"\n", rc.records(body)


@pytest.fixture(scope="module")
def forms(tmp_path_factory):
    root = tmp_path_factory.mktemp("c2_program")
    return {
        "plain": cb.write_forms(root / "plain", cb.combined_members()),
        "lut": cb.write_forms(root / "lut", cb.combined_members(color=cb.lut_color())),
        "q8gd": cb.write_forms(root / "q8gd", cb.combined_members(q8gd="ungated")),
        "split_lut": cb.write_forms(root / "split", cb.split_members(**{"color.json": cb.lut_color()})),
    }


@pytest.mark.parametrize("form", ["dir", "zip", "imx"])
@pytest.mark.parametrize("colour", ["plain", "lut"])
def test_a_whole_stream(forms, tmp_path, monkeypatch, form, colour):
    stage = tmp_path / "stage"
    stage.mkdir()
    proc = rc.start("render-stream", forms[colour][form], env=rc.host_env(CADREL2_STAGE_DIR=str(stage)))
    ready = proc.stdout.readline()
    cc = parse_color_correct(cb.lut_color())[0] if colour == "lut" else None
    assert ready == b"READY " + json.dumps({"fps": 20, "width": 416, "height": 720, "sample_rate": 16000,
                                           "color": color_descriptor(cc)}, separators=(",", ":")).encode() + b"\n"
    if colour == "plain":
        assert ready == b'READY {"fps":20,"width":416,"height":720,"sample_rate":16000,"color":null}\n'
    # The chain has opened its staged copies: none is left.
    assert list(stage.iterdir()) == []
    steps = [("audio", AUDIO), ("flush",), ("flush",), ("reset",), ("audio", AUDIO2)]
    data = b"".join(rc.audio(s[1]) if s[0] == "audio" else rc.FLUSH if s[0] == "flush" else rc.RESET
                    for s in steps)
    out, err = proc.communicate(data, timeout=120)
    got = rc.records(out)
    first, second = list(range(3, 25)), list(range(3, 25))
    assert [i for i, _ in got] == first + list(range(25, 57)) + [-1, -1] + second
    assert got[0][1] == got[1][1] and got[1][1] != got[2][1]
    assert got == reference(cb.combined_model(), cc, steps, monkeypatch, tmp_path)
    assert proc.returncode == 0 and err.decode().splitlines()[-1].endswith("stdin closed — exiting")
    assert list(stage.iterdir()) == []


def test_start_up_log_order_and_desync(forms, tmp_path, monkeypatch):
    bundle = forms["split_lut"]["zip"]
    cap = max(effective_cpu_count() // 2, 1)
    status, out, err = rc.run("render-stream", bundle, "--threads", str(cap + 7),
                              data=rc.audio(AUDIO) + (2**24 + 1).to_bytes(4, "little") + rc.audio(AUDIO),
                              env=rc.host_env(CADREL2_RGB_THREADS="x y"))
    assert status == 1
    ours = [line[len("[render-stream-host-tflite] "):] for line in err if line.startswith("[render-stream-host-tflite] ")]
    sha = cb.sha256(cb.split_models()[cb.SHARED_ENC])
    assert ours[:2] == [f"warming up identity={bundle} threads={cap + 7} ...",
                        f"two-artifact split: base sha256={sha[:12]}\u2026 VERIFIED (bytes hashed) via co-located"
                        f" in {bundle}"]
    assert ours[2].startswith("two-artifact split: enc=") and ours[3].startswith("colour-correct: APPLIED — ")
    assert ours[4:] == [f"2-interpreter split: threads {cap + 7} -> {cap} (<= cores/2)",
                        "CADREL2_RGB_THREADS='x y' is not an integer — using the default",
                        "ready 416x720 @20fps  model=shared-enc.tflite+identity.tflite",
                        "bad step size 16777217 — protocol desync"]
    # The split pair renders the combined model's frames; nothing follows the desync.
    cc = parse_color_correct(cb.lut_color())[0]
    _, got = body_after_ready(out)
    assert got == reference(cb.combined_model(), cc, [("audio", AUDIO)], monkeypatch, tmp_path)


@pytest.mark.parametrize("cut", [1, 4 * 25600 - 1])
def test_input_closed_inside_a_record(forms, cut):
    status, out, err = rc.run("render-stream", forms["plain"]["dir"], data=rc.audio(AUDIO)[:4 + cut])
    assert status == 0 and body_after_ready(out)[1] == []
    assert err[-1] == "[render-stream-host-tflite] stdin closed — exiting"


def test_int8_variant_runs_where_the_processor_has_it(forms, tmp_path, monkeypatch):
    status, out, err = rc.run("render-stream", forms["q8gd"]["dir"], data=rc.audio(AUDIO))
    selected = int8_dot_isa() is not None
    q8_lines = [line for line in err if "[q8gd]" in line]
    assert len(q8_lines) == 1 and ("SELECTED" in q8_lines[0]) == selected
    model = cb.q8gd_model() if selected else cb.combined_model()
    _, got = body_after_ready(out)
    assert got == reference(model, None, [("audio", AUDIO)], monkeypatch, tmp_path)
    # The two decoders give different frames, so the comparison tells them apart.
    assert got != reference(cb.combined_model() if selected else cb.q8gd_model(), None, [("audio", AUDIO)],
                            monkeypatch, tmp_path)
    # Switched off, the same bundle serves the combined model.
    status, out, err = rc.run("render-stream", forms["q8gd"]["dir"], data=rc.audio(AUDIO),
                              env=rc.host_env(CADREL2_Q8GD="off"))
    assert body_after_ready(out)[1] == reference(cb.combined_model(), None, [("audio", AUDIO)], monkeypatch, tmp_path)


@pytest.mark.parametrize("args, status, last", [
    ([], 2, USAGE),
    (["render-stream", "--threads", "x", "{bundle}"], 1, "ValueError: --threads must be an integer, not 'x'"),
    (["render-stream", "{empty}"], 3, "[render-stream-host-tflite] FATAL: no canon.bin in {empty} (per-identity"
                                      " canon latent required)"),
])
def test_exit_statuses(forms, tmp_path, args, status, last):
    fill = {"bundle": str(forms["plain"]["dir"]), "empty": str(tmp_path)}
    got, out, err = rc.run(*[a.format(**fill) for a in args], data=rc.audio(AUDIO))
    assert (got, out, err[-1]) == (status, b"", last.format(**fill))


def test_a_client_that_stops_reading_gets_status_1(forms):
    proc = rc.start("render-stream", forms["plain"]["dir"])
    assert proc.stdout.readline().startswith(b"READY ")
    proc.stdout.close()
    _, err = proc.communicate(rc.audio(AUDIO) + rc.FLUSH, timeout=120)
    assert proc.returncode == 1
    assert err.decode().splitlines()[-1] == "BrokenPipeError: [Errno 32] Broken pipe"
