"""The shared speech-encoder registration: which files land in the core's
W2V_ONNX and short-window variables."""

import os

import pytest

from velmora._loader import NativeFixtureLoaderMixin, _is_full_window_encoder, speech_encoder_advice

VARS = ("W2V_ONNX", "VELMORA_W2V_ONNX", "VELMORA_MODELS_ROOT", "LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX")
TRUNK, HEAD = "audio_encoder_fp16_window_trunk.onnx", "audio_encoder_fp16_window_head.onnx"


@pytest.mark.parametrize("name, ok", [
    ("a2x_w2v.onnx", True), ("a2x_w2v_v3.onnx", True), ("wav2vec2_int8.onnx", True),
    ("wav2vec2_base_8s_fp16.onnx", True), ("audio_encoder_fp16.onnx", True),
    ("a2x_w2v.onnx.bak", False), ("wav2vec2_base.onnx", False), ("w2v.onnx", False), ("A2X_W2V.onnx", False),
])
def test_full_window_names(name, ok):
    assert _is_full_window_encoder(name) is ok


@pytest.fixture
def env(monkeypatch, tmp_path):
    for v in VARS:
        monkeypatch.delenv(v, raising=False)

    def touch(*parts):
        p = tmp_path.joinpath(*parts)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(b"onnx")
        return str(p)
    return monkeypatch, tmp_path, touch


def register():
    return NativeFixtureLoaderMixin._register_default_audio_encoder()


def test_a_set_encoder_is_kept(env):
    mp, root, touch = env
    mp.setenv("W2V_ONNX", "/nowhere/w2v.onnx")
    mp.setenv("VELMORA_W2V_ONNX", touch("other", "a2x_w2v.onnx"))
    assert register() == "/nowhere/w2v.onnx"


def test_encoder_from_the_package_variable_then_the_models_root(env):
    mp, root, touch = env
    named = touch("mine", "any_name.onnx")
    mp.setenv("W2V_ONNX", "")  # empty counts as unset
    mp.setenv("VELMORA_W2V_ONNX", named)
    mp.setenv("VELMORA_MODELS_ROOT", str(root / "models"))
    found = touch("models", "lumeth2-resources", "wav2vec2_fp32_8s.onnx")
    assert register() == named
    mp.delenv("W2V_ONNX")
    mp.setenv("VELMORA_W2V_ONNX", str(root / "mine"))  # a directory is ignored
    (root / "models" / "a2x_w2v.bak").write_bytes(b"")
    assert register() == found


def test_nothing_found_changes_nothing(env):
    mp, root, touch = env
    mp.setenv("VELMORA_MODELS_ROOT", str(root / "empty"))
    assert register() is None
    assert all(v not in os.environ for v in ("W2V_ONNX", "LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX"))


def test_window_pair(env):
    mp, root, touch = env
    mp.setenv("VELMORA_MODELS_ROOT", str(root / "models"))
    enc = touch("models", "a2x_w2v.onnx")
    # Names of different pairs never pair up; the legacy pair is found.
    touch("models", TRUNK)
    touch("models", "w2v_head32.onnx")
    legacy = touch("models", "lumeth2-resources", "w2v_trunk32.onnx"), touch("models", "lumeth2-resources",
                                                                             "w2v_head32.onnx")
    assert register() == enc
    assert (os.environ["LE_A2X_W2V_WIN_ONNX"], os.environ["LE_A2X_W2V_HEAD_ONNX"]) == legacy
    # A usable pair already set stays; one that does not open is replaced,
    # first from beside the encoder.
    beside = touch("models", HEAD)
    assert register() == enc and os.environ["LE_A2X_W2V_WIN_ONNX"] == legacy[0]
    mp.setenv("LE_A2X_W2V_HEAD_ONNX", str(root / "gone.onnx"))
    register()
    assert (os.environ["LE_A2X_W2V_WIN_ONNX"], os.environ["LE_A2X_W2V_HEAD_ONNX"]) == (
        str(root / "models" / TRUNK), beside)


NAMES = ("a2x_w2v*.onnx, wav2vec2*8s*.onnx, wav2vec2_int8.onnx, audio_encoder_fp32.onnx or "
         "audio_encoder_fp16.onnx")
ASK = ("no speech encoder was found; set VELMORA_MODELS_ROOT to the folder that holds it, or VELMORA_W2V_ONNX "
       "to its file (looked at W2V_ONNX: not set; ")


# name: (the variables, with {root} for the test's folder, and what the advice says)
ADVICE = {
    "nothing set": ({}, ASK + "VELMORA_W2V_ONNX: not set; VELMORA_MODELS_ROOT: not set, so no folder was "
                             "searched)"),
    "an empty models root": ({"W2V_ONNX": "", "VELMORA_MODELS_ROOT": "{root}/models"},
                             ASK + f"VELMORA_W2V_ONNX: not set; then for a file named {NAMES} in {{root}}/models and "
                                   "{root}/models/lumeth2-resources: none there)"),
    "a missing file and folder": ({"VELMORA_W2V_ONNX": "{root}/gone.onnx", "VELMORA_MODELS_ROOT": "{root}/none"},
                                  ASK + "VELMORA_W2V_ONNX: {root}/gone.onnx is not a file; then for a file named "
                                        f"{NAMES} in {{root}}/none (no such folder) and "
                                        "{root}/none/lumeth2-resources (no such folder): none there)"),
    "the core's variable set": ({"W2V_ONNX": "{root}/w2v.onnx", "VELMORA_MODELS_ROOT": "{root}/models"},
                                "the speech encoder is the file W2V_ONNX names, {root}/w2v.onnx (W2V_ONNX is "
                                "used as it is, ahead of VELMORA_W2V_ONNX and VELMORA_MODELS_ROOT)"),
}


@pytest.mark.parametrize("case", ADVICE)
def test_the_advice_tells_where_the_encoder_was_looked_for(env, case):
    mp, root, touch = env
    values, want = ADVICE[case]
    touch("models", "lumeth2-resources", "a2x_w2v.onnx.bak")  # a near name, not an encoder
    for k, v in values.items():
        mp.setenv(k, v.format(root=root))
    found = register()
    assert found == os.environ.get("W2V_ONNX") if values.get("W2V_ONNX") else found is None
    assert speech_encoder_advice() == want.format(root=root)
