// BT.601 limited-range 4:2:0 to packed RGB24, one picture row per call.
#pragma once

#include <cstdint>

namespace le::simd {

// Pixel x takes y[x] and the chroma samples u[chromaStep * (x >> 1)] and
// v[chromaStep * (x >> 1)] (chromaStep 1: planar rows; 2: an NV12 row with
// v = u + 1) and writes R, G, B to rgb[3x..3x+2]. width <= 0 writes nothing.
void yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int chromaStep,
                      uint8_t* rgb);

// The per-pixel conversion every copy computes.
inline void yuvPixelToRgb(int Y, int U, int V, uint8_t* out) {
  const int e = 298 * (Y - 16) + 128;
  const int r = (e + 409 * (V - 128)) >> 8;
  const int g = (e - 100 * (U - 128) - 208 * (V - 128)) >> 8;
  const int b = (e + 516 * (U - 128)) >> 8;
  out[0] = static_cast<uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
  out[1] = static_cast<uint8_t>(g < 0 ? 0 : g > 255 ? 255 : g);
  out[2] = static_cast<uint8_t>(b < 0 ? 0 : b > 255 ? 255 : b);
}

}  // namespace le::simd
