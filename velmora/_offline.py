"""Packed avatar files (IMX v2 containers) read in Python: the index reader
and the unfold into a directory that the avatar cache uses.

Layout, all integers little-endian: the magic bytes "IMX\\0", a u16 version
(2) and a u16 member count N; then N index entries, each a u16 name length,
the name bytes (no terminator), a u64 data offset from the start of the file
and a u64 data size. Member data lies anywhere in the file.

Content faults raise ValueError naming the container; trouble reading or
writing files raises OSError.
"""

import errno
import os
import stat
import struct
from typing import NamedTuple

MAGIC = b"IMX\0"
VERSION = 2
COPY_BUFFER = 8 * 1024 * 1024
# Members may overlap, but together they may not ask for more than this many
# times the container's own size.
MAX_EXPANSION = 4
_NAME_MAX = 255
_PATH_MAX = 4096


class ImxEntry(NamedTuple):
    """One index entry; ``name`` is the raw name decoded as a file name."""

    name: str
    offset: int
    size: int


def open_container(path):
    """``path`` opened for binary reading when it is a regular file (a FIFO
    is refused without waiting for a writer); OSError otherwise."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "not a regular file", os.fsdecode(path))
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def is_container(f) -> bool:
    """Whether the open binary file starts with the header of a version-2
    container; the position is left at the start."""
    f.seek(0)
    head = f.read(8)
    f.seek(0)
    return len(head) == 8 and head[:4] == MAGIC and struct.unpack_from("<H", head, 4)[0] == VERSION


def read_index(f, container="container"):
    """The index of the container open as ``f`` (binary, seekable), in index
    order. ``container`` names it in errors. Every member must lie inside the
    file and their sizes must add up to at most MAX_EXPANSION times the file."""
    size = f.seek(0, os.SEEK_END)
    f.seek(0)
    head = f.read(8)
    if len(head) < 8 or head[:4] != MAGIC:
        raise ValueError(f"{container}: not an IMX container")
    version, count = struct.unpack_from("<HH", head, 4)
    if version != VERSION:
        raise ValueError(f"{container}: unsupported IMX container version {version}")
    # An entry takes at least 18 bytes: a count the file cannot hold is
    # refused before anything is read or kept for it.
    if 8 + 18 * count > size:
        raise ValueError(f"{container}: truncated index ({count} members do not fit in {size} bytes)")
    entries = []
    total = 0
    for i in range(count):
        raw = f.read(2)
        if len(raw) < 2:
            raise ValueError(f"{container}: truncated index at member {i}")
        (n,) = struct.unpack("<H", raw)
        name = f.read(n)
        where = f.read(16)
        if len(name) < n or len(where) < 16:
            raise ValueError(f"{container}: truncated index at member {i}")
        offset, length = struct.unpack("<QQ", where)
        shown = _shown(name)
        if offset > size or length > size - offset:
            raise ValueError(f"{container}: member '{shown}' lies past the end of the file "
                             f"(offset {offset}, size {length}, file {size} bytes)")
        total += length
        if total > MAX_EXPANSION * size:
            raise ValueError(f"{container}: its members add up to more than {MAX_EXPANSION} times its "
                             f"{size} bytes — refusing to unfold it")
        entries.append(ImxEntry(os.fsdecode(name), offset, length))
    return entries


def _shown(name: bytes) -> str:
    """A member name as printable text for messages."""
    text = name.decode("utf-8", "backslashreplace")
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def unsafe_name_reason(name: str):
    """Why a member name cannot be unfolded (None when it can): empty, a
    leading '/' or backslash, ".." anywhere, ':' as second character, a NUL
    byte, an empty or "." path part (so also a trailing '/'), or a part
    longer than a file name may be."""
    if not name:
        return "empty name"
    if name[0] in "/\\":
        return "absolute name"
    if ".." in name:
        return "'..' in the name"
    if len(name) >= 2 and name[1] == ":":
        return "drive-like name"
    if "\0" in name:
        return "NUL byte in the name"
    for part in name.split("/"):
        if part in ("", "."):
            return "empty or '.' path part"
        if len(os.fsencode(part)) > _NAME_MAX:
            return "path part too long"
    return None


def check_names(entries, container="container"):
    """Refuses, with ValueError, any unsafe name, a name given twice, and a
    name that is both a file and a folder of other members."""
    files = set()
    folders = set()
    for e in entries:
        shown = _shown(os.fsencode(e.name))
        why = unsafe_name_reason(e.name)
        if why is not None:
            raise ValueError(f"{container}: refusing unsafe member name '{shown}' ({why})")
        if e.name in files:
            raise ValueError(f"{container}: member '{shown}' is named twice")
        parts = e.name.split("/")
        parents = {"/".join(parts[:k]) for k in range(1, len(parts))}
        if e.name in folders or parents & files:
            raise ValueError(f"{container}: member '{shown}' is both a file and a folder")
        files.add(e.name)
        folders |= parents


def unfold_imx(source, tmp):
    """Writes every member of the container at ``source`` into the existing,
    empty directory ``tmp``, creating the folders the names give. The names
    are checked before anything is written; members are copied through one
    buffer of at most 8 MiB."""
    container = os.fsdecode(source)
    with open_container(source) as f:
        entries = read_index(f, container)
        check_names(entries, container)
        root = os.fsencode(tmp)
        longest = max((len(root) + 1 + len(os.fsencode(e.name)) for e in entries), default=0)
        if longest >= _PATH_MAX:
            raise ValueError(f"{container}: a member name is too long to unfold under {os.fsdecode(tmp)}")
        buf = memoryview(bytearray(min(COPY_BUFFER, max((e.size for e in entries), default=0))))
        for e in entries:
            parts = e.name.split("/")
            if len(parts) > 1:
                os.makedirs(os.path.join(tmp, *parts[:-1]), exist_ok=True)
            _copy_member(f, e, os.path.join(tmp, *parts), buf, container)


def _copy_member(f, e, out_path, buf, container):
    f.seek(e.offset)
    fd = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
    with os.fdopen(fd, "wb") as out:
        left = e.size
        while left > 0:
            chunk = buf[:min(left, len(buf))]
            got = f.readinto(chunk)
            if got != len(chunk):
                raise OSError(errno.EIO, f"{container} changed while it was unfolded "
                                         f"(member '{e.name}' ends early)")
            out.write(chunk)
            left -= got
