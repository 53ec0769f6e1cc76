// One output row of the paste (8x8 Lanczos samples of the interleaved crop,
// blended over the frame with the mask as alpha) and the per-pixel steps the
// row kernel shares with the paste's fast filters.
#pragma once

#include <tmmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace le::simd {

// Blends frame pixels x0..x1 of one row. crop4: the crop as side x side
// pixels of 4 floats (three channels and a zero); mask: side x side bytes;
// lanczos: 32 phases x 8 taps; bilinear: 32 phases x 2 taps; colU/colV: the
// column terms of pixels x0..x1; rowU/rowV: the row terms, offset included;
// outRow: pixel 0 of the frame row (3 bytes per pixel). Nothing when x1 < x0.
void pasteLanczos8Row(const float* crop4, int side, const uint8_t* mask, const float* lanczos,
                      const float* bilinear, const int* colU, const int* colV, int rowU, int rowV,
                      int x0, int x1, uint8_t* outRow);

}  // namespace le::simd

// Internal linkage: every per-target copy of the row kernel compiles its own.
namespace le::paste_pixel {

// Crop pixel and 1/32 phase of a sample position (10 fraction bits).
struct Tap {
  int ix, iy, px, py;
};

// False when the position lies outside [-1, side) in either direction.
static inline bool locate(int U, int V, int side, Tap& t) {
  if (U < -1024 || V < -1024) return false;
  t.ix = U >> 10;
  t.iy = V >> 10;
  if (t.ix >= side || t.iy >= side) return false;
  t.px = (U >> 5) & 31;
  t.py = (V >> 5) & 31;
  return true;
}

// The bilinearly sampled mask rounded to a byte (0..255), ties to even. Mask
// taps outside the crop count as 0; kChecked = false when all four lie
// inside. The float weights are multiples of 1/32, so every product and sum of
// the float form (top = (wx1·m01 + wx0·m00)·wy0, value = (wx1·m11 +
// wx0·m10)·wy1 + top) is exact, and the same value is computed here in
// integers scaled by 1024.
template <bool kChecked = true>
static inline int maskLevel(const uint8_t* mask, int side, const Tap& t) {
  int m00 = 0, m01 = 0, m10 = 0, m11 = 0;
  const ptrdiff_t at = static_cast<ptrdiff_t>(t.iy) * side + t.ix;  // may lie before the mask
  if (!kChecked) {
    // Inside a fully opaque region every weighting gives 255.
    uint16_t top2, bottom2;
    std::memcpy(&top2, mask + at, 2);
    std::memcpy(&bottom2, mask + at + side, 2);
    if ((top2 & bottom2) == 0xFFFF) return 255;
    m00 = top2 & 0xFF;
    m01 = top2 >> 8;
    m10 = bottom2 & 0xFF;
    m11 = bottom2 >> 8;
  } else {
    const bool left = t.ix >= 0, right = t.ix + 1 < side;
    if (t.iy >= 0) {
      if (left) m00 = mask[at];
      if (right) m01 = mask[at + 1];
    }
    if (t.iy + 1 < side) {
      if (left) m10 = mask[at + side];
      if (right) m11 = mask[at + side + 1];
    }
  }
  const int top = (t.px * m01 + (32 - t.px) * m00) * (32 - t.py);
  const int value = (t.px * m11 + (32 - t.px) * m10) * t.py + top;
  // value / 1024 rounded to nearest, ties to even, without a branch.
  return (value + 511 + ((value >> 10) & 1)) >> 10;
}

// alpha = level / 255 in float, for every mask level.
struct AlphaTable {
  float of[256];
  constexpr AlphaTable() : of() {
    for (int i = 0; i < 256; ++i) of[i] = static_cast<float>(i) / 255.0f;
  }
};
static constexpr AlphaTable kAlpha{};

// out·(1 - alpha) + alpha·s per channel in float, with alpha = level / 255,
// clamped to [0, 255] (NaN to 0) and truncated; s holds the three channels
// and a zero. At level 255 that sum is s itself (out·0 + 1·s), so the frame
// is not read. With `next` the byte after the pixel belongs to the row, so
// the pixel is read as 4 bytes. SSSE3 at most, so every target's copy can use
// it.
static inline void blendPixel(uint8_t* out, bool next, int level, __m128 s) {
  __m128 v = s;
  if (level != 255) {
    uint32_t in;
    if (next) {
      std::memcpy(&in, out, 4);
    } else {
      in = out[0] | static_cast<uint32_t>(out[1]) << 8 | static_cast<uint32_t>(out[2]) << 16;
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128 o = _mm_cvtepi32_ps(
        _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(in)), zero), zero));
    const float alpha = kAlpha.of[level];
    v = _mm_add_ps(_mm_mul_ps(o, _mm_set1_ps(1.0f - alpha)), _mm_mul_ps(_mm_set1_ps(alpha), s));
  }
  // maxps gives its second operand when the first is NaN: negatives, zeros
  // and NaN become 0.
  v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));
  const __m128i q = _mm_cvttps_epi32(v);
  const __m128i firstBytes = _mm_setr_epi8(0, 4, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const uint32_t bytes = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi8(q, firstBytes)));
  std::memcpy(out, &bytes, 2);
  out[2] = static_cast<uint8_t>(bytes >> 16);
}

}  // namespace le::paste_pixel
