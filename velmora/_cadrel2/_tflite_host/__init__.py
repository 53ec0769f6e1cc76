"""The cadrel-2 render-stream host: a child process that loads a cadrel-2
bundle and serves audio in, frames out over its standard input and output.

Importing it loads no LiteRT runtime; that is first needed when the model
chain is built. The streams and the staged-file list live in ``_state`` and
are read there at call time (``_IN``, ``_OUT`` and ``_STAGED`` below forward
to it).
"""

from . import _state
from ._cpu import default_threads, effective_cpu_count
from ._members import ZipMemberRefused, _imx_toc, _listing, _member_bytes
from ._names import (
    COMBINED_MEMBER,
    IDENTITY_MEMBER,
    INT8_DOT_FLAGS,
    LOG_PREFIX,
    Q8GD_ENV,
    Q8GD_HEADER_KEY,
    Q8GD_LOG,
    Q8GD_MEMBER,
    SHARED_ENC_MEMBER,
    STAGE_DIR_ENV,
    THREADS_ENV,
)
from ._q8gd import _file_sha256, _q8gd_bound, _q8gd_runtime_ok, int8_dot_isa, litert_runtime_version
from ._staging import _drop_staged, _release_staged, _stage_dir, _stage_tflite, _unexpected_models
from ._stream import _elog, emit, read_exact, write_frame

_FORWARDED = ("_IN", "_OUT", "_STAGED")


def __getattr__(name):
    if name in _FORWARDED:
        return getattr(_state, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
