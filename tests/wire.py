"""A minimal protobuf field walker for checking model bytes in tests."""


def varint(v: int) -> bytes:
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def _read_varint(buf: bytes, i: int) -> tuple[int, int]:
    v, shift = 0, 0
    while True:
        b = buf[i]
        i += 1
        v |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return v, i


def raw_fields(buf: bytes) -> list[tuple[int, int, bytes, bytes | None]]:
    """(number, wire type, whole field bytes, payload or None) of every field of one message."""
    i, out = 0, []
    while i < len(buf):
        start = i
        tag, i = _read_varint(buf, i)
        num, wt = tag >> 3, tag & 7
        payload = None
        if wt == 0:
            _, i = _read_varint(buf, i)
        elif wt == 2:
            n, i = _read_varint(buf, i)
            payload = buf[i : i + n]
            i += n
        elif wt == 5:
            i += 4
        elif wt == 1:
            i += 8
        else:
            raise ValueError(f"wire type {wt}")
        out.append((num, wt, buf[start:i], payload))
    return out


def fields(buf: bytes) -> list[tuple[int, int, bytes | None]]:
    """(number, wire type, payload or None) of every field of one message."""
    return [(n, wt, p) for n, wt, _, p in raw_fields(buf)]
