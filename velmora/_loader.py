"""Model loading shared by the package's engines.

`NativeFixtureLoaderMixin._register_default_audio_encoder()` tells the core
library where the shared speech-encoder models are, before the first engine
is made: it fills the core's own variables ``W2V_ONNX`` (the full-window
encoder) and ``LE_A2X_W2V_WIN_ONNX`` / ``LE_A2X_W2V_HEAD_ONNX`` (the
short-window trunk and head) when they are not usable yet, from
``VELMORA_W2V_ONNX`` or from the files found under ``VELMORA_MODELS_ROOT``.
A value already set is never replaced by a search that finds nothing.
`speech_encoder_advice(core_text)` tells, for an engine whose speech models
did not load because of the speech encoder, where its file came from, or
where the search looked and what to set.

`NativeFixtureLoaderMixin._load_fixture_blocking(path)` loads an avatar into
a live session: the fixture and runtime of the avatar's engine family from
`velmora._core`, waited for until the runtime drops no audio.
"""

import os

# How long a load waits for a new runtime to finish its warm-up.
_READY_WAIT_S = 120.0

_FULL_WINDOW_NAMES = frozenset({"a2x_w2v.onnx", "wav2vec2_fp32_8s.onnx", "wav2vec2_int8.onnx",
                                "audio_encoder_fp32.onnx", "audio_encoder_fp16.onnx"})
# The same names as a reader is told them.
_FULL_WINDOW_PATTERNS = ("a2x_w2v*.onnx, wav2vec2*8s*.onnx, wav2vec2_int8.onnx, audio_encoder_fp32.onnx or "
                         "audio_encoder_fp16.onnx")
# Short-window (trunk, head) file names, the current pair first.
_WINDOW_PAIRS = (("audio_encoder_fp16_window_trunk.onnx", "audio_encoder_fp16_window_head.onnx"),
                 ("w2v_trunk32.onnx", "w2v_head32.onnx"))


def _is_full_window_encoder(name):
    if name in _FULL_WINDOW_NAMES:
        return True
    if name.startswith("a2x_w2v") and name.endswith(".onnx"):
        return True
    return name.startswith("wav2vec2") and name.endswith(".onnx") and "8s" in name


# What the package itself put in the core's variables: variable -> (value,
# where it came from, as the advice says it).
_installed = {}


def _model_roots():
    root = os.environ.get("VELMORA_MODELS_ROOT", "")
    return [root, os.path.join(root, "lumeth2-resources")] if root else []


def _find_full_window_encoder():
    """(the path of a full-window encoder, where it came from), or None."""
    named = os.environ.get("VELMORA_W2V_ONNX", "")
    if named and os.path.isfile(named):
        return named, "the file VELMORA_W2V_ONNX names"
    for root in _model_roots():
        try:
            names = sorted(os.listdir(root))
        except OSError:
            continue
        for name in names:
            path = os.path.join(root, name)
            if _is_full_window_encoder(name) and os.path.isfile(path):
                return path, _found_under_root()
    return None


def _found_under_root():
    return f"found by the package under VELMORA_MODELS_ROOT ({os.environ.get('VELMORA_MODELS_ROOT', '')})"


def _unreadable(folder):
    """Why the search cannot look in ``folder``: "no such folder",
    "unreadable: <reason>" (it cannot be listed or entered), or None."""
    try:
        os.listdir(folder)
        os.stat(os.path.join(folder, os.curdir))
    except (FileNotFoundError, NotADirectoryError):
        return "no such folder"
    except OSError as e:
        return f"unreadable: {e.strerror or e}"
    return None


def _origin(var, value):
    """Where the value of a core variable came from: the package's search,
    or the user (None)."""
    installed = _installed.get(var)
    return installed[1] if installed is not None and installed[0] == value else None


def speech_encoder_advice(core_text):
    """What the engines' errors add when their speech models did not load:
    where the speech encoder came from, or where it was looked for and what
    to set. None when ``core_text`` (the core's own reason) neither names
    the encoder's file or its short-window pair's nor says W2V_ONNX is not
    set: the fault lies elsewhere, in the avatar's own models."""
    text = core_text or ""
    w2v = os.environ.get("W2V_ONNX", "")
    if w2v and w2v in text:
        origin = _origin("W2V_ONNX", w2v)
        if origin is None:
            return (f"the speech encoder is the file W2V_ONNX names, {w2v} (W2V_ONNX is used as it is, ahead of "
                    f"VELMORA_W2V_ONNX and VELMORA_MODELS_ROOT)")
        return f"the speech encoder is {w2v}, {origin}"
    trunk, head = (os.environ.get(v, "") for v in ("LE_A2X_W2V_WIN_ONNX", "LE_A2X_W2V_HEAD_ONNX"))
    if trunk and head and (trunk in text or head in text):
        origin = _origin("LE_A2X_W2V_WIN_ONNX", (trunk, head))
        if origin is None:
            origin = "the files LE_A2X_W2V_WIN_ONNX and LE_A2X_W2V_HEAD_ONNX name"
        return f"the short-window speech encoder is {trunk} and {head}, {origin}"
    if w2v or not ("W2V_ONNX not set" in text or "W2V_ONNX unset" in text):
        return None
    named = os.environ.get("VELMORA_W2V_ONNX", "")
    roots = _model_roots()
    if roots:
        folders = " and ".join(r if why is None else f"{r} ({why})" for r, why in zip(roots, map(_unreadable, roots)))
        where = f"then for a file named {_FULL_WINDOW_PATTERNS} in {folders}: none there"
    else:
        where = "VELMORA_MODELS_ROOT: not set, so no folder was searched"
    return (f"no speech encoder was found; set VELMORA_MODELS_ROOT to the folder that holds it, or "
            f"VELMORA_W2V_ONNX to its file (looked at W2V_ONNX: not set; VELMORA_W2V_ONNX: "
            f"{f'{named} is not a file' if named else 'not set'}; {where})")


def _readable(path):
    try:
        with open(path, "rb"):
            return True
    except OSError:
        return False


def _find_window_pair():
    """(trunk, head) paths of a short-window pair, and where they came
    from, or None: beside the encoder files the variables name, then under
    the models root."""
    dirs = []
    for var in ("VELMORA_W2V_ONNX", "W2V_ONNX"):
        value = os.environ.get(var, "")
        if "/" in value:
            dirs.append((value[:value.rindex("/")] or "/", f"found by the package beside the file {var} names"))
    for d, origin in dirs + [(root, None) for root in _model_roots()]:
        for trunk, head in _WINDOW_PAIRS:
            t, h = os.path.join(d, trunk), os.path.join(d, head)
            if os.path.isfile(t) and os.path.isfile(h):
                return (t, h), origin or _found_under_root()
    return None


class NativeFixtureLoaderMixin:
    """Loading steps shared by the engines built on the native libraries."""

    @classmethod
    def _register_default_audio_encoder(cls):
        """Installs the shared speech-encoder paths into the core's variables
        where they are not set to something usable; returns ``W2V_ONNX``
        (None when no encoder is known)."""
        if not os.environ.get("W2V_ONNX"):
            found = _find_full_window_encoder()
            if found is not None:
                os.environ["W2V_ONNX"] = found[0]
                _installed["W2V_ONNX"] = found
        trunk = os.environ.get("LE_A2X_W2V_WIN_ONNX", "")
        head = os.environ.get("LE_A2X_W2V_HEAD_ONNX", "")
        if not (trunk and head and _readable(trunk) and _readable(head)):
            found = _find_window_pair()
            if found is not None:
                os.environ["LE_A2X_W2V_WIN_ONNX"], os.environ["LE_A2X_W2V_HEAD_ONNX"] = found[0]
                _installed["LE_A2X_W2V_WIN_ONNX"] = found
        return os.environ.get("W2V_ONNX") or None

    def _load_fixture_blocking(self, path):
        """Loads the avatar at ``path`` (text): sets ``_fixture``, ``_runtime``
        and ``_model_path`` once the runtime is ready, and leaves them as
        they were on failure. Blocks; raises ModelLoadError for an engine
        family without a live runtime here or a runtime that fails to warm
        up. Reads ``_num_threads`` when the session has it (0: the engine's
        own choice)."""
        from velmora import _core
        from velmora._exceptions import ModelLoadError
        from velmora._imx_engine import engine_id_for_path

        NativeFixtureLoaderMixin._register_default_audio_encoder()
        engine_id = engine_id_for_path(path)
        served = _core.family(engine_id)
        if served is None or served.runtime_class is None:
            raise ModelLoadError(f"{path}: the {engine_id!r} engine has no live runtime in this package")
        fixture = served(path, intra_op_threads=int(getattr(self, "_num_threads", 0) or 0))
        runtime = _core.Runtime(fixture)
        try:
            runtime.wait_ready(_READY_WAIT_S)
        except BaseException:
            runtime.close()
            raise
        self._fixture, self._runtime, self._model_path = fixture, runtime, path
