// What the library's ONNX Runtime operators share: their refusals, shapes
// written out for those texts, and integer attributes read from the kernel
// info.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compute/refuse.h"

namespace le {

// Throws std::runtime_error "<domain>::<op>: <text>".
[[noreturn]] inline void refuse(const char* domain, const char* op, const std::string& text) {
  refuse(std::string(domain) + "::" + op, text);
}

// The dimensions in brackets, joined by `separator`: "[1, 3, 64, 64]".
std::string shapeText(const std::vector<int64_t>& shape, const char* separator = ", ");

// The int64 attribute `name` into `out`; a missing or unreadable attribute
// leaves `out` as it was.
void readIntAttribute(const OrtApi& api, const OrtKernelInfo* info, const char* name, int64_t& out);

// The int64 array attribute `name` into `out`; likewise.
void readIntsAttribute(const OrtApi& api, const OrtKernelInfo* info, const char* name, std::vector<int64_t>& out);

}  // namespace le
