"""The tessera fixtures are what they claim: the hand-written checkpoints read
under Python's own unpickler (stub torch classes) as the same state dict."""

import collections
import io
import pickle
import zipfile

import numpy as np
import pytest

from tests.fixtures import tessera


class FloatStorage:
    pass


def _rebuild_tensor_v2(storage, offset, shape, stride, requires_grad, hooks):
    return ("tensor", storage, offset, tuple(shape), tuple(stride))


class StubUnpickler(pickle.Unpickler):
    allowed = {("collections", "OrderedDict"): collections.OrderedDict,
               ("torch._utils", "_rebuild_tensor_v2"): _rebuild_tensor_v2,
               ("torch", "FloatStorage"): FloatStorage}

    def find_class(self, module, name):
        try:
            return self.allowed[(module, name)]
        except KeyError:
            raise pickle.UnpicklingError(f"{module}.{name} is not allowed") from None

    def persistent_load(self, pid):
        kind, storage_type, key, location, numel = pid
        assert kind == "storage" and storage_type is FloatStorage and location == "cpu"
        return key, numel


def read_checkpoint(blob: bytes) -> dict[str, np.ndarray]:
    with zipfile.ZipFile(io.BytesIO(blob)) as z:
        state = StubUnpickler(io.BytesIO(z.read("archive/data.pkl"))).load()
        out = {}
        for name, (_, (key, numel), offset, shape, stride) in state.items():
            data = np.frombuffer(z.read(f"archive/data/{key}"), "<f4")
            assert data.size == numel
            assert stride == tuple(int(np.prod(shape[i + 1:])) for i in range(len(shape)))
            out[name] = data[offset:offset + int(np.prod(shape))].reshape(shape)
    assert isinstance(state, collections.OrderedDict)
    assert state._metadata[""] == {"version": 1}
    return out


@pytest.mark.parametrize("syn,offsets", [(True, {}), (False, {"cand.0.bias": 16})])
def test_checkpoint_reads_back_under_pythons_unpickler(syn, offsets):
    weights = tessera.head_weights(syn)
    got = read_checkpoint(tessera.head_pt(weights, offsets=offsets))
    assert list(got) == list(weights)
    for name, arr in weights.items():
        assert got[name].shape == arr.shape
        np.testing.assert_array_equal(got[name], arr)
    assert sum(a.size for a in got.values()) == (4082 if syn else 3489)


def test_foreign_callables_stay_foreign():
    program = tessera.pickle_cases()["os_system"]
    with pytest.raises(pickle.UnpicklingError, match="os.system is not allowed"):
        StubUnpickler(io.BytesIO(program)).load()
