// Checks shared by the streaming drivers' tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace le::testing {

// Expects every value of `got` (rows of 63 driven keypoints) within `tol` of
// `want`, naming the frame and value that differ most.
inline void expectKeypointsNear(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  float worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const float d = std::fabs(got[i] - want[i]);
    if (!(d <= worst)) worst = d, at = i;
  }
  EXPECT_LE(worst, tol) << "frame " << at / 63 << " value " << at % 63 << ": " << got[at] << " vs " << want[at];
}

}  // namespace le::testing
