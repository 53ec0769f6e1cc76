// Int8ConvVNNI in ONNX Runtime sessions: generated models against the numpy
// reference of its arithmetic on every inner kernel this processor runs,
// its refusals, and concurrent registration and runs.
#include "render/int8_conv.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <latch>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "render/ort_test_util.h"

namespace {

using le::int8conv::Path;
using le::testing::readFixture;
using le::testing::run;
using le::testing::Tensor;

// One line of the fixture index: the input's shape and the shape of the expected output.
struct Case {
  std::vector<int64_t> x, y;  // y empty: the node is refused
};

// Splits at commas, so "1,22,9,11" becomes {1, 22, 9, 11}; std::stoll throws on a piece that does
// not start with a number.
std::vector<int64_t> parseShape(const std::string& text) {
  std::vector<int64_t> s;
  std::stringstream in(text);
  for (std::string d; std::getline(in, d, ',');) s.push_back(std::stoll(d));
  return s;
}

// The index is read on the first call and then shared by the tests; being a function-local static,
// it is built once even if threads arrive together.
const std::map<std::string, Case>& cases() {
  static const std::map<std::string, Case> all = [] {
    std::map<std::string, Case> m;
    const std::vector<uint8_t> bytes = readFixture("int8_conv/index.txt");
    std::stringstream in(std::string(bytes.begin(), bytes.end()));
    // Each entry is three words separated by white space: name, input shape, output shape. A "-"
    // as the output shape marks a node that must be refused and becomes an empty y.
    for (std::string name, x, y; in >> name >> x >> y;) m[name] = {parseShape(x), y == "-" ? std::vector<int64_t>{} : parseShape(y)};
    return m;
  }();
  return all;
}

// Loads raw floats into a tensor of the given shape. The file must hold exactly the shape's
// element count times four bytes.
Tensor rawTensor(const std::string& file, const std::vector<int64_t>& shape) {
  const std::vector<uint8_t> bytes = readFixture("int8_conv/" + file);
  Tensor t(shape);
  EXPECT_EQ(bytes.size(), t.size() * sizeof(float)) << file;
  // A wrong size is reported above without ending the test, so the copy takes the smaller of the
  // two sizes and stays inside both buffers.
  std::memcpy(t.ptr(), bytes.data(), std::min(bytes.size(), t.size() * sizeof(float)));
  return t;
}

// The shapes come from the index, so a name that is not listed there throws from at().
Tensor input(const std::string& name) { return rawTensor(name + ".x", cases().at(name).x); }
Tensor expected(const std::string& name) { return rawTensor(name + ".y", cases().at(name).y); }

// A session whose kernels use `path`.
std::unique_ptr<Ort::Session> session(const std::string& name, Path path = le::int8conv::detectedPath()) {
  // The path is taken when a kernel is created, so it is forced only around the session's
  // construction. Sessions made afterwards use detection again, while this one keeps its path.
  le::int8conv::testing::forcePath(path);
  auto s = le::testing::makeSession(readFixture("int8_conv/" + name + ".onnx"), {le::registerInt8ConvVNNI});
  le::int8conv::testing::resetPath();
  return s;
}

// The node has a single output, hence the first element of the result.
Tensor runCase(Ort::Session& s, const std::string& name) {
  const Tensor x = input(name);
  return run(s, {{"X", &x}})[0];
}

// Index of the first float whose bits differ, or -1.
int64_t firstDifference(const Tensor& a, const Tensor& b) {
  // Different shapes count as a difference at index 0, so a caller that only tests for -1 still
  // notices them.
  if (a.shape != b.shape) return 0;
  // Comparing bits rather than values tells +0 from -0 and lets a NaN equal a NaN with the same
  // bits, which a float comparison would not.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<uint32_t>(a.data[i]) != std::bit_cast<uint32_t>(b.data[i])) return static_cast<int64_t>(i);
  return -1;
}

// ---- every inner kernel -----------------------------------------------------------

class Int8ConvPath : public ::testing::TestWithParam<Path> {
 protected:
  // forcePath ignores a path the processor cannot run, so without this skip the test would pass on
  // a different kernel than the one it names.
  void SetUp() override {
    if (!le::int8conv::supported(GetParam()))
      GTEST_SKIP() << "this processor (or its operating system) does not run the "
                   << le::int8conv::pathName(GetParam()) << " kernel";
  }
};

TEST_P(Int8ConvPath, EqualsTheReferenceBitForBit) {
  for (const auto& [name, c] : cases()) {
    // Entries without an expected output belong to the refusal test below.
    if (c.y.empty()) continue;
    SCOPED_TRACE(name);
    auto s = session(name, GetParam());
    const Tensor want = expected(name);
    const Tensor got = runCase(*s, name);
    // The shapes must agree before the element check, because the failure message indexes both
    // tensors with the same position. That message is evaluated only on failure, so a result of -1
    // does not index anything.
    ASSERT_EQ(got.shape, want.shape);
    const int64_t at = firstDifference(got, want);
    EXPECT_EQ(at, -1) << "first difference at " << at << ": " << got.data[at] << " vs " << want.data[at];
  }
}

TEST_P(Int8ConvPath, PaddingLanesChangeNothing) {
  // 85 input channels fill 88 slots and 22 output channels 32 lanes; the same
  // convolution spelled out at 88 and 32 channels gives the same 22 planes.
  auto s = session("cin85_cout22", GetParam());
  auto padded = session("cin85_cout22_padded", GetParam());
  const Tensor got = runCase(*s, "cin85_cout22");
  const Tensor wide = runCase(*padded, "cin85_cout22_padded");
  ASSERT_EQ(got.shape, (std::vector<int64_t>{1, 22, 9, 11}));
  ASSERT_EQ(wide.shape, (std::vector<int64_t>{1, 32, 9, 11}));
  // With N = 1 the planes lie one after another, so the first 22·9·11 = 2178 floats of the wide
  // result are the planes to compare; its last ten are left out.
  EXPECT_EQ(0, std::memcmp(got.ptr(), wide.ptr(), got.size() * sizeof(float)));
}

TEST_P(Int8ConvPath, AllZeroInputGivesTheBias) {
  // s = 1 and zp = 0: every product is 0, the output is the bias.
  auto s = session("all_zero", GetParam());
  const Tensor got = runCase(*s, "all_zero");
  ASSERT_EQ(got.shape, (std::vector<int64_t>{1, 16, 9, 9}));
  // The fixture's bias rises by 0.25 per channel from -1, up to 2.75 at channel 15. These values
  // are exact in binary, so plain equality works; 81 is the 9×9 plane.
  for (int o = 0; o < 16; ++o)
    for (int i = 0; i < 81; ++i) ASSERT_EQ(got.data[o * 81 + i], o * 0.25f - 1.0f) << "channel " << o;
}

INSTANTIATE_TEST_SUITE_P(Kernels, Int8ConvPath, ::testing::Values(Path::Scalar, Path::AvxVnni, Path::Avx512Vnni),
                         [](const auto& info) {
                           // Gives each instance a readable suffix in place of an index, so a
                           // single kernel can be picked with a test filter.
                           return info.param == Path::Scalar    ? std::string("Scalar")
                                  : info.param == Path::AvxVnni ? std::string("AvxVnni")
                                                                : std::string("Avx512Vnni");
                         });

// ---- the record ---------------------------------------------------------------------

TEST(Int8ConvVNNIOp, RecordIsOfVersion26WithTheOpenOpsetRange) {
  // The record is checked through the C struct's function pointers, the same way ONNX Runtime
  // reads it, and not through the C++ methods.
  const le::Int8ConvVNNIOp record;
  const OrtCustomOp* op = &record;
  EXPECT_EQ(op->version, 26u);
  EXPECT_STREQ(op->GetName(op), "Int8ConvVNNI");
  EXPECT_STREQ(op->GetExecutionProviderType(op), "CPUExecutionProvider");
  EXPECT_EQ(op->GetStartVersion(op), 1);
  EXPECT_EQ(op->GetEndVersion(op), 2147483647);
  ASSERT_EQ(op->GetInputTypeCount(op), 4u);
  const ONNXTensorElementDataType types[] = {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8,
                                             ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};
  // Only input 1, the filter, is INT8, and none of the four inputs may be omitted from a node.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(op->GetInputType(op, i), types[i]) << "input " << i;
    EXPECT_EQ(op->GetInputCharacteristic(op, i), INPUT_OUTPUT_REQUIRED) << "input " << i;
  }
  EXPECT_EQ(op->GetOutputTypeCount(op), 1u);
  EXPECT_EQ(op->GetOutputType(op, 0), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  // These callbacks are optional. With the V2 pair null, ONNX Runtime uses CreateKernel and
  // KernelCompute; with the others null, the record offers no in-place reuse, aliasing or shape
  // inference.
  EXPECT_EQ(op->CreateKernelV2, nullptr);
  EXPECT_EQ(op->KernelComputeV2, nullptr);
  EXPECT_EQ(op->GetMayInplace, nullptr);
  EXPECT_EQ(op->GetAliasMap, nullptr);
  EXPECT_EQ(op->InferOutputShapeFn, nullptr);
}

// ---- refusals ----------------------------------------------------------------------

// Runs with X and, when given, F fed as a tensor.
std::string runErrorWithFilter(Ort::Session& s, const Tensor& x, std::vector<int8_t>* f,
                               const std::vector<int64_t>& fShape) {
  // The values created below wrap the callers' buffers without copying, so x and f must stay alive
  // until Run returns. The const_cast is needed because CreateTensor takes a mutable pointer.
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> values;
  std::vector<const char*> names = {"X"};
  values.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(x.ptr()), x.size(), x.shape.data(),
                                                   x.shape.size()));
  // Names and values must stay parallel. The filter is fed only when the caller passes one;
  // otherwise the model's own initializer is used.
  if (f) {
    values.push_back(Ort::Value::CreateTensor<int8_t>(mem, f->data(), f->size(), fShape.data(), fShape.size()));
    names.push_back("conv_F");
  }
  const char* out = "y";
  // The result is the error's text, or an empty string when the run succeeds, so a missing refusal
  // shows up as a failed search in the caller.
  try {
    s.Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(), &out, 1);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Int8ConvVNNIOp, RefusesWhatItCannotCompute) {
  // The keys are fixture names. In out_empty a 3×3 kernel on a 2×8 input leaves 2 - 3 + 1 = 0 rows
  // and 8 - 3 + 1 = 6 columns. In k_too_large the bound follows from the largest product, 255·128
  // = 32640: 65793 of them give 2147483520, which still fits a signed 32-bit sum, and one more
  // exceeds 2147483647.
  const std::map<std::string, std::string> refusals = {
      {"stride0", "strides must lie in 1 .. 2147483647; got [0, 1]"},
      {"dilation0", "dilations must lie in 1 .. 2147483647; got [1, 0]"},
      {"pad_negative", "pads must lie in 0 .. 2147483647; got [0, -1, 0, 0]"},
      {"group2", "group 2 is not supported; only group 1 is computed"},
      {"x_rank3", "X must be [N, C, H, W]; got [4, 8, 8]"},
      {"f_rank3", "F must be [Cout, Cin, kH, kW]; got [8, 4, 9]"},
      {"x_fewer_channels", "X has 3 channels, fewer than the 4 F reads"},
      {"scale_short", "the weight scales hold 7 values, fewer than Cout 8"},
      {"bias_short", "the bias holds 7 values, fewer than Cout 8"},
      {"out_empty", "the output would be 0x6: the kernel of F [8, 4, 3, 3] does not fit the padded input [1, 4, 2, 8]"},
      {"k_too_large", "kH·kW·Cin of F [1, 65794, 1, 1] exceeds 65793, where the 32-bit sums can overflow"},
      {"f_overridable", "the filter F (input 1) must be a constant initializer: its weights are read once"},
      {"f_graph_input", "the filter F (input 1) must be a constant initializer: its weights are read once"},
  };
  // Every generated node without an expected output is refused with its text.
  for (const auto& [name, c] : cases()) {
    if (!c.y.empty()) continue;
    SCOPED_TRACE(name);
    // A new refused fixture without a text here fails the test instead of being passed over, and
    // the at() below stays valid.
    ASSERT_TRUE(refusals.count(name)) << "no expected refusal for this fixture";
    auto s = session(name, Path::Scalar);
    const Tensor x = input(name);
    // 288 ones, the size of an [8, 4, 3, 3] filter. They are fed only to f_graph_input, whose
    // filter is an input of the graph.
    std::vector<int8_t> f(8 * 4 * 3 * 3, 1);
    const bool feedF = name == "f_graph_input";
    const std::string err = runErrorWithFilter(*s, x, feedF ? &f : nullptr, {8, 4, 3, 3});
    // A substring search, because ONNX Runtime may put its own words around the kernel's message.
    EXPECT_NE(err.find("com.velmora.int8::Int8ConvVNNI: " + refusals.at(name)), std::string::npos) << err;
    // The session stays usable: the same refusal again.
    EXPECT_EQ(runErrorWithFilter(*s, x, feedF ? &f : nullptr, {8, 4, 3, 3}), err);
  }
}

// ---- threads -------------------------------------------------------------------------

TEST(Int8ConvVNNIOp, TwoThreadsRegisterAtOnce) {
  // The two registrations (the domain's first use) start together; the
  // sessions are then created one at a time, because ONNX Runtime adds a
  // custom domain to ONNX's process-wide version map with an unguarded
  // check-then-add.
  const std::vector<uint8_t> model = readFixture("int8_conv/no_attrs.onnx");
  const Tensor x = input("no_attrs"), want = expected("no_attrs");
  // Both threads wait here until the other has arrived, so their registration calls start as close
  // together as possible.
  std::latch start(2);
  std::mutex create;
  std::vector<Tensor> got(2);
  std::vector<std::string> errors(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      // An exception that leaves a thread's function would terminate the process, so its text is
      // stored and checked after the join.
      try {
        Ort::SessionOptions opts = le::testing::sessionOptions({}, 1);
        start.arrive_and_wait();
        le::registerInt8ConvVNNI(opts);
        // The lock covers only the session's creation; it is released before the run so that the
        // runs may overlap.
        std::unique_lock<std::mutex> lock(create);
        Ort::Session s(le::testing::ortEnv(), model.data(), model.size(), opts);
        lock.unlock();
        got[t] = run(s, {{"X", &x}})[0];
      } catch (const std::exception& e) {
        errors[t] = e.what();
      }
    });
  // Each thread writes its own element of got and errors, so no lock is needed; the join makes
  // both visible to the checks.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(errors[t], "");
    EXPECT_EQ(firstDifference(got[t], want), -1);
  }
  // Both domains in one session's options.
  auto both = le::testing::makeSession(model, {le::registerInt8ConvVNNI, le::registerGridSampleFast});
  // Registering a second domain in the same options must leave this operator's result unchanged.
  EXPECT_EQ(firstDifference(run(*both, {{"X", &x}})[0], want), -1);
}

TEST(Int8ConvVNNIOp, TwoThreadsRunOneSessionAtOnce) {
  // After the first run prepared the weights, runs may overlap; each fans out
  // over its own thread's pool.
  for (const char* name : {"pad1_64x64", "batch2_extra_channels"}) {
    SCOPED_TRACE(name);
    auto s = session(name);
    const Tensor x = input(name), want = expected(name);
    // This run happens alone and prepares the weights, so the threads below exercise overlapping
    // computes on weights that are already packed.
    ASSERT_EQ(firstDifference(run(*s, {{"X", &x}})[0], want), -1);
    std::vector<int> mismatches(2, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        // Each thread counts its own mismatches over four runs, and the main thread checks the
        // counts after joining.
        for (int i = 0; i < 4; ++i) mismatches[t] += firstDifference(run(*s, {{"X", &x}})[0], want) != -1;
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, (std::vector<int>{0, 0}));
  }
}

}  // namespace
