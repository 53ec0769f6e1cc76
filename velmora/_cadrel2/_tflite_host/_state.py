"""Process-wide state of the render-stream host.

Functions of this package look these names up here each time they are
called, so a test can put its own streams or staged list in their place.
"""

import os
import sys
import threading


def _std_bytes(stream):
    """The byte layer beneath a standard text stream: buffered, no decoding,
    no newline translation. Where the C runtime keeps a text mode for the
    standard streams, the descriptor is switched to binary first."""
    if stream is None:
        return None
    if sys.platform == "win32":
        import msvcrt

        msvcrt.setmode(stream.fileno(), os.O_BINARY)
    return getattr(stream, "buffer", stream)


# The host's binary channels: commands and audio in, the start line and
# frame records out. Diagnostics never go to _OUT.
_IN = _std_bytes(sys.stdin)
_OUT = _std_bytes(sys.stdout)

# Staged temporary model files not deleted yet, oldest first.
_STAGED: list[str] = []

# The RGB conversion pool, made by the first chunk conversion that uses two
# or more workers and kept until the process ends; its lock guards only the
# test-and-create. Each converting thread keeps its byte scratch in _RGB_TLS.
_RGB_POOL = None
_RGB_POOL_LOCK = threading.Lock()
_RGB_TLS = threading.local()

# The base-verification tool (module shared_enc_dep) once the search at
# package load found it, else None; _SED_WHY says where it was found or why
# it was not.
_SED = None
_SED_WHY = ""
