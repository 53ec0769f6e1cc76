// Half-precision and pixel conversion kernels, one copy per processor target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compute/f16.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <cstdint>

#include "compute/f16-inl.h"
#include "compute/f16.h"

HWY_BEFORE_NAMESPACE();
namespace le::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void F32ToF16(const float* source, uint16_t* destination, size_t n) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<uint16_t, decltype(df)> d16;
  const size_t W = hn::Lanes(df);
  size_t i = 0;
  for (; i + W <= n; i += W) hn::StoreU(NarrowF16(df, hn::LoadU(df, source + i)), d16, destination + i);
  for (; i < n; ++i) destination[i] = narrowF16Scalar(source[i]);
}

// Widening is bound by memory, not by the conversion: 512-bit vectors ran
// slower than 256-bit ones on large arrays, so the AVX3 targets widen with the
// same 256-bit conversion instruction as AVX2.
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
using WidenTag = hn::CappedTag<float, 8>;
#else
using WidenTag = hn::ScalableTag<float>;
#endif

void F16ToF32(const uint16_t* source, float* destination, size_t n) {
  const WidenTag df;
  const hn::Rebind<uint16_t, decltype(df)> d16;
  const size_t W = hn::Lanes(df);
  size_t i = 0;
  if (n * sizeof(float) >= kStreamBytes) {
    // Up to an aligned output vector, then non-temporal stores: the output
    // is not read back through the caches it would only flush.
    const size_t align = W * sizeof(float);
    for (; i < n && reinterpret_cast<uintptr_t>(destination + i) % align != 0; ++i)
      destination[i] = widenF16Scalar(source[i]);
    for (; i + W <= n; i += W) hn::Stream(WidenF16(df, hn::LoadU(d16, source + i)), df, destination + i);
    hwy::FlushStream();
  }
  for (; i + W <= n; i += W) hn::StoreU(WidenF16(df, hn::LoadU(d16, source + i)), df, destination + i);
  for (; i < n; ++i) destination[i] = widenF16Scalar(source[i]);
}

void RoundF16Mul(const float* a, const float* b, float* out, size_t n) {
  const hn::ScalableTag<float> df;
  const size_t W = hn::Lanes(df);
  size_t i = 0;
  for (; i + W <= n; i += W)
    hn::StoreU(hn::Mul(RoundF16(df, hn::LoadU(df, a + i)), hn::LoadU(df, b + i)), df, out + i);
  for (; i < n; ++i) out[i] = roundF16Scalar(a[i]) * b[i];
}

void Rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* destination, size_t planeStride, size_t n) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<uint16_t, decltype(df)> d16;
  const size_t W = hn::Lanes(df);
  const auto k255 = hn::Set(df, 255.0f);
  HWY_ALIGN int32_t lanes[hn::MaxLanes(di)];
  for (size_t c = 0; c < 3; ++c) {
    uint16_t* plane = destination + c * planeStride;
    const uint8_t* src = rgb + c;
    size_t i = 0;
    for (; i + W <= n; i += W) {
      for (size_t k = 0; k < W; ++k) lanes[k] = src[3 * (i + k)];
      const auto v = hn::Div(hn::ConvertTo(df, hn::Load(di, lanes)), k255);
      hn::StoreU(NarrowF16(df, v), d16, plane + i);
    }
    for (; i < n; ++i) plane[i] = narrowF16Scalar(static_cast<float>(src[3 * i]) / 255.0f);
  }
}

void QuantU8Strided3(const float* source, uint8_t* destination, size_t n) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const size_t W = hn::Lanes(df);
  const auto zero = hn::Zero(df);
  const auto one = hn::Set(df, 1.0f);
  const auto k255 = hn::Set(df, 255.0f);
  HWY_ALIGN int32_t lanes[hn::MaxLanes(di)];
  size_t i = 0;
  for (; i + W <= n; i += W) {
    const auto v = hn::LoadU(df, source + i);
    const auto y = hn::Round(hn::Mul(hn::Min(v, one), k255));
    // Not above zero (NaN included) gives 0.
    const auto q = hn::IfThenElseZero(hn::RebindMask(di, hn::Gt(v, zero)), hn::ConvertTo(di, y));
    hn::Store(q, di, lanes);
    // Byte stores only: the two bytes between outputs belong to other channels.
    for (size_t k = 0; k < W; ++k) destination[3 * (i + k)] = static_cast<uint8_t>(lanes[k]);
  }
  for (; i < n; ++i) destination[3 * i] = quantU8Scalar(source[i]);
}

}  // namespace HWY_NAMESPACE
}  // namespace le::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "compute/dispatch.h"

namespace le::simd {

LE_SIMD_ENTRY(F32ToF16, f32ToF16, void, (const float* source, uint16_t* destination, size_t n),
              (source, destination, n))
LE_SIMD_ENTRY(F16ToF32, f16ToF32, void, (const uint16_t* source, float* destination, size_t n),
              (source, destination, n))
LE_SIMD_ENTRY(RoundF16Mul, roundF16Mul, void, (const float* a, const float* b, float* out, size_t n),
              (a, b, out, n))
LE_SIMD_ENTRY(Rgb8ToPlanarF16, rgb8ToPlanarF16, void,
              (const uint8_t* rgb, uint16_t* destination, size_t planeStride, size_t n),
              (rgb, destination, planeStride, n))
LE_SIMD_ENTRY(QuantU8Strided3, quantU8Strided3, void, (const float* source, uint8_t* destination, size_t n),
              (source, destination, n))

}  // namespace le::simd
#endif  // HWY_ONCE
