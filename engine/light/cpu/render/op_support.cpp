/*
 * Formats shapes for error texts and reads integer attributes through the C API, where a failed
 * read releases its status and leaves the caller's value alone.
 */
#include "render/op_support.h"

#include <utility>

namespace le {

std::string shapeText(const std::vector<int64_t>& shape, const char* separator) {
  std::string t = "[";
  for (size_t i = 0; i < shape.size(); ++i) t += (i ? separator : "") + std::to_string(shape[i]);
  return t + "]";
}

void readIntAttribute(const OrtApi& api, const OrtKernelInfo* info, const char* name, int64_t& out) {
  int64_t v = 0;
  if (OrtStatus* st = api.KernelInfoGetAttribute_int64(info, name, &v)) {
    api.ReleaseStatus(st);
    return;
  }
  out = v;
}

// Asks for the length with a null buffer first, then fetches into a local vector, so a failure in
// the second call cannot leave out half written.
void readIntsAttribute(const OrtApi& api, const OrtKernelInfo* info, const char* name, std::vector<int64_t>& out) {
  size_t n = 0;
  if (OrtStatus* st = api.KernelInfoGetAttributeArray_int64(info, name, nullptr, &n)) {
    api.ReleaseStatus(st);
    return;
  }
  std::vector<int64_t> v(n);
  if (OrtStatus* st = api.KernelInfoGetAttributeArray_int64(info, name, v.data(), &n)) {
    api.ReleaseStatus(st);
    return;
  }
  v.resize(n);
  out = std::move(v);
}

}  // namespace le
