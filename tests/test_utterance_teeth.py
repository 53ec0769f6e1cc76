"""The utterance engine's teeth through the ctypes mirror, as a host arms it:
the members opened by the library, the bank track decoded with PyAV, the
attach, one utterance, and the teeth calls' answers."""

import ctypes

import pytest

from tests.fixtures import a2x_models, light_bundle as lb
from tests.test_teeth_run import Members, ptr
from tests.test_utterance_engine import speak_once
from velmora import _libquill


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    return lb.build(tmp_path_factory.mktemp("utt_teeth") / "bundle", **lb.TEETH)


def attach(lib, utt, m, manifest: bytes, n_donors=None):
    """(result, message) of le_utt_tessera_attach with the members' arrays."""
    err = ctypes.create_string_buffer(512)
    rc = lib.le_utt_tessera_attach(
        utt, m.bank.ctypes.data, m.n if n_donors is None else n_donors, ptr(m.cent, ctypes.c_double),
        ptr(m.c_canon, ctypes.c_double), ptr(m.aperture, ctypes.c_double), ptr(m.stamp, ctypes.c_int32),
        m.head.ctypes.data, m.head.size, m.head_json, manifest, err, len(err))
    return rc, err.value.decode()


def test_speech_with_teeth_through_the_mirror(bundle, monkeypatch):
    built = _libquill.library_paths()[1]
    if built is None or not built.is_file():
        pytest.skip("LE_BUILD_DIR does not point at a built tree")
    monkeypatch.setenv("W2V_ONNX", str(bundle.w2v / a2x_models.FULL_NAME))
    monkeypatch.delenv("LE_UTT_PIPELINE_PASTE", raising=False)
    lib = _libquill.with_utterance()
    members = Members(bundle.dir)
    manifest = (bundle.dir / "manifest.json").read_bytes()
    ctx = lib.le_create(str(bundle.dir).encode(), b"b1_fp32", 1, None)
    assert ctx, lib.le_last_error()
    opts = _libquill.le_utt_opts(motion_dir=str(bundle.dir).encode(), steady_model=b"-")
    utt = lib.le_utt_create(ctx, ctypes.byref(opts))
    try:
        assert utt, lib.le_utt_last_error()
        assert attach(lib, utt, members, manifest, n_donors=0) == (1, "le_utt_tessera_attach: n_donors <= 0")
        assert attach(lib, utt, members, manifest) == (0, "")
        geometry = ctypes.create_string_buffer(8)
        assert lib.le_utt_tessera_geometry(utt, geometry, len(geometry)) == 1
        assert geometry.value == b"v1"

        kinds = [f[1] for f in speak_once(lib, ctx, utt, 6000)]
        speech = kinds.count(1)
        assert speech == -(-6000 // 640) and kinds.count(2) == 6

        patched, refused = ctypes.c_int64(-1), ctypes.c_int64(-1)
        status = ctypes.create_string_buffer(64)
        assert lib.le_utt_tessera_stats(utt, ctypes.byref(patched), ctypes.byref(refused), status, len(status)) == 1
        assert (patched.value, refused.value, status.value) == (speech + 6, 0, b"")
        mean, peak, frames = ctypes.c_double(-1), ctypes.c_double(-1), ctypes.c_int64(-1)
        assert lib.le_utt_tessera_synth_w(utt, ctypes.byref(mean), ctypes.byref(peak), ctypes.byref(frames)) == 1
        assert (mean.value, peak.value, frames.value) == (0.0, 0.0, speech + 6)
    finally:
        lib.le_utt_destroy(utt)
        lib.le_destroy(ctx)
