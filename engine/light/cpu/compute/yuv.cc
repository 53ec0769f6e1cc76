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

// Byte shuffles that place channel c of 16 pixels into output bytes
// 16 o .. 16 o + 15 of their packed RGB (0x80: left zero).
struct RgbShuffles {
  alignas(16) uint8_t t[3][3][16];
};
constexpr RgbShuffles MakeRgbShuffles() {
  RgbShuffles s{};
  for (int o = 0; o < 3; ++o)
    for (int c = 0; c < 3; ++c)
      for (int j = 0; j < 16; ++j) {
        const int p = 16 * o + j;
        s.t[o][c][j] = static_cast<uint8_t>(p % 3 == c ? p / 3 : 0x80);
      }
  return s;
}
alignas(16) constexpr RgbShuffles kRgbShuffles = MakeRgbShuffles();

// Packs one vector of each channel into RGB triples. For 256-bit vectors the
// shuffles come straight from a constant table (Highway derives some of its
// own with additions inside the loop); other widths use Highway's.
template <class D8, class V>
HWY_INLINE void StoreRgb(D8 d8, V r, V g, V b, uint8_t* out) {
  if constexpr (hn::MaxLanes(d8) == 32) {
    const auto& t = kRgbShuffles.t;
    auto part = [&](int k) HWY_ATTR {
      return hn::Or(hn::Or(hn::TableLookupBytesOr0(r, hn::LoadDup128(d8, t[k][0])),
                           hn::TableLookupBytesOr0(g, hn::LoadDup128(d8, t[k][1]))),
                    hn::TableLookupBytesOr0(b, hn::LoadDup128(d8, t[k][2])));
    };
    const V o[3] = {part(0), part(1), part(2)};
    // Each 128-bit block holds 16 pixels' worth; put the blocks in order.
    hn::StoreU(hn::ConcatLowerLower(d8, o[1], o[0]), d8, out);
    hn::StoreU(hn::ConcatUpperLower(d8, o[0], o[2]), d8, out + 32);
    hn::StoreU(hn::ConcatUpperUpper(d8, o[2], o[1]), d8, out + 64);
  } else {
    hn::StoreInterleaved3(r, g, b, d8, out);
  }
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
// per pair. Unsigned 16-bit lanes hold every step exactly. With
// 298 = 256 + 42 and V' = V - 128, for example,
//   R = (298 Y - 4640 + 409 V') >> 8 = Y + V' + s,
//   s = (42 Y - 4640 + 153 V') >> 8,
// and the bracket of s plus 2^15 lies in 0..65535, so a logical shift gives
// s + 128 exactly. Then R = (Y + (s + 128)) - (256 - V), where both operands
// are non-negative and a saturating subtraction clamps at 0. Likewise
// G = (Y + (s_G + 128)) - V with 208 = 256 - 48, and
// B = (Y + (s_B + 128) + U) - (384 - U) with 516 = 512 + 4.
template <size_t kStep>
HWY_INLINE int RowBlocks(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, uint8_t* rgb) {
  const hn::ScalableTag<uint8_t> d8;
  const hn::Repartition<uint16_t, decltype(d8)> d16;
  const size_t N = hn::Lanes(d8);
  // Chroma bytes the row owns in u and in v, and bytes one block loads.
  const size_t end = kStep * (static_cast<size_t>(width - 1) >> 1) + 1;
  const size_t load = kStep * hn::Lanes(d16);
  HWY_ALIGN uint8_t partU[hn::MaxLanes(d8)] = {};
  HWY_ALIGN uint8_t partV[hn::MaxLanes(d8)] = {};
  const auto k42 = Opaque(hn::Set(d16, 42)), k153 = Opaque(hn::Set(d16, 153));
  const auto k48 = Opaque(hn::Set(d16, 48)), k100 = Opaque(hn::Set(d16, 100));
  // Constant parts of the brackets plus 2^15, with U' and V' opened up:
  // 153 V' - 4640, 48 V' - 100 U' - 4640 and 4 U' - 4640.
  const auto kR = hn::Set(d16, 8544), kG = hn::Set(d16, 34784), kB = hn::Set(d16, 27616);
  const auto k256 = hn::Set(d16, 256), k384 = hn::Set(d16, 384), kLow = Opaque(hn::Set(d16, 0xff));
  const size_t w = static_cast<size_t>(width);
  size_t x = 0;
  for (size_t c0 = 0; x + N <= w; x += N, c0 += load) {
    const uint8_t* us = u + c0;
    const uint8_t* vs = v + c0;
    if (HWY_UNLIKELY(c0 + load > end)) {
      // The row's last block: copy only the chroma bytes the row owns.
      std::memcpy(partU, us, end - c0);
      std::memcpy(partV, vs, end - c0);
      us = partU;
      vs = partV;
    }
    const auto U = LoadChroma<kStep>(d16, us);
    const auto V = LoadChroma<kStep>(d16, vs);
    // Per channel: X goes into the shifted bracket, D is subtracted last.
    const auto rX = hn::Add(hn::Mul(V, k153), kR), rD = hn::Sub(k256, V);
    const auto gX = hn::Add(hn::Sub(hn::Mul(V, k48), hn::Mul(U, k100)), kG);
    const auto bX = hn::Add(hn::ShiftLeft<2>(U), kB), bD = hn::Sub(k384, U);
    const auto Y2 = hn::BitCast(d16, hn::LoadU(d8, y + x));
    const auto Ye = hn::And(Y2, kLow), Yo = hn::ShiftRight<8>(Y2);
    const auto ye = hn::Mul(Ye, k42), yo = hn::Mul(Yo, k42);
    auto channel = [&](hn::VFromD<decltype(d16)> X, hn::VFromD<decltype(d16)> D) HWY_ATTR {
      const auto even = hn::SaturatedSub(hn::Add(Ye, hn::ShiftRight<8>(hn::Add(ye, X))), D);
      const auto odd = hn::SaturatedSub(hn::Add(Yo, hn::ShiftRight<8>(hn::Add(yo, X))), D);
      return hn::BitCast(d8, hn::Or(hn::Min(even, kLow), hn::ShiftLeft<8>(hn::Min(odd, kLow))));
    };
    // Blue adds U to its minuend (Y plus U plus the shifted bracket).
    const auto b = [&]() HWY_ATTR {
      const auto even = hn::SaturatedSub(hn::Add(hn::Add(Ye, U), hn::ShiftRight<8>(hn::Add(ye, bX))), bD);
      const auto odd = hn::SaturatedSub(hn::Add(hn::Add(Yo, U), hn::ShiftRight<8>(hn::Add(yo, bX))), bD);
      return hn::BitCast(d8, hn::Or(hn::Min(even, kLow), hn::ShiftLeft<8>(hn::Min(odd, kLow))));
    }();
    StoreRgb(d8, channel(rX, rD), channel(gX, V), b, rgb + 3 * x);
  }
  return static_cast<int>(x);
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
LE_SIMD_ENTRY(Yuv420RowToRgb24, yuv420RowToRgb24, void, LE_YUV_PARAMS, (y, u, v, width, chromaStep, rgb))
#undef LE_YUV_PARAMS

}  // namespace le::simd
#endif  // HWY_ONCE
