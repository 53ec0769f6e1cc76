// The node tests at byte level (repeated fields, other wire types), and a
// rewritten GridSample model running on the custom kernel.
#include "render/graph_rewrites.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/custom_ops.h"
#include "render/onnx_wire_testing.h"
#include "render/ort_test_util.h"

namespace {

using le::ByteView;
using namespace le::testing;

Bytes s(uint32_t field, const char* text) { return ld(field, std::string(text)); }
// Builds a whole attribute field of a node: number 5, holding the name in field 1 and the value in
// field 3 as a varint.
Bytes intAttribute(const char* name, uint64_t v) { return ld(5, s(1, name) + vi(3, v)); }

// Accepted cases need both of these attributes, because the predicate does not fall back on the
// ONNX defaults for mode and padding.
const Bytes kBorder = stringAttribute("padding_mode", "border");
const Bytes kBilinear = stringAttribute("mode", "bilinear");

TEST(GraphRewrites, GridSampleNodeTest) {
  // Has inputs, output and op type but no attributes, so it would be refused alone. Fields put
  // before it in a case are overridden by its own, and fields put after it override them, which is
  // how the cases probe the rule that the last one counts.
  const Bytes gs = s(1, "X") + s(1, "grid") + s(2, "y") + s(4, "GridSample");
  const struct {
    const char* what;
    Bytes node;
    bool want;
  } cases[] = {
      {"bilinear border", gs + kBilinear + kBorder, true},
      {"op type: the last decides", s(4, "Relu") + gs + kBilinear + kBorder, true},
      {"op type: a later Relu", gs + kBilinear + kBorder + s(4, "Relu"), false},
      {"op type as a varint is no op type", s(1, "X") + vi(4, 7) + kBilinear + kBorder, false},
      {"two default domains", gs + kBilinear + kBorder + s(7, "") + s(7, "ai.onnx"), true},
      {"one domain of two is not default", gs + kBilinear + kBorder + s(7, "") + s(7, "com.other"), false},
      {"domain as a varint is no domain", gs + kBilinear + kBorder + vi(7, 3), true},
      {"last s inside the attribute", gs + ld(5, s(1, "mode") + s(4, "nearest") + s(4, "linear")) + kBorder, true},
      {"last name inside the attribute", gs + ld(5, s(1, "padding_mode") + s(1, "mode") + s(4, "bilinear")) + kBorder,
       true},
      {"mode without s", gs + ld(5, s(1, "mode")) + kBorder, false},
      {"padding given twice, zeros last", gs + kBilinear + kBorder + stringAttribute("padding_mode", "zeros"), false},
      {"align_corners 0", gs + kBilinear + kBorder + intAttribute("align_corners", 0), true},
      {"align_corners 1 then 0", gs + kBilinear + kBorder + intAttribute("align_corners", 1) +
                                     intAttribute("align_corners", 0),
       true},
      {"align_corners 0 then 1", gs + kBilinear + kBorder + intAttribute("align_corners", 0) +
                                     intAttribute("align_corners", 1),
       false},
      {"align_corners i not a varint", gs + kBilinear + kBorder + ld(5, s(1, "align_corners") + ld(3, Bytes{1})),
       true},
      {"attribute as a varint is no attribute", gs + vi(5, 1) + kBorder, false},
  };
  // EXPECT lets the remaining cases run after a failure, and the text in what tells which one
  // failed.
  for (const auto& k : cases) EXPECT_EQ(le::isRewritableGridSample(ByteView(k.node)), k.want) << k.what;
}

TEST(GraphRewrites, StudentBlendNodeTest) {
  // Leaves the inputs out, so that each case sets its own input count.
  const Bytes mm = s(3, "/s2/blend") + s(4, "MatMul");
  const struct {
    const char* what;
    Bytes node;
    bool want;
  } cases[] = {
      {"two inputs", s(1, "h") + s(1, "w") + s(2, "y") + mm, true},
      {"empty input names count", s(1, "") + s(1, "") + mm, true},
      {"one input", s(1, "h") + mm, false},
      {"an input as a varint does not count", s(1, "h") + s(1, "w") + vi(1, 5) + mm, true},
      {"name: the last decides", s(1, "h") + s(1, "w") + s(3, "other") + mm, true},
      {"a later name", s(1, "h") + s(1, "w") + mm + s(3, "other"), false},
      {"a later op type", s(1, "h") + s(1, "w") + mm + s(4, "Gemm"), false},
      {"an attribute", s(1, "h") + s(1, "w") + mm + intAttribute("transA", 0), false},
      {"field 5 as a varint is no attribute", s(1, "h") + s(1, "w") + mm + vi(5, 0), true},
      {"ai.onnx", s(1, "h") + s(1, "w") + mm + s(7, "ai.onnx"), true},
      {"another domain", s(1, "h") + s(1, "w") + mm + s(7, "") + s(7, "x"), false},
  };
  for (const auto& k : cases) EXPECT_EQ(le::isStudentBlendMatMul(ByteView(k.node)), k.want) << k.what;
}

TEST(GraphRewrites, BakedGridSampleFastTakesTheLastOpTypeAndDomain) {
  // The smallest model the query can search: one node as field 1 of a graph, which is field 7 of
  // the model.
  auto model = [](const Bytes& node) { return ld(7, ld(1, node)); };
  const struct {
    const char* what;
    Bytes node;
    bool want;
  } cases[] = {
      {"baked", s(4, "GridSampleFast") + s(7, "com.velmora"), true},
      {"other domain", s(4, "GridSampleFast") + s(7, "com.other"), false},
      {"no domain", s(4, "GridSampleFast"), false},
      {"domain: the last decides", s(4, "GridSampleFast") + s(7, "x") + s(7, "com.velmora"), true},
      {"op type: the last decides", s(4, "GridSampleFast") + s(4, "GridSample") + s(7, "com.velmora"), false},
  };
  for (const auto& k : cases) EXPECT_EQ(le::graphHasBakedGridSampleFast(model(k.node)), k.want) << k.what;
  // A baked node is found before a malformed graph that follows it.
  const Bytes first = model(s(4, "GridSampleFast") + s(7, "com.velmora")) + B({0x3a, 0x05, 0x0a});
  // The appended bytes open another graph field (0x3a is 7 * 8 + 2) that claims 5 bytes but has
  // one. The search stops at the match in the first graph, so the truncated field is not read.
  EXPECT_TRUE(le::graphHasBakedGridSampleFast(first));
  // With no match in the first graph the search goes on, reaches the truncated field and the
  // reader throws.
  EXPECT_THROW(le::graphHasBakedGridSampleFast(model(s(4, "Relu")) + B({0x3a, 0x05, 0x0a})), std::runtime_error);
}

TEST(GraphRewrites, RewrittenModelRunsOnTheCustomKernel) {
  // Two GridSamples of X [1,3,8,8] at a grid [1,6,5,2]: the border one is
  // rewritten, the zeros one stays ONNX Runtime's.
  const std::vector<uint8_t> original = readFixture("custom_ops/gridsample_rewrite.onnx");
  // Works on a copy, since the pass replaces the bytes it is given and the original is still
  // needed as the reference.
  std::vector<uint8_t> rewritten = original;
  // A count of 2 would mean that the node with zeros padding had been taken as well, which would
  // change its results outside the image.
  ASSERT_EQ(le::rewriteGridSampleToFast(rewritten), 1u);
  EXPECT_TRUE(le::graphHasBakedGridSampleFast(rewritten));
  auto want = makeSession(original);
  // The rewritten model names an operator that ONNX Runtime does not have itself, so this session
  // needs the kernel registered; the reference session does not.
  auto got = makeSession(rewritten, {le::registerGridSampleFast});
  // The grid reaches past [-1, 1] so that border clamping is exercised. At width 8, -1.3 maps to
  // position -1.7 and clamps to column 0, while 1.3 maps to 8.7 and clamps to column 7.
  const Tensor x = randomTensor({1, 3, 8, 8}, 0, 1, 1), g = randomTensor({1, 6, 5, 2}, -1.3f, 1.3f, 2);
  const auto a = run(*want, {{"X", &x}, {"grid", &g}});
  const auto b = run(*got, {{"X", &x}, {"grid", &g}});
  // Both sizes are asserted, not just expected, because the lines below index the second output.
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  // Batch and channels come from X, height and width from the grid.
  EXPECT_EQ(b[0].shape, (std::vector<int64_t>{1, 3, 6, 5}));
  // The two kernels may round differently, so the rewritten output is compared within a tolerance.
  EXPECT_LE(maxAbsDiff(a[0], b[0]), 1e-5f);
  // The untouched node is the same operator on the same inputs in both sessions, so its values
  // must be equal exactly.
  EXPECT_EQ(a[1].data, b[1].data);
}

}  // namespace
