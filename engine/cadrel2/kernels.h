// The dispatched SIMD loops of the kernel library; plain pointer-and-count
// entries, the best processor target chosen on the first call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace c2::simd {

// ssd[k] for k < count: the sum over i = 0 .. len - 1, in that order and in
// double precision, of (double(x[k + i]) - t[i])^2. x holds count + len - 1
// values.
void windowSsd(const float* x, const double* t, size_t len, size_t count, double* ssd);

// One sample of the planar conversion: times 255 in single precision, NaN
// to 0, clipped into [0, 255]. Every copy of planesToRgb888 computes this.
inline float scaleClip(float v) {
  float s = v * 255.0f;
  if (s != s) s = 0.0f;
  return s < 0.0f ? 0.0f : s > 255.0f ? 255.0f : s;
}

// c2_planes_to_rgb888 without its argument checks.
void planesToRgb888(float* planes, size_t pixels, const uint8_t* lut, uint8_t* planar, uint8_t* rgb);

}  // namespace c2::simd
