"""The int8-decoder checks (processor flags, the manifest's binding, the
runtime gate, the variant's digest) and the selection that walks them."""

import hashlib
import json
import os
import pathlib

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tests import c2_host_props as props
from tests.fixtures.system_files import cpuinfo, flags_line
from tests.fuzz_regressions import regression_inputs
from velmora._cadrel2._tflite_host import (
    _file_sha256, _q8gd, _q8gd_bound, _q8gd_runtime_ok, _select_q8gd, int8_dot_isa, litert_runtime_version,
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


# ------------------------------------------------------------------ selection

VARIANT = b"the int8-decoder variant"
V = hashlib.sha256(VARIANT).hexdigest()
SELECTED = "[q8gd] SELECTED combined_litert_q8gd.tflite (int8 decoder; cpu {isa}; sha " + V[:12] + " bound; {why})"
TAIL = " — serving combined_litert.tflite"
VNNI = cpuinfo(flags_line("avx512_vnni"))


def variant_manifest(**block):
    good = {"sha256": V, "base_member": "combined_litert.tflite", "base_sha256": BASE}
    return {"members_sha256": {"combined_litert_q8gd.tflite": V, "combined_litert.tflite": BASE},
            "litert_q8gd": {**good, **block}}


def write_bundle(root, manifest=None, variant=VARIANT, cpu=VNNI):
    """A directory bundle with the variant and ``manifest`` (a JSON value,
    raw bytes, or absent when None), and a processor description."""
    bundle = root / "bundle"
    bundle.mkdir()
    if variant is not None:
        (bundle / "combined_litert_q8gd.tflite").write_bytes(variant)
    if manifest is not None:
        raw = manifest if isinstance(manifest, bytes) else json.dumps(manifest).encode()
        (bundle / "manifest.json").write_bytes(raw)
    (root / "cpuinfo").write_text(cpu)
    return str(bundle), str(root / "cpuinfo")


NOT_RECORDED_WHY = "gate runtime not recorded (published before 2026-10-05)"
SELECT_CASES = [
    # (name, CADREL2_Q8GD or None, manifest, variant, cpuinfo, selected, line)
    ("ungated", None, variant_manifest(), VARIANT, VNNI, True,
     SELECTED.format(isa="avx512_vnni", why=NOT_RECORDED_WHY)),
    ("gated on this runtime", "auto", variant_manifest(gate={"runtime": "2.4.1"}), VARIANT, VNNI, True,
     SELECTED.format(isa="avx512_vnni", why="gated on this runtime (ai-edge-litert 2.4.1)")),
    ("only avx_vnni, switch on", "1", variant_manifest(), VARIANT, cpuinfo(flags_line("avx_vnni")), True,
     SELECTED.format(isa="avx_vnni", why=NOT_RECORDED_WHY)),
    ("both flags", "force", variant_manifest(), VARIANT, cpuinfo(flags_line("avx_vnni", "avx512_vnni")), True,
     SELECTED.format(isa="avx512_vnni", why=NOT_RECORDED_WHY)),
    ("switch off, normalised", " Off ", variant_manifest(), VARIANT, VNNI, False,
     "[q8gd] off (CADREL2_Q8GD=off)" + TAIL),
    ("switch 0 before the processor", "0", None, VARIANT, cpuinfo(flags_line()), False,
     "[q8gd] off (CADREL2_Q8GD=0)" + TAIL),
    ("no int8 dot product", "yes", None, VARIANT, cpuinfo(flags_line()), False,
     "[q8gd] FALLBACK: this CPU has no int8 dot product (no avx512_vnni / avx_vnni; int8 measured 0.88-0.93x"
     " on AVX2)" + TAIL),
    ("unbound", "", {"members_sha256": {}}, VARIANT, VNNI, False, "[q8gd] FALLBACK: " + UNBOUND + TAIL),
    ("stale", None, variant_manifest(base_sha256="0" * 64), VARIANT, VNNI, False,
     f"[q8gd] FALLBACK: STALE: cut from combined_litert.tflite 000000000000, the header declares {BASE[:12]}" + TAIL),
    ("gated on another runtime", None, variant_manifest(gate={"runtime": "2.3.0"}), VARIANT, VNNI, False,
     "[q8gd] FALLBACK: gated on ai-edge-litert 2.3.0, this process runs 2.4.1 — re-gate it" + TAIL),
    ("upper-case digest", None, {"members_sha256": {"combined_litert_q8gd.tflite": V.upper(),
                                                    "combined_litert.tflite": BASE},
                                 "litert_q8gd": {"sha256": V.upper(), "base_member": "combined_litert.tflite",
                                                 "base_sha256": BASE}}, VARIANT, VNNI, False,
     f"[q8gd] FALLBACK: bytes {V[:12]} != declared {V.upper()[:12]}" + TAIL),
    ("a byte longer than declared", None, variant_manifest(), VARIANT + b"!", VNNI, False,
     f"[q8gd] FALLBACK: bytes {hashlib.sha256(VARIANT + b'!').hexdigest()[:12]} != declared {V[:12]}" + TAIL),
    ("empty variant bound to the empty digest", None,
     {"members_sha256": {"combined_litert_q8gd.tflite": hashlib.sha256(b"").hexdigest(),
                         "combined_litert.tflite": BASE},
      "litert_q8gd": {"sha256": hashlib.sha256(b"").hexdigest(), "base_member": "combined_litert.tflite",
                      "base_sha256": BASE}}, b"", VNNI, True,
     "[q8gd] SELECTED combined_litert_q8gd.tflite (int8 decoder; cpu avx512_vnni; sha "
     + hashlib.sha256(b"").hexdigest()[:12] + f" bound; {NOT_RECORDED_WHY})"),
    # Errors decline like any failed gate, naming the error.
    ("no manifest", None, None, VARIANT, VNNI, False,
     "[q8gd] FALLBACK: FileNotFoundError: [Errno 2] No such file or directory: '{manifest}'" + TAIL),
    ("manifest not UTF-8", None, b'{"a": "\xff"}', VARIANT, VNNI, False,
     "[q8gd] FALLBACK: UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 7: invalid start byte"
     + TAIL),
    ("manifest not JSON", None, b"{", VARIANT, VNNI, False,
     "[q8gd] FALLBACK: JSONDecodeError: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"
     + TAIL),
    ("manifest a list", None, [1], VARIANT, VNNI, False,
     "[q8gd] FALLBACK: TypeError: manifest is not a JSON object" + TAIL),
    ("flags line without a colon", None, variant_manifest(), VARIANT, "flags avx512_vnni\n", False,
     "[q8gd] FALLBACK: IndexError: list index out of range" + TAIL),
    # Manifest text cannot add a line to the host log.
    ("line break in the gate", None, variant_manifest(gate={"runtime": "2\n[render-stream-host-tflite] FATAL: x\r"}),
     VARIANT, VNNI, False,
     "[q8gd] FALLBACK: gated on ai-edge-litert 2\\n[render-stream-host-tflite] FATAL: x\\r, this process runs 2.4.1"
     " — re-gate it" + TAIL),
]


@pytest.mark.parametrize("mode, manifest_, variant, cpu, selected, line", [c[1:] for c in SELECT_CASES],
                         ids=[c[0] for c in SELECT_CASES])
def test_select_q8gd(tmp_path, monkeypatch, mode, manifest_, variant, cpu, selected, line):
    if mode is None:
        monkeypatch.delenv("CADREL2_Q8GD", raising=False)
    else:
        monkeypatch.setenv("CADREL2_Q8GD", mode)
    monkeypatch.setattr(_q8gd, "litert_runtime_version", lambda: "2.4.1")
    bundle, cpu_path = write_bundle(tmp_path, manifest_, variant, cpu)
    path, got = _select_q8gd(bundle, cpuinfo=cpu_path)
    assert got == line.format(manifest=os.path.join(bundle, "manifest.json"))
    assert path == (os.path.join(bundle, "combined_litert_q8gd.tflite") if selected else None)


def test_select_q8gd_declines_on_an_unreadable_variant_or_runtime(tmp_path, monkeypatch):
    monkeypatch.delenv("CADREL2_Q8GD", raising=False)
    bundle, cpu = write_bundle(tmp_path, variant_manifest(gate={"runtime": "2.4.1"}))

    def refuse(path):
        raise PermissionError(13, "Permission denied", path)

    monkeypatch.setattr(_q8gd, "_file_sha256", refuse)
    variant = os.path.join(bundle, "combined_litert_q8gd.tflite")
    assert _select_q8gd(bundle, cpu) == (
        None, f"[q8gd] FALLBACK: PermissionError: [Errno 13] Permission denied: '{variant}'" + TAIL)
    monkeypatch.setattr(_q8gd, "litert_runtime_version", lambda: None)
    assert _select_q8gd(bundle, cpu) == (
        None, "[q8gd] FALLBACK: gated on ai-edge-litert 2.4.1, this process's runtime is unreadable" + TAIL)


@pytest.mark.parametrize("form", ["zip", "imx", "no variant", "variant is a folder", "missing"])
def test_select_q8gd_answers_only_for_a_directory_with_the_variant(tmp_path, form):
    from tests.fixtures import bundle_forms

    members = {"combined_litert_q8gd.tflite": VARIANT, "manifest.json": json.dumps(variant_manifest()).encode()}
    forms = bundle_forms.write_forms(tmp_path, members)
    bundle = {"zip": forms["zip"], "imx": forms["imx"], "no variant": tmp_path / "empty",
              "variant is a folder": tmp_path / "folder", "missing": tmp_path / "nothing"}[form]
    if form == "no variant":
        bundle.mkdir()
    if form == "variant is a folder":
        (bundle / "combined_litert_q8gd.tflite").mkdir(parents=True)
    assert _select_q8gd(str(bundle), str(tmp_path / "cpuinfo")) == (None, "")


Q8GD_SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow,
                                                                                 HealthCheck.function_scoped_fixture])


@Q8GD_SETTINGS
@given(data=st.binary(max_size=400) | st.builds(
    props.q8gd_input,
    st.recursive(st.none() | st.booleans() | st.text(max_size=70) | st.integers(),
                 lambda inner: st.lists(inner, max_size=3) | st.dictionaries(
                     st.sampled_from(["members_sha256", "litert_q8gd", "sha256", "base_member", "base_sha256",
                                      "gate", "runtime", "combined_litert.tflite", "combined_litert_q8gd.tflite"]),
                     inner, max_size=5), max_leaves=12).map(lambda v: json.dumps(v).encode()),
    st.sampled_from([VNNI.encode(), cpuinfo(flags_line()).encode(), b"flags avx_vnni", b"\xff"]),
    st.integers(0, 3)))
def test_q8gd_select_property(tmp_path_factory, data):
    props.check_q8gd(tmp_path_factory.mktemp("q8"), data)


@pytest.mark.parametrize("name", sorted(props.q8gd_seeds()))
def test_q8gd_select_property_on_seeds(tmp_path, name):
    props.check_q8gd(tmp_path, props.q8gd_seeds()[name])


@pytest.mark.parametrize("case", regression_inputs("q8gd_select"), ids=lambda p: p.name)
def test_q8gd_select_regressions(tmp_path, case):
    props.check_q8gd(tmp_path, case.read_bytes())
