"""Bundle loading: the canon latent and the model files the chain opens,
from one of the two renderer shapes the host serves (the combined model, or
an identity half with the shared encoder it was cut against).

Every refusal is one "FATAL: " line on the host log and exit status 3.
"""

import os
import sys

from . import _state
from ._geometry import LC, PLANE
from ._members import MemberTooLarge, _listing, _member_bytes
from ._names import CANON_MEMBERS, COMBINED_MEMBER, IDENTITY_MEMBER, SHARED_ENC_MEMBER, SPLIT_MODEL_NAME
from ._q8gd import _select_q8gd
from ._shared_enc import _declared_base_sha, _resolve_shared_enc
from ._staging import _stage_tflite, _unexpected_models
from ._stream import _elog

FATAL_STATUS = 3
CANON_FLOATS = LC * PLANE
CANON_BYTES = 4 * CANON_FLOATS
ELLIPSIS = "\u2026"


def _fatal(text):
    _elog("FATAL: " + text)
    sys.exit(FATAL_STATUS)


def _canon(bundle):
    import numpy as np

    try:
        # The size is known before the member is read: a canon of any other
        # size is refused without inflating or copying it.
        _, raw = _member_bytes(bundle, list(CANON_MEMBERS), limit=CANON_BYTES)
    except MemberTooLarge as e:
        if e.size % 4:
            raise
        _fatal(f"canon.bin has {e.size // 4} floats, expected {CANON_FLOATS}")
    if raw is None:
        _fatal(f"no canon.bin in {bundle} (per-identity canon latent required)")
    canon = np.frombuffer(raw, dtype="<f4").astype(np.float32)
    if canon.size != CANON_FLOATS:
        _fatal(f"canon.bin has {canon.size} floats, expected {CANON_FLOATS}")
    return canon


def _split(bundle, engine, canon, id_name, id_bytes):
    sed = _state._SED
    if sed is None:
        _fatal(f"{bundle} is a two-artifact split, but this engine has no shared_enc_dep (the base-verification"
               f" policy) — searched the repo tools/ dir and this host's own directory ({_state._SED_WHY})."
               " Without it the base pairing cannot be verified, and an unverified pairing renders a different"
               " face with no error. Vendor tools/shared_enc_dep beside this host in the engine artifact."
               " (The combined-member path does not need it and is unaffected.)")
    dep_id = repr(sed.SHARED_ENC_ID)
    want_sha = _declared_base_sha(bundle)
    colocated = _member_bytes(bundle, [SHARED_ENC_MEMBER])[0] is not None
    if want_sha is None and not colocated:
        _fatal(f"{bundle} carries identity.tflite (the two-artifact split's DELTA half) and declares no {dep_id}"
               " base in its manifest dependencies[], and carries no shared-enc.tflite of its own. There is no way"
               " to tell which shared-enc.tflite it was cut against, and the wrong one renders a DIFFERENT FACE"
               " with no error (measured 2026-09-01: 181 of 181 frames wrong, silently). Re-emit the container"
               " with tools/imx_from_bundle, which stamps the base content address.")
    enc_path, how = _resolve_shared_enc(bundle, engine, want_sha)
    if enc_path is None:
        if isinstance(want_sha, str) and want_sha:
            _fatal(f"{bundle} was cut against shared-enc.tflite sha256={want_sha} and that base is NOT on this"
                   f" machine. Resolution: {how}. Put it in the content store (${{VELMORA_DEPS_DIR}} or"
                   f" ~/.velmora/deps, as <store>/{want_sha} or <store>/{want_sha[:2]}/{want_sha}), or pass"
                   " --engine <dir|.engine> holding exactly that base. A base with the right NAME and the wrong"
                   " CONTENT is refused here on purpose.")
        _fatal(f"{bundle} carries identity.tflite (two-artifact split) but no engine shared-enc.tflite was found."
               " Provide it via --engine <dir|.engine>, CADREL2_SHARED_ENC=<file>, or install the linux engine"
               " (`velmora engine install linux`) into ~/.velmora/engines/.")
    id_path = _stage_tflite(bundle, id_name, id_bytes)
    if want_sha and str(how).startswith("name-trusted"):
        _elog(f"two-artifact split: base sha256={want_sha[:12]}{ELLIPSIS} resolved by CONTENT ADDRESS"
              f" (name-trusted, NOT re-hashed, per dependency_resolver) via {how}")
    elif want_sha:
        _elog(f"two-artifact split: base sha256={want_sha[:12]}{ELLIPSIS} VERIFIED (bytes hashed) via {how}")
    else:
        _elog(f"two-artifact split: base UNVERIFIED (artifact declares no {dep_id} dependency; using the bundle's"
              " own copy) — re-emit with tools/imx_from_bundle to bind it")
    _elog(f"two-artifact split: enc={enc_path} + id={id_path}")
    return [enc_path, id_path], SPLIT_MODEL_NAME, canon


def load_bundle(bundle, engine=None):
    """(model paths, model name, canon latent) for the chain: the combined
    model (or its selected int8-decoder variant), else the shared encoder and
    the identity half of a two-artifact split. Does not return for a bundle
    it refuses (FATAL line, exit status 3)."""
    canon = _canon(bundle)
    name, data = _member_bytes(bundle, [COMBINED_MEMBER])
    if name is not None:
        q8_path, q8_line = _select_q8gd(bundle)
        if q8_line:
            _elog(q8_line)
        if q8_path is not None:
            return [q8_path], os.path.basename(q8_path), canon
        return [_stage_tflite(bundle, name, data)], name, canon
    id_name, id_bytes = _member_bytes(bundle, [IDENTITY_MEMBER])
    if id_name is not None:
        return _split(bundle, engine, canon, id_name, id_bytes)
    others = _unexpected_models(_listing(bundle))
    if others:
        # List notation (repr): a stored name cannot break the log line.
        _fatal(f"{bundle} carries UNEXPECTED tflite member(s) {others!r} and none of the contract renderers."
               " cadrel-2 names exactly two renderer shapes: combined_litert.tflite, OR identity.tflite + an engine"
               " shared-enc.tflite. Other .tflite names are not loaded: re-pack the member under its contract name.")
    _fatal(f"no LiteRT tflite member in {bundle} (expected combined_litert.tflite, OR identity.tflite + an engine"
           " shared-enc.tflite; convert-on-first-run from onnx/ckpt is not wired in v1)")
