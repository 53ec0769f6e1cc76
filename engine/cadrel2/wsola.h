// Fixed-point WSOLA tempo stretch (the work behind c2_wsola_f32/_f64).
#pragma once

#include <cmath>
#include <cstdint>

namespace c2 {

// Sample to integer code of 2^-24 full scale, in double: truncate x * 2^31
// toward zero, clamp into int32, then (s + 64) >> 7. NaN gives 0.
inline float toCode(double x) {
  if (std::isnan(x)) return 0.0f;
  const double s = std::trunc(std::fmin(std::fmax(x * 2147483648.0, -2147483648.0), 2147483647.0));
  return static_cast<float>((static_cast<int64_t>(s) + 64) >> 7);
}

// Code (possibly fractional) back to a sample: nearest code, halves
// upward, times 128, clamped into int32, over 2^31, rounded to float.
inline float fromCode(float c) {
  const double r = std::floor(static_cast<double>(c) + 0.5) * 128.0;
  return static_cast<float>(std::fmin(std::fmax(r, -2147483648.0), 2147483647.0) / 2147483648.0);
}

struct WsolaGeometry {
  int64_t segment, overlap, search;
};

// Status of the C interface (C2_OK, C2_ERR_*); x and out as documented
// there. Checks every argument before it writes anything.
template <class T>
int wsolaStretch(const T* x, int64_t n, double factor, WsolaGeometry g, float* out, int64_t nOut);

}  // namespace c2
