// UnifiedPi::fromManifestJson over fuzzed manifest text on a 48-pixel canvas,
// then the masks, the shift and the corpus choice with fuzzed keypoints.
// Input: keypoints as fuzz_keypoints.h reads them, then the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_keypoints.h"
#include "tessera/unified_pi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int kCanvas = 48;
  if (size < kKeypointHead) return 0;
  float kp[63];
  readKeypoints(data, kp);
  const std::string text(reinterpret_cast<const char*>(data + kKeypointHead), size - kKeypointHead);
  le::tessera::UnifiedPi pi;
  try {
    pi = le::tessera::UnifiedPi::fromManifestJson(text, kCanvas);
  } catch (const std::runtime_error&) {
    return 0;
  }
  std::vector<uint8_t> a(kCanvas * kCanvas), b(kCanvas * kCanvas);
  pi.piU8(kp, a.data());
  int dy = 0, dx = 0;
  pi.piU8AndShift(kp, 20.5, 30.0, b.data(), dy, dx);
  if (a != b) __builtin_trap();  // the boxed mask equals the whole-canvas one
  const le::tessera::Box s = pi.supportBox(kp);
  if (s.x0 < 0 || s.y0 < 0 || s.x1 > kCanvas || s.y1 > kCanvas) __builtin_trap();
  std::vector<float> contour(kCanvas * kCanvas, 0.5f);
  pi.piU8ShrunkBy(kp, contour.data(), {data[1] % 50 - 1, data[2] % 50 - 1, data[3] % 50, data[4] % 50}, a.data());
  try {
    std::string name;
    pi.corpusFromManifestJson(text, kCanvas, kp, 1, data[5], data[6], &name, nullptr);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
