// Where ONNX Runtime's CoreML provider keeps its compiled models for a
// bundle: a directory under the bundle named after the runtime version, so a
// runtime upgrade never reads another version's cache.
#pragma once

#include <string>

namespace le {

// base + "/.coreml_cache/ort" + the ONNX Runtime version string ("unknown"
// when the runtime reports none), with no separator before the version.
std::string coremlCacheDir(const std::string& base);

}  // namespace le
