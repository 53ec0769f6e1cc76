"""The cadrel-2 colour correction: parsing "color.json", the report lines,
descriptions, descriptors and applying a correction to bytes."""

import hashlib
import json
import struct
import zipfile

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tests.fixtures import bundle_forms, color_members
from velmora._cadrel2._tflite_host import (
    ColorCorrect,
    _color_enabled,
    color_descriptor,
    load_color_correct,
    parse_color_correct,
)
from velmora._cadrel2._tflite_host import _color

V = color_members.variants()
M = "color.json"


@pytest.mark.parametrize("raw, reason", [
    (None, "this container carries no color.json"),
    (V["array"], "color.json is present but is not a json object (got array)"),
    (b'"text"', "color.json is present but is not a json object (got string)"),
    (b"3.5", "color.json is present but is not a json object (got number)"),
    (b"null", "color.json is present but is not a json object (got null)"),
    (b"true", "color.json is present but is not a json object (got boolean)"),
    (V["short_rows"], "color.json: 'lut' has shape (3, 255), the contract is (3, 256) — refusing to apply a "
                      "mis-shaped table"),
    (V["flat"], "color.json: 'lut' has shape (768,), the contract is (3, 256) — refusing to apply a mis-shaped table"),
    (b'{"lut": 7}', "color.json: 'lut' has shape (), the contract is (3, 256) — refusing to apply a mis-shaped table"),
    (V["gain_only"], "color.json is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: ['gain'])"),
    (b'{"note": 1, "bias": [], "it\'s": 0}',
     "color.json is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: ['bias', 'it\\'s', 'note'])"),
    (V["two_gains"], "color.json: gain(2,)/bias(3,), the contract is (3,)/(3,)"),
    (b'{"gain": [[1, 1, 1]], "bias": 2}', "color.json: gain(1, 3)/bias(), the contract is (3,)/(3,)"),
])
def test_refusal_reasons(raw, reason):
    assert parse_color_correct(raw, "/b!color.json") == (None, reason)


@pytest.mark.parametrize("raw, prefix, suffix", [
    (V["empty"], "color.json is present but is not parsable json (", ") — refusing to invent an identity LUT"),
    (V["bom"], "color.json is present but is not parsable json (", ") — refusing to invent an identity LUT"),
    (V["not_utf8"], "color.json is present but is not parsable json (", ") — refusing to invent an identity LUT"),
    (V["deep"], "color.json is present but is not parsable json (", ") — refusing to invent an identity LUT"),
    (b"{", "color.json is present but is not parsable json (", ") — refusing to invent an identity LUT"),
    (V["entry_256"], "color.json: 'lut' is not a uint8 array (", ")"),
    (V["float_256"], "color.json: 'lut' is not a uint8 array (", ")"),
    (color_members.lut_json([[-1] + list(range(1, 256))] + color_members.IDENTITY[1:]),
     "color.json: 'lut' is not a uint8 array (", ")"),
    (color_members.lut_json([[-1.0] + list(range(1, 256))] + color_members.IDENTITY[1:]),
     "color.json: 'lut' is not a uint8 array (", ")"),
    (b'{"lut": [[1, 2], [3]]}', "color.json: 'lut' is not a uint8 array (", ")"),
    (b'{"lut": [null]}', "color.json: 'lut' is not a uint8 array (", ")"),
    (b'{"lut": [1e400]}', "color.json: 'lut' is not a uint8 array (", ")"),
    (V["nan_gain"], "color.json: 'gain'/'bias' are not float arrays (", ")"),
    (b'{"gain": [1, 1, 1], "bias": [Infinity, 0, 0]}', "color.json: 'gain'/'bias' are not float arrays (", ")"),
    (b'{"gain": [1e39, 1, 1], "bias": [0, 0, 0]}', "color.json: 'gain'/'bias' are not float arrays (", ")"),
    (b'{"gain": [1, {}, 1], "bias": [0, 0, 0]}', "color.json: 'gain'/'bias' are not float arrays (", ")"),
])
def test_refusals_with_a_conversion_message(raw, prefix, suffix):
    cc, reason = parse_color_correct(raw)
    assert cc is None
    assert reason.startswith(prefix) and reason.endswith(suffix) and len(reason) > len(prefix + suffix)


def test_good_forms():
    cc, reason = parse_color_correct(V["shifted_lut"], "/data/a1!color.json")
    assert reason == "per-channel LUT (model->driver) from /data/a1!color.json"
    assert cc.kind == "lut" and cc.lut.dtype == np.uint8 and cc.lut.shape == (3, 256) and cc.source == "/data/a1!color.json"
    assert cc.gain is None and cc.bias is None
    cc, reason = parse_color_correct(V["gain_bias"])
    assert reason == "per-channel gain/bias from color.json"
    assert cc.kind == "gain_bias" and cc.lut is None and cc.gain.dtype == np.float32
    assert cc.gain.tolist() == np.array([1.05, 0.98, 1.0], np.float32).tolist()
    # Both forms present: the table wins. Text and decoded objects work too.
    assert parse_color_correct(V["both_forms"])[0].kind == "lut"
    assert parse_color_correct(V["gain_bias"].decode())[0].kind == "gain_bias"
    assert parse_color_correct(json.loads(V["gain_bias"]), source="x")[0].source == "x"
    # Fractional entries truncate toward zero.
    rows = [[12.7] + list(range(1, 256))] + color_members.IDENTITY[1:]
    assert parse_color_correct(color_members.lut_json(rows))[0].lut[0, 0] == 12


def test_record_is_slotted_and_keyword_only():
    cc = ColorCorrect("lut", lut=np.zeros((3, 256), np.uint8))
    assert [f for f in ColorCorrect.__slots__ if not f.startswith("_")] == ["kind", "lut", "gain", "bias", "source"]
    assert cc.source == "" and cc.gain is None
    with pytest.raises(AttributeError):
        cc.extra = 1
    with pytest.raises(TypeError):
        ColorCorrect("lut", np.zeros((3, 256), np.uint8))


@pytest.mark.parametrize("rows, text", [
    (color_members.IDENTITY, "R max 0 mean 0.0/G max 0 mean 0.0/B max 0 mean 0.0"),
    (color_members.shifted_lut(), "R max 1 mean 1.0/G max 0 mean 0.0/B max 6 mean 2.5"),
    ([[v + 1 if v < 64 else v for v in range(256)]] + color_members.IDENTITY[1:],
     "R max 1 mean 0.2/G max 0 mean 0.0/B max 0 mean 0.0"),  # 0.25 rounds half to even
    ([[v + 3 if v < 64 else v for v in range(256)]] + color_members.IDENTITY[1:],
     "R max 3 mean 0.8/G max 0 mean 0.0/B max 0 mean 0.0"),  # 0.75 rounds up to even
    ([[255 - v for v in range(256)]] * 3, "R max 255 mean 128.0/G max 255 mean 128.0/B max 255 mean 128.0"),
])
def test_describe_table(rows, text):
    cc, _ = parse_color_correct(color_members.lut_json(rows))
    assert cc.describe() == "per-channel LUT (model->driver), deviation from identity: " + text


def test_describe_gain_bias():
    cc, _ = parse_color_correct(V["gain_bias"])
    assert cc.describe() == "per-channel gain=[1.05, 0.98, 1.0] bias=[-2.5, 0.0, 3.25]"
    cc, _ = parse_color_correct(color_members.gain_bias_json((0.1, 1e-7, 3e20), (1 / 3, -0.0, 255)))
    assert cc.describe() == "per-channel gain=[0.1, 1e-07, 3e+20] bias=[0.33333334, -0.0, 255.0]"


def test_apply():
    pixels = np.array([[[100, 200, 5]], [[0, 255, 128]]], np.uint8)
    cc = ColorCorrect("gain_bias", gain=np.array([1.0, 2.0, 1.0], np.float32),
                      bias=np.array([0.7, 0.0, -10.0], np.float32))
    out = cc.apply(pixels)
    assert out.dtype == np.uint8 and out.flags.c_contiguous
    assert out.tolist() == [[[100, 255, 0]], [[0, 255, 118]]]
    assert pixels.tolist() == [[[100, 200, 5]], [[0, 255, 128]]]
    ident, _ = parse_color_correct(color_members.lut_json())
    frame = np.random.default_rng(0).integers(0, 256, (720, 416, 3), dtype=np.uint8)
    assert np.array_equal(ident.apply(frame), frame)
    shifted, _ = parse_color_correct(V["shifted_lut"])
    got = shifted.apply(frame)
    for c in range(3):
        assert np.array_equal(got[..., c], shifted.lut[c][frame[..., c]])


def test_descriptor():
    assert color_descriptor(None) is None
    cc, _ = parse_color_correct(V["shifted_lut"], "a")
    d = color_descriptor(cc)
    assert list(d) == ["kind", "sha256"] and d["kind"] == "lut"
    assert d["sha256"] == hashlib.sha256(bytes(sum(color_members.shifted_lut(), []))).hexdigest()
    cc, _ = parse_color_correct(color_members.gain_bias_json((1.0, 2.0, 0.5), (0.0, -1.0, 3.0)))
    want = struct.pack("<6f", 1.0, 2.0, 0.5, 0.0, -1.0, 3.0)
    assert want[:4] == bytes.fromhex("0000803f")
    assert color_descriptor(cc) == {"kind": "gain_bias", "sha256": hashlib.sha256(want).hexdigest()}
    assert json.dumps(color_descriptor(cc), separators=(",", ":")).startswith('{"kind":"gain_bias","sha256":"')


@pytest.fixture
def bundles(tmp_path):
    forms = bundle_forms.write_forms(tmp_path / "good", {**bundle_forms.sample_members(), M: V["shifted_lut"]})
    members = bundle_forms.sample_members()
    del members[M]
    bare = bundle_forms.write_forms(tmp_path / "bare", members)
    return forms, bare


def test_load_from_every_bundle_form(monkeypatch, bundles):
    forms, bare = bundles
    monkeypatch.delenv("CADREL2_COLOR_CORRECT", raising=False)
    descriptors = set()
    for kind, path in forms.items():
        cc, line = load_color_correct(str(path))
        assert cc.source == f"{path}!color.json"
        assert line == ("colour-correct: APPLIED — per-channel LUT (model->driver), deviation from identity: "
                        "R max 1 mean 1.0/G max 0 mean 0.0/B max 6 mean 2.5")
        descriptors.add(json.dumps(color_descriptor(cc)))
    assert len(descriptors) == 1
    for path in bare.values():
        cc, line = load_color_correct(path)
        assert cc is None
        assert line == ("colour-correct: NOT APPLIED — this container carries no color.json. The frames are the "
                        "raw model output. A container carries the correction only if its producer packed one, so "
                        "this says nothing about whether the identity HAS one; it is not an error and the render "
                        "proceeds.")


@pytest.mark.parametrize("value, enabled", [
    (None, True), ("", True), ("1", True), ("yes", True), ("on", True),
    ("0", False), ("false", False), (" NO ", False), ("Off", False), ("\tFALSE\n", False),
])
def test_switch(monkeypatch, bundles, value, enabled):
    if value is None:
        monkeypatch.delenv("CADREL2_COLOR_CORRECT", raising=False)
    else:
        monkeypatch.setenv("CADREL2_COLOR_CORRECT", value)
    assert _color_enabled() is enabled
    if not enabled:
        # Switched off, the member is not read at all.
        monkeypatch.setattr(_color, "_member_bytes", lambda *a: pytest.fail("member read"))
        cc, line = load_color_correct(str(bundles[0]["zip"]))
        assert cc is None
        assert line == ("colour-correct: DISABLED by CADREL2_COLOR_CORRECT=0 — the frames are the RAW model output "
                        "and will NOT match a live session's colours. This switch exists to isolate the renderer "
                        "for measurement; it is not a serving mode.")


def test_unreadable_bundle_is_an_error(monkeypatch, tmp_path):
    monkeypatch.delenv("CADREL2_COLOR_CORRECT", raising=False)
    damaged = tmp_path / "d.zip"
    damaged.write_bytes(bundle_forms.zip_bytes([bundle_forms.ZipEntry(M, V["gain_bias"], crc=1)]))
    with pytest.raises(zipfile.BadZipFile):
        load_color_correct(str(damaged))


SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=5),
    lambda inner: st.lists(inner, max_size=5) | st.dictionaries(st.text(max_size=4), inner, max_size=4),
    max_leaves=30)


def check_outcome(result):
    cc, reason = result
    assert isinstance(reason, str) and reason
    if cc is not None:
        if cc.kind == "lut":
            assert cc.lut.shape == (3, 256) and cc.lut.dtype == np.uint8
        else:
            assert cc.gain.shape == cc.bias.shape == (3,)
            assert np.isfinite(cc.gain).all() and np.isfinite(cc.bias).all()
        cc.describe()
        color_descriptor(cc)


@SETTINGS
@given(st.one_of(st.binary(max_size=300), st.sampled_from(list(V.values()))))
def test_arbitrary_bytes_never_raise(raw):
    check_outcome(parse_color_correct(raw))


@SETTINGS
@given(st.fixed_dictionaries({}, optional={"lut": json_values, "gain": json_values, "bias": json_values}))
def test_arbitrary_json_never_raises(obj):
    check_outcome(parse_color_correct(json.dumps(obj, allow_nan=True).encode()))
    check_outcome(parse_color_correct(obj))
