"""Binary stream primitives of the host and its diagnostic line."""

import struct
import sys

from . import _state
from ._names import LOG_PREFIX

_INDEX = struct.Struct("<i")


def read_exact(n):
    """Exactly ``n`` bytes from the host's input, or None when the input ends
    first (the bytes of the short tail are dropped)."""
    data = _state._IN.read(n)
    if data is None or len(data) < n:
        return None
    return data


def write_frame(idx, rgb):
    """One frame record: the index as little-endian int32, then ``rgb`` as it
    is (no copy, no length check, no flush). An index outside int32 raises
    before anything is written."""
    head = _INDEX.pack(idx)
    out = _state._OUT
    out.write(head)
    out.write(rgb)


def emit(frames):
    """Writes every (index, pixels) pair as a record, then flushes once; an
    empty batch writes nothing and does not flush."""
    wrote = False
    for idx, rgb in frames:
        write_frame(idx, rgb)
        wrote = True
    if wrote:
        _state._OUT.flush()


def _elog(*values):
    """One diagnostic line on standard error: the prefix, then each value
    after a blank; flushed at once."""
    err = sys.stderr
    err.write(" ".join([LOG_PREFIX, *map(str, values)]) + "\n")
    err.flush()


def _single_quoted(text):
    """``text`` as a single-quoted Python literal, whatever quotes it holds.
    A trailing double quote makes repr() pick single quotes and escape the
    single ones; it is cut off again."""
    return "'" + repr(text + '"')[1:-2] + "'"
