// The warp block search and the WarpDirector rewrite on the generated
// warp-director family, with the rewritten models run on the custom kernels.
#include "render/warp_rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "render/warp_director_testing.h"

namespace {

using le::testing::nodesOf;
using le::testing::warpDirector;

std::vector<std::string> firstOutputs(const std::vector<uint8_t>& model) {
  std::vector<std::string> out;
  for (const auto& n : nodesOf(model)) out.push_back(n.outputs.empty() ? std::string() : n.outputs[0]);
  return out;
}

// Every (domain, version) opset entry of the model, in order.
std::vector<std::pair<std::string, uint64_t>> opsets(const std::vector<uint8_t>& model) {
  std::vector<std::pair<std::string, uint64_t>> out;
  le::WireReader r{le::ByteView(model)};
  le::WireField f, e;
  while (le::nextField(r, f)) {
    if (!f.is(8, 2)) continue;
    uint64_t version = 0;
    le::WireReader er(f.payload());
    while (le::nextField(er, e))
      if (e.is(2, 0)) version = e.varint;
    out.emplace_back(le::stringField(f.payload(), 1), version);
  }
  return out;
}

TEST(WarpBlock, FindsTheBlockOfTheFamily) {
  const struct {
    const char* variant;
    size_t nodes;
    const char* exit;
  } cases[] = {
      {"base", 11, "warp_out"},
      {"gridsample_fast_tip", 11, "warp_out"},
      // The last Add is also a graph output: still one exit.
      {"warp_out_graph_output", 11, "warp_out"},
      // A direct read of the sampled planes outside the block is no exit.
      {"warped_read_outside", 11, "warp_out"},
      // Without the exit Slice the head's Add joins the block: it reads a block value.
      {"no_exit", 12, "rgb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    le::WarpBlock block;
    std::string reason = "stale";
    EXPECT_EQ(le::findWarpBlock(warpDirector(c.variant), &block, reason), c.nodes);
    EXPECT_EQ(reason, "");
    EXPECT_EQ(block.nodes, c.nodes);
    EXPECT_EQ(block.boundary, "warp_planes");
    EXPECT_EQ(block.grid, "warp_grid");
    EXPECT_EQ(block.exit, c.exit);
  }
}

// Variants the rewrite refuses; `searchRefuses` when the block search itself
// does, before the rewrite walks the cone.
const struct {
  const char* variant;
  const char* reason;
  bool searchRefuses;
} kNoRewrite[] = {
    {"two_concats", "not one Concat consuming P_rgb", true},
    {"two_gridsamples", "two GridSamples on the cone's tip", true},
    {"no_gridsample_on_tip", "no GridSample consuming 'warp_planes'", true},
    {"zeros_padding", "the fused GridSample is not bilinear/border/align_corners=0", true},
    {"gridsample_no_output", "the fused GridSample has no output", true},
    {"two_exits", "the recombination has 2 exits, not 1", true},
    {"grid_input", "the grid has no producer", true},
    {"cone_reads_keypoints", "cone reads graph input 'kp_source'", false},
    {"source_read_outside", "P_rgb is also read outside the cone by ReduceMean", false},
    {"cone_value_escapes", "cone value 'warp_d2' escapes to ReduceMean", false},
    {"concat_no_output", "P_rgb is also read outside the cone by Concat", false},
    // Removing the GridSample would leave this reader without a producer.
    {"warped_read_outside", "the warped value 'warp_sampled' is also read by ReduceMean outside the block", false},
    // Removing the cone's Concat would leave its output without a producer.
    {"boundary_read_outside", "the boundary 'warp_planes' is also read by ReduceMean outside the block", false},
    {"boundary_graph_output", "the boundary 'warp_planes' is a graph output", false},
    // The same values read inside an If branch.
    {"boundary_read_in_subgraph", "the boundary 'warp_planes' is also read by If outside the block", false},
    {"warped_read_in_subgraph", "the warped value 'warp_sampled' is also read by If outside the block", false},
    {"source_read_in_subgraph", "P_rgb is also read outside the cone by If", false},
    {"cone_value_read_in_subgraph", "cone value 'warp_d2' escapes to If", false},
};

TEST(WarpBlock, ReasonsForNoBlock) {
  for (const auto& c : kNoRewrite) {
    SCOPED_TRACE(c.variant);
    le::WarpBlock block;
    block.nodes = 99;
    std::string reason;
    const size_t nodes = le::findWarpBlock(warpDirector(c.variant), &block, reason);
    if (!c.searchRefuses) {
      EXPECT_EQ(nodes, 11u);
      continue;
    }
    EXPECT_EQ(nodes, 0u);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(block.nodes, 0u);
  }
  // A grid that is a graph input still names the block's values.
  le::WarpBlock block;
  std::string reason;
  le::findWarpBlock(warpDirector("grid_input"), &block, reason);
  EXPECT_EQ(block.boundary, "warp_planes");
  EXPECT_EQ(block.grid, "warp_grid");
  EXPECT_EQ(block.exit, "warp_out");

  EXPECT_EQ(le::findWarpBlock(warpDirector("base"), nullptr, reason), 0u);
  EXPECT_EQ(reason, "no out param");
  EXPECT_EQ(le::findWarpBlock({}, &block, reason), 0u);
  EXPECT_EQ(reason, "no graph");
}

TEST(WarpRewrite, OneNodeReplacesTheConeTheBlockAndWhatTheyLeaveDead) {
  const std::vector<uint8_t> before = warpDirector("base");
  std::vector<uint8_t> model = before;
  std::string reason;
  const size_t removed = le::rewriteWarpBlockToCustomOp(model, reason);
  EXPECT_EQ(reason, "");

  // Named by first output: the cone, its Constant, the block, and the weight
  // chain and second grid that only the block read.
  const std::set<std::string> gone = {
      "warp_pads", "warp_padded", "warp_d2", "warp_planes",                                          // cone
      "warp_sampled", "warp_a0", "warp_a1", "warp_a2", "warp_a3", "warp_t1", "warp_d1", "warp_t2",  // block
      "warp_d2s", "warp_t3", "warp_out",                                                              //
      "warp_g1", "warp_gs", "warp_gs1", "warp_pos", "warp_floor", "warp_frac", "warp_1mf",           // dead
      "warp_ff", "warp_wxy_nhwc", "warp_wxy", "warp_wx", "warp_wy", "warp_wxwy",                     //
      "warp_wgrid_up", "warp_wgrid_nhwc", "warp_wgrid"};
  EXPECT_EQ(removed, gone.size());
  std::vector<std::string> want;
  for (const auto& o : firstOutputs(before)) {
    if (o == "warp_sampled") want.push_back("warp_out");  // the new node, where the GridSample was
    if (!gone.count(o)) want.push_back(o);
  }
  EXPECT_EQ(firstOutputs(model), want);

  const auto nodes = nodesOf(model);
  const auto warp = std::find_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.name == "le_warp_director"; });
  ASSERT_NE(warp, nodes.end());
  EXPECT_EQ(warp->opType, "WarpDirector");
  EXPECT_EQ(warp->domain, "com.velmora");
  EXPECT_EQ(warp->inputs, (std::vector<std::string>{"P_rgb", "warp_grid"}));
  // Field by field: the inputs, the output, the name, the op type, the domain.
  std::vector<uint8_t> encoded;
  le::appendCustomNode(encoded, "WarpDirector", {"P_rgb", "warp_grid"}, "warp_out", "le_warp_director", {});
  EXPECT_EQ(std::vector<uint8_t>(warp->payload.data, warp->payload.data + warp->payload.size),
            std::vector<uint8_t>(encoded.end() - static_cast<std::ptrdiff_t>(warp->payload.size), encoded.end()));

  EXPECT_EQ(opsets(model), (std::vector<std::pair<std::string, uint64_t>>{{"", 17}, {"com.velmora", 1}}));
  // Running it again finds no Concat on P_rgb.
  const std::vector<uint8_t> once = model;
  EXPECT_EQ(le::rewriteWarpBlockToCustomOp(model, reason), 0u);
  EXPECT_EQ(reason, "not one Concat consuming P_rgb");
  EXPECT_EQ(model, once);
}

TEST(WarpRewrite, KeepsAnExistingDomainEntryAndOtherValueInfo) {
  std::string reason;
  std::vector<uint8_t> model = warpDirector("velmora_opset3");
  ASSERT_GT(le::rewriteWarpBlockToCustomOp(model, reason), 0u) << reason;
  EXPECT_EQ(opsets(model), (std::vector<std::pair<std::string, uint64_t>>{{"", 17}, {"com.velmora", 3}}));

  model = warpDirector("value_info");
  const auto before = le::testing::graphEntries(model, 13);
  ASSERT_GT(le::rewriteWarpBlockToCustomOp(model, reason), 0u) << reason;
  std::vector<std::string> want;
  std::copy_if(before.begin(), before.end(), std::back_inserter(want), [](const auto& n) { return n != "warp_planes"; });
  EXPECT_EQ(le::testing::graphEntries(model, 13), want);
  EXPECT_EQ(want.size() + 1, before.size());
}

TEST(WarpRewrite, RewrittenModelsComputeWhatTheOriginalsDid) {
  // kept_value_read_in_subgraph: a node whose output only an If branch reads
  // is not dead.
  for (const char* variant : {"base", "batch3", "gridsample_fast_tip", "warp_out_graph_output", "scales_1",
                              "value_info", "clip_constants", "kept_value_read_in_subgraph"}) {
    SCOPED_TRACE(variant);
    const std::vector<uint8_t> before = warpDirector(variant);
    std::vector<uint8_t> model = before;
    std::string reason;
    ASSERT_GT(le::rewriteWarpBlockToCustomOp(model, reason), 0u) << reason;
    EXPECT_LE(le::testing::outputsDiffer(before, model, 11), 1e-4f);
  }
}

TEST(WarpRewrite, RefusalsLeaveTheBytesAlone) {
  for (const auto& c : kNoRewrite) {
    SCOPED_TRACE(c.variant);
    const std::vector<uint8_t> before = warpDirector(c.variant);
    std::vector<uint8_t> model = before;
    std::string reason;
    EXPECT_EQ(le::rewriteWarpBlockToCustomOp(model, reason), 0u);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(model, before);
  }
  // What the boundary refusals keep loads as it was.
  for (const char* variant : {"boundary_read_outside", "boundary_graph_output", "boundary_read_in_subgraph"}) {
    SCOPED_TRACE(variant);
    std::vector<uint8_t> model = warpDirector(variant);
    std::string reason;
    le::rewriteWarpBlockToCustomOp(model, reason);
    EXPECT_NO_THROW(le::testing::makeSession(model, {le::registerWarpDirector}, 1));
  }
  std::vector<uint8_t> empty;
  std::string reason;
  EXPECT_EQ(le::rewriteWarpBlockToCustomOp(empty, reason), 0u);
  EXPECT_EQ(reason, "no graph");
  EXPECT_TRUE(empty.empty());
}

}  // namespace
