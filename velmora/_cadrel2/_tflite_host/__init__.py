"""The cadrel-2 render-stream host: a child process that loads a cadrel-2
bundle and serves audio in, frames out over its standard input and output.

Importing the package runs this file alone: every name below is imported
from its module on first use. So the application may read a bundle's
members (``_members``) without starting any of the host's machinery: no
LiteRT runtime, no numpy, no base-verification tool, no exit hook. The
streams, the staged-file list and the RGB pool live in ``_state`` and are
read there at call time (the names in ``_FORWARDED`` forward to it). The
base-verification tool (``_SED``, ``_SED_WHY``) is looked for when
``_shared_enc`` loads, which the bundle loader and the first use of either
name bring about; the staging exit hook is registered when ``_staging``
loads.

Run as a program (``python -m velmora._cadrel2._tflite_host render-stream
<bundle>``) it is the render-stream host; its start-up (``__main__``) looks
for the tool and registers the exit hook before ``main`` reads the command
line.
"""

import importlib

# Every name the package offers, by the module that defines it.
_MODULES = {
    "_bundle": ("load_bundle",),
    "_cpu": ("default_threads", "effective_cpu_count"),
    "_geometry": ("CA", "CHUNK0_LAT", "CTX", "FH", "FPS", "FW", "LC", "LH", "LW", "NA", "PLANE",
                  "PRESENT_DELAY_FRAMES", "SPC", "SPF", "SR", "SR_WSOLA_OVERLAP", "SR_WSOLA_SEARCH",
                  "SR_WSOLA_SEGMENT", "STEADY_LAT", "STEADY_PX", "TEMPO_SAMPLES", "WIN_SAMPLES", "_SIGS"),
    "_main": ("_run", "main"),
    "_members": ("ZipMemberRefused", "_imx_toc", "_listing", "_member_bytes"),
    "_names": ("ANE_ENGINE_ENV", "COLOR_ENV", "COLOR_LOG_PREFIX", "COLOR_MEMBER", "COMBINED_MEMBER",
               "ENGINE_DIR_ENV", "IDENTITY_MEMBER", "INT8_DOT_FLAGS", "LOG_PREFIX", "Q8GD_ENV",
               "Q8GD_HEADER_KEY", "Q8GD_LOG", "Q8GD_MEMBER", "RGB_THREADS_ENV", "SHARED_ENC_ENV",
               "SHARED_ENC_MEMBER", "STAGE_DIR_ENV", "THREADS_ENV"),
    "_protocol": ("_serve",),
    "_q8gd": ("_file_sha256", "_q8gd_bound", "_q8gd_runtime_ok", "_select_q8gd", "int8_dot_isa",
              "litert_runtime_version"),
    "_shared_enc": ("_declared_base_sha", "_make_ok", "_resolve_shared_enc"),
    "_staging": ("_drop_staged", "_release_staged", "_stage_dir", "_stage_tflite", "_unexpected_models"),
    "_stream": ("_elog", "emit", "read_exact", "write_frame"),
    "_pcm": ("_SlidingPCM",),
    "_wsola": ("tempo_wsola", "_wsola_to_buf", "_wsola_from_buf", "take"),
    "_rgb": ("px_to_rgb888", "px_to_rgb888_chunk", "rgb_threads", "_rgb_pool", "_rgb_convert_range"),
    "_color": ("ColorCorrect", "parse_color_correct", "load_color_correct", "color_descriptor",
               "_color_enabled"),
    "_chain": ("LitertChain", "build_dec_inputs"),
    "_renderer": ("Renderer",),
}
_WHERE = {name: module for module, names in _MODULES.items() for name in names}

_FORWARDED = ("_IN", "_OUT", "_STAGED", "_RGB_POOL", "_RGB_POOL_LOCK", "_RGB_TLS", "_SED", "_SED_WHY")
# Forwarded names that hold the tool search's result: the search runs first.
_TOOL_STATE = ("_SED", "_SED_WHY")


def _module(name):
    return importlib.import_module(f".{name}", __name__)


def __getattr__(name):
    if name in _FORWARDED:
        if name in _TOOL_STATE:
            _module("_shared_enc")
        return getattr(_module("_state"), name)
    if name in _WHERE:
        return getattr(_module(_WHERE[name]), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
