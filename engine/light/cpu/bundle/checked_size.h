// Sizes computed from numbers that an avatar file declares (frame counts,
// crop and canvas sides, member extents). Every product is checked, so a huge
// count is refused instead of wrapping around to a small size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "bundle/image_io.h"

namespace le {

// The product of the factors, or nothing when a factor is negative or the
// product does not fit 64 bits.
inline std::optional<uint64_t> checkedProduct(std::initializer_list<int64_t> factors) {
  uint64_t p = 1;
  for (int64_t f : factors) {
    if (f < 0 || __builtin_mul_overflow(p, static_cast<uint64_t>(f), &p)) return std::nullopt;
  }
  return p;
}

// True when a w x h frame is within the largest frame the library decodes
// or allocates for (kMaxImagePixels, 2^26 pixels); negative sides are not.
inline bool frameFits(int64_t w, int64_t h) {
  const std::optional<uint64_t> pixels = checkedProduct({w, h});
  return pixels && *pixels <= static_cast<uint64_t>(kMaxImagePixels);
}

// The max_pixels to give FFmpeg for frames of w x h (within frameFits).
// FFmpeg checks more than the frame against it: the frame's width rounded up
// to 64, its widest row alignment, times its height, and in its MPEG-video
// decoders (MPEG-4 Part 2, H.263, MPEG-1/2) scratch buffers of about
// (row + 64) x 280 pixels, which exceed a frame of fewer than about 300 rows.
// So FFmpeg never gets a bound below the ceiling: it stops only what is past
// it, and the exact size is checked by frameFits and the callers' size checks.
inline int64_t decoderMaxPixels(int64_t w, int64_t h) {
  return std::max((w + 63) / 64 * 64 * h, kMaxImagePixels);
}

}  // namespace le
