"""The shared encoder of a two-artifact bundle: the base-verification tool,
the base the bundle declares, and where the encoder file comes from.

The tool (module ``shared_enc_dep``) is looked for once, when this module
loads: in the repository's ``tools/`` folder three levels above this one,
then in this folder. It is loaded from its file, so neither folder joins the
module search path.
"""

import importlib.util
import json
import os
import sys

from . import _state
from ._members import _member_bytes
from ._names import (
    ANE_ENGINE_ENV,
    ENGINE_DIR_ENV,
    ENGINES_HOME,
    MANIFEST_MEMBER,
    SHARED_ENC_ENV,
    SHARED_ENC_MEMBER,
    TOOL_MODULE,
)
from ._staging import _stage_tflite

HOST_DIR = os.path.dirname(os.path.abspath(__file__))


def _tool_dirs(host_dir):
    """The folders searched for the tool, in order: ``tools`` three levels
    above ``host_dir`` (absolute, normalised), then ``host_dir``."""
    return [os.path.normpath(os.path.join(host_dir, "..", "..", "..", "tools")), host_dir]


def _load_tool(dirs):
    """(module, folder it came from) for the first of ``dirs`` holding a
    loadable tool file, else (None, the text of the last failure). The module
    is registered under its own name while it runs, as an import would; an
    ImportError it raises counts as a failure, any other error propagates."""
    why = ""
    for d in dirs:
        path = os.path.join(d, TOOL_MODULE + ".py")
        if not os.path.isfile(path):
            why = f"No module named {TOOL_MODULE!r}"
            continue
        spec = importlib.util.spec_from_file_location(TOOL_MODULE, path)
        module = importlib.util.module_from_spec(spec)
        before = sys.modules.get(TOOL_MODULE)
        sys.modules[TOOL_MODULE] = module
        try:
            spec.loader.exec_module(module)
        except BaseException as e:
            if before is None:
                sys.modules.pop(TOOL_MODULE, None)
            else:
                sys.modules[TOOL_MODULE] = before
            if not isinstance(e, ImportError):
                raise
            why = str(e)
            continue
        return module, d
    return None, why


def _find_tool():
    """Sets ``_state._SED`` and ``_state._SED_WHY`` from the tool search."""
    _state._SED, _state._SED_WHY = _load_tool(_tool_dirs(HOST_DIR))


def _declared_base_sha(bundle):
    """The shared-encoder base the bundle's manifest declares under
    "dependencies", as the tool reads it; None without the tool, without a
    manifest, and for any error on the way."""
    sed = _state._SED
    if sed is None:
        return None
    try:
        _, raw = _member_bytes(bundle, [MANIFEST_MEMBER])
        if raw is None:
            return None
        return sed.base_sha256_of(json.loads(raw.decode("utf-8")).get("dependencies"))
    except Exception:
        return None


def _make_ok(want_sha, notes):
    """The candidate check of one resolution, bound to its declared base and
    its list of mismatch notes."""

    def _ok(p, how):
        if want_sha is None:
            return True
        if _state._SED.verify_base(p, want_sha):
            return True
        notes.append(f"{p} ({how}): sha mismatch")
        return False

    return _ok


def _candidates(engine):
    """Engine places to try after the bundle's own copy, in order: --engine,
    the three variables, then each ~/.velmora/engines/<entry>/shared-enc.tflite
    that exists (entries in code-point order). Not normalised, not deduplicated."""
    out = []
    if engine:
        out.append(engine)
    for var in (SHARED_ENC_ENV, ENGINE_DIR_ENV, ANE_ENGINE_ENV):
        value = os.environ.get(var)
        if value:
            out.append(value)
    home = os.path.expanduser(ENGINES_HOME)
    if os.path.isdir(home):
        for entry in sorted(os.listdir(home)):
            p = os.path.join(home, entry, SHARED_ENC_MEMBER)
            if os.path.isfile(p):
                out.append(p)
    return out


def _resolve_shared_enc(bundle, engine, want_sha=None):
    """(path, how it was found) of the shared encoder for ``bundle``, or
    (None, the mismatch notes joined with "; ", or "no candidate found").
    With a declared base a content-store file is taken by its name; every
    other candidate must verify against the base. Copies staged for rejected
    candidates stay staged."""
    notes = []
    _ok = _make_ok(want_sha, notes)
    if isinstance(want_sha, str) and want_sha:
        sed = _state._SED
        for p in sed.store_candidates(want_sha, sed.dependency_store_dirs()):
            if os.path.isfile(p):
                return p, f"name-trusted content store {p}"
    name, data = _member_bytes(bundle, [SHARED_ENC_MEMBER])
    if name is not None:
        p = _stage_tflite(bundle, name, data)
        if _ok(p, "co-located in the bundle"):
            return p, f"co-located in {bundle}"
    for c in _candidates(engine):
        if os.path.isdir(c):
            p = os.path.join(c, SHARED_ENC_MEMBER)
            if os.path.isfile(p) and _ok(p, "engine dir"):
                return p, f"engine dir {c}"
        elif os.path.isfile(c):
            if os.path.basename(c) == SHARED_ENC_MEMBER:
                if _ok(c, "explicit file"):
                    return c, f"explicit file {c}"
                continue
            name, data = _member_bytes(c, [SHARED_ENC_MEMBER])
            if name is None:
                continue
            p = _stage_tflite(c, name, data)
            if _ok(p, f"container {c}"):
                return p, f"container {c}"
    return None, "; ".join(notes) or "no candidate found"


_find_tool()
