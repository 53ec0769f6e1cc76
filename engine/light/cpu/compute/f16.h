// Half-precision and pixel conversion kernels. fp16 values are IEEE 754 half
// bits in a uint16_t; narrowing rounds to nearest, ties to even, and overflows
// to infinity; widening is exact, and a NaN widens to the quiet NaN with its
// sign and payload (a signalling one is quieted, as the processor's own
// conversion does). Every processor target and every position in an array
// gives the same bits (only the fraction of a NaN made by narrowing may
// differ).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace le::simd {

// destination[i] = narrow(source[i]).
void f32ToF16(const float* source, uint16_t* destination, size_t n);
// destination[i] = widen(source[i]). Outputs of kStreamBytes and more are
// written past the caches (non-temporal stores): they would not fit anyway.
void f16ToF32(const uint16_t* source, float* destination, size_t n);
inline constexpr size_t kStreamBytes = size_t{4} << 20;
// out[i] = widen(narrow(a[i])) * b[i]; the product is not rounded further.
void roundF16Mul(const float* a, const float* b, float* out, size_t n);
// For c = 0, 1, 2: destination[c * planeStride + i] = narrow(rgb[3i + c] / 255).
void rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* destination, size_t planeStride, size_t n);
// destination[3i] = quantise(source[i]); the bytes in between are not written.
void quantU8Strided3(const float* source, uint8_t* destination, size_t n);

// Scalar forms shared by the kernels' tails and the code that needs one value.
inline uint16_t narrowF16Scalar(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t ax = x & 0x7fffffffu;
  if (ax > 0x7f800000u) return static_cast<uint16_t>(sign | 0x7e00u | ((ax >> 13) & 0x3ffu));
  if (ax >= 0x47800000u) return static_cast<uint16_t>(sign | 0x7c00u);  // 65536 and up
  if (ax >= 0x38800000u) {                                             // normal
    uint32_t r = ax - 0x38000000u;
    r += 0xfffu + ((r >> 13) & 1u);
    return static_cast<uint16_t>(sign | (r >> 13));
  }
  if (ax < 0x33000000u) return static_cast<uint16_t>(sign);  // below 2^-25
  const uint32_t e = ax >> 23;
  const uint32_t m = (ax & 0x7fffffu) | 0x800000u;
  const uint32_t shift = 126u - e;  // 14..24
  uint32_t q = m >> shift;
  const uint32_t rem = m & ((1u << shift) - 1u);
  const uint32_t half = 1u << (shift - 1u);
  if (rem > half || (rem == half && (q & 1u))) ++q;
  return static_cast<uint16_t>(sign | q);
}

inline float widenF16Scalar(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t e = (h >> 10) & 0x1fu;
  const uint32_t m = h & 0x3ffu;
  uint32_t bits;
  if (e == 0) {
    const float v = static_cast<float>(m) * 0x1p-24f;
    std::memcpy(&bits, &v, 4);
    bits |= sign;
  } else if (e == 31) {
    bits = sign | 0x7f800000u | (m << 13) | (m ? 0x00400000u : 0u);
  } else {
    bits = sign | ((e + 112u) << 23) | (m << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

inline float roundF16Scalar(float f) { return widenF16Scalar(narrowF16Scalar(f)); }

// 8-bit quantisation of a value in 0..1: 0 when v is not above 0 (NaN
// included), else min(1, v) * 255 rounded to the nearest integer, halves to
// even (adding and removing 2^23 rounds a float in [0, 255] that way).
inline uint8_t quantU8Scalar(float v) {
  if (!(v > 0.0f)) return 0;
  const float y = (v < 1.0f ? v : 1.0f) * 255.0f;
  return static_cast<uint8_t>((y + 8388608.0f) - 8388608.0f);
}

}  // namespace le::simd
