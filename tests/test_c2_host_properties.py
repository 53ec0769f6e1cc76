"""The properties the fuzz targets under fuzz/py/ check, over generated
inputs (and any regression inputs those targets left behind)."""

import functools

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tests import c2_member_props as props
from tests.fuzz_regressions import python_targets, regression_inputs
from tests.fixtures import bundle_forms, hostile_archives, imx_bundles

SEEDS = list(bundle_forms.seed_files().values())
SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@st.composite
def mutated_seeds(draw):
    """A fixture archive with a few bytes changed, then maybe cut short."""
    data = bytearray(draw(st.sampled_from(SEEDS)))
    for _ in range(draw(st.integers(0, 6))):
        i = draw(st.integers(0, len(data) - 1))
        data[i] = draw(st.integers(0, 255))
    if draw(st.booleans()):
        del data[draw(st.integers(0, len(data))):]
    return bytes(data)


u64 = st.integers(0, 2**64 - 1)
entries = st.lists(st.builds(imx_bundles.Member, st.one_of(st.text(max_size=12), st.binary(max_size=12)),
                             st.binary(max_size=16), st.one_of(st.none(), u64), st.one_of(st.none(), u64)),
                   max_size=6)


@st.composite
def imx_blobs(draw):
    """Containers with arbitrary names, offsets and sizes, counts that may
    disagree with the table, and cuts anywhere."""
    members = draw(entries)
    count = draw(st.one_of(st.none(), st.integers(0, 8)))
    blob = imx_bundles.pack(members, version=draw(st.integers(0, 0xFFFF)), count=count)
    return blob[:draw(st.integers(0, len(blob)))] if draw(st.booleans()) else blob


# Sizes around the canon's, the ratio guard's floor and past both.
BOMB_SIZES = [0, 7, 299520, 299524, 1 << 20, (1 << 20) + 1, 12 << 20]


@functools.cache
def _bomb(size, density):
    return hostile_archives.bomb(size, density=density)


@st.composite
def zip_bombs(draw):
    """Archives of members that inflate far past the file (zeros), at about
    the guard's ratio (one random byte in 330) or less, whose entries may
    lie about their size or their CRC."""
    members = {}
    for name in draw(st.lists(st.sampled_from(["canon.bin", "canon.f32", "combined_litert.tflite", "x"]),
                              min_size=1, max_size=3)):
        size = draw(st.sampled_from(BOMB_SIZES))
        m = _bomb(size, draw(st.sampled_from([0, 40, 330])))
        lie = draw(st.sampled_from([0, 0, 0, 1, -1, 4, 1 << 20, -size, 1 << 31]))
        members[name] = m._replace(size=max(0, size + lie), crc=m.crc ^ draw(st.sampled_from([0, 0, 1])))
    return hostile_archives.zip_bytes(members)


blobs = st.one_of(st.binary(max_size=600), mutated_seeds(), imx_blobs(), zip_bombs())


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    return tmp_path_factory.mktemp("props") / "input.bin"


@SETTINGS
@given(data=blobs)
def test_imx_toc_never_raises_and_repacks(scratch, data):
    props.check_imx_toc(scratch, data)


@SETTINGS
@given(data=blobs)
def test_bundle_reading_raises_only_reader_errors(scratch, data):
    props.check_bundle_members(scratch, data)


@pytest.mark.parametrize("name", sorted(bundle_forms.seed_files()))
def test_seed_inputs_hold_both_properties(scratch, name):
    blob = bundle_forms.seed_files()[name]
    props.check_imx_toc(scratch, blob)
    props.check_bundle_members(scratch, blob)


@pytest.mark.parametrize("case", regression_inputs("imx_toc"), ids=lambda p: p.name)
def test_imx_toc_regressions(scratch, case):
    props.check_imx_toc(scratch, case.read_bytes())


@pytest.mark.parametrize("case", regression_inputs("bundle_members"), ids=lambda p: p.name)
def test_bundle_members_regressions(scratch, case):
    props.check_bundle_members(scratch, case.read_bytes())


@pytest.mark.parametrize("target", python_targets())
def test_every_python_fuzz_target_has_inputs_to_replay(target):
    assert regression_inputs(target), f"fuzz/regressions/py_{target}/ holds no inputs for fuzz/py/{target}.py"
