"""Checks that decide whether the int8-decoder variant may be served: the
processor, the manifest's binding, the LiteRT runtime gate and the variant's
digest. Each answers; the selection decides and logs."""

import hashlib
import importlib.metadata
import json
import os

from ._members import _regular_bytes
from ._names import COMBINED_MEMBER, INT8_DOT_FLAGS, MANIFEST_MEMBER, Q8GD_ENV, Q8GD_HEADER_KEY, Q8GD_LOG, Q8GD_MEMBER

LITERT_DIST = "ai-edge-litert"
DIGEST_BLOCK = 4 * 1024 * 1024

_OFF_WORDS = ("0", "off", "false", "no")
# Characters that end a line for str.splitlines(); a reason quoting manifest
# text shows them escaped so it stays one log line.
_LINE_BREAKS = "\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029"
_ESCAPE_BREAKS = str.maketrans({c: c.encode("unicode_escape").decode("ascii") for c in _LINE_BREAKS})

NOT_BOUND = "the header does not bind it (no members_sha256 entry / litert_q8gd block)"
SHA_DISAGREES = "litert_q8gd.sha256 disagrees with members_sha256"
GATE_NOT_RECORDED = "gate runtime not recorded (published before 2026-10-05)"


def int8_dot_isa(cpuinfo="/proc/cpuinfo"):
    """The first of INT8_DOT_FLAGS on the first "flags" line of ``cpuinfo``,
    or None. An unreadable file is None; a "flags" line without ":" and text
    that is not UTF-8 raise."""
    try:
        with open(cpuinfo, encoding="utf-8") as f:
            for line in f:
                if line.startswith("flags"):
                    words = set(line.split(":", 1)[1].split())
                    return next((flag for flag in INT8_DOT_FLAGS if flag in words), None)
    except OSError:
        return None
    return None


def litert_runtime_version():
    """The installed version of the LiteRT runtime package, or None. Reads
    package metadata only; the runtime itself is not imported."""
    try:
        return importlib.metadata.version(LITERT_DIST)
    except Exception:
        return None


def _object(value, what):
    """A JSON object read from a manifest: an empty value counts as {}; any
    other non-object is an error."""
    if not value:
        return {}
    if not isinstance(value, dict):
        raise TypeError(f"{what} is not a JSON object")
    return value


def _head12(value):
    return str(value)[:12]


def _q8gd_runtime_ok(manifest, running):
    """(admitted, reason): whether the variant's recorded runtime gate admits
    ``running``, compared as exact text."""
    block = _object(_object(manifest, "manifest").get(Q8GD_HEADER_KEY), Q8GD_HEADER_KEY)
    gate = block.get("gate") or {}
    want = gate.get("runtime") if isinstance(gate, dict) else None
    if not want:
        return True, GATE_NOT_RECORDED
    if running is None:
        return False, f"gated on ai-edge-litert {want}, this process's runtime is unreadable"
    if running != want:
        return False, f"gated on ai-edge-litert {want}, this process runs {running} — re-gate it"
    return True, f"gated on this runtime (ai-edge-litert {running})"


def _q8gd_bound(manifest):
    """(digest, reason): the digest the variant's file must have when the
    manifest binds the variant to the combined member it was cut from, else
    (None, why not)."""
    m = _object(manifest, "manifest")
    digests = _object(m.get("members_sha256"), "members_sha256")
    block = m.get(Q8GD_HEADER_KEY)
    want = digests.get(Q8GD_MEMBER)
    if not isinstance(block, dict) or not want:
        return None, NOT_BOUND
    if block.get("sha256") != want:
        return None, SHA_DISAGREES
    base = digests.get(COMBINED_MEMBER)
    if block.get("base_member") != COMBINED_MEMBER or not base or block.get("base_sha256") != base:
        return None, (f"STALE: cut from {COMBINED_MEMBER} {_head12(block.get('base_sha256'))},"
                      f" the header declares {_head12(base)}")
    return want, "bound"


def _file_sha256(path):
    """SHA-256 of a file as 64 lowercase hex digits, read once in 4 MiB
    blocks so memory stays at one block."""
    h = hashlib.sha256()
    buf = bytearray(DIGEST_BLOCK)
    view = memoryview(buf)
    with open(path, "rb", buffering=0) as f:
        while n := f.readinto(buf):
            h.update(view[:n])
    return h.hexdigest()


def _fallback(why):
    return f"{Q8GD_LOG} FALLBACK: {why} — serving {COMBINED_MEMBER}"


def _gates(bundle, variant, cpuinfo):
    """The gates after the variant's presence, in order: (path or None,
    reason line). Errors are the caller's."""
    mode = (os.environ.get(Q8GD_ENV) or "auto").strip().lower()
    if mode in _OFF_WORDS:
        return None, f"{Q8GD_LOG} off ({Q8GD_ENV}={mode}) — serving {COMBINED_MEMBER}"
    isa = int8_dot_isa(cpuinfo)
    if isa is None:
        return None, _fallback("this CPU has no int8 dot product (no avx512_vnni / avx_vnni;"
                               " int8 measured 0.88-0.93x on AVX2)")
    # Read as the members are: a FIFO in its place is refused, not waited on.
    manifest = json.loads(_regular_bytes(os.path.join(bundle, MANIFEST_MEMBER)).decode("utf-8"))
    sha, why = _q8gd_bound(manifest)
    if sha is None:
        return None, _fallback(why)
    ok, why = _q8gd_runtime_ok(manifest, litert_runtime_version())
    if not ok:
        return None, _fallback(why)
    digest = _file_sha256(variant)
    if digest != sha:
        return None, _fallback(f"bytes {_head12(digest)} != declared {_head12(sha)}")
    return variant, f"{Q8GD_LOG} SELECTED {Q8GD_MEMBER} (int8 decoder; cpu {isa}; sha {_head12(sha)} bound; {why})"


def _select_q8gd(bundle, cpuinfo="/proc/cpuinfo"):
    """(path of the int8-decoder variant or None, reason line) for a directory
    bundle that holds the variant; (None, "") for any other bundle. Every
    gate must pass: the CADREL2_Q8GD switch, the processor, the manifest's
    binding, its runtime gate and the variant's digest. An error on the way
    (no manifest, one that does not parse, an unreadable variant) declines
    with its type and text; the line never spans more than one line."""
    if not os.path.isdir(bundle):
        return None, ""
    variant = os.path.join(bundle, Q8GD_MEMBER)
    if not os.path.isfile(variant):
        return None, ""
    try:
        path, line = _gates(bundle, variant, cpuinfo)
    except Exception as e:
        path, line = None, _fallback(f"{type(e).__name__}: {e}")
    return path, line.translate(_ESCAPE_BREAKS)
