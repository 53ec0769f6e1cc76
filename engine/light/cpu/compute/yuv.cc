// YUV 4:2:0 to RGB24 row kernel, one copy per processor target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compute/yuv.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstring>

#include "compute/yuv.h"

HWY_BEFORE_NAMESPACE();
namespace le::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Hides a constant from the optimiser: it stays in a register, and products
// by it stay single multiplies instead of shift-and-add chains.
template <class V>
HWY_INLINE V Opaque(V v) {
  asm("" : "+v"(v.raw));
  return v;
}

// One chroma sample per pixel pair of a block, in 16-bit lanes: samples
// kStep bytes apart from src.
template <size_t kStep, class D16>
HWY_INLINE hn::VFromD<D16> LoadChroma(D16 d16, const uint8_t* src) {
  const hn::RebindToUnsigned<D16> du;
  if constexpr (kStep == 1) return hn::BitCast(d16, hn::PromoteTo(du, hn::LoadU(hn::Rebind<uint8_t, D16>(), src)));
  return hn::BitCast(d16, hn::And(hn::LoadU(du, reinterpret_cast<const uint16_t*>(src)), hn::Set(du, 0xff)));
}

// Converts whole blocks of Lanes(d8) pixels and returns where it stopped.
// The even and odd pixels of a block sit in the low and high bytes of 16-bit
// lanes and share their chroma sample, so the chroma terms are formed once
// per pair. 16-bit lanes hold every step exactly: with 298 = 256 + 42,
// 409 = 256 + 153, 208 = 256 - 48 and 516 = 512 + 4, the whole multiples of
// 256 pass the shift untouched, e.g.
//   (298 Y - 4640 + 409 V') >> 8 = Y + V' + ((42 Y - 4640 + 153 V') >> 8)
// with V' = V - 128, and every bracket stays within +-2^15.
template <size_t kStep>
HWY_INLINE int RowBlocks(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, uint8_t* rgb) {
  const hn::ScalableTag<uint8_t> d8;
  const hn::Repartition<int16_t, decltype(d8)> d16;
  const int N = static_cast<int>(hn::Lanes(d8));
  // Chroma bytes the row owns in u and in v, and bytes one block loads.
  const size_t end = kStep * (static_cast<size_t>(width - 1) >> 1) + 1;
  const size_t load = kStep * hn::Lanes(d16);
  HWY_ALIGN uint8_t partU[hn::MaxLanes(d8)] = {};
  HWY_ALIGN uint8_t partV[hn::MaxLanes(d8)] = {};
  const auto k42 = Opaque(hn::Set(d16, 42)), k153 = Opaque(hn::Set(d16, 153));
  const auto k48 = Opaque(hn::Set(d16, 48)), k100 = Opaque(hn::Set(d16, 100));
  const auto kBias = Opaque(hn::Set(d16, -4640)), k128 = Opaque(hn::Set(d16, 128));
  const auto kLow = Opaque(hn::Set(d16, 0xff)), zero = hn::Zero(d16);
  int x = 0;
  for (; x + N <= width; x += N) {
    const size_t c0 = kStep * static_cast<size_t>(x >> 1);
    const uint8_t* us = u + c0;
    const uint8_t* vs = v + c0;
    if (HWY_UNLIKELY(c0 + load > end)) {
      // The row's last block: copy only the chroma bytes the row owns.
      std::memcpy(partU, us, end - c0);
      std::memcpy(partV, vs, end - c0);
      us = partU;
      vs = partV;
    }
    const auto U = hn::Sub(LoadChroma<kStep>(d16, us), k128);
    const auto V = hn::Sub(LoadChroma<kStep>(d16, vs), k128);
    // Per channel: the chroma part C added after the shift and X (with the
    // luma bias) added before it.
    const auto rC = V, rX = hn::Add(hn::Mul(V, k153), kBias);
    const auto gC = hn::Neg(V), gX = hn::Add(hn::Sub(hn::Mul(V, k48), hn::Mul(U, k100)), kBias);
    const auto bC = hn::Add(U, U), bX = hn::Add(hn::ShiftLeft<2>(U), kBias);
    const auto Y2 = hn::BitCast(d16, hn::LoadU(d8, y + x));
    const auto Ye = hn::And(Y2, kLow);
    const auto Yo = hn::BitCast(d16, hn::ShiftRight<8>(hn::BitCast(hn::RebindToUnsigned<decltype(d16)>(), Y2)));
    const auto ye = hn::Mul(Ye, k42), yo = hn::Mul(Yo, k42);
    auto channel = [&](hn::VFromD<decltype(d16)> C, hn::VFromD<decltype(d16)> X) {
      const auto even = hn::Add(hn::Add(Ye, C), hn::ShiftRight<8>(hn::Add(ye, X)));
      const auto odd = hn::Add(hn::Add(Yo, C), hn::ShiftRight<8>(hn::Add(yo, X)));
      return hn::BitCast(d8, hn::Or(hn::Min(hn::Max(even, zero), kLow),
                                    hn::ShiftLeft<8>(hn::Min(hn::Max(odd, zero), kLow))));
    };
    hn::StoreInterleaved3(channel(rC, rX), channel(gC, gX), channel(bC, bX), d8, rgb + 3 * x);
  }
  return x;
}

void Yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int chromaStep,
                      uint8_t* rgb) {
  if (width <= 0) return;
  int x = 0;
  if (chromaStep == 1) x = RowBlocks<1>(y, u, v, width, rgb);
  else if (chromaStep == 2) x = RowBlocks<2>(y, u, v, width, rgb);
  const size_t step = static_cast<size_t>(chromaStep);
  for (; x < width; ++x) {
    const size_t c = step * static_cast<size_t>(x >> 1);
    yuvPixelToRgb(y[x], u[c], v[c], rgb + 3 * x);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace le::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "compute/dispatch.h"

namespace le::simd {

#define LE_YUV_PARAMS \
  (const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int chromaStep, uint8_t* rgb)
LE_SIMD_FORWARDS(Yuv420RowToRgb24, void, LE_YUV_PARAMS, (y, u, v, width, chromaStep, rgb))
LE_SIMD_TABLE(Yuv420RowToRgb24, void, LE_YUV_PARAMS, (y, u, v, width, chromaStep, rgb))
void yuv420RowToRgb24 LE_YUV_PARAMS { LE_SIMD_CALL(Yuv420RowToRgb24, (y, u, v, width, chromaStep, rgb)); }
#undef LE_YUV_PARAMS

}  // namespace le::simd
#endif  // HWY_ONCE
