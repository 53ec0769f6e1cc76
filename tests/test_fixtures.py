import numpy as np
import onnxruntime as ort

from tests.fixtures import onnx_models


def test_affine_model_runs_in_onnxruntime():
    model = onnx_models.affine_model()
    sess = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    x = np.array([[1, 2, 3], [-1, 0, 4]], dtype=np.float32)
    (y,) = sess.run(None, {"x": x})
    np.testing.assert_array_equal(y, x * np.float32([1.5, -2.0, 0.25]) + np.float32([0.5, 1.0, -3.0]))
