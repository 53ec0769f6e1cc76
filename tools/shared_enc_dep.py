"""Base-verification policy for two-artifact cadrel-2 bundles.

A split bundle carries only the identity half of its renderer; the shared
encoder it was cut against is named by content in the bundle manifest's
``dependencies`` list:

    "dependencies": [{"id": "cadrel2.shared-enc", "sha256": "<64 hex digits>"}]

The render-stream host loads this file by location (from the repository's
``tools/`` folder, else from beside the host) and asks it for the declared
base, the content-store folders, where a blob may lie in them, and whether a
file is that base. Standard library only.
"""

import hashlib
import os
import re

SHARED_ENC_ID = "cadrel2.shared-enc"
STORE_ENV = "VELMORA_DEPS_DIR"
DEFAULT_STORE = "~/.velmora/deps"

_SHA256_HEX = re.compile(r"[0-9a-f]{64}")
_BLOCK = 1 << 20


def _is_sha256(value):
    return isinstance(value, str) and _SHA256_HEX.fullmatch(value) is not None


def base_sha256_of(deps):
    """The sha256 the first ``dependencies`` entry with the shared encoder's
    id declares, when it is 64 lowercase hex digits; else None."""
    if not isinstance(deps, list):
        return None
    for entry in deps:
        if isinstance(entry, dict) and entry.get("id") == SHARED_ENC_ID:
            sha = entry.get("sha256")
            return sha if _is_sha256(sha) else None
    return None


def dependency_store_dirs():
    """Content-store folders, most specific first: $VELMORA_DEPS_DIR when
    set and not empty, then ~/.velmora/deps."""
    dirs = []
    own = os.environ.get(STORE_ENV, "")
    if own:
        dirs.append(own)
    dirs.append(os.path.expanduser(DEFAULT_STORE))
    return dirs


def store_candidates(sha, dirs):
    """Where a blob with digest ``sha`` may lie in ``dirs``: <store>/<sha>,
    then <store>/<sha[:2]>/<sha>, per folder. Nothing for a digest that is
    not 64 lowercase hex digits, so no other text becomes a path."""
    if not _is_sha256(sha):
        return []
    out = []
    for d in dirs:
        out.append(os.path.join(d, sha))
        out.append(os.path.join(d, sha[:2], sha))
    return out


def verify_base(path, want_sha):
    """Whether the file at ``path`` hashes to ``want_sha`` (read in 1 MiB
    blocks). Errors of reading the file are not caught."""
    h = hashlib.sha256()
    buf = bytearray(_BLOCK)
    view = memoryview(buf)
    with open(path, "rb", buffering=0) as f:
        while n := f.readinto(buf):
            h.update(view[:n])
    return h.hexdigest() == want_sha
