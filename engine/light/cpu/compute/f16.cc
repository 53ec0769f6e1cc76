// Half-precision and pixel conversion kernels, one copy per processor target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compute/f16.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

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

void F16ToF32(const uint16_t* source, float* destination, size_t n) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<uint16_t, decltype(df)> d16;
  const size_t W = hn::Lanes(df);
  size_t i = 0;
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
