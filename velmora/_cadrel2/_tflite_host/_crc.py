"""CRC-32 (the zip polynomial) of large buffers, summed in slices on several
threads and combined; equal to zlib.crc32 of the whole buffer."""

import zlib
from concurrent.futures import ThreadPoolExecutor

from ._cpu import effective_cpu_count

_POLY = 0xEDB88320  # reflected
# Below two slices the threads cost more than they save.
CRC_SLICE = 32 << 20
_MAX_THREADS = 8


def _multmodp(a, b):
    """a * b modulo the CRC polynomial, both reflected (x^0 is bit 31)."""
    m, p = 1 << 31, 0
    while True:
        if a & m:
            p ^= b
            if not a & (m - 1):
                return p
        m >>= 1
        b = (b >> 1) ^ _POLY if b & 1 else b >> 1


# _X2N[k] = x^(2^k) modulo the polynomial.
_X2N = [1 << 30]
for _ in range(31):
    _X2N.append(_multmodp(_X2N[-1], _X2N[-1]))


def _x8nmodp(n):
    """x^(8n) modulo the polynomial: the shift of a CRC past n bytes."""
    p, k = 1 << 31, 3
    while n:
        if n & 1:
            p = _multmodp(_X2N[k & 31], p)
        n >>= 1
        k += 1
    return p


def crc32_combine(crc1, crc2, len2):
    """The CRC-32 of A followed by B from crc32(A), crc32(B) and len(B)."""
    return _multmodp(_x8nmodp(len2), crc1) ^ crc2


def crc32(data):
    """zlib.crc32(data); buffers of two slices or more are summed on up to
    one thread per usable CPU (zlib releases the GIL while it sums)."""
    n = len(data)
    k = min(_MAX_THREADS, effective_cpu_count(), n // CRC_SLICE)
    if k < 2:
        return zlib.crc32(data)
    view = memoryview(data).cast("B")
    step = -(-n // k)
    parts = [view[i:i + step] for i in range(0, n, step)]
    with ThreadPoolExecutor(len(parts), thread_name_prefix="c2-crc") as pool:
        sums = list(pool.map(zlib.crc32, parts))
    crc = sums[0]
    for part, s in zip(parts[1:], sums[1:]):
        crc = crc32_combine(crc, s, len(part))
    return crc
