"""The archive reader of the unified engine: the arrays of an .npz archive
(a zip archive of .npy members) without pickles, read so that no archive,
however made, takes more memory than its own bytes and what its compressed
members may declare in all, nor any member more than its compressed bytes
can inflate to.

Only the standard library and NumPy are used; bz2 and lzma, optional parts
of Python, are imported for the members compressed by them.
"""

import contextlib
import importlib
import io
import math
import os
import struct
import tokenize
import zipfile
import zlib

import numpy as np

# Largest .npy header accepted, as NumPy's own reader limits it.
_NPY_HEADER_MAX = 10000
# Archive members are inflated in pieces of at most this many bytes, from
# compressed pieces of at most _RAW_CHUNK.
_READ_CHUNK = 1 << 20
_RAW_CHUNK = 1 << 16
# What one compressed byte of a member can inflate to at most, by zip
# method. A stored member is its own bytes. Deflate spends at least 2 bits
# (a 1-bit length code and a 1-bit distance code) on a copy of at most 258
# bytes: 1032 times. LZMA spends at least 14 range-coded decisions on a copy
# of at most 273 bytes, each costing at least -log2(2017/2048) = 0.022 bits:
# about 7,100 times; 10,000 leaves room. A bz2 block holds at most
# 45,899,235 bytes and takes at least 156 bits: about 2.35 million times.
INFLATE_MAX = {zipfile.ZIP_STORED: 1, zipfile.ZIP_DEFLATED: 1032, zipfile.ZIP_LZMA: 10_000,
               zipfile.ZIP_BZIP2: 2_400_000}
_METHOD_NAMES = {zipfile.ZIP_STORED: "stored", zipfile.ZIP_DEFLATED: "deflate", zipfile.ZIP_BZIP2: "bz2",
                 zipfile.ZIP_LZMA: "lzma"}
# What the compressed members of one archive may declare in all. An identity
# holds a 3 x 512 x 512 source picture (3 MiB as float32), crops, masks and
# features of a few MiB more, and a pack far less: 512 MiB is a hundred
# times that, and a quarter of a single member of 2 GiB. Stored members are
# not counted: each is its own bytes, which lie in the file apart from every
# other member's, so together they hold no more than the file.
MAX_TOTAL = 512 << 20


def _archive_name(src):
    if isinstance(src, (str, bytes, os.PathLike)):
        return os.fsdecode(src)
    return str(getattr(src, "name", None) or repr(src))


def _physical_memory():
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError):
        return None


def _check_declared(infos, where, size):
    """Refuses, before any member is read, the first member that declares
    more than its compressed bytes can inflate to by its method."""
    for info in infos:
        name, n, c = info.filename, info.file_size, info.compress_size
        method = info.compress_type
        if method not in INFLATE_MAX:
            raise zipfile.BadZipFile(f"{where}: member {name!r} is compressed by method {method}, "
                                     f"which is not read here")
        if c > size:
            raise ValueError(f"{where}: member {name!r} declares {c} compressed bytes; the archive "
                             f"holds {size}")
        if method == zipfile.ZIP_STORED and n != c:
            raise ValueError(f"{where}: member {name!r} declares {n} bytes but holds {c}")
        if n > INFLATE_MAX[method] * c:
            raise ValueError(f"{where}: member {name!r} declares {n} bytes, more than its {c} compressed bytes "
                             f"can inflate to by {_METHOD_NAMES[method]} (at most {INFLATE_MAX[method]} "
                             f"times)")


def _data_offsets(f, infos, where, size):
    """Where each member's data begins, read from its local header, before
    any member is read. Each member's bytes (its local header, name, extra
    field and data) must lie inside the archive and apart from every other
    member's: entries that share bytes are refused naming two of them."""
    offsets, spans = [], []
    for info in infos:
        at = info.header_offset
        refused = f"{where}: member {info.filename!r}:"
        f.seek(at)
        head = f.read(30)
        if len(head) != 30 or head[:4] != b"PK\x03\x04":
            raise zipfile.BadZipFile(f"{refused} no local header at byte {at}")
        (flags,) = struct.unpack_from("<H", head, 6)
        if flags & 1:
            raise zipfile.BadZipFile(f"{refused} it is encrypted")
        name_len, extra_len = struct.unpack_from("<HH", head, 26)
        data = at + 30 + name_len + extra_len
        if data + info.compress_size > size:
            raise zipfile.BadZipFile(f"{refused} its compressed bytes run past the archive's end")
        offsets.append(data)
        spans.append((at, len(spans), data + info.compress_size, info.filename))
    spans.sort()
    reach = None  # the span reaching furthest so far
    for start, _, end, name in spans:
        if reach is not None and start < reach[0]:
            raise zipfile.BadZipFile(f"{where}: members {reach[1]!r} and {name!r} share the archive's bytes "
                                     f"{start} to {min(end, reach[0]) - 1}")
        if reach is None or end > reach[0]:
            reach = end, name
    return offsets


def _check_total(infos, where):
    """Refuses the first compressed member with which the compressed
    members declare more than MAX_TOTAL bytes in all."""
    total = 0
    for info in infos:
        if info.compress_type == zipfile.ZIP_STORED:
            continue
        total += info.file_size
        if total > MAX_TOTAL:
            raise ValueError(f"{where}: member {info.filename!r} declares {info.file_size} bytes, which takes "
                             f"the compressed members past {MAX_TOTAL} bytes in all")


class _Stored:
    """A stored member's bytes as they come, through the decompressors' interface."""

    eof = False

    def __init__(self):
        self.buf = b""

    @property
    def needs_input(self):
        return not self.buf

    def decompress(self, data, max_length):
        self.buf += data
        out, self.buf = self.buf[:max_length], self.buf[max_length:]
        return out


class _Deflate:
    """A raw deflate stream through the interface of the bz2 and lzma
    decompressors (needs_input, eof, decompress with a bound)."""

    def __init__(self):
        self.d = zlib.decompressobj(-15)
        self.needs_input = True

    @property
    def eof(self):
        return self.d.eof

    def decompress(self, data, max_length):
        out = self.d.decompress(self.d.unconsumed_tail + data, max_length)
        # A full piece may leave output inside zlib with no input left over.
        self.needs_input = not self.d.unconsumed_tail and len(out) < max_length
        return out


def _lzma_decompressor(lzma, prefix, size):
    """The decompressor of a zip lzma member of ``size`` bytes whose stream
    begins with ``prefix`` (version, length of the properties, the 5
    properties). No match reaches back past the member's start, so the
    dictionary is held to its size."""
    props, dict_size = prefix[4], int.from_bytes(prefix[5:9], "little")
    if prefix[2:4] != b"\x05\x00" or props >= 9 * 5 * 5:
        raise lzma.LZMAError(f"unsupported lzma properties {prefix[2:].hex()}")
    flt = {"id": lzma.FILTER_LZMA1, "lc": props % 9, "lp": props // 9 % 5, "pb": props // 45,
           "dict_size": min(dict_size, max(size, 4096))}
    return lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[flt])


class _Member:
    """The inflated bytes of one member of the zip archive open as ``f``:
    its compressed bytes are read in pieces of at most _RAW_CHUNK bytes and
    inflated in pieces of at most _READ_CHUNK, never past the size the
    member declares. A member that ends early, would inflate past that
    size, or fails its decompressor or its CRC, is refused as
    zipfile.BadZipFile naming it (``where``)."""

    def __init__(self, f, info, where, data_at):
        self.f, self.where, self.info = f, where, info
        self.left = info.file_size
        self.raw_left = info.compress_size
        self.crc = 0
        f.seek(data_at)
        self.errors, self.dec = self._decompressor(info.compress_type)

    def _decompressor(self, method):
        """The errors of the member's decompressor and the decompressor."""
        if method == zipfile.ZIP_STORED:
            return (), _Stored()
        if method == zipfile.ZIP_DEFLATED:
            return (zlib.error,), _Deflate()
        name = "bz2" if method == zipfile.ZIP_BZIP2 else "lzma"
        try:
            module = importlib.import_module(name)
        except ImportError:
            raise self._refused(f"it is compressed by {name}, which this Python lacks") from None
        if name == "bz2":
            # bz2 reports a corrupt stream as a bare OSError.
            return (OSError,), module.BZ2Decompressor()
        prefix = self._raw(9)
        if len(prefix) < 9:
            raise self._refused("its lzma properties are cut short")
        errors = (module.LZMAError,)
        return errors, self._guarded(errors, _lzma_decompressor, module, prefix, self.info.file_size)

    def _refused(self, why):
        return zipfile.BadZipFile(f"{self.where}: {why}")

    def _guarded(self, errors, call, *args):
        """call(*args), the decompressor's ``errors`` refused as a corrupt member."""
        try:
            return call(*args)
        except errors as e:
            raise self._refused(f"{type(e).__name__}: {e}") from e

    def _raw(self, n=_RAW_CHUNK):
        n = min(n, self.raw_left)
        data = self.f.read(n)
        if len(data) < n:
            raise self._refused("its compressed bytes run past the archive's end")
        self.raw_left -= n
        return data

    def _inflate(self, most):
        """Up to ``most`` (at least 1) further bytes of the stream; None
        once it gives none and there is nothing left to give it."""
        while not self.dec.eof:
            data = self._raw() if self.dec.needs_input else b""
            out = self._guarded(self.errors, self.dec.decompress, data, most)
            if out:
                return out
            if not data and not (self.dec.needs_input and self.raw_left):
                break
        return None

    def _piece(self, most):
        """The next piece of at most ``most`` bytes, and of no more than
        _READ_CHUNK or the bytes left."""
        out = self._inflate(min(most, self.left, _READ_CHUNK))
        if out is None:
            size = self.info.file_size
            raise self._refused(f"ends after {size - self.left} of the {size} bytes it declares")
        self.left -= len(out)
        self.crc = zlib.crc32(out, self.crc)
        return out

    def read(self, n):
        """The next min(n, bytes left) bytes of the member."""
        out = bytearray()
        while len(out) < n and self.left:
            out += self._piece(n - len(out))
        return bytes(out)

    def readinto(self, view):
        """Fills ``view``, no longer than the bytes left, piece by piece."""
        got = 0
        while got < len(view):
            piece = self._piece(len(view) - got)
            view[got:got + len(piece)] = piece
            got += len(piece)

    def finish(self):
        """Reads the member through to its declared end, then checks that
        its stream holds nothing more and that its CRC holds."""
        while self.left:
            self._piece(self.left)
        if self._inflate(1) is not None:
            raise self._refused(f"inflates past the {self.info.file_size} bytes it declares")
        if self.crc != self.info.CRC:
            raise self._refused("fails its CRC-32 check")


class _NotArray(Exception):
    """An archive member that holds no array; the text says why."""


class _Arrays(dict):
    """The arrays of an archive by name. A name whose member holds no array
    raises ValueError, naming the member and why, where one the archive
    lacks raises KeyError."""

    def __init__(self):
        super().__init__()
        self.not_arrays = {}

    def __missing__(self, key):
        if key in self.not_arrays:
            raise ValueError(self.not_arrays[key])
        raise KeyError(key)


def _npy_member(fp, info, where, limit):
    """The array of one .npy member read through ``fp`` (a `_Member`), its
    size checked before allocation. A member that is no array is read
    through all the same (so that its CRC is checked) and raises _NotArray."""
    fmt = np.lib.format
    head = fp.read(len(fmt.MAGIC_PREFIX))
    if head != fmt.MAGIC_PREFIX:
        fp.finish()
        raise _NotArray(f"it begins with {head!r}, not {fmt.MAGIC_PREFIX!r}" if head else "it is empty")
    raw = fp.read(2)
    if len(raw) != 2:
        raise ValueError(f"{where}: not an array: the format version is cut short")
    version = (raw[0], raw[1])
    if version not in ((1, 0), (2, 0), (3, 0)):
        raise ValueError(f"{where}: unsupported array format version {version}")
    width = 2 if version == (1, 0) else 4
    raw = fp.read(width)
    n = int.from_bytes(raw, "little")
    if len(raw) != width or n > _NPY_HEADER_MAX:
        raise ValueError(f"{where}: array header of {n} bytes is cut short or exceeds "
                         f"the limit of {_NPY_HEADER_MAX}")
    text = fp.read(n)
    # 3.0 is 2.0 with a UTF-8 header; an ASCII one reads the same either way.
    if version == (3, 0) and not text.isascii():
        raise ValueError(f"{where}: non-ASCII array header")
    reader = fmt.read_array_header_1_0 if version == (1, 0) else fmt.read_array_header_2_0
    try:
        shape, fortran, dtype = reader(io.BytesIO(raw + text), max_header_size=_NPY_HEADER_MAX)
    except (ValueError, SyntaxError, tokenize.TokenError) as e:
        # NumPy's fallback parser of old headers lets tokenizer errors through.
        raise ValueError(f"{where}: unreadable array header: {e}") from e
    if dtype.hasobject:
        raise ValueError(f"{where}: Object arrays cannot be loaded when allow_pickle=False")
    count = math.prod(shape)
    nbytes = count * dtype.itemsize
    held = info.file_size - (fmt.MAGIC_LEN + width + n)
    if nbytes != held:
        raise ValueError(f"{where}: array header declares {nbytes} bytes "
                         f"({shape} of {dtype.str}) but the member holds {held}")
    if limit is not None and nbytes > limit:
        raise ValueError(f"{where}: array of {nbytes} bytes exceeds physical memory")
    arr = np.empty(count, dtype=dtype)
    if nbytes:
        fp.readinto(memoryview(arr.view(np.uint8)))
    fp.finish()
    if fortran:
        return arr.reshape(shape[::-1]).transpose()
    return arr.reshape(shape)


def arrays(src):
    """Every array member of an .npz archive (a path or an open binary
    file), in archive order, without pickles.

    Every member is read, so a damaged one is refused; members that are no
    array are read and left out, and looking one up raises ValueError
    naming it. Before anything is read, each member's declared size is held
    to what its compressed bytes can inflate to, each member's bytes must
    lie in the archive apart from every other member's, and the compressed
    members may declare MAX_TOTAL bytes in all; members are then inflated
    in pieces, never past their declared sizes, and each array's header is
    read before its data so that a header declaring more than the member
    holds is refused before anything is allocated.
    """
    name = _archive_name(src)
    limit = _physical_memory()
    out = _Arrays()
    with contextlib.ExitStack() as stack:
        f = stack.enter_context(open(src, "rb")) if isinstance(src, (str, bytes, os.PathLike)) else src
        size = f.seek(0, os.SEEK_END)
        try:
            zf = stack.enter_context(zipfile.ZipFile(f))
        except NotImplementedError as e:  # a zip version past what zipfile reads
            raise zipfile.BadZipFile(f"{name}: {e}") from e
        infos = [info for info in zf.infolist() if not info.is_dir()]
        _check_declared(infos, name, size)
        offsets = _data_offsets(f, infos, name, size)
        _check_total(infos, name)
        for info, data_at in zip(infos, offsets):
            key = info.filename[:-4] if info.filename.endswith(".npy") else info.filename
            where = f"{name}: member {info.filename!r}"
            try:
                out[key] = _npy_member(_Member(f, info, where, data_at), info, where, limit)
            except _NotArray as e:
                out.not_arrays[key] = f"{where}: not an array: {e}"
    return out
