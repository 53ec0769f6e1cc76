// Model bytes with one Int8ConvVNNI node, for the benchmark and the fuzz
// target: input "X" (float, of the given shape or any), output "y", constant
// initializers "F" (int8), "scale" and "bias", and the attributes that are set.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "render/onnx_wire.h"

namespace le::testing {

struct Int8ConvModel {
  std::vector<int64_t> x;  // X's shape; empty: not declared
  std::vector<int64_t> f;  // [Cout, Cin, kH, kW]
  std::vector<int8_t> weights;
  std::vector<float> scale, bias;
  std::optional<std::vector<int64_t>> strides, pads, dilations;
  std::optional<int64_t> group;
};

// A float ValueInfoProto, with a shape when `dims` is not empty.
inline std::vector<uint8_t> floatValueInfo(const std::string& name, const std::vector<int64_t>& dims) {
  std::vector<uint8_t> tensor = {0x08, 0x01};  // elem_type FLOAT
  if (!dims.empty()) {
    std::vector<uint8_t> shape;
    for (int64_t d : dims) {
      std::vector<uint8_t> dim = {0x08};
      appendVarint(dim, static_cast<uint64_t>(d));
      appendLengthDelimited(shape, 1, dim);
    }
    appendLengthDelimited(tensor, 2, shape);
  }
  std::vector<uint8_t> type, info;
  appendLengthDelimited(type, 1, tensor);
  appendLengthDelimited(info, 1, name);
  appendLengthDelimited(info, 2, type);
  return info;
}

inline std::vector<uint8_t> int8ConvModelBytes(const Int8ConvModel& m) {
  std::vector<uint8_t> node, graph, model = {0x08, 0x08};  // ir_version 8
  for (const char* in : {"X", "F", "scale", "bias"}) appendLengthDelimited(node, 1, std::string(in));
  appendLengthDelimited(node, 2, std::string("y"));
  appendLengthDelimited(node, 3, std::string("conv"));
  appendLengthDelimited(node, 4, std::string("Int8ConvVNNI"));
  if (m.strides) appendIntsAttribute(node, "strides", m.strides->data(), m.strides->size());
  if (m.pads) appendIntsAttribute(node, "pads", m.pads->data(), m.pads->size());
  if (m.dilations) appendIntsAttribute(node, "dilations", m.dilations->data(), m.dilations->size());
  if (m.group) appendIntAttribute(node, "group", *m.group);
  appendLengthDelimited(node, 7, std::string("com.velmora.int8"));
  appendLengthDelimited(graph, 1, node);
  appendLengthDelimited(graph, 2, std::string("int8_conv"));
  appendInitializer(graph, "F", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8, m.f,
                    reinterpret_cast<const uint8_t*>(m.weights.data()), m.weights.size());
  appendInitializer(graph, "scale", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {static_cast<int64_t>(m.scale.size())},
                    reinterpret_cast<const uint8_t*>(m.scale.data()), m.scale.size() * sizeof(float));
  appendInitializer(graph, "bias", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {static_cast<int64_t>(m.bias.size())},
                    reinterpret_cast<const uint8_t*>(m.bias.data()), m.bias.size() * sizeof(float));
  appendLengthDelimited(graph, 11, floatValueInfo("X", m.x));
  appendLengthDelimited(graph, 12, floatValueInfo("y", {}));
  appendLengthDelimited(model, 7, graph);
  for (const auto& [domain, version] : {std::pair<std::string, int>{"", 17}, {"com.velmora.int8", 1}}) {
    std::vector<uint8_t> entry;
    appendLengthDelimited(entry, 1, domain);
    entry.push_back(0x10);
    appendVarint(entry, static_cast<uint64_t>(version));
    appendLengthDelimited(model, 8, entry);
  }
  return model;
}

}  // namespace le::testing
