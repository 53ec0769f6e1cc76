// The source-cone split on the generated warp-director family: refusals of
// values read outside the cone, in If branches too, and a split that runs as
// the whole model does.
#include "render/source_cone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/warp_director_testing.h"

namespace {

using le::testing::Tensor;
using le::testing::warpDirector;

TEST(SourceCone, BranchReadersOfTheConeAreRefused) {
  const struct {
    const char* variant;
    const char* reason;
  } cases[] = {
      {"source_read_in_subgraph", "P_rgb is also read outside the cone by If"},
      {"cone_value_read_in_subgraph", "cone value 'warp_d2' escapes to If"},
      {"source_read_outside", "P_rgb is also read outside the cone by ReduceMean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    const std::vector<uint8_t> model = warpDirector(c.variant);
    std::vector<uint8_t> prep, perFrame;
    std::string reason;
    EXPECT_FALSE(le::buildSourceConePrep(model, "warp_planes", prep, reason));
    EXPECT_EQ(reason, c.reason);
    reason.clear();
    const int64_t dims[4] = {1, 12, 32, 32};
    EXPECT_FALSE(le::buildSourceConePerFrame(model, "warp_planes", dims, 4, perFrame, reason));
    EXPECT_EQ(reason, c.reason);
  }
}

// A branch that reads the boundary itself stays in the per-frame graph, which
// takes the boundary as an input: prep then per-frame give the whole model's
// outputs.
TEST(SourceCone, BranchReaderOfTheBoundaryKeepsTheSplit) {
  const std::vector<uint8_t> model = warpDirector("boundary_read_in_subgraph");
  std::vector<uint8_t> prep, perFrame;
  std::string reason;
  ASSERT_TRUE(le::buildSourceConePrep(model, "warp_planes", prep, reason)) << reason;
  const int64_t dims[4] = {1, 12, 32, 32};
  ASSERT_TRUE(le::buildSourceConePerFrame(model, "warp_planes", dims, 4, perFrame, reason)) << reason;

  auto whole = le::testing::makeSession(model);
  const auto feeds = le::testing::warpDirectorFeeds(*whole, 7);
  const auto want = le::testing::runFeeds(*whole, feeds);
  const Tensor* source = nullptr;
  std::vector<std::pair<std::string, Tensor>> rest;
  for (const auto& [name, t] : feeds) {
    if (name == "P_rgb") source = &t;
    else rest.emplace_back(name, t);
  }
  ASSERT_NE(source, nullptr);
  auto prepSession = le::testing::makeSession(prep);
  const auto planes = le::testing::run(*prepSession, {{"P_rgb", source}});
  ASSERT_EQ(planes.size(), 1u);
  EXPECT_EQ(planes[0].shape, (std::vector<int64_t>{1, 12, 32, 32}));
  rest.emplace_back("warp_planes", planes[0]);
  auto perFrameSession = le::testing::makeSession(perFrame);
  const auto got = le::testing::runFeeds(*perFrameSession, rest);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_LE(le::testing::maxAbsDiff(got[i], want[i]), 1e-6f) << i;
}

}  // namespace
