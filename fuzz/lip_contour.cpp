// LipContour::fromTemplateJson over fuzzed template text, then every
// rasterising call with fuzzed keypoints. Input: keypoints as
// fuzz_keypoints.h reads them, then the template text. The compose canvas is the
// template's own "canvas" when it is 1..256 (so the canvas check passes),
// else 64.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_keypoints.h"
#include "tessera/json.h"
#include "tessera/lip_contour.h"
#include "tessera/unified_pi.h"

namespace {

int canvasOf(const std::string& text) {
  try {
    const le::tessera::json::JVal root = le::tessera::json::parse(text);
    const le::tessera::json::JVal* c = root.find("canvas");
    if (c && c->num >= 1 && c->num < 257) return static_cast<int>(c->num);
  } catch (const std::runtime_error&) {
  }
  return 64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kKeypointHead) return 0;
  float kp[63];
  readKeypoints(data, kp);
  const std::string text(reinterpret_cast<const char*>(data + kKeypointHead), size - kKeypointHead);
  const int canvas = canvasOf(text);
  std::optional<le::tessera::LipContour> read;
  try {
    read.emplace(le::tessera::LipContour::fromTemplateJson(text, canvas));
  } catch (const std::runtime_error&) {
    return 0;
  }
  const le::tessera::LipContour& contour = *read;
  const le::tessera::UnifiedPi pi = le::tessera::UnifiedPi::fromManifestJson(
      R"({"unified":{"pi":{"mode":"prop","corner_recovery":true,"prop_gate_scale":1.1,"lip_idx":[17,18,19,20],)"
      R"("lip_geom_params":[0.05,0.08,0.015]}}})",
      canvas);
  const size_t n = static_cast<size_t>(canvas) * canvas;
  std::vector<float> plane(n);
  std::vector<uint8_t> mask(n);
  contour.contourF32Canvas(kp, plane.data());
  for (float v : plane)
    if (!(v >= 0.0f && v <= 1.0f)) __builtin_trap();
  contour.deliveredU8(kp, pi, mask.data());
  int dy = 0, dx = 0;
  contour.deliveredU8AndShift(kp, pi, 31.5, 40.25, mask.data(), dy, dx);
  const le::tessera::Box region{data[0] % 17 - 4, data[1] % 13 - 2, canvas - data[2] % 9, canvas + data[3] % 5};
  contour.shrinkU8InPlace(kp, region, mask.data());
  return 0;
}
