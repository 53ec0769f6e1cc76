// The kernel library's SIMD loops, one copy per processor target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>

#include "kernels.h"

HWY_BEFORE_NAMESPACE();
namespace c2::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// One candidate per double lane: lane j of a vector starting at candidate k
// reads x[k + j + i] at step i, a contiguous load. Each lane subtracts,
// squares and adds in the same order as the scalar form (no fused
// multiply-add), so every sum is bit-identical to it. Four vectors run side
// by side to hide the latency of the additions.
void WindowSsd(const float* x, const double* t, size_t len, size_t count, double* ssd) {
  const hn::ScalableTag<double> dd;
  const hn::Rebind<float, decltype(dd)> df;
  const size_t L = hn::Lanes(dd);
  auto load = [&](const float* p) HWY_ATTR { return hn::PromoteTo(dd, hn::LoadU(df, p)); };
  size_t k = 0;
  for (; k + 4 * L <= count; k += 4 * L) {
    auto a0 = hn::Zero(dd), a1 = hn::Zero(dd), a2 = hn::Zero(dd), a3 = hn::Zero(dd);
    for (size_t i = 0; i < len; ++i) {
      const auto ti = hn::Set(dd, t[i]);
      const float* p = x + k + i;
      const auto d0 = hn::Sub(load(p), ti);
      const auto d1 = hn::Sub(load(p + L), ti);
      const auto d2 = hn::Sub(load(p + 2 * L), ti);
      const auto d3 = hn::Sub(load(p + 3 * L), ti);
      a0 = hn::Add(a0, hn::Mul(d0, d0));
      a1 = hn::Add(a1, hn::Mul(d1, d1));
      a2 = hn::Add(a2, hn::Mul(d2, d2));
      a3 = hn::Add(a3, hn::Mul(d3, d3));
    }
    hn::StoreU(a0, dd, ssd + k);
    hn::StoreU(a1, dd, ssd + k + L);
    hn::StoreU(a2, dd, ssd + k + 2 * L);
    hn::StoreU(a3, dd, ssd + k + 3 * L);
  }
  for (; k + L <= count; k += L) {
    auto a = hn::Zero(dd);
    for (size_t i = 0; i < len; ++i) {
      const auto d = hn::Sub(load(x + k + i), hn::Set(dd, t[i]));
      a = hn::Add(a, hn::Mul(d, d));
    }
    hn::StoreU(a, dd, ssd + k);
  }
  for (; k < count; ++k) {
    double a = 0.0;
    for (size_t i = 0; i < len; ++i) {
      const double d = static_cast<double>(x[k + i]) - t[i];
      a = a + d * d;
    }
    ssd[k] = a;
  }
}

// Pixels per strip: the strip's floats, bytes and output stay in the
// first-level caches between the three passes.
constexpr size_t kStrip = 2048;

// Scale, clip, write back and truncate one plane's strip.
HWY_INLINE void ScaleStrip(float* v, size_t n, uint8_t* bytes) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<uint8_t, decltype(df)> d8;
  const size_t W = hn::Lanes(df);
  const auto k255 = hn::Set(df, 255.0f), zero = hn::Zero(df);
  size_t i = 0;
  for (; i + W <= n; i += W) {
    auto s = hn::Mul(hn::LoadU(df, v + i), k255);
    s = hn::Min(hn::Max(hn::IfThenZeroElse(hn::IsNaN(s), s), zero), k255);
    hn::StoreU(s, df, v + i);
    hn::StoreU(hn::DemoteTo(d8, hn::ConvertTo(di, s)), d8, bytes + i);
  }
  for (; i < n; ++i) {
    v[i] = scaleClip(v[i]);
    bytes[i] = static_cast<uint8_t>(v[i]);
  }
}

// Bytes through a 256-entry table, in place. With VBMI (AVX3_DL and the
// targets forwarded to it) 64 bytes at a time: two 128-entry permutes, bit
// 7 of each byte picking between them.
HWY_INLINE void LookUp(const uint8_t* HWY_RESTRICT row, uint8_t* HWY_RESTRICT p, size_t n) {
  size_t i = 0;
#if HWY_TARGET == HWY_AVX3_DL
  const __m512i t0 = _mm512_loadu_si512(row), t1 = _mm512_loadu_si512(row + 64);
  const __m512i t2 = _mm512_loadu_si512(row + 128), t3 = _mm512_loadu_si512(row + 192);
  for (; i + 64 <= n; i += 64) {
    const __m512i v = _mm512_loadu_si512(p + i);
    const __m512i lo = _mm512_permutex2var_epi8(t0, v, t1), hi = _mm512_permutex2var_epi8(t2, v, t3);
    _mm512_storeu_si512(p + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), lo, hi));
  }
#endif
  for (; i < n; ++i) p[i] = row[p[i]];
}

void PlanesToRgb888(float* planes, size_t pixels, const uint8_t* lut, uint8_t* planar, uint8_t* rgb) {
  const hn::ScalableTag<uint8_t> d8;
  const size_t B = hn::Lanes(d8);
  for (size_t s0 = 0; s0 < pixels; s0 += kStrip) {
    const size_t n = std::min(kStrip, pixels - s0);
    uint8_t* p[3];
    for (size_t c = 0; c < 3; ++c) {
      p[c] = planar + c * pixels + s0;
      ScaleStrip(planes + c * pixels + s0, n, p[c]);
      if (lut) LookUp(lut + 256 * c, p[c], n);
    }
    uint8_t* out = rgb + 3 * s0;
    size_t i = 0;
    for (; i + B <= n; i += B)
      hn::StoreInterleaved3(hn::LoadU(d8, p[0] + i), hn::LoadU(d8, p[1] + i), hn::LoadU(d8, p[2] + i), d8,
                            out + 3 * i);
    for (; i < n; ++i) {
      out[3 * i] = p[0][i];
      out[3 * i + 1] = p[1][i];
      out[3 * i + 2] = p[2][i];
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace c2::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "compute/dispatch.h"

namespace c2::simd {

LE_SIMD_ENTRY(WindowSsd, windowSsd, void,
              (const float* x, const double* t, size_t len, size_t count, double* ssd), (x, t, len, count, ssd))
LE_SIMD_ENTRY(PlanesToRgb888, planesToRgb888, void,
              (float* planes, size_t pixels, const uint8_t* lut, uint8_t* planar, uint8_t* rgb),
              (planes, pixels, lut, planar, rgb))

}  // namespace c2::simd
#endif  // HWY_ONCE
