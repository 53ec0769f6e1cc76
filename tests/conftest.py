"""Every test process runs with ONNX Runtime's telemetry off, whatever it
imports first: ONNX Runtime reads ORT_DISABLE_TELEMETRY once, when it first
starts, and otherwise leaves session files in the temporary folder and a
database under ~/.cache/Microsoft/DeveloperTools/.onnxruntime. The programs
the tests start inherit it."""

import os

os.environ["ORT_DISABLE_TELEMETRY"] = "1"
