// The model runtime chain: a generated ONNX model, loaded from memory through
// the ONNX Runtime C++ API, runs and gives the expected numbers.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string fixture(const char* rel) {
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  return std::string(dir ? dir : "fixtures") + "/" + rel;
}

TEST(OrtSmoke, GeneratedModelRunsFromMemory) {
  std::ifstream f(fixture("onnx/affine.onnx"), std::ios::binary);
  ASSERT_TRUE(f) << "missing fixture " << fixture("onnx/affine.onnx");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration; the session is then created from these bytes, not from a path.
  const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "smoke");
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(1);
  Ort::Session session(env, bytes.data(), bytes.size(), opts);
  ASSERT_EQ(session.GetInputCount(), 1u);

  // CreateTensor wraps this array without copying it, so x has to stay alive and in place until
  // Run has returned.
  std::array<float, 6> x{1, 2, 3, -1, 0, 4};
  const std::array<int64_t, 2> shape{2, 3};
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value in = Ort::Value::CreateTensor<float>(mem, x.data(), x.size(), shape.data(), shape.size());
  const char* inNames[] = {"x"};
  const char* outNames[] = {"y"};
  auto out = session.Run(Ort::RunOptions{nullptr}, inNames, &in, 1, outNames, 1);
  ASSERT_EQ(out.size(), 1u);
  const float* y = out[0].GetTensorData<float>();
  const float w[3] = {1.5f, -2.0f, 0.25f}, b[3] = {0.5f, 1.0f, -3.0f};
  // Weights and offsets repeat per column of the 2 x 3 input, hence i % 3: element 3 is -1 * 1.5 +
  // 0.5 = -1, and element 5 is 4 * 0.25 - 3 = -2.
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(y[i], x[i] * w[i % 3] + b[i % 3]) << i;
  EXPECT_EQ(std::string(Ort::GetVersionString()), "1.29.0");
}

}  // namespace
