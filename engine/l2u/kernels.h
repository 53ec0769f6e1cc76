// The dispatched SIMD loops of the renderer kernels; plain pointer-and-count
// entries, the best processor target chosen on the first call. The inline
// per-pixel forms below are what every copy computes (the vector loops lane
// by lane, their tails through these).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace l2u::simd {

// Source position of one grid value: ((g + 1) * 512 - 1) * 0.5.
inline float samplePosition(float g) { return ((g + 1.0f) * 512.0f - 1.0f) * 0.5f; }

// Weight of the second difference at a position: f * (1 - f) * 0.5 with f
// its distance above floor(s).
inline float curvature(float s) {
  const float f = s - std::floor(s);
  return f * (1.0f - f) * 0.5f;
}

// One colour of the corrected sample.
inline float corrected(float p, float dx, float dy, float dxy, float ax, float ay, float axy) {
  return ((p - ax * dx) - ay * dy) + axy * dxy;
}

// The affine map of one axis of the composites' index: grid value g to crop
// position ((((g * s + t) - 1) + 1) * n) * 0.5 - 0.5.
struct Axis {
  float s, t, n;
};

// The position relative to the region (g * s + t - 1) is rounded to float32
// before 1 is added back.
inline float cropPosition(float g, const Axis& a) {
  float v = g * a.s + a.t;
  v = v - 1.0f;
  v = v + 1.0f;
  return v * a.n * 0.5f - 0.5f;
}

inline bool insideCrop(float ix, float iy, const Axis& x, const Axis& y) {
  return ix > -1.0f && ix < x.n && iy > -1.0f && iy < y.n;
}

inline float blended(float m, float wv, float o) { return m * wv + (1.0f - m) * o; }

// rint((clip(v, -1, 1) + 1) * 127.5) as a byte, NaN to 0.
inline uint8_t quantized(float v) {
  if (std::isnan(v)) return 0;
  const float c = v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v;
  return static_cast<uint8_t>(std::nearbyint((c + 1.0f) * 127.5f));
}

// A rectangle of a frame: rows [r0, r1), columns [c0, c1).
struct Box {
  size_t r0 = 0, r1 = 0, c0 = 0, c1 = 0;
};

// l2u_warp_positions without its argument checks.
void warpPositions(const float* grid, size_t pixels, float* xs, float* ys);
// l2u_warp_correct without its argument checks.
void warpCorrect(const float* xs, const float* ys, const float* s0, const float* s1, const float* s2, size_t pixels,
                 float* out);
// The bounding box of the pixels of a rows x cols grid that sample inside
// the crop; empty (all 0) when there is none.
Box insideBox(const float* grid, size_t rows, size_t cols, const Axis& x, const Axis& y);
// The crop positions over a box of a grid with `cols` columns, row by row.
void cropPositions(const float* grid, size_t cols, const Box& box, const Axis& x, const Axis& y, float* X, float* Y);
// l2u_composite_blend without its argument checks; the box is not empty.
void compositeBlend(float* o, size_t rows, size_t cols, const Box& box, const float* m, const float* wv);
// One frame of l2u_quantize.
void quantizeFrame(const float* o, size_t pixels, uint8_t* out);

}  // namespace l2u::simd
