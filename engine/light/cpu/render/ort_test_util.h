// ONNX Runtime sessions for the render tests: generated fixture models or
// one-node models built in memory, sessions with the custom domains a test
// registers, float tensors in and out, and the text of a failed run.
#pragma once

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "render/onnx_wire_testing.h"

namespace le::testing {

inline Ort::Env& ortEnv() {
  // Failed runs are expected in tests and reach them as exceptions.
  static Ort::Env env(ORT_LOGGING_LEVEL_FATAL, "le-test");
  return env;
}

inline std::string fixturePath(const std::string& rel) {
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  return std::string(dir ? dir : "fixtures") + "/" + rel;
}

// A generated fixture's bytes; throws when it is missing.
inline std::vector<uint8_t> readFixture(const std::string& rel) {
  std::ifstream f(fixturePath(rel), std::ios::binary);
  if (!f) throw std::runtime_error("missing fixture " + fixturePath(rel) + " (run the fixtures_generate test)");
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct Tensor {
  std::vector<int64_t> shape;
  std::vector<float> data;

  Tensor() = default;
  Tensor(std::vector<int64_t> s, std::vector<float> d) : shape(std::move(s)), data(std::move(d)) {}
  explicit Tensor(std::vector<int64_t> s, float fill = 0.0f) : shape(std::move(s)), data(count(shape), fill) {}

  static size_t count(const std::vector<int64_t>& s) {
    size_t n = 1;
    for (int64_t d : s) n *= static_cast<size_t>(d);
    return n;
  }
  size_t size() const { return data.size(); }
  float* ptr() { return data.data(); }
  const float* ptr() const { return data.data(); }
};

// Uniform values in [lo, hi).
inline Tensor randomTensor(std::vector<int64_t> shape, float lo, float hi, uint32_t seed) {
  Tensor t(std::move(shape));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  for (float& v : t.data) v = u(rng);
  return t;
}

// Adds a custom operator domain to session options (le::registerGridSampleFast and the like).
using RegisterFn = std::function<void(Ort::SessionOptions&)>;

inline Ort::SessionOptions sessionOptions(const std::vector<RegisterFn>& domains, int threads) {
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(threads);
  opts.SetInterOpNumThreads(1);
  opts.AddConfigEntry("session.intra_op.allow_spinning", "0");
  for (const auto& reg : domains) reg(opts);
  return opts;
}

inline std::unique_ptr<Ort::Session> makeSession(const std::vector<uint8_t>& model,
                                                 const std::vector<RegisterFn>& domains = {}, int threads = 1) {
  const Ort::SessionOptions opts = sessionOptions(domains, threads);
  return std::make_unique<Ort::Session>(ortEnv(), model.data(), model.size(), opts);
}

// Runs the session on named float inputs and returns every output in order.
inline std::vector<Tensor> run(Ort::Session& session, const std::vector<std::pair<std::string, const Tensor*>>& inputs) {
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> values;
  std::vector<const char*> inNames;
  for (const auto& [name, t] : inputs) {
    values.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(t->ptr()), t->size(), t->shape.data(),
                                                     t->shape.size()));
    inNames.push_back(name.c_str());
  }
  Ort::AllocatorWithDefaultOptions alloc;
  std::vector<Ort::AllocatedStringPtr> outNameHolders;
  std::vector<const char*> outNames;
  for (size_t i = 0; i < session.GetOutputCount(); ++i) {
    outNameHolders.push_back(session.GetOutputNameAllocated(i, alloc));
    outNames.push_back(outNameHolders.back().get());
  }
  auto outs = session.Run(Ort::RunOptions{nullptr}, inNames.data(), values.data(), values.size(), outNames.data(),
                          outNames.size());
  std::vector<Tensor> result;
  for (auto& v : outs) {
    const auto info = v.GetTensorTypeAndShapeInfo();
    Tensor t(info.GetShape());
    std::copy_n(v.GetTensorData<float>(), t.size(), t.data.begin());
    result.push_back(std::move(t));
  }
  return result;
}

// The message of the exception a run throws; "" when the run succeeds.
inline std::string runError(Ort::Session& session, const std::vector<std::pair<std::string, const Tensor*>>& inputs) {
  try {
    run(session, inputs);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Largest absolute difference; shapes must agree.
inline float maxAbsDiff(const Tensor& a, const Tensor& b) {
  EXPECT_EQ(a.shape, b.shape);
  if (a.shape != b.shape) return INFINITY;
  float m = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const float d = std::fabs(a.data[i] - b.data[i]);
    if (!(d <= m)) m = d;
  }
  return m;
}

}  // namespace le::testing
