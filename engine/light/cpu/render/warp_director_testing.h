// The generated warp-director models (tests/fixtures/onnx_passes.py) for the
// warp pass tests: their bytes, their nodes, inputs for a session over any of
// them, and runs that compare two sessions.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "render/custom_ops.h"
#include "render/onnx_wire.h"
#include "render/ort_test_util.h"

namespace le::testing {

inline std::vector<uint8_t> warpDirector(const std::string& variant) {
  return readFixture("warp_director/" + variant + ".onnx");
}

struct NodeFacts {
  std::string name, opType, domain;
  std::vector<std::string> inputs, outputs;
  ByteView payload;
};

// The nodes of the model's graph in order.
inline std::vector<NodeFacts> nodesOf(const std::vector<uint8_t>& model) {
  std::vector<GraphNodeView> nodes;
  parseGraphNodes(modelGraph(model), nodes);
  std::vector<NodeFacts> out;
  for (const auto& n : nodes)
    out.push_back({stringField(n.payload, 3), n.opType, stringField(n.payload, 7), n.inputs, n.outputs, n.payload});
  return out;
}

// Names of the graph's entries under one GraphProto field (11 inputs, 12 outputs, 13 value_info).
inline std::vector<std::string> graphEntries(const std::vector<uint8_t>& model, int field) {
  std::vector<std::string> names;
  WireReader r(modelGraph(model));
  WireField f;
  while (nextField(r, f))
    if (f.is(field, 2)) names.push_back(stringField(f.payload(), 1));
  return names;
}

// Inputs for every input of the session, by name: a picture in [0, 1),
// driving keypoints in [-0.6, 0.6) with the source ones near them, anything
// else in [-1, 1).
inline std::vector<std::pair<std::string, Tensor>> warpDirectorFeeds(Ort::Session& session, uint32_t seed) {
  Ort::AllocatorWithDefaultOptions alloc;
  std::vector<std::pair<std::string, Tensor>> feeds;
  const Tensor* driving = nullptr;
  for (size_t i = 0; i < session.GetInputCount(); ++i) {
    const std::string name = session.GetInputNameAllocated(i, alloc).get();
    const auto shape = session.GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
    if (name == "P_rgb") feeds.emplace_back(name, randomTensor(shape, 0.0f, 1.0f, seed + i));
    else if (name == "kp_driving") feeds.emplace_back(name, randomTensor(shape, -0.6f, 0.6f, seed + i));
    else feeds.emplace_back(name, randomTensor(shape, -1.0f, 1.0f, seed + i));
  }
  for (const auto& [name, t] : feeds)
    if (name == "kp_driving") driving = &t;
  for (auto& [name, t] : feeds) {
    if (name != "kp_source" || !driving) continue;
    for (size_t k = 0; k < t.size(); ++k) t.data[k] = driving->data[k] + 0.15f * t.data[k];
  }
  return feeds;
}

inline std::vector<Tensor> runFeeds(Ort::Session& session, const std::vector<std::pair<std::string, Tensor>>& feeds) {
  std::vector<std::pair<std::string, const Tensor*>> in;
  for (const auto& [name, t] : feeds) in.emplace_back(name, &t);
  return run(session, in);
}

// The largest difference between two models' outputs on the same inputs
// (the first model's input names and shapes), over every output.
inline float outputsDiffer(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t seed) {
  auto sa = makeSession(a, {registerGridSampleFast}, 2);
  auto sb = makeSession(b, {registerGridSampleFast}, 2);
  const auto feeds = warpDirectorFeeds(*sa, seed);
  const auto ya = runFeeds(*sa, feeds), yb = runFeeds(*sb, feeds);
  EXPECT_EQ(ya.size(), yb.size());
  float worst = 0;
  for (size_t i = 0; i < ya.size() && i < yb.size(); ++i) worst = std::max(worst, maxAbsDiff(ya[i], yb[i]));
  return worst;
}

}  // namespace le::testing
