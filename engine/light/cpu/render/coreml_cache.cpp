/*
 * Tests the version pointer before reading it, so null and empty both become unknown.
 */
#include "render/coreml_cache.h"

#include <onnxruntime_c_api.h>

namespace le {

std::string coremlCacheDir(const std::string& base) {
  const char* version = OrtGetApiBase()->GetVersionString();
  return base + "/.coreml_cache/ort" + (version && *version ? version : "unknown");
}

}  // namespace le
