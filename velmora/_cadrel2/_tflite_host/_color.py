"""The bundle's colour correction ("color.json"): a per-channel table or a
per-channel gain and bias applied to RGB888 bytes, read and checked once at
start-up. A member that cannot be used is never an error: the frames stay
the raw model output and the report line says why."""

import dataclasses
import hashlib
import json
import os

import numpy as np

from ._members import _member_bytes
from ._names import COLOR_ENV, COLOR_LOG_PREFIX, COLOR_MEMBER
from ._stream import _single_quoted

_OFF_WORDS = ("0", "false", "no", "off")
_JSON_TYPES = {dict: "object", list: "array", str: "string", bool: "boolean", type(None): "null",
               int: "number", float: "number"}
# What a conversion of member values may raise.
_CONVERSION_ERRORS = (ValueError, TypeError, OverflowError, RecursionError)

DISABLED_TAIL = ("=0 — the frames are the RAW model output and will NOT match a live session's colours. "
                 "This switch exists to isolate the renderer for measurement; it is not a serving mode.")
NOT_APPLIED_TAIL = (". The frames are the raw model output. A container carries the correction only if its "
                    "producer packed one, so this says nothing about whether the identity HAS one; it is not "
                    "an error and the render proceeds.")


@dataclasses.dataclass(slots=True, eq=False)
class ColorCorrect:
    """One colour correction: kind "lut" (``lut`` a (3, 256) uint8 table,
    row c for channel c) or any other kind, handled as gain and bias
    (``gain``, ``bias``: three float32 values each). ``source`` says where
    it came from. Stored as given, never checked or changed."""

    kind: str
    _: dataclasses.KW_ONLY
    lut: object = None
    gain: object = None
    bias: object = None
    source: str = ""

    def apply(self, rgb):
        """A new contiguous uint8 array of ``rgb``'s shape (channels on the last
        axis) with the correction applied; ``rgb`` is not changed."""
        if self.kind == "lut":
            lut = np.asarray(self.lut)
            return np.stack([lut[c][rgb[..., c]] for c in range(3)], axis=-1)
        v = rgb.astype(np.float32) * np.asarray(self.gain, dtype=np.float32)
        v += np.asarray(self.bias, dtype=np.float32)
        return np.clip(v, 0.0, 255.0).astype(np.uint8)

    def describe(self):
        """One line saying what the correction does."""
        if self.kind == "lut":
            pieces = []
            for name, row in zip("RGB", np.asarray(self.lut)):
                d = np.abs(row.astype(np.int32) - np.arange(256, dtype=np.int32))
                pieces.append(f"{name} max {int(d.max())} mean {int(d.sum()) / 256:.1f}")
            return "per-channel LUT (model->driver), deviation from identity: " + "/".join(pieces)
        return f"per-channel gain={_float_list(self.gain)} bias={_float_list(self.bias)}"


def _float_list(values):
    # str() of a float32 is the shortest decimal that reads back as it.
    return "[" + ", ".join(str(np.float32(v)) for v in np.asarray(values).reshape(-1)) + "]"


def _color_enabled():
    """False when CADREL2_COLOR_CORRECT is 0, false, no or off (any case,
    blanks ignored); read on every call."""
    return os.environ.get(COLOR_ENV, "").strip().lower() not in _OFF_WORDS


def _shape_text(shape):
    if len(shape) == 1:
        return f"({shape[0]},)"
    return "(" + ", ".join(map(str, shape)) + ")"


def _json_type(value):
    return _JSON_TYPES.get(type(value), type(value).__name__)


def _as_lut(value):
    """The "lut" value as uint8, nesting giving the shape; entries truncate
    toward zero and must land in 0..255."""
    a = np.array(value)
    if a.dtype.kind == "f":
        if not np.isfinite(a).all():
            raise ValueError("non-finite entry")
        a = np.trunc(a)
    elif a.dtype.kind not in "iub":
        a = a.astype(np.int64)
    bad = (a < 0) | (a > 255)
    if bad.any():
        raise ValueError(f"entry {a[bad].flat[0]} outside 0..255")
    return a.astype(np.uint8)


def _as_floats(value):
    """A "gain" or "bias" value as finite float32, nesting giving the shape."""
    with np.errstate(over="ignore"):
        a = np.array(value, dtype=np.float32)
    if not np.isfinite(a).all():
        raise ValueError("non-finite value")
    return a


def parse_color_correct(raw, source=""):
    """(ColorCorrect or None, reason) from the member's content: None (no
    member), bytes, text, or an already decoded JSON value. Never raises;
    every refusal comes back as (None, reason)."""
    m = COLOR_MEMBER
    if raw is None:
        return None, f"this container carries no {m}"
    try:
        if isinstance(raw, (bytes, bytearray, memoryview)):
            raw = bytes(raw).decode("utf-8")
        obj = json.loads(raw) if isinstance(raw, str) else raw
    except (ValueError, RecursionError) as e:
        return None, f"{m} is present but is not parsable json ({e}) — refusing to invent an identity LUT"
    if not isinstance(obj, dict):
        return None, f"{m} is present but is not a json object (got {_json_type(obj)})"
    where = source or m
    if "lut" in obj:
        try:
            lut = _as_lut(obj["lut"])
        except _CONVERSION_ERRORS as e:
            return None, f"{m}: 'lut' is not a uint8 array ({e})"
        if lut.shape != (3, 256):
            return None, (f"{m}: 'lut' has shape {_shape_text(lut.shape)}, the contract is (3, 256)"
                          " — refusing to apply a mis-shaped table")
        return ColorCorrect("lut", lut=lut, source=source), f"per-channel LUT (model->driver) from {where}"
    if "gain" in obj and "bias" in obj:
        try:
            gain, bias = _as_floats(obj["gain"]), _as_floats(obj["bias"])
        except _CONVERSION_ERRORS as e:
            return None, f"{m}: 'gain'/'bias' are not float arrays ({e})"
        if gain.shape != (3,) or bias.shape != (3,):
            return None, f"{m}: gain{_shape_text(gain.shape)}/bias{_shape_text(bias.shape)}, the contract is (3,)/(3,)"
        return ColorCorrect("gain_bias", gain=gain, bias=bias, source=source), f"per-channel gain/bias from {where}"
    keys = "[" + ", ".join(_single_quoted(k) for k in sorted(str(k) for k in obj)) + "]"
    return None, f"{m} is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: {keys})"


def load_color_correct(bundle):
    """(ColorCorrect or None, report line) for the bundle at ``bundle``. The
    member is not read when correction is switched off; a bundle that cannot
    be read raises as the member reader does."""
    if not _color_enabled():
        return None, f"{COLOR_LOG_PREFIX} DISABLED by {COLOR_ENV}{DISABLED_TAIL}"
    bundle = os.fsdecode(bundle)
    _, content = _member_bytes(bundle, [COLOR_MEMBER])
    cc, reason = parse_color_correct(content, f"{bundle}!{COLOR_MEMBER}")
    if cc is None:
        return None, f"{COLOR_LOG_PREFIX} NOT APPLIED — {reason}{NOT_APPLIED_TAIL}"
    return cc, f"{COLOR_LOG_PREFIX} APPLIED — {cc.describe()}"


def color_descriptor(cc):
    """None for None; else {"kind": kind, "sha256": digest of the 768 table
    bytes, or of the gains then biases as little-endian float32}."""
    if cc is None:
        return None
    if cc.kind == "lut":
        data = np.ascontiguousarray(cc.lut, dtype=np.uint8).tobytes()
    else:
        data = np.asarray(cc.gain, dtype="<f4").tobytes() + np.asarray(cc.bias, dtype="<f4").tobytes()
    return {"kind": cc.kind, "sha256": hashlib.sha256(data).hexdigest()}
