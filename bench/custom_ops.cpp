// The com.velmora operators against ONNX Runtime's own kernels on the same
// shapes, every session on one intra-op thread:
//   GridSampleFast against GridSample (bilinear, border) on [1,3,512,512] and
//   [1,32,128,128] with grids of the image's size;
//   WarpDirector and WarpDirectorFused (flow [1,2,256,256], factor 2) against
//   GridSample bilinear on the 12 planes the warp samples and bicubic on the
//   3-channel source with the same grid, and against the whole standard
//   subgraph they replace;
//   and, for the record, the plain le::gridsample_fast against OpenCV's remap
//   (linear, replicated border) plane by plane.
// Models are one-node model bytes built in memory; the standard subgraphs
// come from the test fixtures' generator (Python).
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compute/dispatch.h"
#include "ratio.h"
#include "render/custom_ops.h"
#include "render/onnx_wire_testing.h"
#include "render/warp_kernels.h"

#ifdef LE_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using le::testing::NodeInput;
using le::testing::oneNodeModel;

// Measures operator speed by running one model per benchmark, single-threaded, and comparing wall
// times at the end. Every session benchmark passes a factory to runSession, which obtains a Runner
// (a session with its inputs already bound) before the timed loop and then calls run() repeatedly.
// Factories keep their Runners in function-local statics, so repeated calls reuse a session, and
// all sessions share this one environment, created on first use. The factories draw inputs from
// fixed seeds, so competitors see comparable data. main finds the timings by benchmark name, so
// registered names and arguments must agree with the strings built there.
Ort::Env& env() {
  static Ort::Env e(ORT_LOGGING_LEVEL_ERROR, "bench_custom_ops");
  return e;
}

// A fixed seed gives the same values on every call, so two runners that ask for the same seed,
// size and range work on identical data.
std::vector<float> uniform(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Encodes one string attribute as a field of an ONNX node: the name goes in field 1, the value in
// field 4, and the finished message is wrapped as field 5 of the node. Results can be joined end
// to end, because a repeated protobuf field is just its entries in sequence.
std::vector<uint8_t> stringAttr(const char* name, const char* value) {
  std::vector<uint8_t> a, out;
  le::appendLengthDelimited(a, 1, std::string(name));
  le::appendLengthDelimited(a, 4, std::string(value));
  // Field 20 with wire type 0 has the tag 20 * 8 + 0 = 160, which needs two varint bytes, A0 01;
  // the 3 after it is the value.
  a.insert(a.end(), {0xA0, 0x01, 0x03});  // type STRING
  le::appendLengthDelimited(out, 5, a);
  return out;
}

// A sampling grid that wanders a little around the identity, as a warp's does.
std::vector<float> warpGrid(int H, int W, uint32_t seed) {
  // The grid spans 2 units across the image, so an offset of 0.02 is 0.02 * 512 / 2 = 5.12 pixels
  // at width 512 and 1.28 at width 128.
  std::vector<float> g = uniform(2 * static_cast<size_t>(H) * W, -0.02f, 0.02f, seed);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // Adds the centre of pixel x in the convention of align_corners = 0. For W = 512, x = 0
      // gives 1/512 - 1 = -0.998 and x = 511 gives 1023/512 - 1 = +0.998. Pairs are stored x
      // first, then y.
      g[2 * (static_cast<size_t>(y) * W + x)] += (2.0f * x + 1) / W - 1;
      g[2 * (static_cast<size_t>(y) * W + x) + 1] += (2.0f * y + 1) / H - 1;
    }
  return g;
}

// The product of shape must match data.size(), since both go straight into the tensor that is
// bound to the session.
struct Input {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> data;
};

// A session over model bytes with its inputs bound once.
struct Runner {
  std::unique_ptr<Ort::Session> session;
  // values and inNames point into these elements, so the vector must not be resized or its buffers
  // replaced once the constructor has run.
  std::vector<Input> inputs;
  std::vector<Ort::Value> values;
  std::vector<const char*> inNames, outNames;
  std::vector<std::string> outNameStore;

  // Takes the inputs by value and moves them into the member first; everything bound below refers
  // to that member, not to the caller's vector.
  Runner(const std::vector<uint8_t>& model, std::vector<Input> in, bool custom) : inputs(std::move(in)) {
    Ort::SessionOptions opts;
    opts.SetIntraOpNumThreads(1);
    opts.SetInterOpNumThreads(1);
    opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    opts.AddConfigEntry("session.intra_op.allow_spinning", "0");
    // Registration has to come before the session is created, because that is when the node's
    // domain and operator name are resolved.
    if (custom) le::registerGridSampleFast(opts);
    session = std::make_unique<Ort::Session>(env(), model.data(), model.size(), opts);
    const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    for (auto& i : inputs) {
      // The tensor wraps the existing buffer without copying it, so a run reads i.data directly.
      values.push_back(Ort::Value::CreateTensor<float>(mem, i.data.data(), i.data.size(), i.shape.data(),
                                                       i.shape.size()));
      inNames.push_back(i.name.c_str());
    }
    Ort::AllocatorWithDefaultOptions alloc;
    // The allocated name is freed at the end of the statement, after its text has been copied into
    // outNameStore.
    for (size_t k = 0; k < session->GetOutputCount(); ++k)
      outNameStore.push_back(session->GetOutputNameAllocated(k, alloc).get());
    // Pointers are taken in a second pass, once outNameStore has stopped growing. A reallocation
    // moves the strings, and short ones keep their characters inside the object, so earlier
    // pointers would dangle.
    for (auto& n : outNameStore) outNames.push_back(n.c_str());
  }
  // The outputs are allocated by the session in each run, so that cost is part of the measured
  // time for custom and standard operators alike.
  void run() {
    auto out = session->Run(Ort::RunOptions{nullptr}, inNames.data(), values.data(), values.size(), outNames.data(),
                            outNames.size());
    benchmark::DoNotOptimize(out.data());
  }
};

// Derives the model's input declarations from the very inputs that will be bound, so the declared
// and actual shapes cannot drift apart.
std::vector<NodeInput> declared(const std::vector<Input>& in) {
  std::vector<NodeInput> out;
  for (const auto& i : in) {
    NodeInput n{i.name, {}};
    for (int64_t d : i.shape) n.dims.emplace_back(d);
    out.push_back(n);
  }
  return out;
}

// ---- GridSampleFast --------------------------------------------------------------

struct SampleShape {
  int C, H, W;
};
// The benchmark argument indexes this array, and main's shape labels follow the same order.
constexpr SampleShape kSampleShapes[] = {{3, 512, 512}, {32, 128, 128}};

// The grid has the image's own height and width, so the output is as large as X: 3 * 512 * 512 =
// 786432 floats for the first shape and 524288 for the second.
std::vector<Input> sampleInputs(const SampleShape& s) {
  return {{"X", {1, s.C, s.H, s.W}, uniform(static_cast<size_t>(s.C) * s.H * s.W, 0, 1, 1)},
          {"grid", {1, s.H, s.W, 2}, warpGrid(s.H, s.W, 2)}};
}

// Session construction stays outside the timed loop. An exception from the factory, such as an
// unknown operator or a fixture that could not be written, marks this benchmark as skipped and
// lets the others go on.
void runSession(benchmark::State& st, Runner* (*make)(int)) {
  Runner* r = nullptr;
  try {
    r = make(static_cast<int>(st.range(0)));
  } catch (const std::exception& e) {
    st.SkipWithError(e.what());
    return;
  }
  for (auto _ : st) r->run();
}

// The library may call a benchmark function several times while it settles the iteration count,
// hence the cache. If construction throws, the entry stays null and the next call tries again.
Runner* gsfRunner(int shape) {
  static std::map<int, std::unique_ptr<Runner>> cache;
  auto& r = cache[shape];
  if (!r) {
    auto in = sampleInputs(kSampleShapes[shape]);
    r = std::make_unique<Runner>(oneNodeModel("GridSampleFast", "com.velmora", declared(in)), in, true);
  }
  return r.get();
}

Runner* ortGridSampleRunner(int shape) {
  static std::map<int, std::unique_ptr<Runner>> cache;
  auto& r = cache[shape];
  if (!r) {
    auto in = sampleInputs(kSampleShapes[shape]);
    // These attributes put the standard operator in the mode being compared, and align_corners = 0
    // matches the pixel centres that warpGrid generates.
    std::vector<uint8_t> attrs = stringAttr("mode", "bilinear");
    const auto pad = stringAttr("padding_mode", "border");
    attrs.insert(attrs.end(), pad.begin(), pad.end());
    le::appendIntAttribute(attrs, "align_corners", 0);
    r = std::make_unique<Runner>(oneNodeModel("GridSample", "", declared(in), attrs), in, false);
  }
  return r.get();
}

void BM_GridSampleFast(benchmark::State& st) { runSession(st, gsfRunner); }
void BM_OrtGridSample(benchmark::State& st) { runSession(st, ortGridSampleRunner); }

// ---- warp ----------------------------------------------------------------------------

constexpr int kWarp = 512, kFlow = 256;

// The warp runners share these three arrays, so the fused and the plain node move the same image
// along the same positions. A flow of 0.01 is at most 0.01 * 512 / 2 = 2.56 pixels.
std::vector<float> g_source = uniform(3 * kWarp * kWarp, 0, 1, 10);
std::vector<float> g_flow = uniform(2 * kFlow * kFlow, -0.01f, 0.01f, 11);
std::vector<float> g_base = warpGrid(kWarp, kWarp, 12);

// The grid the warp samples: the upsampled flow plus the base.
std::vector<float> servedGrid() {
  // The tables must be filled before the row function uses them. Rows 0 to kWarp cover the whole
  // grid, 512 * 512 * 2 = 524288 floats, the same size as the base.
  le::WarpFlowTables t;
  le::warpFlowTables(kFlow, kFlow, kWarp, kWarp, 2, 2, t);
  std::vector<float> grid(g_base.size());
  le::warpFlowGridRows(g_flow.data(), g_base.data(), grid.data(), t, 0, kWarp, false);
  return grid;
}

Input sourceInput() { return {"P_rgb", {1, 3, kWarp, kWarp}, g_source}; }
Input gridInput() { return {"grid", {1, kWarp, kWarp, 2}, servedGrid()}; }

// The argument is unused and exists to fit the factory signature; registering with Arg(0) still
// puts "/0" in the name that main looks up.
Runner* warpRunner(int) {
  static std::unique_ptr<Runner> r;
  if (!r) {
    std::vector<Input> in = {sourceInput(), gridInput()};
    r = std::make_unique<Runner>(oneNodeModel("WarpDirector", "com.velmora", declared(in)), in, true);
  }
  return r.get();
}

// Takes the flow and the base as separate inputs, so building the grid is part of the timed work
// here, while warpRunner receives it ready-made.
Runner* warpFusedRunner(int) {
  static std::unique_ptr<Runner> r;
  if (!r) {
    std::vector<Input> in = {sourceInput(),
                             {"flow", {1, 2, kFlow, kFlow}, g_flow},
                             {"base", {kWarp, kWarp, 2}, g_base}};
    std::vector<uint8_t> attrs;
    // The factors tie the two resolutions together: 256 * 2 = 512, so kWarp must remain twice
    // kFlow.
    le::appendIntAttribute(attrs, "up_h", 2);
    le::appendIntAttribute(attrs, "up_w", 2);
    le::appendIntAttribute(attrs, "clip", 1);
    le::appendIntAttribute(attrs, "verify", 0);
    r = std::make_unique<Runner>(oneNodeModel("WarpDirectorFused", "com.velmora", declared(in), attrs), in, true);
  }
  return r.get();
}

// ONNX Runtime's GridSample on the warp's grid: bilinear on the 12 planes,
// or bicubic on the 3-channel source.
Runner* ortWarpSampleRunner(int cubic) {
  static std::map<int, std::unique_ptr<Runner>> cache;
  auto& r = cache[cubic];
  if (!r) {
    // Argument 0 selects 12 planes with bilinear sampling and 1 selects 3 planes with bicubic;
    // main relies on this numbering for its two ratios.
    const int C = cubic ? 3 : 12;
    std::vector<Input> in = {{"X", {1, C, kWarp, kWarp}, uniform(static_cast<size_t>(C) * kWarp * kWarp, 0, 1, 13)},
                             gridInput()};
    std::vector<uint8_t> attrs = stringAttr("mode", cubic ? "bicubic" : "bilinear");
    const auto pad = stringAttr("padding_mode", "border");
    attrs.insert(attrs.end(), pad.begin(), pad.end());
    le::appendIntAttribute(attrs, "align_corners", 0);
    r = std::make_unique<Runner>(oneNodeModel("GridSample", "", declared(in), attrs), in, false);
  }
  return r.get();
}

// The standard subgraph the warp node replaces (grid input), or the one the
// fused node replaces (the grid built from the flow, the output sliced and
// clipped), written by the fixture generator.
std::filesystem::path sourceRoot() {
  // Climbs from the executable's path until a directory contains the fixture generator, for
  // example from /a/build/bench/x through /a/build to /a. It stops at the root, whose parent is
  // itself, and falls back to the working directory, also when the link cannot be read.
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec);
  for (; !ec && dir.has_parent_path() && dir != dir.parent_path(); dir = dir.parent_path())
    if (std::filesystem::exists(dir / "tests/fixtures/onnx_passes.py")) return dir;
  return std::filesystem::current_path();
}

std::vector<uint8_t> subgraphModel(bool fused) {
  const auto root = sourceRoot();
  // The process id and the suffix keep concurrent runs, and the two variants within one run, from
  // overwriting each other's file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("le_bench_warp_" + std::to_string(getpid()) + (fused ? "_fused" : "") + ".onnx");
  // The first argument goes on Python's module path so that the tests package can be imported, and
  // the second is the file to write. The final print supplies the one number that ok has room for.
  const std::string script =
      "import sys; sys.path.insert(0, sys.argv[1]); from tests.fixtures import onnx_passes as fx; "
      "open(sys.argv[2], 'wb').write(fx.warp_subgraph_model(" +
      std::to_string(kWarp) + ", " + std::to_string(kWarp) +
      (fused ? ", grid='flow', exit_clip=True" : "") + ").SerializeToString()); print(1)";
  std::vector<double> ok(1);
  // runSession catches this and reports the benchmark as skipped, so a missing Python setup does
  // not end the program.
  if (!le::bench::pythonNumbers(script, root.string() + " " + path.string(), ok))
    throw std::runtime_error("the fixture generator could not write the warp subgraph");
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

// The fused variant binds the flow in place of the grid and has no base input, unlike
// WarpDirectorFused, which takes the base as its third.
Runner* subgraphRunner(int fused) {
  static std::map<int, std::unique_ptr<Runner>> cache;
  auto& r = cache[fused];
  if (!r) {
    std::vector<Input> in = {sourceInput()};
    in.push_back(fused ? Input{"flow", {1, 2, kFlow, kFlow}, g_flow} : gridInput());
    r = std::make_unique<Runner>(subgraphModel(fused != 0), in, false);
  }
  return r.get();
}

void BM_WarpDirector(benchmark::State& st) { runSession(st, warpRunner); }
void BM_WarpDirectorFused(benchmark::State& st) { runSession(st, warpFusedRunner); }
void BM_OrtWarpGridSample(benchmark::State& st) { runSession(st, ortWarpSampleRunner); }
void BM_OrtWarpSubgraph(benchmark::State& st) { runSession(st, subgraphRunner); }

// ---- plain kernel against OpenCV ---------------------------------------------------

void BM_KernelGridSample(benchmark::State& st) {
  // Calls the kernel directly, so these times contain no session overhead and should be set
  // against OpenCV rather than against the session benchmarks.
  const SampleShape& s = kSampleShapes[st.range(0)];
  const auto in = sampleInputs(s);
  std::vector<float> out(in[0].data.size());
  for (auto _ : st) {
    le::gridsample_fast(in[0].data.data(), in[1].data.data(), out.data(), s.C, s.H, s.W);
    benchmark::ClobberMemory();
  }
}

#ifdef LE_HAVE_OPENCV
void BM_OpenCvRemap(benchmark::State& st) {
  // Matches the single thread of the kernel; the setting applies to OpenCV as a whole, not just to
  // this benchmark.
  cv::setNumThreads(1);
  const SampleShape& s = kSampleShapes[st.range(0)];
  const auto in = sampleInputs(s);
  // The same sampling positions in pixels: x = ((1 + g) / 2) W - 1/2.
  cv::Mat mapX(s.H, s.W, CV_32F), mapY(s.H, s.W, CV_32F);
  for (int y = 0; y < s.H; ++y)
    for (int x = 0; x < s.W; ++x) {
      const float* g = in[1].data.data() + 2 * (static_cast<size_t>(y) * s.W + x);
      // For an undisturbed grid at x = 0 and W = 512, g is 1/512 - 1, so the result is (1/512) / 2
      // * 512 - 0.5 = 0, the index of the first pixel.
      mapX.at<float>(y, x) = ((1.0f + g[0]) * 0.5f) * s.W - 0.5f;
      mapY.at<float>(y, x) = ((1.0f + g[1]) * 0.5f) * s.H - 0.5f;
    }
  std::vector<float> out(in[0].data.size());
  const size_t plane = static_cast<size_t>(s.H) * s.W;
  for (auto _ : st) {
    // The channels lie in separate planes, not interleaved, so each is remapped as its own
    // one-channel image with the same two maps.
    for (int c = 0; c < s.C; ++c) {
      const cv::Mat src(s.H, s.W, CV_32F, const_cast<float*>(in[0].data.data() + c * plane));
      // dst already has the size and type that remap produces, so the result is written straight
      // into out with no allocation inside the loop.
      cv::Mat dst(s.H, s.W, CV_32F, out.data() + c * plane);
      cv::remap(src, dst, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OpenCvRemap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_GridSampleFast)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrtGridSample)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarpDirector)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarpDirectorFused)->Arg(0)->Unit(benchmark::kMillisecond);
// Argument 0 is bilinear on 12 planes and 1 is bicubic on 3.
BENCHMARK(BM_OrtWarpGridSample)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// Argument 0 is the graph fed with a grid and 1 the graph fed with the flow.
BENCHMARK(BM_OrtWarpSubgraph)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KernelGridSample)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return le::bench::runWithRatios(argc, argv, [] {
    using le::bench::timeRatio;
    std::printf("target %s, one intra-op thread\n", le::simd::target());
    const char* shapes[] = {"[1,3,512,512]", "[1,32,128,128]"};
    for (int i = 0; i < 2; ++i) {
      const std::string a = "/" + std::to_string(i);
      // The baseline is named first and our side second, so 12 ms against 4 ms reads as 3.00x.
      std::printf("ratio GridSampleFast %s: speed vs ONNX Runtime GridSample %.2fx\n", shapes[i],
                  timeRatio("BM_OrtGridSample" + a, "BM_GridSampleFast" + a));
      std::printf("ratio le::gridsample_fast %s: speed vs OpenCV remap per plane %.2fx\n", shapes[i],
                  timeRatio("BM_OpenCvRemap" + a, "BM_KernelGridSample" + a));
    }
    for (const char* op : {"WarpDirector", "WarpDirectorFused"}) {
      const std::string name = std::string("BM_") + op + "/0";
      std::printf("ratio %s [1,3,512,512]: speed vs ONNX Runtime GridSample bilinear on 12 planes %.2fx, "
                  "bicubic on 3 channels %.2fx\n",
                  op, timeRatio("BM_OrtWarpGridSample/0", name), timeRatio("BM_OrtWarpGridSample/1", name));
    }
    // Each node is paired with the graph that does the same work: variant 0 starts from a finished
    // grid, variant 1 from the flow.
    std::printf("ratio WarpDirector: speed vs the standard subgraph it replaces %.2fx\n",
                timeRatio("BM_OrtWarpSubgraph/0", "BM_WarpDirector/0"));
    std::printf("ratio WarpDirectorFused: speed vs the standard subgraph with its grid build and clip %.2fx\n",
                timeRatio("BM_OrtWarpSubgraph/1", "BM_WarpDirectorFused/0"));
  });
}
