// The warp fuse on the warp-director family after the WarpDirector rewrite:
// the census of each part, the nodes it writes, and the fused models run on
// the custom kernels against the unfused ones.
#include "render/warp_fuse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "render/warp_director_testing.h"
#include "render/warp_rewrite.h"

namespace {

using le::testing::NodeFacts;
using le::testing::nodesOf;
using le::testing::warpDirector;

// The variant with its warp block already moved into a WarpDirector node.
std::vector<uint8_t> warped(const std::string& variant) {
  std::vector<uint8_t> model = warpDirector(variant);
  std::string reason;
  // EXPECT is used because ASSERT needs a function returning void. If the rewrite fails, the test
  // goes on with a model that has no warp node.
  EXPECT_GT(le::rewriteWarpBlockToCustomOp(model, reason), 0u) << variant << ": " << reason;
  return model;
}

// The pointer refers into `nodes`, so the vector must outlive it and stay unchanged. A missing
// name gives null, which the tests also use to show that a node is gone.
const NodeFacts* named(const std::vector<NodeFacts>& nodes, const std::string& name) {
  const auto it = std::find_if(nodes.begin(), nodes.end(), [&](const NodeFacts& n) { return n.name == name; });
  return it == nodes.end() ? nullptr : &*it;
}

// (name, value) of every INT attribute of a node, in field order.
std::vector<std::pair<std::string, int64_t>> intAttributes(le::ByteView node) {
  std::vector<std::pair<std::string, int64_t>> out;
  le::WireReader r(node);
  le::WireField f, a;
  while (le::nextField(r, f)) {
    if (!f.is(5, 2)) continue;
    int64_t value = 0;
    le::WireReader ar(f.payload());
    // In AttributeProto, field 3 is the integer value and field 1 the name. An attribute without
    // field 3 is listed with 0.
    while (le::nextField(ar, a))
      if (a.is(3, 0)) value = static_cast<int64_t>(a.varint);
    out.emplace_back(le::stringField(f.payload(), 1), value);
  }
  return out;
}

// Looks for the value itself, so the answer does not depend on what the producing node is called.
bool hasOutput(const std::vector<NodeFacts>& nodes, const std::string& value) {
  return std::any_of(nodes.begin(), nodes.end(), [&](const NodeFacts& n) {
    return std::find(n.outputs.begin(), n.outputs.end(), value) != n.outputs.end();
  });
}

// Rows with a refused grid still expect the exit to fold, and rows with a refused exit still
// expect the grid to fold, which checks that one part's refusal does not block another. The
// removed column is 3 for a grid folded outside verify mode plus 2 for an exit: 5, 3, 2 or 0.
TEST(WarpFuse, CensusOfEachPart) {
  const struct {
    const char* variant;
    bool verify;
    int grid, exit, subs;
    size_t removed;
    std::string gridReason, exitReason;
  } cases[] = {
      {"base", false, 1, 1, 1, 5, "", ""},
      {"base", true, 1, 1, 1, 2, "", ""},
      {"batch3", false, 1, 1, 1, 5, "", ""},
      {"base_1hw2", false, 1, 1, 1, 5, "", ""},
      {"resize_no_ctm", false, 1, 1, 1, 5, "", ""},
      {"scales_64", false, 1, 1, 1, 5, "", ""},
      {"scales_1", false, 1, 1, 1, 5, "", ""},
      {"exit_steps_1", false, 1, 1, 1, 5, "", ""},
      {"clip_constants", false, 1, 1, 1, 5, "", ""},
      // The grid part.
      {"grid_not_add", false, 0, 1, 1, 2, "the grid is not an Add", ""},
      {"grid_two_constants", false, 0, 1, 0, 2, "the grid Add does not take exactly one constant", ""},
      {"base_double", false, 0, 1, 1, 2, "the base grid is not FLOAT", ""},
      {"base_2hw2", false, 0, 1, 1, 2, "the base grid is not [H,W,2]", ""},
      {"base_hw3", false, 0, 1, 1, 2, "the base grid is not [H,W,2]", ""},
      {"perm_0321", false, 0, 1, 1, 2, "the Transpose is not NCHW->NHWC", ""},
      {"perm_absent", false, 0, 1, 1, 2, "the Transpose is not NCHW->NHWC", ""},
      {"transpose_reads_flow", false, 0, 1, 1, 2, "the Transpose does not read a Resize", ""},
      {"resize_cubic", false, 0, 1, 1, 2, "the Resize is not linear", ""},
      {"resize_align_corners", false, 0, 1, 1, 2, "the Resize is not half_pixel", ""},
      {"resize_antialias", false, 0, 1, 1, 2, "the Resize antialiases", ""},
      {"resize_sizes", false, 0, 1, 1, 2, "the Resize does not take constant scales (and no sizes)", ""},
      {"resize_roi", false, 0, 1, 1, 2, "the Resize takes an roi", ""},
      {"scales_2.5", false, 0, 1, 1, 2, "the Resize scales are not [1,1,integral,integral]", ""},
      {"scales_0.5", false, 0, 1, 1, 2, "the Resize scales are not [1,1,integral,integral]", ""},
      {"scales_128", false, 0, 1, 1, 2, "the Resize scales are not [1,1,integral,integral]", ""},
      {"grid_second_reader", false, 0, 1, 1, 2, "the grid has another reader", ""},
      {"grid_second_reader", true, 1, 1, 1, 2, "", ""},
      // The exit part.
      {"exit_no_axes", false, 1, 0, 1, 3, "", "the Slice is not on axis 1"},
      {"exit_axes_minus3", false, 1, 0, 1, 3, "", "the Slice is not on axis 1"},
      {"exit_ends_2", false, 1, 0, 1, 3, "", "the Slice is not [0, >=3) on the 3-channel output (not an identity)"},
      {"exit_steps_2", false, 1, 0, 1, 3, "", "the Slice steps are not 1"},
      {"clip_min_minus0", false, 1, 0, 1, 3, "", "the Clip is not (0, 1)"},
      {"warp_out_graph_output", false, 1, 0, 1, 3, "", "the warp output is not read by one Slice"},
      {"no_exit", true, 1, 0, 1, 0, "", "the warp output is not read by one Slice"},
      // One part alone.
      {"only_subs", false, 0, 0, 1, 0, "the grid is not an Add", "the warp output is not read by one Slice"},
      {"only_grid", false, 1, 0, 0, 3, "", "the warp output is not read by one Slice"},
      {"only_grid", true, 1, 0, 0, 0, "", "the warp output is not read by one Slice"},
  };
  for (const auto& c : cases) {
    // The rows share the same assertions, so the trace is what tells which variant and mode
    // failed.
    SCOPED_TRACE(std::string(c.variant) + (c.verify ? " verify" : ""));
    std::vector<uint8_t> model = warped(c.variant);
    le::WarpFuseCensus census;
    // Seeded with text so that a reason the pass failed to overwrite would show up as "stale" in
    // the comparisons below.
    census.gridReason = census.exitReason = census.subsReason = "stale";
    std::string reason = "stale";
    // The model changed, so the count is at least 1 even when nothing was removed.
    const size_t count = std::max<size_t>(c.removed + static_cast<size_t>(c.subs), 1);
    EXPECT_EQ(le::rewriteWarpFuse(model, c.verify, &census, reason), count);
    EXPECT_EQ(reason, "");
    EXPECT_EQ(census.gridFused, c.grid);
    EXPECT_EQ(census.exitFused, c.exit);
    EXPECT_EQ(census.subs, c.subs);
    EXPECT_EQ(census.removed, c.removed);
    EXPECT_EQ(census.gridReason, c.gridReason);
    EXPECT_EQ(census.exitReason, c.exitReason);
    // This reason follows from the number of Subs alone, so the table has no column for it.
    EXPECT_EQ(census.subsReason, c.subs ? "" : "no Sub(const [1,1,H,W,C], tensor)");
  }
}

// Checks the wiring by value name: what the fused node reads, which name it writes, and that the
// replaced Sub keeps its place between the same values.
TEST(WarpFuse, WritesTheFusedNodeAndTheKeypointSubs) {
  const struct {
    const char* variant;
    bool verify;
    std::vector<std::string> inputs;
    const char* output;
    std::vector<std::pair<std::string, int64_t>> attributes;
    bool gridNodesStay;
  } cases[] = {
      {"base", false, {"P_rgb", "flow", "warp_base_grid"}, "warp_clipped",
       {{"up_h", 2}, {"up_w", 2}, {"clip", 1}, {"verify", 0}}, false},
      {"base", true, {"P_rgb", "flow", "warp_base_grid", "warp_grid"}, "warp_clipped",
       {{"up_h", 2}, {"up_w", 2}, {"clip", 1}, {"verify", 1}}, true},
      {"no_exit", false, {"P_rgb", "flow", "warp_base_grid"}, "rgb",
       {{"up_h", 2}, {"up_w", 2}, {"clip", 0}, {"verify", 0}}, false},
      {"scales_1", false, {"P_rgb", "flow", "warp_base_grid"}, "warp_clipped",
       {{"up_h", 1}, {"up_w", 1}, {"clip", 1}, {"verify", 0}}, false},
      // The exit alone: the warp node's own inputs and the clip flag only.
      {"grid_not_add", false, {"P_rgb", "warp_grid"}, "warp_clipped", {{"clip", 1}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + (c.verify ? " verify" : ""));
    std::vector<uint8_t> model = warped(c.variant);
    std::string reason;
    // ASSERT ends the test here, since the checks below make no sense on an unchanged model.
    // Passing nullptr also covers the call without a census.
    ASSERT_GT(le::rewriteWarpFuse(model, c.verify, nullptr, reason), 0u) << reason;
    const auto nodes = nodesOf(model);
    // The fused node has a name of its own, so finding the old name would mean that the original
    // warp node was copied as well.
    EXPECT_EQ(named(nodes, "le_warp_director"), nullptr);
    const NodeFacts* fused = named(nodes, "le_warp_director_fused");
    // `fused` is dereferenced below, so a missing node must stop the test here.
    ASSERT_NE(fused, nullptr);
    EXPECT_EQ(fused->opType, "WarpDirectorFused");
    EXPECT_EQ(fused->domain, "com.velmora");
    EXPECT_EQ(fused->inputs, c.inputs);
    EXPECT_EQ(fused->outputs, std::vector<std::string>{c.output});
    // The whole list is compared, so an additional attribute or another order fails too. The
    // exit-only row expects clip and nothing else.
    EXPECT_EQ(intAttributes(fused->payload), c.attributes);
    // True needs all three grid values to have a producer. That holds in the verify row, and in
    // grid_not_add, where the grid was refused and its nodes were left in place.
    EXPECT_EQ(hasOutput(nodes, "warp_grid_up") && hasOutput(nodes, "warp_grid_nhwc") && hasOutput(nodes, "warp_grid"),
              c.gridNodesStay);
    EXPECT_FALSE(hasOutput(nodes, "warp_exit"));

    const NodeFacts* sub = named(nodes, "/kp/Sub_khwc");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->opType, "SubBcastKHWC");
    EXPECT_EQ(sub->domain, "com.velmora");
    // The order matters because subtraction is not commutative: the constant coordinates stay
    // first, as in the original Sub.
    EXPECT_EQ(sub->inputs, (std::vector<std::string>{"kp_coords", "kp_d5"}));
    EXPECT_EQ(sub->outputs, std::vector<std::string>{"kp_rel"});
    EXPECT_EQ(named(nodes, "/kp/Sub"), nullptr);
    // The other Sub (its first input is not constant) stays as it was.
    EXPECT_NE(named(nodes, "/kp/Motion"), nullptr);
  }
}

// Covers both modes, because the set of removed values depends on whether the grid nodes stay.
TEST(WarpFuse, DropsTheValueInfoOfRemovedValues) {
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verify" : "plain");
    std::vector<uint8_t> model = warped("value_info");
    std::string reason;
    ASSERT_GT(le::rewriteWarpFuse(model, verify, nullptr, reason), 0u) << reason;
    // warp_out (the former warp output) and warp_exit (the Slice's) go; the
    // Resize's output only where the Resize went.
    const std::vector<std::string> want =
        verify ? std::vector<std::string>{"warp_d2", "kp_rel", "warp_grid_up"} : std::vector<std::string>{"warp_d2", "kp_rel"};
    // Field 13 is value_info. The comparison includes the order, so the surviving entries must
    // keep their sequence. kp_rel stays in both modes because the node that replaces the Sub
    // writes the same name.
    EXPECT_EQ(le::testing::graphEntries(model, 13), want);
  }
}

// Includes rows where one part was refused, such as clip_min_minus0 and only_subs, so partly fused
// models are held to the same result as fully fused ones.
TEST(WarpFuse, FusedModelsComputeWhatTheWarpNodeDid) {
  const struct {
    const char* variant;
    bool verify;
  } cases[] = {
      {"base", false},        {"base", true},           {"batch3", false},         {"scales_1", false},
      {"resize_no_ctm", false}, {"base_1hw2", false},   {"exit_steps_1", false},   {"clip_constants", false},
      {"grid_not_add", false}, {"grid_second_reader", false}, {"grid_second_reader", true},
      {"clip_min_minus0", false}, {"warp_out_graph_output", false}, {"only_subs", false}, {"only_grid", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + (c.verify ? " verify" : ""));
    // The reference already contains the WarpDirector node, so a difference found here comes from
    // the fuse and not from the earlier warp rewrite.
    const std::vector<uint8_t> unfused = warped(c.variant);
    std::vector<uint8_t> fused = unfused;
    std::string reason;
    ASSERT_GT(le::rewriteWarpFuse(fused, c.verify, nullptr, reason), 0u) << reason;
    // Keeps what the sessions write to stderr out of the test log. googletest allows one stderr
    // capture at a time, so it has to be closed below before the next row starts another.
    testing::internal::CaptureStderr();
    // Both sessions get the same feeds, generated from seed 21 with the names and shapes of the
    // unfused model. The fused model must therefore still accept those inputs.
    const float diff = le::testing::outputsDiffer(unfused, fused, 21);
    testing::internal::GetCapturedStderr();
    // The bound applies to the largest absolute difference over the outputs and allows for
    // rounding, so bit equality is not required.
    EXPECT_LE(diff, 1e-5f);
  }
}

TEST(WarpFuse, VerifyModeRunWritesTheVerifyLine) {
  // Clears the variable for the whole process, so a value inherited from the shell reaches neither
  // this session nor tests that run later.
  unsetenv("VELMORA_ENGINE_QUIET");
  std::vector<uint8_t> model = warped("base");
  std::string reason;
  ASSERT_GT(le::rewriteWarpFuse(model, true, nullptr, reason), 0u) << reason;
  auto session = le::testing::makeSession(model, {le::registerGridSampleFast});
  const auto feeds = le::testing::warpDirectorFeeds(*session, 3);
  // Starts after the session has been built, so messages written during its creation are not part
  // of the text compared below.
  testing::internal::CaptureStderr();
  le::testing::runFeeds(*session, feeds);
  const std::string log = testing::internal::GetCapturedStderr();
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test. The text after the parenthesis is left open.
  EXPECT_EQ(log.rfind("[le] warp fuse VERIFY: 1 frames, 2048 grid floats; the served form (", 0), 0u) << log;
}

// Covers two kinds of refusal: those made before the parts are judged, where the census stays
// empty, and the one made after judging, where it carries the reasons.
TEST(WarpFuse, Refusals) {
  // Two warp nodes, and one with a third input, written from scratch.
  auto withWarpNodes = [](int count, int inputs) {
    // The model starts as the protobuf tag 0x08, field 1 as a varint, followed by the value 8. The
    // graph is added later as field 7.
    std::vector<uint8_t> graph, model = {0x08, 0x08};
    for (int i = 0; i < count; ++i) {
      std::vector<std::string> in = {"P_rgb", "grid", "extra"};
      // Cuts the list to the wanted length: 2 keeps P_rgb and grid, 3 keeps "extra" as well.
      in.resize(static_cast<size_t>(inputs));
      le::appendCustomNode(graph, "WarpDirector", in, "y" + std::to_string(i), "w" + std::to_string(i), {});
    }
    // Added last, because the length prefix needs the finished graph.
    le::appendLengthDelimited(model, 7, graph);
    return model;
  };
  std::vector<uint8_t> otherDomain = warped("base");
  {
    const std::string from = "com.velmora";
    // Patches the serialized bytes directly. Index 4 of "com.velmora" is the 'v', and replacing
    // one character by another keeps the enclosing protobuf lengths valid.
    auto at = std::search(otherDomain.begin(), otherDomain.end(), from.begin(), from.end());
    ASSERT_NE(at, otherDomain.end());
    *(at + 4) = 'x';  // com.xelmora, same length
  }
  const std::string noWarp = "no com.velmora::WarpDirector(P_rgb, grid) in this graph (the warp node did not fire)";
  // A model that was fused once holds a WarpDirectorFused node and no WarpDirector, so a second
  // pass must refuse it and not fold again.
  std::vector<uint8_t> fusedOnce = warped("base");
  std::string reason;
  ASSERT_GT(le::rewriteWarpFuse(fusedOnce, false, nullptr, reason), 0u);
  const struct {
    const char* what;
    std::vector<uint8_t> model;
    std::string reason;
  } cases[] = {
      {"no graph", {}, "no graph"},
      {"two warp nodes", withWarpNodes(2, 2), "more than one WarpDirector"},
      {"three inputs", withWarpNodes(1, 3), noWarp},
      {"before the warp rewrite", warpDirector("base"), noWarp},
      {"another domain", otherDomain, noWarp},
      {"after a fuse", fusedOnce, noWarp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Works on a copy so that the bytes can be compared with the original after the refusal.
    std::vector<uint8_t> model = c.model;
    le::WarpFuseCensus census;
    // Nonzero and non-empty starting values show that the census is written on these early
    // refusals too.
    census.removed = 7;
    census.gridReason = "stale";
    EXPECT_EQ(le::rewriteWarpFuse(model, false, &census, reason), 0u);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(model, c.model);
    // These fields start at 0 and are only set to 1 or incremented, so a sum of 0 means that each
    // is 0.
    EXPECT_EQ(census.gridFused + census.exitFused + census.subs, 0);
    EXPECT_EQ(census.removed, 0u);
    // The joined text is empty only if each reason is. These refusals return before a judge has
    // run, so no reason can have been set.
    EXPECT_EQ(census.gridReason + census.exitReason + census.subsReason, "");
  }

  // Nothing applies: every part's reason, in the refusal and the census.
  for (const bool verify : {false, true}) {
    // This variant has a valid warp node, so the pass gets as far as judging the parts and refuses
    // only because none of them applies.
    const std::vector<uint8_t> before = warped("nothing_to_fuse");
    std::vector<uint8_t> model = before;
    le::WarpFuseCensus census;
    // Verify mode gives the same text: it skips only the reader checks of the grid, and this grid
    // already fails the first test, the one for an Add.
    EXPECT_EQ(le::rewriteWarpFuse(model, verify, &census, reason), 0u);
    EXPECT_EQ(reason,
              "nothing to fuse: grid (the grid is not an Add), exit (the warp output is not read by one Slice), "
              "subs (no Sub(const [1,1,H,W,C], tensor))");
    EXPECT_EQ(model, before);
    EXPECT_EQ(census.gridReason, "the grid is not an Add");
    EXPECT_EQ(census.exitReason, "the warp output is not read by one Slice");
    EXPECT_EQ(census.subsReason, "no Sub(const [1,1,H,W,C], tensor)");
  }
}

}  // namespace
