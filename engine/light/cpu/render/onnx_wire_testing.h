// Byte builders for the tests of the model-byte passes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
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

// One node over float inputs and one float output "y" of unknown shape, as
// model bytes. A dimension is a size or a symbol; an input without
// dimensions has rank 0. `attributes` are encoded NodeProto attribute fields
// (le::appendIntAttribute and the like).
using Dim = std::variant<int64_t, std::string>;
struct NodeInput {
  std::string name;
  std::vector<Dim> dims;
};

inline std::vector<uint8_t> floatValueInfo(const std::string& name, const std::vector<Dim>* dims) {
  std::vector<uint8_t> tensor = {0x08, 0x01};  // elem_type FLOAT
  if (dims) {
    std::vector<uint8_t> shape;
    for (const Dim& d : *dims) {
      std::vector<uint8_t> dim;
      if (const int64_t* v = std::get_if<int64_t>(&d)) {
        dim.push_back(0x08);
        le::appendVarint(dim, static_cast<uint64_t>(*v));
      } else {
        le::appendLengthDelimited(dim, 2, std::get<std::string>(d));
      }
      le::appendLengthDelimited(shape, 1, dim);
    }
    le::appendLengthDelimited(tensor, 2, shape);
  }
  std::vector<uint8_t> type, info;
  le::appendLengthDelimited(type, 1, tensor);
  le::appendLengthDelimited(info, 1, name);
  le::appendLengthDelimited(info, 2, type);
  return info;
}

inline std::vector<uint8_t> oneNodeModel(const std::string& opType, const std::string& domain,
                                         const std::vector<NodeInput>& inputs,
                                         const std::vector<uint8_t>& attributes = {}, int opset = 17) {
  std::vector<uint8_t> node, graph, model = {0x08, 0x08};  // ir_version 8
  for (const auto& i : inputs) le::appendLengthDelimited(node, 1, i.name);
  le::appendLengthDelimited(node, 2, std::string("y"));
  le::appendLengthDelimited(node, 3, std::string("node"));
  le::appendLengthDelimited(node, 4, opType);
  node.insert(node.end(), attributes.begin(), attributes.end());
  if (!domain.empty()) le::appendLengthDelimited(node, 7, domain);
  le::appendLengthDelimited(graph, 1, node);
  le::appendLengthDelimited(graph, 2, std::string("one_node"));
  for (const auto& i : inputs) le::appendLengthDelimited(graph, 11, floatValueInfo(i.name, &i.dims));
  le::appendLengthDelimited(graph, 12, floatValueInfo("y", nullptr));
  le::appendLengthDelimited(model, 7, graph);
  auto addOpset = [&model](const std::string& d, int version) {
    std::vector<uint8_t> entry;
    le::appendLengthDelimited(entry, 1, d);
    entry.push_back(0x10);
    le::appendVarint(entry, static_cast<uint64_t>(version));
    le::appendLengthDelimited(model, 8, entry);
  };
  addOpset("", opset);
  if (!domain.empty()) addOpset(domain, 1);
  return model;
}

}  // namespace le::testing
