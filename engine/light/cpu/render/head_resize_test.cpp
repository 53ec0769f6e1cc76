// The channel count of the head resize rewrite comes from attribute values of
// the model file: out-of-range and overflowing values refuse before anything
// is allocated. (The numbers of the rewrite are checked against ONNX Runtime
// in the Python tests.)
#include "render/head_resize.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "render/onnx_wire_testing.h"

namespace le {
namespace {

using namespace le::testing;

// x -> cubic x2 Resize -> y -> Conv(w) with the given group attributes and weight dims.
Bytes model(const Bytes& convAttributes, const std::vector<int64_t>& weightDims) {
  // Empty input names are omitted optional inputs in ONNX, so the Resize here has no roi and takes
  // its factors from the scales initializer.
  Bytes graph, attrs = stringAttribute("mode", "cubic");
  const Bytes ctm = stringAttribute("coordinate_transformation_mode", "half_pixel");
  attrs.insert(attrs.end(), ctm.begin(), ctm.end());
  appendNode(graph, "Resize", {"x", "", "scales"}, "y", "/head/Resize", attrs);
  appendNode(graph, "Conv", {"y", "w"}, "z", "/head/Conv", convAttributes);
  const float scales[4] = {1, 1, 2, 2};
  appendInitializer(graph, "scales", 1, {4}, reinterpret_cast<const uint8_t*>(scales), sizeof scales);
  // The weight has dims but no data bytes, so a channel count can only come from its shape and the
  // group attribute.
  appendInitializer(graph, "w", 1, weightDims, nullptr, 0);
  Bytes m = {0x08, 0x08};
  appendLengthDelimited(m, 7, graph);
  return m;
}

Bytes group(int64_t g) {
  Bytes a;
  appendIntAttribute(a, "group", g);
  return a;
}

TEST(HeadResize, ChannelCountFromGroupAndWeight) {
  // The first attribute is named group but carries no integer. The reader has to pass over it and
  // take the 2 behind it, which gives 2 · 8 = 16 channels.
  const Bytes laterGroup = ld(5, ld(1, std::string("group"))) + group(2);
  const struct {
    const char* what;
    Bytes attrs;
    std::vector<int64_t> dims;
    // Expected group · dims[1], with group 1 when the attribute is absent: 4 · 16 = 64. The
    // wrapping case is (2^62 + 1) · 4 = 2^64 + 4, which would look like 4 in 64 bits, and 1024 ·
    // 1025 = 1049600 lies just above the limit.
    int64_t channels;  // 0: refused
  } cases[] = {
      {"no group attribute", {}, {4, 8, 3, 3}, 8},
      {"group 4", group(4), {64, 16, 3, 3}, 64},
      {"first group carrying i", laterGroup, {4, 8, 3, 3}, 16},
      {"group 0", group(0), {4, 8, 3, 3}, 0},
      {"negative group", group(-3), {4, 8, 3, 3}, 0},
      {"negative weight dim", {}, {4, -8, 3, 3}, 0},
      {"product overflows", group(int64_t{1} << 40), {4, int64_t{1} << 40, 3, 3}, 0},
      {"product wraps to a small value", group((int64_t{1} << 62) + 1), {4, 4, 3, 3}, 0},
      {"above 1048576 channels", group(1024), {4, 1025, 3, 3}, 0},
      {"three weight dims", {}, {4, 8, 3}, 0},
  };
  for (const auto& c : cases) {
    const Bytes before = model(c.attrs, c.dims);
    Bytes m = before;
    const size_t n = rewriteHeadCubicResize(m);
    EXPECT_EQ(n, c.channels ? 1u : 0u) << c.what;
    if (!c.channels) {
      // A refusal must leave the model byte for byte as it was, not merely equivalent.
      EXPECT_EQ(m, before) << c.what;
      continue;
    }
    // The depthwise weight holds 4C kernels of 5x5.
    std::vector<GraphNode> nodes;
    NameSet inits, inputs;
    indexGraph(modelGraph(m), nodes, inits, inputs);
    // Three nodes take the place of the Resize, and the Conv that read its output stays behind
    // them.
    ASSERT_EQ(nodes.size(), 4u) << c.what;
    EXPECT_EQ(nodes[0].opType, "Pad");
    EXPECT_EQ(nodes[1].opType, "Conv");
    EXPECT_EQ(nodes[2].opType, "DepthToSpace");
    EXPECT_EQ(nodes[3].opType, "Conv");
    WireReader r(modelGraph(m));
    WireField f;
    std::vector<int64_t> dims;
    std::vector<float> w;
    // Initializers are field 5 of the graph and a tensor's name is its field 8. If the weight is
    // not found, dims stays empty and the comparison below fails.
    while (nextField(r, f))
      if (f.is(5, 2) && stringField(f.payload(), 8) == "rz0_dw_w") {
        readTensorDims(f.payload(), dims);
        ASSERT_TRUE(readFloatTensor(f.payload(), w));
      }
    EXPECT_EQ(dims, (std::vector<int64_t>{4 * c.channels, 1, 5, 5})) << c.what;
    ASSERT_EQ(w.size(), static_cast<size_t>(100 * c.channels));
    // Index 12 is the centre of the first 5x5 kernel (2 · 5 + 2). With a = -0.75 the tap at
    // distance 0.25 weighs 0.87890625, and its square is this value.
    EXPECT_EQ(w[12], 0.7724761962890625f);
    // The last corner of the last kernel: the tap at distance 1.75 weighs -0.03515625 on both
    // axes, so the product is positive.
    EXPECT_EQ(w[100 * c.channels - 1], static_cast<float>(0.03515625 * 0.03515625));
  }
}

TEST(HeadResize, ReadResizeAttributes) {
  // mode appears twice on purpose: the later value has to win.
  Bytes node = stringAttribute("mode", "linear") + stringAttribute("mode", "cubic");
  Bytes a = ld(1, std::string("cubic_coeff_a"));
  // The tag is field 2 with wire type 5: 2 · 8 + 5 = 0x15. The four bytes after it are the raw
  // float.
  a.push_back(0x15);  // f, fixed32
  const float coeff = -0.5f;
  a.insert(a.end(), reinterpret_cast<const uint8_t*>(&coeff), reinterpret_cast<const uint8_t*>(&coeff) + 4);
  appendLengthDelimited(node, 5, a);
  const int64_t axes[1] = {2};
  appendIntsAttribute(node, "axes", axes, 1);
  appendIntAttribute(node, "exclude_outside", 0);
  // A nonzero integer other than 1 must still read as true.
  appendIntAttribute(node, "antialias", 3);
  node = node + stringAttribute("keep_aspect_ratio_policy", "stretch");
  appendIntAttribute(node, "coordinate_transformation_mode", 1);  // wrong kind: ignored
  const ResizeAttributes r = readResizeAttributes(ByteView(node));
  EXPECT_EQ(r.mode, "cubic");
  EXPECT_EQ(r.coordinateTransformationMode, "");
  EXPECT_EQ(r.keepAspectRatioPolicy, "stretch");
  EXPECT_TRUE(r.hasCubicCoeffA);
  EXPECT_EQ(r.cubicCoeffA, -0.5f);
  EXPECT_TRUE(r.hasAxes);
  EXPECT_FALSE(r.excludeOutside);
  EXPECT_TRUE(r.antialias);
  // An empty node yields the defaults, so a caller tells a given coefficient from the default one
  // by hasCubicCoeffA.
  const ResizeAttributes d = readResizeAttributes(ByteView());
  EXPECT_FALSE(d.hasCubicCoeffA);
  EXPECT_EQ(d.cubicCoeffA, -0.75f);
}

}  // namespace
}  // namespace le
