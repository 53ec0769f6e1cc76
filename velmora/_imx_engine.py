"""Which engine family renders an avatar.

An avatar is a bundle directory or a packed avatar file (an IMX v2
container). Its "manifest.json" (a file of the directory, a member of the
container) names the family by an engine identifier; an avatar without a
manifest is a first-generation (lumeth1) avatar.

`read_manifest(path)` gives the parsed manifest or None, `resolve_engine`
the engine identifier a manifest names, `engine_id_for_path` both in one.
A manifest that cannot be read or parsed, or a damaged container, raises
`ManifestError` (an OSError) naming the file; so does a path that is neither
a folder nor a regular file, as a plain OSError.
"""

import errno
import json
import os
import stat

__all__ = ["ManifestError", "read_manifest", "resolve_engine", "engine_id_for_path", "LUMETH1", "UNKNOWN"]

MANIFEST = "manifest.json"
LUMETH1 = "lumeth1"
CADREL2 = "cadrel2"
# What resolve_engine answers for a manifest that names no engine it knows:
# no engine family holds this identifier, so opening such an avatar is refused.
UNKNOWN = "unknown"
# Bundle formats that imply an engine when the manifest names none.
FORMAT_ENGINES = {"le-bundle-v0": "lumeth2-light", "lumeth2-unified-avatar-v0": "lumeth2-unified"}
# A manifest is a small text; one larger than this is refused before it is read.
MAX_MANIFEST_BYTES = 16 * 1024 * 1024


class ManifestError(OSError):
    """The avatar's manifest cannot be read: malformed JSON, not an object,
    too large, or a packed file whose index is damaged or, naming no engine,
    holds a member name that is not UTF-8."""

    def __init__(self, path, why):
        super().__init__(errno.EINVAL, why, path)


def _parse(raw: bytes, where: str):
    try:
        manifest = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        raise ManifestError(where, f"the manifest is not valid JSON ({e})") from None
    if not isinstance(manifest, dict):
        raise ManifestError(where, f"the manifest is not a JSON object (it is {type(manifest).__name__})")
    return manifest


def _read_directory(path):
    from velmora._offline import open_container

    where = os.path.join(path, MANIFEST)
    try:
        f = open_container(where)  # a regular file, opened without waiting on a FIFO
    except FileNotFoundError:
        return None
    with f:
        raw = f.read(MAX_MANIFEST_BYTES + 1)
    if len(raw) > MAX_MANIFEST_BYTES:
        raise ManifestError(where, f"the manifest is larger than {MAX_MANIFEST_BYTES} bytes")
    return _parse(raw, where)


def _read_packed(path):
    """(the manifest or None, the shown name of a member whose name is not
    UTF-8 or None)."""
    from velmora import _offline

    with _offline.open_container(path) as f:
        if f.read(len(_offline.MAGIC)) != _offline.MAGIC:
            return None, None  # not a packed avatar
        try:
            entries = _offline.read_index(f, path)
        except ValueError as e:
            raise ManifestError(path, str(e)) from None
        undecodable = next((_offline._shown(os.fsencode(e.name)) for e in entries if not _utf8(e.name)), None)
        member = next((e for e in entries if e.name == MANIFEST), None)
        if member is None:
            return None, undecodable
        where = f"{path}:{MANIFEST}"
        if member.size > MAX_MANIFEST_BYTES:
            raise ManifestError(where, f"the manifest is larger than {MAX_MANIFEST_BYTES} bytes")
        f.seek(member.offset)
        raw = f.read(member.size)
        if len(raw) != member.size:
            raise ManifestError(where, "the manifest member ends early")
    return _parse(raw, where), undecodable


def _utf8(name):
    """Whether a member name (decoded as file names are) was valid UTF-8."""
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


_KINDS = {stat.S_IFIFO: "a FIFO", stat.S_IFSOCK: "a socket", stat.S_IFCHR: "a character device",
          stat.S_IFBLK: "a block device"}


def read_manifest(path):
    """The parsed manifest of the avatar at ``path`` (a dict), or None when
    it has none: a directory without "manifest.json", a file that is not a
    packed avatar or has no such member, or a path that does not exist. A
    cadrel-2 bundle (directory, zip archive or IMX container holding its
    models), which mostly carries no manifest, gives one naming "cadrel2"
    (its own members added when it has a manifest that names no engine).
    Raises OSError (ManifestError for content) when the manifest is there
    but cannot be used, when ``path`` is neither a directory nor a regular
    file (a FIFO, for instance), and when a packed file whose manifest names
    no engine holds a member name that is not UTF-8 (no engine reads it)."""
    path = os.fspath(path)
    undecodable = None
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return None
    if stat.S_ISDIR(mode):
        manifest = _read_directory(path)
    elif stat.S_ISREG(mode):
        manifest, undecodable = _read_packed(path)
    else:
        kind = _KINDS.get(stat.S_IFMT(mode), "a special file")
        raise OSError(errno.EINVAL, f"neither an avatar folder nor an avatar file ({kind})", path)
    if resolve_engine(manifest) == UNKNOWN:
        if _holds_cadrel2_models(path):
            return dict(manifest or {}, engine=CADREL2)
        if undecodable is not None:
            raise ManifestError(path, f"member name '{undecodable}' is not valid UTF-8")
    return manifest


def _holds_cadrel2_models(path):
    """True when the bundle at ``path`` lists a cadrel-2 model member, as
    the render-stream host reads its members."""
    import zipfile

    from velmora._cadrel2._tflite_host._members import _listing
    from velmora._cadrel2._tflite_host._names import COMBINED_MEMBER, IDENTITY_MEMBER, Q8GD_MEMBER

    try:
        names = _listing(path)
    except (OSError, zipfile.BadZipFile):
        return False
    return not {COMBINED_MEMBER, IDENTITY_MEMBER, Q8GD_MEMBER}.isdisjoint(names)


def resolve_engine(manifest):
    """The engine identifier ``manifest`` names: its "engine" text, else the
    engine its bundle format implies, else `UNKNOWN`."""
    if not isinstance(manifest, dict):
        return UNKNOWN
    engine = manifest.get("engine")
    if engine is not None:
        return engine if isinstance(engine, str) else UNKNOWN
    fmt = manifest.get("format")
    if isinstance(fmt, str) and fmt in FORMAT_ENGINES:
        return FORMAT_ENGINES[fmt]
    return UNKNOWN


def engine_id_for_path(path):
    """The engine identifier of the avatar at ``path``: "lumeth1" for an
    avatar without a manifest, else what its manifest names."""
    manifest = read_manifest(path)
    return LUMETH1 if manifest is None else resolve_engine(manifest)
