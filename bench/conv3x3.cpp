// 3x3 convolution on the blend head's shapes (7 -> 16 and 16 -> 16 channels,
// 64x32 planes): the dispatched kernel against ONNX Runtime's Conv, both on
// one thread. The Conv model is built in memory with the model editor API.
#include <benchmark/benchmark.h>
#include <hwy/targets.h>
#include <onnxruntime_cxx_api.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compute/conv3x3.h"
#include "compute/dispatch.h"
#include "ratio.h"

namespace {

// Every benchmark works on the same Layer buffers, so both sides convolve identical random data.
// The kernel benchmarks pass them straight to conv3x3Range. The ONNX Runtime one copies weights
// and bias into a one-node graph, then binds input and output in place. The benchmark argument, 7
// or 16, picks the layer and also ends the benchmark's name, by which main looks up the times for
// its ratios.
constexpr int kH = 32, kW = 64, kOut = 16;

// Planes lie one after another, and weights run output channel, input channel, row, column, the
// order Conv expects for W. With cin = 7 that is 7 * 32 * 64 = 14336 input floats and 16 * 7 * 9 =
// 1008 weights.
struct Layer {
  int cin;
  std::vector<float> in, weights, bias, out;
  explicit Layer(int c) : cin(c), in(c * kH * kW), weights(kOut * c * 9), bias(kOut), out(kOut * kH * kW) {
    // Seeding with the channel count gives a layer the same numbers in each process.
    std::mt19937 rng(static_cast<uint32_t>(c));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (auto* v : {&in, &weights, &bias})
      for (auto& x : *v) x = u(rng);
  }
};

Layer& layer(int cin) {
  // Built on first use and then shared, so both layers keep their addresses for the whole run. An
  // argument other than 7 gets the 16-channel layer.
  static Layer l7(7), l16(16);
  return cin == 7 ? l7 : l16;
}

void BM_Kernel_Conv(benchmark::State& st) {
  auto& l = layer(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    le::simd::conv3x3Range(l.in.data(), 1, l.cin, kH, kW, l.weights.data(), l.bias.data(), kOut, l.out.data(), 0,
                           kOut);
    benchmark::ClobberMemory();
  }
}

// The AVX2 copy, whatever target this processor would choose.
void BM_Kernel_Conv_AVX2(benchmark::State& st) {
  // HWY_AVX2 is a mask with a single bit set, and the slot is that bit's index plus one: a mask of
  // 512 would give slot 10.
  le::simd::testing::forceSlot(__builtin_ctzll(HWY_AVX2) + 1);
  BM_Kernel_Conv(st);
  // Later kernel runs and the target name printed by main must see the processor's own choice
  // again.
  le::simd::testing::resetChoice();
}

// The environment has to outlive its sessions, which are locals of the benchmark; a function
// static does.
Ort::Env& env() {
  static Ort::Env e(ORT_LOGGING_LEVEL_ERROR, "bench_conv3x3");
  return e;
}

Ort::ValueInfo tensorInfo(const std::string& name, const std::vector<int64_t>& dims) {
  Ort::TensorTypeAndShapeInfo shape(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, dims);
  Ort::TypeInfo type = Ort::TypeInfo::CreateTensorInfo(shape.GetConst());
  return Ort::ValueInfo(name, type.GetConst());
}

// X [1, cin, 32, 64] -> Conv(W, B; 3x3, pads 1) -> Y [1, 16, 32, 64].
std::unique_ptr<Ort::Session> convSession(const Layer& l) {
  Ort::Graph graph;
  std::vector<Ort::ValueInfo> inputs;
  inputs.push_back(tensorInfo("X", {1, l.cin, kH, kW}));
  std::vector<Ort::ValueInfo> outputs;
  outputs.push_back(tensorInfo("Y", {1, kOut, kH, kW}));
  graph.SetInputs(inputs);
  graph.SetOutputs(outputs);
  Ort::AllocatorWithDefaultOptions alloc;
  auto addInit = [&](const char* name, const std::vector<float>& data, const std::vector<int64_t>& dims) {
    // The runtime allocates this tensor and the values are copied in; the final false marks the
    // data as not external, so the model does not point into the layer's vectors.
    Ort::Value v = Ort::Value::CreateTensor<float>(alloc, dims.data(), dims.size());
    std::copy(data.begin(), data.end(), v.GetTensorMutableData<float>());
    graph.AddInitializer(name, v, false);
  };
  addInit("W", l.weights, {kOut, l.cin, 3, 3});
  addInit("B", l.bias, {kOut});
  // One pixel of padding on each side keeps the plane size: 32 + 2 - 3 + 1 = 32 rows.
  const int64_t kernel[2] = {3, 3}, pads[4] = {1, 1, 1, 1};
  std::vector<Ort::OpAttr> attrs;
  attrs.emplace_back("kernel_shape", kernel, 2, ORT_OP_ATTR_INTS);
  attrs.emplace_back("pads", pads, 4, ORT_OP_ATTR_INTS);
  Ort::Node conv("Conv", "", "conv", {"X", "W", "B"}, {"Y"}, attrs);
  graph.AddNode(conv);
  Ort::Model model({{"", 17}});
  model.AddGraph(graph);
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(1);
  opts.SetInterOpNumThreads(1);
  opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  return std::make_unique<Ort::Session>(env(), model, opts);
}

void BM_Ort_Conv(benchmark::State& st) {
  auto& l = layer(static_cast<int>(st.range(0)));
  std::unique_ptr<Ort::Session> session;
  try {
    // Building and optimizing the graph happens before the timed loop, so only Run is measured.
    session = convSession(l);
  } catch (const Ort::Exception& e) {
    st.SkipWithError(e.what());
    return;
  }
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t inDims[4] = {1, l.cin, kH, kW}, outDims[4] = {1, kOut, kH, kW};
  // These tensors wrap the layer's vectors without copying. Passing y already bound makes Run
  // write into l.out instead of allocating an output each time.
  Ort::Value x = Ort::Value::CreateTensor<float>(mem, l.in.data(), l.in.size(), inDims, 4);
  Ort::Value y = Ort::Value::CreateTensor<float>(mem, l.out.data(), l.out.size(), outDims, 4);
  const char* inNames[] = {"X"};
  const char* outNames[] = {"Y"};
  Ort::RunOptions run;
  for (auto _ : st) {
    session->Run(run, inNames, &x, 1, outNames, &y, 1);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_Kernel_Conv)->Arg(7)->Arg(16);
BENCHMARK(BM_Kernel_Conv_AVX2)->Arg(7)->Arg(16);
BENCHMARK(BM_Ort_Conv)->Arg(7)->Arg(16);

}  // namespace

int main(int argc, char** argv) {
  return le::bench::runWithRatios(argc, argv, [] {
    std::printf("target %s, %dx%d planes, one thread\n", le::simd::target(), kW, kH);
    for (const char* c : {"7", "16"}) {
      // The baseline's time comes first, so 2.0 means the kernel takes half as long as Conv.
      std::printf("ratio %s->16 channels: speed vs ONNX Runtime Conv %.2fx\n", c,
                  le::bench::timeRatio(std::string("BM_Ort_Conv/") + c, std::string("BM_Kernel_Conv/") + c));
      std::printf("ratio %s->16 channels, AVX2 copy: speed vs ONNX Runtime Conv %.2fx\n", c,
                  le::bench::timeRatio(std::string("BM_Ort_Conv/") + c, std::string("BM_Kernel_Conv_AVX2/") + c));
    }
  });
}
