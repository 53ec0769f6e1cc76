// The m4b graph check by initializer names and shapes, and the absent back-end.
#include "render/conv_backend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace le {
namespace {

using Dims = std::vector<int64_t>;
using Inits = std::vector<std::pair<std::string, Dims>>;

// Written out in full instead of derived from the checker's table, so a change to one of the two
// alone makes the first case fail.
Inits m4b() {
  Inits v = {
      {"s.e0.conv.weight", {96, 96, 3, 3}},     {"s.e0.conv.bias", {96}},
      {"s.e1.conv.weight", {144, 96, 3, 3}},    {"s.e1.conv.bias", {144}},
      {"s.e2.conv.weight", {192, 144, 3, 3}},   {"s.e2.conv.bias", {192}},
      {"s.d1.conv.weight", {144, 336, 3, 3}},   {"s.d1.conv.bias", {144}},
      {"s.d0.conv.weight", {96, 240, 3, 3}},    {"s.d0.conv.bias", {96}},
      {"s.ref.conv.weight", {48, 96, 3, 3}},    {"s.ref.conv.bias", {48}},
      {"s.mask.weight", {22, 48, 3, 3}},        {"s.mask.bias", {22}},
      {"s.occ.weight", {1, 48, 3, 3}},          {"s.occ.bias", {1}},
      {"s.corr.0.conv.weight", {24, 7, 3, 3}},  {"s.corr.0.conv.bias", {24}},
      {"s.corr.1.conv.weight", {24, 24, 3, 3}}, {"s.corr.1.conv.bias", {24}},
      {"s.corr.2.weight", {12, 24, 3, 3}},      {"s.corr.2.bias", {12}},
      {"s.tile.0.conv.weight", {32, 7, 3, 3}},  {"s.tile.0.conv.bias", {32}},
      {"s.tile.1.conv.weight", {32, 32, 3, 3}}, {"s.tile.1.conv.bias", {32}},
      {"s.tile.2.conv.weight", {32, 32, 3, 3}}, {"s.tile.2.conv.bias", {32}},
      {"s.tile.3.weight", {3, 32, 3, 3}},       {"s.tile.3.bias", {3}},
      {"s.grid64", {64, 64, 2}},                {"s.feather", {1, 1, 256, 208}},
      {"s.wmlp.0.weight", {128, 255}},          {"s.wmlp.0.bias", {128}},
      {"s.wmlp.2.weight", {64, 128}},           {"s.wmlp.2.bias", {64}},
      {"onnx::Conv_313", {96, 85, 1, 1}},       {"onnx::Conv_314", {96}},
      {"onnx::Sub_316", {1, 1, 32, 32, 2}},     {"onnx::MatMul_338", {64, 196608}},
  };
  return v;
}

// A model whose graph holds these initializers (dims only); `packed` writes
// dims as one packed field.
std::vector<uint8_t> model(const Inits& inits, bool packed = false) {
  std::vector<uint8_t> graph;
  for (const auto& [name, dims] : inits) {
    std::vector<uint8_t> t;
    if (packed) {
      std::vector<uint8_t> p;
      // Packed form: the varints stand back to back inside one length-delimited field 1.
      for (int64_t d : dims) appendVarint(p, static_cast<uint64_t>(d));
      appendLengthDelimited(t, 1, p);
    } else {
      for (int64_t d : dims) {
        // Unpacked form: every dimension repeats the tag 0x08, which is field 1 as a varint.
        t.push_back(0x08);
        appendVarint(t, static_cast<uint64_t>(d));
      }
    }
    // Field 2 with value 1 is the ONNX element type float. The checker does not read it, so it
    // also shows that other fields are skipped.
    t.push_back(0x10);
    t.push_back(0x01);
    appendLengthDelimited(t, 8, name);
    appendLengthDelimited(graph, 5, t);
  }
  // The model starts with field 1, the IR version, set to 8; the graph follows as field 7.
  std::vector<uint8_t> m = {0x08, 0x08};
  appendLengthDelimited(m, 7, graph);
  return m;
}

// Returns a changed copy in which entries called name become newName. Empty dims keep the old
// shape, so a case can change the name, the shape or both; passing the same name twice changes
// only the shape.
Inits with(Inits v, const std::string& name, const std::string& newName, Dims dims = {}) {
  for (auto& [n, d] : v)
    if (n == name) {
      n = newName;
      if (!dims.empty()) d = dims;
    }
  return v;
}

// The process id keeps parallel test runs apart. The stream is closed when the function returns,
// so the caller reads a complete file.
std::string writeTemp(const std::vector<uint8_t>& bytes, const std::string& tag) {
  const auto path = std::filesystem::temp_directory_path() / ("le_conv_check_" + tag + "_" + std::to_string(::getpid()));
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

TEST(ConvBackend, AbsentOnThisBuild) {
  EXPECT_FALSE(ConvBackend::available());
  try {
    ConvBackend::create("model.onnx", 4);
    FAIL() << "create returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "le_conv: built without NEON fp16 support");
  }
}

TEST(ConvBackend, GraphCheckByNamesAndShapes) {
  // Neither tensor has the expected name and both have the wanted shape, so the search by shape
  // finds two candidates and must give up.
  Inits twoSub = m4b();
  twoSub = with(twoSub, "onnx::Sub_316", "grid_a");
  twoSub.push_back({"grid_b", {1, 1, 32, 32, 2}});
  Inits dupRequired = m4b();
  // The wrong shape comes first and the right one second. Since the first entry of a name decides,
  // the graph is refused, while the same pair in the other order passes.
  dupRequired.insert(dupRequired.begin(), {"s.grid64", {64, 64, 3}});
  Inits laterDup = m4b();
  laterDup.push_back({"s.grid64", {64, 64, 3}});
  Inits unnamed = m4b();
  unnamed.push_back({"", {96, 85, 1, 1}});
  // Each row is m4b with one aspect changed. The renamed counters trace the bias rule: pre_7 needs
  // pre_8, w009 needs w10 because leading zeros are dropped, and the long run of nines needs a one
  // followed by zeros, which no 64-bit integer could hold.
  const struct {
    const char* what;
    Inits inits;
    bool packed;
    bool ok;
  } cases[] = {
      {"the m4b graph", m4b(), false, true},
      {"packed dims", m4b(), true, true},
      {"pre weight found by shape, counter 7", with(with(m4b(), "onnx::Conv_313", "pre_7"), "onnx::Conv_314", "pre_8"),
       false, true},
      {"bias counter must follow", with(m4b(), "onnx::Conv_313", "pre_7"), false, false},
      {"leading zeros in the counter", with(with(m4b(), "onnx::Conv_313", "w009"), "onnx::Conv_314", "w10"), false,
       true},
      {"counter too long for any integer type",
       with(with(m4b(), "onnx::Conv_313", "w99999999999999999999999"), "onnx::Conv_314", "w100000000000000000000000"),
       false, true},
      {"pre weight ends in a letter", with(with(m4b(), "onnx::Conv_313", "pre_w"), "onnx::Conv_314", "pre_x"), false,
       false},
      {"pre weight all digits", with(with(m4b(), "onnx::Conv_313", "313"), "onnx::Conv_314", "314"), false, false},
      {"bias with other dims", with(m4b(), "onnx::Conv_314", "onnx::Conv_314", {95}), false, false},
      {"required entry with other dims", with(m4b(), "s.occ.bias", "s.occ.bias", {2}), false, false},
      {"required entry missing", with(m4b(), "s.wmlp.2.bias", "s.wmlp.2.biax"), false, false},
      {"first initializer of a name counts", dupRequired, false, false},
      {"later duplicates do not", laterDup, false, true},
      {"two grids by shape", twoSub, false, false},
      {"one grid by shape", with(m4b(), "onnx::Sub_316", "grid"), false, true},
      {"no basis", with(m4b(), "onnx::MatMul_338", "basis", {64, 196607}), false, false},
      {"unnamed initializers are skipped", unnamed, false, true},
  };
  for (const auto& c : cases) {
    const auto bytes = model(c.inits, c.packed);
    // Both entry points are asked, so the check in memory and the one that reads a file must agree
    // on every row.
    EXPECT_EQ(ConvBackend::graphBytesSupported(ByteView(bytes)), c.ok) << c.what;
    const std::string path = writeTemp(bytes, "case");
    EXPECT_EQ(ConvBackend::graphSupported(path), c.ok) << c.what;
    // The rows share one file name, so it is removed before the next row writes it.
    std::remove(path.c_str());
  }
}

// Here graphSupported must answer false where the check on bytes in memory may throw. Cutting five
// bytes off the end leaves the graph's length prefix pointing past the data, and 0x0b is field 1
// with the start-group wire type.
TEST(ConvBackend, UnreadableFilesAreNotTheGraph) {
  const auto bytes = model(m4b());
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> files = {
      {"empty", {}},
      {"truncated", std::vector<uint8_t>(bytes.begin(), bytes.end() - 5)},
      {"group field", {0x0b, 0x00}},
  };
  for (const auto& [what, content] : files) {
    const std::string path = writeTemp(content, what);
    EXPECT_FALSE(ConvBackend::graphSupported(path)) << what;
    std::remove(path.c_str());
  }
  EXPECT_FALSE(ConvBackend::graphSupported("/nonexistent/dir/model.onnx"));
  // A directory exists but is no model file, so it has to give false as well.
  EXPECT_FALSE(ConvBackend::graphSupported(std::filesystem::temp_directory_path().string()));
}

}  // namespace
}  // namespace le
