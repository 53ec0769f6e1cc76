// Byte builders for the tests of the model-byte passes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "render/onnx_wire.h"

namespace le::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Field `field` as a length-delimited payload.
inline Bytes ld(uint32_t field, const Bytes& payload) {
  Bytes out;
  appendLengthDelimited(out, field, payload);
  return out;
}

inline Bytes ld(uint32_t field, const std::string& s) {
  Bytes out;
  appendLengthDelimited(out, field, s);
  return out;
}

// Field `field` as a varint.
inline Bytes vi(uint32_t field, uint64_t v) {
  Bytes out;
  appendVarint(out, uint64_t{field} << 3);
  appendVarint(out, v);
  return out;
}

// An attribute {name, s} as node field 5.
inline Bytes stringAttribute(const char* name, const char* value) {
  return ld(5, ld(1, std::string(name)) + ld(4, std::string(value)));
}

}  // namespace le::testing
