"""Model members turned into files the interpreters can open.

A member of a directory bundle is used where it lies. Any other member is
written to a private temporary file, listed in ``_state._STAGED`` until the
model chain releases it or the process exits.
"""

import atexit
import os
import tempfile

from . import _state
from ._names import COMBINED_MEMBER, IDENTITY_MEMBER, SHARED_ENC_MEMBER, STAGE_DIR_ENV
from ._stream import _elog, _single_quoted

_KNOWN_MODELS = frozenset((COMBINED_MEMBER, IDENTITY_MEMBER, SHARED_ENC_MEMBER))


def _stage_dir():
    """The staging directory from CADREL2_STAGE_DIR, created with its
    parents when missing; None for the system's temporary directory."""
    d = os.environ.get(STAGE_DIR_ENV, "").strip()
    if not d:
        return None
    try:
        os.makedirs(d, exist_ok=True)
    except OSError as e:
        _elog(f"{STAGE_DIR_ENV}={_single_quoted(d)} unusable ({e}) — staging in the default temp dir instead")
        return None
    return d


def _stage_tflite(bundle, nm, data):
    """A path at which member ``nm`` of ``bundle`` can be opened: the file
    itself in a directory bundle, else a new 0600 file ending "_<base name>"
    holding ``data``."""
    if os.path.isdir(bundle):
        own = os.path.join(bundle, nm)
        if os.path.isfile(own):
            return own
    base = nm.rsplit(os.sep, 1)[-1]
    fd, path = tempfile.mkstemp(suffix="_" + base, dir=_stage_dir())
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
    except BaseException:
        # Not listed yet: remove the partial copy here or nobody will.
        try:
            os.unlink(path)
        except OSError:
            pass
        raise
    _state._STAGED.append(path)
    return path


def _release_staged(paths):
    """Deletes those of ``paths`` that are staged files. A file that cannot
    be deleted stays listed for the exit hook."""
    staged = _state._STAGED
    for p in list(paths):
        p = str(p)
        if p not in staged:
            continue
        try:
            os.unlink(p)
        except OSError:
            continue
        staged.remove(p)


def _drop_staged():
    """Deletes every staged file still listed, newest first; errors are
    ignored and every entry leaves the list."""
    staged = _state._STAGED
    while staged:
        p = staged.pop()
        try:
            os.unlink(p)
        except OSError:
            pass


def _unexpected_models(names):
    """Model members a bundle lists that the host does not know, in
    ascending code-point order (exact, case-sensitive comparisons)."""
    return sorted(n for n in names if n.endswith(".tflite") and n not in _KNOWN_MODELS)


atexit.register(_drop_staged)
