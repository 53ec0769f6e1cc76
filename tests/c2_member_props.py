"""Properties of the render-stream host's container and bundle readers over
arbitrary file contents, shared by the hypothesis tests and the atheris
targets under fuzz/py/."""

import struct
import zipfile
import zlib

from velmora._cadrel2._tflite_host import _imx_toc, _listing, _member_bytes
from velmora._cadrel2._tflite_host._bundle import CANON_BYTES
from velmora._cadrel2._tflite_host._members import MemberTooLarge
from velmora._cadrel2._tflite_host._names import CANON_MEMBERS

# What reading an arbitrary file as a bundle may raise (the size guard's
# error is a BadZipFile, a member over its reader's limit MemberTooLarge).
ALLOWED_ERRORS = (OSError, zipfile.BadZipFile, EOFError, zlib.error, NotImplementedError, RuntimeError,
                  MemberTooLarge)
WANTED = ["manifest.json", "canon.bin", "combined_litert.tflite", ""]


def repack_toc(head: bytes, toc) -> bytes:
    """The head and table that ``toc`` was read from (the version bytes are
    not part of the result, so they come from ``head``)."""
    out = head[:6] + struct.pack("<H", len(toc))
    for name, offset, size in toc:
        raw = name.encode("utf-8")
        out += struct.pack("<H", len(raw)) + raw + struct.pack("<QQ", offset, size)
    return out


def check_imx_toc(path, data: bytes) -> None:
    """``_imx_toc`` of a file holding ``data`` never raises, and a list it
    returns re-packs to the file's leading bytes."""
    path.write_bytes(data)
    toc = _imx_toc(str(path))
    if toc is None:
        return
    assert isinstance(toc, list)
    assert data.startswith(repack_toc(data, toc)), "table does not re-pack to the file's head"


def check_bundle_members(path, data: bytes) -> None:
    """Reading a file holding ``data`` as a bundle returns or raises one of
    ALLOWED_ERRORS; an error the reader converted names the bundle; a member
    found is one the listing names. The canon, read as the loader reads it,
    is never larger than the loader accepts."""
    path.write_bytes(data)
    bundle = str(path)
    try:
        names = _listing(bundle)
        assert isinstance(names, list) and all(isinstance(n, str) for n in names)
        wanted = WANTED + names[:4]
        got, content = _member_bytes(bundle, wanted)
    except ALLOWED_ERRORS as e:
        _check_error(bundle, e)
        return
    if got is None:
        assert content is None
    else:
        assert got in wanted and got in names
        # Inflating stops at the guard: 1 MiB, or 100 times what the file holds.
        assert isinstance(content, bytes) and len(content) <= max(1 << 20, 100 * len(data))
    try:
        got, content = _member_bytes(bundle, list(CANON_MEMBERS), limit=CANON_BYTES)
    except ALLOWED_ERRORS as e:
        _check_error(bundle, e)
        return
    assert content is None or len(content) <= CANON_BYTES


def _check_error(bundle, e):
    if isinstance(e, zipfile.BadZipFile) and e.__cause__ is not None:
        assert bundle in str(e), f"converted error does not name the bundle: {e}"
    if isinstance(e, MemberTooLarge):
        assert e.size > CANON_BYTES and bundle in str(e)
