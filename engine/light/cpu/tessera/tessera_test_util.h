// Helpers shared by the tessera tests.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace le::tessera::testing {

// 21 keypoint rows of (x, y, z), zero but for the mouth rows 17..20: a
// diamond around (cx, cy) with half-width hw and half-height hh.
inline std::vector<float> lipKeypoints(float cx, float cy, float hw, float hh) {
  std::vector<float> kp(63, 0.0f);
  const float rows[4][2] = {{cx - hw, cy}, {cx + hw, cy}, {cx, cy - hh}, {cx, cy + hh}};
  for (int i = 0; i < 4; ++i) {
    kp[(17 + i) * 3] = rows[i][0];
    kp[(17 + i) * 3 + 1] = rows[i][1];
  }
  return kp;
}

// The message of the std::runtime_error that f throws, or "" when it returns.
template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace le::tessera::testing
