"""Reading bundle members by name: a directory, an IMX v2 container or a zip
archive, the latter two keyed by the final component of each stored name
(of equal keys the later entry wins)."""

import contextlib
import copy
import errno
import os
import stat
import struct
import zipfile

from ._crc import CRC_SLICE, crc32

IMX_MAGIC = b"IMX\0"
_U16 = struct.Struct("<H")
_U64X2 = struct.Struct("<QQ")

# Zip-bomb guard: a member declaring more than ZIP_MAX_MEMBER bytes, or above
# ZIP_MAX_RATIO times its compressed size once it is over ZIP_RATIO_FLOOR
# bytes, is refused before anything is inflated.
ZIP_MAX_MEMBER = 4 << 30
ZIP_MAX_RATIO = 100
ZIP_RATIO_FLOOR = 1 << 20
# Methods read with a bounded output; other methods decompress whole reads
# at once and are refused.
_ZIP_METHODS = (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED)


class ZipMemberRefused(zipfile.BadZipFile):
    """A zip member the host will not inflate (its declared size is out of
    bounds, or its compression method is not one it reads)."""


class MemberTooLarge(ValueError):
    """A member larger than its reader accepts, found so before any of it
    was read or inflated. ``name`` is the candidate, ``size`` the member's
    size (as its zip or IMX entry declares it, or of the file)."""

    def __init__(self, bundle, name, size, limit):
        super().__init__(f"{bundle}: member {name!r} holds {size} bytes, more than the {limit} it may")
        self.name, self.size = name, size


def _regular_bytes(path, check=None):
    """The whole content of ``path`` when it is a regular file (links
    followed); OSError for anything else. It is opened without blocking, so
    a FIFO put in its place is refused and never waited on. ``check`` is
    given the file's size before it is read."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        # Checked on the bare descriptor: a file object made over a folder
        # refuses it naming the descriptor's number, not the path.
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise OSError(errno.EINVAL, "not a regular file", path)
        f = os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise
    with f:
        if check is not None:
            check(info.st_size)
        os.set_blocking(fd, True)
        return f.read()


def _imx_toc(path):
    """The entries (name, offset, size) of an IMX v2 container in table
    order, [] for a container of no members, or None when ``path`` is no
    readable container. Reads the head and the table only; never raises."""
    try:
        with open(path, "rb") as f:
            head = f.read(8)
            if len(head) < 8 or head[:4] != IMX_MAGIC:
                return None
            (count,) = _U16.unpack_from(head, 6)
            entries = []
            for _ in range(count):
                raw = f.read(2)
                if len(raw) < 2:
                    return None
                (name_len,) = _U16.unpack(raw)
                name = f.read(name_len).decode("utf-8")
                raw = f.read(16)
                if len(raw) < 16:
                    return None
                offset, size = _U64X2.unpack(raw)
                entries.append((name, offset, size))
            return entries
    except Exception:
        return None


def _base(name):
    return name.rsplit("/", 1)[-1]


@contextlib.contextmanager
def _zip_errors(bundle):
    """Errors of the zip reader other than OSError and BadZipFile (which a
    crafted archive can raise from deep inside it) become BadZipFile naming
    the bundle, chained to the original. A member refused for its size
    passes as it is."""
    try:
        yield
    except (OSError, zipfile.BadZipFile, MemoryError, MemberTooLarge):
        raise
    except Exception as e:
        raise zipfile.BadZipFile(f"{bundle}: unreadable zip archive ({type(e).__name__}: {e})") from e


def _zip_member(bundle, zf, info, archive_size):
    """The whole content of one zip member, CRC-checked, never inflating
    past its declared size."""
    name, size, packed = info.filename, info.file_size, info.compress_size
    if info.compress_type not in _ZIP_METHODS:
        raise ZipMemberRefused(
            f"{bundle}: member {name!r} uses compression method {info.compress_type};"
            f" only stored and deflated members are read")
    if size > ZIP_MAX_MEMBER or (size > ZIP_RATIO_FLOOR and size > ZIP_MAX_RATIO * packed):
        raise ZipMemberRefused(
            f"{bundle}: member {name!r} declares {size} bytes from {packed} compressed"
            f" (limits: {ZIP_MAX_MEMBER} bytes, {ZIP_MAX_RATIO}x above {ZIP_RATIO_FLOOR} bytes)")
    if packed > archive_size:
        raise ZipMemberRefused(
            f"{bundle}: member {name!r} declares {size} bytes from {packed} compressed,"
            f" more than the archive's {archive_size}")
    if info.compress_type == zipfile.ZIP_STORED and size >= 2 * CRC_SLICE:
        # A large stored member is read as it lies and its CRC summed in
        # parallel afterwards; zipfile would sum it serially while reading.
        unchecked = copy.copy(info)
        del unchecked.CRC
        with zf.open(unchecked) as member:
            data = member.read(size)
        if crc32(data) != info.CRC:
            raise zipfile.BadZipFile(f"Bad CRC-32 for file {name!r}")
        return data
    with zf.open(info) as member:
        # Sized reads only: read() without a size inflates a whole block at
        # once whatever the member declares.
        data = member.read(size)
        # Reaching the end checks the CRC, also of an empty member.
        member.read(1)
    return data


def _read_span(f, offset, size, check):
    """``size`` bytes at ``offset``, fewer when the file ends first: never
    more than the file holds, whatever the table declares. ``check`` is
    given the number of bytes that will be read, before they are."""
    end = os.fstat(f.fileno()).st_size
    size = min(size, max(end - offset, 0))
    check(size)
    if not size:
        return b""
    f.seek(offset)
    return f.read(size)


def _member_bytes(bundle, names, limit=None):
    """(name, content) for the first of ``names`` that ``bundle`` holds, the
    name as the caller gave it; (None, None) when it holds none of them or
    is no bundle. Errors of reading an existing member are not caught. With
    ``limit``, a member larger than that raises `MemberTooLarge` before any
    of it is read, copied or inflated."""

    def check(nm, size):
        if limit is not None and size > limit:
            raise MemberTooLarge(bundle, nm, size, limit)

    if os.path.isdir(bundle):
        for nm in names:
            p = os.path.join(bundle, nm)
            if os.path.isfile(p):
                return nm, _regular_bytes(p, lambda size: check(nm, size))
        return None, None
    if not os.path.isfile(bundle):
        return None, None
    toc = _imx_toc(bundle)
    if toc is not None:
        by_base = {_base(name): (offset, size) for name, offset, size in toc}
        with open(bundle, "rb") as f:
            for nm in names:
                if nm in by_base:
                    return nm, _read_span(f, *by_base[nm], lambda size: check(nm, size))
        return None, None
    with _zip_errors(bundle):
        if not zipfile.is_zipfile(bundle):
            return None, None
        archive_size = os.path.getsize(bundle)
        with zipfile.ZipFile(bundle) as zf:
            entries = {_base(info.filename): info for info in zf.infolist()}
            for nm in names:
                if nm in entries:
                    check(nm, entries[nm].file_size)
                    return nm, _zip_member(bundle, zf, entries[nm], archive_size)
    return None, None


def _listing(bundle):
    """Member names of ``bundle``: a directory's entries as the system lists
    them; the final components of a container's or archive's stored names
    in their order, duplicates kept; [] for anything else."""
    if os.path.isdir(bundle):
        return os.listdir(bundle)
    if not os.path.isfile(bundle):
        return []
    toc = _imx_toc(bundle)
    if toc is not None:
        return [_base(name) for name, _, _ in toc]
    with _zip_errors(bundle):
        if not zipfile.is_zipfile(bundle):
            return []
        with zipfile.ZipFile(bundle) as zf:
            return [_base(name) for name in zf.namelist()]
