"""The int8-decoder checks: processor flags, the manifest's binding, the
runtime gate and the variant's digest."""

import hashlib
import pathlib

import pytest

from tests.fixtures.system_files import cpuinfo, flags_line
from velmora._cadrel2._tflite_host import (
    _file_sha256, _q8gd, _q8gd_bound, _q8gd_runtime_ok, int8_dot_isa, litert_runtime_version,
)

ROOT = pathlib.Path(__file__).resolve().parents[1]

CPUINFO_CASES = [
    ("both flags", cpuinfo(flags_line("avx_vnni", "avx512_vnni")), "avx512_vnni"),
    ("only avx_vnni", cpuinfo(flags_line("avx_vnni"), flags_line("avx512_vnni")), "avx_vnni"),
    ("only a later processor", cpuinfo(flags_line(), flags_line("avx512_vnni")), None),
    ("flags line not first", cpuinfo("", flags_line("avx_vnni")), "avx_vnni"),
    ("xflags does not count", "xflags\t: avx512_vnni\n" + cpuinfo(flags_line("avx_vnni")), "avx_vnni"),
    ("vmx flags does not count", "vmx flags\t: avx512_vnni\nflags\t: sse2\n", None),
    ("whole words only", cpuinfo(flags_line("avx512_vnni_x", "avx_vnni2")), None),
    ("no flags line", cpuinfo("", ""), None),
    ("empty file", "", None),
]


@pytest.mark.parametrize("text, isa", [c[1:] for c in CPUINFO_CASES], ids=[c[0] for c in CPUINFO_CASES])
def test_int8_dot_isa(tmp_path, text, isa):
    p = tmp_path / "cpuinfo"
    p.write_text(text)
    assert int8_dot_isa(str(p)) == isa


def test_int8_dot_isa_unreadable_description_is_none(tmp_path):
    assert int8_dot_isa(str(tmp_path / "missing")) is None
    assert int8_dot_isa(str(tmp_path)) is None


@pytest.mark.parametrize("raw, error", [
    (b"processor : 0\nflags avx512_vnni\n", IndexError),
    (b"flags : avx512_vnni \xff\xfe\n", UnicodeDecodeError),
])
def test_int8_dot_isa_raises_on_a_malformed_description(tmp_path, raw, error):
    p = tmp_path / "cpuinfo"
    p.write_bytes(raw)
    with pytest.raises(error):
        int8_dot_isa(str(p))


Q = "ab" * 32
BASE = "cd" * 32
UNBOUND = "the header does not bind it (no members_sha256 entry / litert_q8gd block)"


def manifest(block=None, **digests):
    m = {"members_sha256": {"combined_litert_q8gd.tflite": Q, "combined_litert.tflite": BASE, **digests}}
    if block is not None:
        m["litert_q8gd"] = block
    return m


GOOD = {"sha256": Q, "base_member": "combined_litert.tflite", "base_sha256": BASE}

BOUND_CASES = [
    ("bound", manifest(GOOD), (Q, "bound")),
    ("no block", manifest(), (None, UNBOUND)),
    ("block not an object", manifest([GOOD]), (None, UNBOUND)),
    ("no variant digest", manifest(GOOD, **{"combined_litert_q8gd.tflite": ""}), (None, UNBOUND)),
    ("empty manifest", {}, (None, UNBOUND)),
    ("null manifest", None, (None, UNBOUND)),
    ("sha disagrees", manifest({**GOOD, "sha256": "ef" * 32}),
     (None, "litert_q8gd.sha256 disagrees with members_sha256")),
    ("no base_member", manifest({k: v for k, v in GOOD.items() if k != "base_member"}),
     (None, f"STALE: cut from combined_litert.tflite {BASE[:12]}, the header declares {BASE[:12]}")),
    ("other base_member", manifest({**GOOD, "base_member": "identity.tflite"}),
     (None, f"STALE: cut from combined_litert.tflite {BASE[:12]}, the header declares {BASE[:12]}")),
    ("stale base", manifest({**GOOD, "base_sha256": "0123456789abcdef"}),
     (None, f"STALE: cut from combined_litert.tflite 0123456789ab, the header declares {BASE[:12]}")),
    ("no base entry", manifest({**GOOD, "base_sha256": None}, **{"combined_litert.tflite": None}),
     (None, "STALE: cut from combined_litert.tflite None, the header declares None")),
    ("short digests", manifest({**GOOD, "base_sha256": "abc"}),
     (None, f"STALE: cut from combined_litert.tflite abc, the header declares {BASE[:12]}")),
    ("upper-case digests bind", {"members_sha256": {"combined_litert_q8gd.tflite": Q.upper(),
                                                    "combined_litert.tflite": BASE},
                                 "litert_q8gd": {**GOOD, "sha256": Q.upper()}}, (Q.upper(), "bound")),
]


@pytest.mark.parametrize("m, result", [c[1:] for c in BOUND_CASES], ids=[c[0] for c in BOUND_CASES])
def test_q8gd_bound(m, result):
    assert _q8gd_bound(m) == result


@pytest.mark.parametrize("m", [["not", "an", "object"], {"members_sha256": ["x"]}, "text"])
def test_q8gd_bound_fails_on_a_non_object(m):
    with pytest.raises(TypeError, match="is not a JSON object"):
        _q8gd_bound(m)


NOT_RECORDED = (True, "gate runtime not recorded (published before 2026-10-05)")
GATE_CASES = [
    ("no gate", manifest(GOOD), "2.4.1", NOT_RECORDED),
    ("no gate, runtime unreadable", manifest(GOOD), None, NOT_RECORDED),
    ("no block", manifest(), None, NOT_RECORDED),
    ("gate not an object", manifest({**GOOD, "gate": ["2.4.1"]}), None, NOT_RECORDED),
    ("empty runtime", manifest({**GOOD, "gate": {"runtime": ""}}), "2.4.1", NOT_RECORDED),
    ("equal", manifest({**GOOD, "gate": {"runtime": "2.4.1"}}), "2.4.1",
     (True, "gated on this runtime (ai-edge-litert 2.4.1)")),
    ("different", manifest({**GOOD, "gate": {"runtime": "2.4.0"}}), "2.4.1",
     (False, "gated on ai-edge-litert 2.4.0, this process runs 2.4.1 — re-gate it")),
    ("extra component", manifest({**GOOD, "gate": {"runtime": "2.4.1"}}), "2.4.1.post1",
     (False, "gated on ai-edge-litert 2.4.1, this process runs 2.4.1.post1 — re-gate it")),
    ("unreadable", manifest({**GOOD, "gate": {"runtime": "2.4.1"}}), None,
     (False, "gated on ai-edge-litert 2.4.1, this process's runtime is unreadable")),
]


@pytest.mark.parametrize("m, running, result", [c[1:] for c in GATE_CASES], ids=[c[0] for c in GATE_CASES])
def test_q8gd_runtime_gate(m, running, result):
    assert _q8gd_runtime_ok(m, running) == result


def test_litert_runtime_version_is_the_pinned_package(monkeypatch):
    pins = dict(line.split("==") for line in (ROOT / "scripts/requirements.txt").read_text().split())
    assert litert_runtime_version() == pins["ai-edge-litert"]
    monkeypatch.setattr(_q8gd, "LITERT_DIST", "velmora-no-such-distribution")
    assert litert_runtime_version() is None


BLOCK = 4 * 1024 * 1024


@pytest.mark.parametrize("size, reads", [(0, 1), (1, 2), (BLOCK - 1, 2), (BLOCK, 2), (BLOCK + 1, 3)])
def test_file_digest_in_4mib_blocks(tmp_path, monkeypatch, size, reads):
    data = bytes((i * 131) & 0xFF for i in range(size))
    p = tmp_path / "variant.tflite"
    p.write_bytes(data)
    counts = []

    class CountingFile:
        def __init__(self, f):
            self.f = f

        def readinto(self, b):
            assert len(b) == BLOCK
            counts.append(self.f.readinto(b))
            return counts[-1]

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.f.close()

    monkeypatch.setattr(_q8gd, "open", lambda *a, **k: CountingFile(open(*a, **k)), raising=False)
    digest = _file_sha256(str(p))
    assert digest == hashlib.sha256(data).hexdigest()
    assert len(counts) == reads and counts[-1] == 0
    if size == 0:
        assert digest == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
