// Int8ConvVNNI (float in, its input quantisation included, float out)
// against ONNX Runtime's own int8 and float convolutions of the same shape
// and weights, each model built in memory and run through a session:
//   QLinearConv          uint8 in, uint8 out (the input already quantised)
//   QLinearConv dynamic  DynamicQuantizeLinear -> QLinearConv -> DequantizeLinear
//   ConvInteger          DynamicQuantizeLinear -> ConvInteger -> Cast -> Mul -> Mul -> Add
//   Conv                 float
// on one thread and on le::pool::threads() threads for both sides. The pool
// size is fixed per process, so the one-thread figures of Int8ConvVNNI come
// from this program re-run with QUILL_CORE_THREADS=1. Each inner kernel this
// processor runs is measured: the AVX-VNNI one, the AVX-512 VNNI form of the
// same kernel (the tests' stand-in where AVX-VNNI is missing) and the scalar
// one. Ratios are baseline wall time / our wall time: above 1 means faster.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compute/pool.h"
#include "ratio.h"
#include "render/int8_conv.h"
#include "render/int8_conv_testing.h"

namespace {

using le::int8conv::Path;

// Times one convolution in several formulations over three shapes, with one thread and with the
// full pool. build() turns a shape and its shared data into a session, runSession times it, and
// the register functions create the benchmarks under names made by key(). The parent process first
// runs itself as a child for our one-thread figures and merges the printed results into its own
// tables, so printRatios can look up everything by name. The kernel is 3x3 throughout, which is
// where the 3 in the output size comes from.
struct Shape {
  const char* name;
  int64_t cin, h, w, cout, stride, pad;
  // With h = 64, padding 1 and stride 1 this is (64 + 2 - 3) / 1 + 1 = 64; with no padding and
  // stride 2 it is 61 / 2 + 1 = 31, the division rounding down.
  int64_t hout() const { return (h + 2 * pad - 3) / stride + 1; }
  int64_t wout() const { return (w + 2 * pad - 3) / stride + 1; }
};

// The names become part of the RESULT lines, which are read back with %s, so they must not contain
// spaces. The loops below and data() count on exactly three entries.
const Shape kShapes[] = {
    {"64x64x64_to64_pad1", 64, 64, 64, 64, 1, 1},
    {"128x32x32_to128", 128, 32, 32, 128, 1, 0},
    {"85x64x64_to96_stride2", 85, 64, 64, 96, 2, 0},
};

const Path kPaths[] = {Path::AvxVnni, Path::Avx512Vnni, Path::Scalar};

// Inputs and weights of one shape, shared by every model.
struct Data {
  std::vector<float> x, scale, bias, wFloat;
  std::vector<uint8_t> xq;
  std::vector<int8_t> w;
  std::vector<int32_t> biasQ;
  // The seed depends on the shape alone, so the child process and the parent generate identical
  // inputs and weights.
  explicit Data(const Shape& s) {
    std::mt19937 rng(static_cast<uint32_t>(s.cin * 1000 + s.cout));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Weights leave out -128, which keeps their range symmetric around a zero point of 0.
    std::uniform_int_distribution<int> q(-127, 127), b(0, 255);
    x.resize(s.cin * s.h * s.w);
    for (float& v : x) v = u(rng);
    xq.resize(x.size());
    for (auto& v : xq) v = static_cast<uint8_t>(b(rng));
    // Nine weights for each pair of input and output channel: 64 * 64 * 9 = 36864 for the first
    // shape.
    w.resize(s.cout * s.cin * 9);
    for (auto& v : w) v = static_cast<int8_t>(q(rng));
    scale.assign(s.cout, 0.01f);
    bias.resize(s.cout);
    for (float& v : bias) v = u(rng);
    biasQ.resize(s.cout);
    for (auto& v : biasQ) v = q(rng);
    wFloat.resize(w.size());
    // Uses the same factor as scale, so the float convolution has the real values that the int8
    // weights stand for: 100 becomes 1.0.
    for (size_t i = 0; i < w.size(); ++i) wFloat[i] = w[i] * 0.01f;
  }
};

const Data& data(int shape) {
  // The first call builds the data for all three shapes, before any timed loop, and later calls
  // only pick one.
  static const Data d0(kShapes[0]), d1(kShapes[1]), d2(kShapes[2]);
  const Data* all[] = {&d0, &d1, &d2};
  return *all[shape];
}

Ort::Env& env() {
  static Ort::Env e(ORT_LOGGING_LEVEL_ERROR, "bench_int8_conv");
  return e;
}

Ort::ValueInfo tensorInfo(const std::string& name, ONNXTensorElementDataType type, const std::vector<int64_t>& dims) {
  Ort::TensorTypeAndShapeInfo shape(type, dims);
  Ort::TypeInfo info = Ort::TypeInfo::CreateTensorInfo(shape.GetConst());
  return Ort::ValueInfo(name, info.GetConst());
}

// Declared ahead because Builder::session uses it.
Ort::SessionOptions options(int threads);

// One graph built node by node through the model editor API.
struct Builder {
  Ort::Graph graph;
  std::vector<Ort::ValueInfo> inputs, outputs;
  Ort::AllocatorWithDefaultOptions alloc;

  template <class T>
  void init(const std::string& name, const std::vector<T>& values, const std::vector<int64_t>& dims) {
    // The tensor owns its memory and the values are copied in, so callers may pass temporaries
    // such as {0.05f}. Empty dims make a scalar, which holds one element.
    Ort::Value v = Ort::Value::CreateTensor<T>(alloc, dims.data(), dims.size());
    std::copy(values.begin(), values.end(), v.GetTensorMutableData<T>());
    graph.AddInitializer(name, v, false);
  }
  void node(const char* op, const char* domain, const std::vector<std::string>& in, const std::vector<std::string>& out,
            const Shape* conv = nullptr) {
    std::vector<Ort::OpAttr> attrs;
    // Convolution nodes get their stride and padding from the shape, the same on all sides; other
    // nodes are created without attributes.
    if (conv) {
      const int64_t strides[2] = {conv->stride, conv->stride};
      const int64_t pads[4] = {conv->pad, conv->pad, conv->pad, conv->pad};
      attrs.emplace_back("strides", strides, 2, ORT_OP_ATTR_INTS);
      attrs.emplace_back("pads", pads, 4, ORT_OP_ATTR_INTS);
    }
    // Naming the node after its first output keeps node names distinct, since output names are
    // unique within a graph.
    Ort::Node n(op, domain, out[0] + "_node", in, out, attrs);
    graph.AddNode(n);
  }
  // Call this once per Builder: the graph's ownership passes to the model, which leaves the
  // Builder without a graph to extend.
  std::unique_ptr<Ort::Session> session(int threads) {
    graph.SetInputs(inputs);
    graph.SetOutputs(outputs);
    // The empty domain is the standard ONNX operator set, here at version 17.
    Ort::Model model({{"", 17}});
    model.AddGraph(graph);
    return std::make_unique<Ort::Session>(env(), model, options(threads));
  }
};

constexpr auto kF32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr auto kU8 = ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;

enum class Model { Ours, QLinear, QLinearDynamic, ConvInteger, FloatConv };

// The Int8ConvVNNI model as bytes: X -> Int8ConvVNNI(F, scale, bias) -> y.
std::vector<uint8_t> oursModel(const Shape& s, const Data& d) {
  // Passes the int8 weights with their scales and the float bias, the same numbers that the
  // ConvInteger graph uses.
  return le::testing::int8ConvModelBytes({{1, s.cin, s.h, s.w},
                                          {s.cout, s.cin, 3, 3},
                                          d.w,
                                          d.scale,
                                          d.bias,
                                          std::vector<int64_t>{s.stride, s.stride},
                                          std::vector<int64_t>{s.pad, s.pad, s.pad, s.pad},
                                          {},
                                          {}});
}

Ort::SessionOptions options(int threads) {
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(threads);
  opts.SetInterOpNumThreads(1);
  opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  // Waiting workers sleep instead of spinning, so they do not take processor time from other
  // threads.
  opts.AddConfigEntry("session.intra_op.allow_spinning", "0");
  return opts;
}

// Our operator comes as finished model bytes and returns early; the baselines are assembled node
// by node below. Errors surface as Ort::Exception and are handled in runSession.
std::unique_ptr<Ort::Session> build(Model m, const Shape& s, const Data& d, int threads) {
  if (m == Model::Ours) {
    const std::vector<uint8_t> bytes = oursModel(s, d);
    Ort::SessionOptions opts = options(1);  // the operator fans out over le::pool
    le::registerInt8ConvVNNI(opts);
    return std::make_unique<Ort::Session>(env(), bytes.data(), bytes.size(), opts);
  }
  Builder b;
  const std::vector<int64_t> xDims = {1, s.cin, s.h, s.w}, yDims = {1, s.cout, s.hout(), s.wout()};
  const std::vector<int64_t> wDims = {s.cout, s.cin, 3, 3}, perChannel = {1, s.cout, 1, 1};
  // The plain QLinear model is quantised at both ends; the others take and return floats, so their
  // conversions fall inside the measured time.
  b.inputs.push_back(tensorInfo("X", m == Model::QLinear ? kU8 : kF32, xDims));
  b.outputs.push_back(tensorInfo("y", m == Model::QLinear ? kU8 : kF32, yDims));
  const std::vector<int8_t> zerosI8(s.cout, 0);
  // Shared by the two QLinearConv graphs. With scale 0.05 and zero point 128, the output bytes
  // cover (0 - 128) * 0.05 = -6.4 up to (255 - 128) * 0.05 = 6.35.
  auto qlinearInits = [&] {
    b.init<int8_t>("W", d.w, wDims);
    b.init<float>("w_scale", d.scale, {s.cout});
    b.init<int8_t>("w_zp", zerosI8, {s.cout});
    b.init<float>("y_scale", {0.05f}, {});
    b.init<uint8_t>("y_zp", {128}, {});
  };
  switch (m) {
    // Already returned above; the case keeps the switch complete.
    case Model::Ours:
      break;
    case Model::QLinear:
      qlinearInits();
      // A stored byte q means (q - 128) * 0.01, so 228 is 1.0.
      b.init<float>("x_scale", {0.01f}, {});
      b.init<uint8_t>("x_zp", {128}, {});
      b.init<int32_t>("B", d.biasQ, {s.cout});
      b.node("QLinearConv", "", {"X", "x_scale", "x_zp", "W", "w_scale", "w_zp", "y_scale", "y_zp", "B"}, {"y"}, &s);
      break;
    case Model::QLinearDynamic:
      qlinearInits();
      // The three outputs are the quantised data, its scale and its zero point, found anew from
      // the input in each run and fed to the convolution below.
      b.node("DynamicQuantizeLinear", "", {"X"}, {"xq", "xs", "xzp"});
      // Leaves out the bias. An integer bias is expressed in units of input scale times weight
      // scale, and the input scale is not known until the graph runs.
      b.node("QLinearConv", "", {"xq", "xs", "xzp", "W", "w_scale", "w_zp", "y_scale", "y_zp"}, {"yq"}, &s);
      b.node("DequantizeLinear", "", {"yq", "y_scale", "y_zp"}, {"y"});
      break;
    case Model::ConvInteger:
      b.init<int8_t>("W", d.w, wDims);
      // The extra dimensions of size 1 let the per-channel values broadcast over [1, cout, hout,
      // wout].
      b.init<float>("w_scale", d.scale, perChannel);
      b.init<float>("bias", d.bias, perChannel);
      b.node("DynamicQuantizeLinear", "", {"X"}, {"xq", "xs", "xzp"});
      // The zero point of the weights is omitted and therefore counts as 0.
      b.node("ConvInteger", "", {"xq", "W", "xzp"}, {"acc"}, &s);
      {
        // Cast needs a "to" attribute, which node() does not offer, so this node is put together
        // by hand.
        std::vector<Ort::OpAttr> to;
        const int64_t f32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
        to.emplace_back("to", &f32, 1, ORT_OP_ATTR_INT);
        Ort::Node cast("Cast", "", "cast", {"acc"}, {"accf"}, to);
        b.graph.AddNode(cast);
      }
      // Rescales the integer sums to real values: an accumulator of 5000 with input scale 0.008
      // and weight scale 0.01 becomes 5000 * 0.008 * 0.01 = 0.4 before the bias is added.
      b.node("Mul", "", {"accf", "xs"}, {"m1"});
      b.node("Mul", "", {"m1", "w_scale"}, {"m2"});
      b.node("Add", "", {"m2", "bias"}, {"y"});
      break;
    case Model::FloatConv:
      b.init<float>("W", d.wFloat, wDims);
      b.init<float>("bias", d.bias, {s.cout});
      b.node("Conv", "", {"X", "W", "bias"}, {"y"}, &s);
      break;
  }
  return b.session(threads);
}

void runSession(benchmark::State& st, Model m, int shape, int threads, Path path) {
  const Shape& s = kShapes[shape];
  const Data& d = data(shape);
  std::unique_ptr<Ort::Session> session;
  try {
    // The path is forced while the session is being built and released straight after, on the
    // error route too, so one benchmark's choice does not carry over to the next.
    le::int8conv::testing::forcePath(path);
    session = build(m, s, d, threads);
    le::int8conv::testing::resetPath();
  } catch (const Ort::Exception& e) {
    le::int8conv::testing::resetPath();
    st.SkipWithError(e.what());
    return;
  }
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t xDims[4] = {1, s.cin, s.h, s.w};
  // The tensor is a view of the shared data, which must outlive the loop; it does, being static.
  // The const_cast is needed because the API takes a mutable pointer, though the tensor serves
  // purely as an input.
  Ort::Value x = m == Model::QLinear
                     ? Ort::Value::CreateTensor<uint8_t>(mem, const_cast<uint8_t*>(d.xq.data()), d.xq.size(), xDims, 4)
                     : Ort::Value::CreateTensor<float>(mem, const_cast<float*>(d.x.data()), d.x.size(), xDims, 4);
  const char* in[] = {"X"};
  const char* out[] = {"y"};
  Ort::RunOptions run;
  for (auto _ : st) {
    auto y = session->Run(run, in, &x, 1, out, 1);
    benchmark::DoNotOptimize(y);
  }
}

const char* modelName(Model m) {
  switch (m) {
    case Model::Ours: return "Int8ConvVNNI";
    case Model::QLinear: return "QLinearConv";
    case Model::QLinearDynamic: return "QLinearConv_dynamic";
    case Model::ConvInteger: return "ConvInteger";
    default: return "Conv";
  }
}

// The benchmark's name; reports add "/real_time" (see result()).
std::string key(Model m, int shape, int threads, Path path = Path::Scalar) {
  // Gives names such as "Conv/128x32x32_to128/t1". Our operator gets its path appended as well;
  // for the baselines the path argument is ignored.
  std::string k = std::string(modelName(m)) + "/" + kShapes[shape].name + "/t" + std::to_string(threads);
  if (m == Model::Ours) k += std::string("/") + le::int8conv::pathName(path);
  return k;
}

// UseRealTime makes the library add this suffix, so registration uses key() and lookups use
// result().
std::string result(Model m, int shape, int threads, Path path = Path::Scalar) {
  return key(m, shape, threads, path) + "/real_time";
}

// Kernels this processor lacks are not registered. The lambda captures by value because it runs
// long after the loop variables have gone.
void registerOurs(int threads) {
  for (int shape = 0; shape < 3; ++shape)
    for (Path p : kPaths)
      if (le::int8conv::supported(p))
        benchmark::RegisterBenchmark(key(Model::Ours, shape, threads, p).c_str(), [=](benchmark::State& st) {
          runSession(st, Model::Ours, shape, threads, p);
        })->UseRealTime()->Unit(benchmark::kMillisecond);
}

void registerBaselines(int threads) {
  for (int shape = 0; shape < 3; ++shape)
    for (Model m : {Model::QLinear, Model::QLinearDynamic, Model::ConvInteger, Model::FloatConv})
      benchmark::RegisterBenchmark(key(m, shape, threads).c_str(), [=](benchmark::State& st) {
        // The path has no influence on these graphs and fills the parameter.
        runSession(st, m, shape, threads, Path::Scalar);
      })->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Our one-thread figures from a child process with a one-thread pool.
bool childTimes(int argc, char** argv) {
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return false;
  // readlink does not terminate the string; the size passed above leaves one byte free for this.
  self[len] = 0;
  // The first variable sends the child into the short branch of main, the second limits its pool.
  // The caller's arguments follow, so a benchmark filter applies to the child as well.
  std::string cmd = std::string("LE_BENCH_INT8_CHILD=1 QUILL_CORE_THREADS=1 '") + self + "' --benchmark_color=false";
  for (int i = 1; i < argc; ++i) cmd += std::string(" '") + argv[i] + "'";
  std::printf("== Int8ConvVNNI on a one-thread pool (child process)\n");
  // Shows the heading before the wait for the child begins.
  std::fflush(stdout);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    char name[512];
    double wall, cpu;
    const char* at = std::strstr(line, "RESULT ");  // after any colour codes
    // The width of 511 leaves room for the terminator in name. Lines that do not match are passed
    // through, so the child's own report stays visible.
    if (at && std::sscanf(at, "RESULT %511s %lf %lf", name, &wall, &cpu) == 3) {
      // Stored under the child's benchmark name, which is the same string result() builds here, so
      // later lookups do not care which process did the measuring.
      le::bench::wallTimes()[name] = wall;
      le::bench::times()[name] = cpu;
    } else {
      std::fputs(line, stdout);
    }
  }
  // Waits for the child to end; a non-zero exit status counts as failure even if some results were
  // read.
  return pclose(p) == 0;
}

void printRatios(int pool) {
  std::printf("\nratios: baseline wall time / Int8ConvVNNI wall time (above 1: Int8ConvVNNI faster)\n");
  for (int shape = 0; shape < 3; ++shape)
    for (int t : {1, pool}) {
      for (Path p : kPaths) {
        if (!le::int8conv::supported(p)) continue;
        const std::string ours = result(Model::Ours, shape, t, p);
        std::printf("%s t%d %-11s:", kShapes[shape].name, t, le::int8conv::pathName(p));
        for (Model m : {Model::QLinear, Model::QLinearDynamic, Model::ConvInteger, Model::FloatConv})
          std::printf("  vs %s %.2f", modelName(m), le::bench::wallRatio(result(m, shape, t), ours));
        if (p != Path::Scalar)
          std::printf("  vs scalar %.2f", le::bench::wallRatio(result(Model::Ours, shape, t, Path::Scalar), ours));
        std::printf("\n");
      }
      // With a pool of one thread both list entries are 1, and leaving here avoids printing the
      // same block twice.
      if (t == pool) break;
    }
  // Prefers the AVX-VNNI kernel and otherwise judges the AVX-512 VNNI form, never the scalar one.
  const Path best = le::int8conv::supported(Path::AvxVnni) ? Path::AvxVnni : Path::Avx512Vnni;
  if (!le::int8conv::supported(Path::AvxVnni))
    std::printf("this processor has no AVX-VNNI: the dot-product kernel was measured in its AVX-512 VNNI form\n");
  for (int shape = 0; shape < 3; ++shape) {
    // The goal is checked at one thread only, with the child's time for our side and this
    // process's time for QLinearConv.
    const double r = le::bench::wallRatio(result(Model::QLinear, shape, 1), result(Model::Ours, shape, 1, best));
    std::printf("target %s: %s path >= QLinearConv on one thread: %.2f %s\n", kShapes[shape].name,
                le::int8conv::pathName(best), r, r >= 1.0 ? "met" : "NOT met");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The child must branch off before childTimes, or it would start a child of its own.
  if (std::getenv("LE_BENCH_INT8_CHILD")) {
    registerOurs(1);
    return le::bench::runWithRatios(argc, argv, [] {
      // The order of name, wall time and CPU time is the one childTimes scans for.
      for (const auto& [name, wall] : le::bench::wallTimes())
        std::printf("RESULT %s %.6f %.6f\n", name.c_str(), wall, le::bench::times()[name]);
    });
  }
  const int pool = le::pool::threads();
  // Runs to completion before anything is measured here, so the two processes do not compete for
  // the processor. After a failure the program still goes on with its own benchmarks.
  if (!childTimes(argc, argv)) std::printf("the one-thread child run failed\n");
  // With a pool of one thread the child's figures already cover this case, and registering again
  // would repeat the same names.
  if (pool > 1) registerOurs(pool);
  registerBaselines(1);
  if (pool > 1) registerBaselines(pool);
  return le::bench::runWithRatios(argc, argv, [pool] {
    std::printf("\npool threads %d; ONNX Runtime %s\n", pool, Ort::GetVersionString().c_str());
    printRatios(pool);
  });
}
