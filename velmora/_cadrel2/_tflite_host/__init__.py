"""The cadrel-2 render-stream host: a child process that loads a cadrel-2
bundle and serves audio in, frames out over its standard input and output.

Importing it loads no LiteRT runtime; that is first needed when the model
chain is built. Neither is numpy loaded: the render core's names (below in
``_LAZY``) import their modules on first access. The streams, the staged-file
list and the RGB pool live in ``_state`` and are read there at call time
(the names in ``_FORWARDED`` forward to it). Loading the package also
looks for the base-verification tool (``_SED``, ``_SED_WHY``).

Run as a program (``python -m velmora._cadrel2._tflite_host render-stream
<bundle>``) it is the render-stream host; see ``main``.
"""

import importlib

from . import _shared_enc, _state
from ._bundle import load_bundle
from ._cpu import default_threads, effective_cpu_count
from ._geometry import (
    CA,
    CHUNK0_LAT,
    CTX,
    FH,
    FPS,
    FW,
    LC,
    LH,
    LW,
    NA,
    PLANE,
    PRESENT_DELAY_FRAMES,
    SPC,
    SPF,
    SR,
    SR_WSOLA_OVERLAP,
    SR_WSOLA_SEARCH,
    SR_WSOLA_SEGMENT,
    STEADY_LAT,
    STEADY_PX,
    TEMPO_SAMPLES,
    WIN_SAMPLES,
    _SIGS,
)
from ._main import _run, main
from ._members import ZipMemberRefused, _imx_toc, _listing, _member_bytes
from ._names import (
    ANE_ENGINE_ENV,
    COLOR_ENV,
    COLOR_LOG_PREFIX,
    COLOR_MEMBER,
    COMBINED_MEMBER,
    ENGINE_DIR_ENV,
    IDENTITY_MEMBER,
    INT8_DOT_FLAGS,
    LOG_PREFIX,
    Q8GD_ENV,
    Q8GD_HEADER_KEY,
    Q8GD_LOG,
    Q8GD_MEMBER,
    RGB_THREADS_ENV,
    SHARED_ENC_ENV,
    SHARED_ENC_MEMBER,
    STAGE_DIR_ENV,
    THREADS_ENV,
)
from ._protocol import _serve
from ._q8gd import _file_sha256, _q8gd_bound, _q8gd_runtime_ok, _select_q8gd, int8_dot_isa, litert_runtime_version
from ._shared_enc import _declared_base_sha, _make_ok, _resolve_shared_enc
from ._staging import _drop_staged, _release_staged, _stage_dir, _stage_tflite, _unexpected_models
from ._stream import _elog, emit, read_exact, write_frame

_FORWARDED = ("_IN", "_OUT", "_STAGED", "_RGB_POOL", "_RGB_POOL_LOCK", "_RGB_TLS", "_SED", "_SED_WHY")

_LAZY = {
    "_SlidingPCM": "_pcm",
    "tempo_wsola": "_wsola",
    "_wsola_to_buf": "_wsola",
    "_wsola_from_buf": "_wsola",
    "take": "_wsola",
    "px_to_rgb888": "_rgb",
    "px_to_rgb888_chunk": "_rgb",
    "rgb_threads": "_rgb",
    "_rgb_pool": "_rgb",
    "_rgb_convert_range": "_rgb",
    "ColorCorrect": "_color",
    "parse_color_correct": "_color",
    "load_color_correct": "_color",
    "color_descriptor": "_color",
    "_color_enabled": "_color",
    "LitertChain": "_chain",
    "build_dec_inputs": "_chain",
    "Renderer": "_renderer",
}

_shared_enc._find_tool()


def __getattr__(name):
    if name in _FORWARDED:
        return getattr(_state, name)
    if name in _LAZY:
        return getattr(importlib.import_module(f".{_LAZY[name]}", __name__), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
