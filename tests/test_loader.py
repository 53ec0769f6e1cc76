"""The shared speech-encoder registration: which files land in the core's
W2V_ONNX and short-window variables."""

import errno
import os

import pytest

from velmora import _loader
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
        # Set first, so that what the package sets is undone too.
        monkeypatch.setenv(v, "")
        monkeypatch.delenv(v)
    monkeypatch.setattr(_loader, "_installed", {})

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
UNSET = "le_a2x_create: $W2V_ONNX not set"
BROKEN = "le_a2x_create: Load model from {} failed:Protobuf parsing failed."
MODELS = {"VELMORA_MODELS_ROOT": "{root}/models"}


def deny(monkeypatch, how, folder):
    """Makes ``folder`` one that cannot be listed ("list": its listing is
    refused) or entered ("enter": every path under it is refused), as its
    mode would for a user without rights, which root (as the tests may
    run) ignores."""
    def refused(path):
        if not isinstance(path, str):
            return False
        return path == folder if how == "list" else path.startswith(folder + os.sep)

    for name in ("listdir",) if how == "list" else ("listdir", "stat"):
        def call(path=".", *args, _real=getattr(os, name), **kw):
            if refused(path):
                raise PermissionError(errno.EACCES, "Permission denied", path)
            return _real(path, *args, **kw)

        monkeypatch.setattr(os, name, call)


# Each case: the variables and the files made (with {root} for the test's
# folder), a folder refused ("list" or "enter" {root}/models), the core's
# own reason, and what the advice says (None: nothing, the fault is not the
# speech encoder's).
@pytest.mark.parametrize("values, files, refused, core, want", [
    pytest.param({}, (), None, UNSET,
                 ASK + "VELMORA_W2V_ONNX: not set; VELMORA_MODELS_ROOT: not set, so no folder was searched)",
                 id="nothing set"),
    pytest.param({"W2V_ONNX": "", **MODELS}, (), None, UNSET,
                 ASK + f"VELMORA_W2V_ONNX: not set; then for a file named {NAMES} in {{root}}/models and "
                       "{root}/models/lumeth2-resources: none there)",
                 id="an empty models root"),
    pytest.param({"VELMORA_W2V_ONNX": "{root}/gone.onnx", "VELMORA_MODELS_ROOT": "{root}/none"}, (), None, UNSET,
                 ASK + "VELMORA_W2V_ONNX: {root}/gone.onnx is not a file; then for a file named "
                       f"{NAMES} in {{root}}/none (no such folder) and "
                       "{root}/none/lumeth2-resources (no such folder): none there)",
                 id="a missing file and folder"),
    pytest.param({"W2V_ONNX": "{root}/w2v.onnx", **MODELS}, (), None, BROKEN.format("{root}/w2v.onnx"),
                 "the speech encoder is the file W2V_ONNX names, {root}/w2v.onnx (W2V_ONNX is used as it is, ahead "
                 "of VELMORA_W2V_ONNX and VELMORA_MODELS_ROOT)",
                 id="the core's variable set"),
    # The avatar's own models are broken; the encoder the package found
    # (and put in W2V_ONNX) is not to blame.
    pytest.param(MODELS, ("models/a2x_w2v.onnx",), None, BROKEN.format("{root}/avatar/a2x_dec.onnx"), None,
                 id="the avatar's a2x_dec.onnx"),
    pytest.param(MODELS, ("models/a2x_w2v.onnx",), None, "le_a2x_create: pos/norm/xs_target read failed", None,
                 id="the avatar's a2x_norm.f32 or xs_target.bin"),
    pytest.param(MODELS, ("models/a2x_w2v.onnx",), None, BROKEN.format("{root}/models/a2x_w2v.onnx"),
                 "the speech encoder is {root}/models/a2x_w2v.onnx, found by the package under VELMORA_MODELS_ROOT "
                 "({root}/models)",
                 id="an encoder found under the models root"),
    pytest.param({"VELMORA_W2V_ONNX": "{root}/mine/enc.onnx"}, ("mine/enc.onnx",), None,
                 BROKEN.format("{root}/mine/enc.onnx"),
                 "the speech encoder is {root}/mine/enc.onnx, the file VELMORA_W2V_ONNX names",
                 id="an encoder VELMORA_W2V_ONNX names"),
    pytest.param(MODELS, ("models/a2x_w2v.onnx", f"models/{TRUNK}", f"models/{HEAD}"), None,
                 BROKEN.format(f"{{root}}/models/{HEAD}"),
                 f"the short-window speech encoder is {{root}}/models/{TRUNK} and {{root}}/models/{HEAD}, found by "
                 "the package beside the file W2V_ONNX names",
                 id="a short-window pair found beside the encoder"),
    pytest.param(MODELS, (), "list", UNSET,
                 ASK + f"VELMORA_W2V_ONNX: not set; then for a file named {NAMES} in {{root}}/models (unreadable: "
                       "Permission denied) and {root}/models/lumeth2-resources: none there)",
                 id="a models root that cannot be listed"),
    pytest.param(MODELS, ("models/a2x_w2v.onnx",), "enter", UNSET,
                 ASK + f"VELMORA_W2V_ONNX: not set; then for a file named {NAMES} in {{root}}/models (unreadable: "
                       "Permission denied) and {root}/models/lumeth2-resources (unreadable: Permission denied): none "
                       "there)",
                 id="a models root that cannot be entered"),
])
def test_the_advice_tells_where_the_encoder_came_from(env, values, files, refused, core, want):
    mp, root, touch = env
    touch("models", "lumeth2-resources", "a2x_w2v.onnx.bak")  # a near name, not an encoder
    for f in files:
        touch(*f.split("/"))
    for k, v in values.items():
        mp.setenv(k, v.format(root=root))
    if refused is not None:
        deny(mp, refused, str(root / "models"))
    assert register() == (os.environ.get("W2V_ONNX") or None)
    advice = speech_encoder_advice(core.format(root=root))
    assert advice == (want if want is None else want.format(root=root))
