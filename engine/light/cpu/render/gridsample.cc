// Bilinear border grid sampling, one copy per processor target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/gridsample.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cmath>
#include <cstddef>

#include "render/gridsample.h"

HWY_BEFORE_NAMESPACE();
namespace le::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace {

// The two neighbours along one axis of size n from the floor of the
// position: both 0 left of the image (and for NaN), else clamped to n - 1.
// Clamping in float first keeps huge positions from overflowing an int.
HWY_INLINE void Neighbours(float fl, int n, size_t& a, size_t& b) {
  if (!(fl >= 0.0f)) {
    a = b = 0;
    return;
  }
  const float last = static_cast<float>(n - 1);
  a = fl >= last ? static_cast<size_t>(n - 1) : static_cast<size_t>(fl);
  b = fl + 1.0f >= last ? static_cast<size_t>(n - 1) : static_cast<size_t>(fl) + 1;
}

// One output pixel of every channel with the unfused sum.
HWY_INLINE void ScalarPixel(const float* X, float g, float h, int C, int H, int W, float* y, size_t outPlane) {
  const float sx = ((1.0f + g) * 0.5f) * static_cast<float>(W) - 0.5f;
  const float sy = ((1.0f + h) * 0.5f) * static_cast<float>(H) - 0.5f;
  const float flx = std::floor(sx), fly = std::floor(sy);
  const float fx = sx - flx, fy = sy - fly;
  size_t xa, xb, ya, yb;
  Neighbours(flx, W, xa, xb);
  Neighbours(fly, H, ya, yb);
  const float w00 = (1.0f - fx) * (1.0f - fy), w01 = fx * (1.0f - fy);
  const float w10 = (1.0f - fx) * fy, w11 = fx * fy;
  const size_t plane = static_cast<size_t>(H) * static_cast<size_t>(W);
  const size_t ra = ya * static_cast<size_t>(W), rb = yb * static_cast<size_t>(W);
  for (int c = 0; c < C; ++c, X += plane, y += outPlane)
    *y = ((w00 * X[ra + xa] + w01 * X[ra + xb]) + w10 * X[rb + xa]) + w11 * X[rb + xb];
}

#if HWY_TARGET <= HWY_AVX2
// Eight pixels of one row from grid position g: the same coordinates,
// indices and weights as ScalarPixel, the sum fused.
HWY_INLINE void VectorPixels(const float* X, const float* g8, int C, int H, int W, float* y, size_t outPlane) {
  const hn::FixedTag<float, 8> df;
  const hn::RebindToSigned<decltype(df)> di;
  const auto one = hn::Set(df, 1.0f), half = hn::Set(df, 0.5f), zero = hn::Zero(df);
  decltype(hn::Zero(df)) g, h;
  hn::LoadInterleaved2(df, g8, g, h);
  const auto sx = hn::Sub(hn::Mul(hn::Mul(hn::Add(one, g), half), hn::Set(df, static_cast<float>(W))), half);
  const auto sy = hn::Sub(hn::Mul(hn::Mul(hn::Add(one, h), half), hn::Set(df, static_cast<float>(H))), half);
  const auto flx = hn::Floor(sx), fly = hn::Floor(sy);
  const auto fx = hn::Sub(sx, flx), fy = hn::Sub(sy, fly);
  // Left of the image (or NaN): both neighbours 0; else clamped to the edge.
  const auto outX = hn::Not(hn::Ge(flx, zero)), outY = hn::Not(hn::Ge(fly, zero));
  const auto lastX = hn::Set(df, static_cast<float>(W - 1)), lastY = hn::Set(df, static_cast<float>(H - 1));
  const auto xa = hn::ConvertTo(di, hn::IfThenZeroElse(outX, hn::Min(flx, lastX)));
  const auto xb = hn::ConvertTo(di, hn::IfThenZeroElse(outX, hn::Min(hn::Add(flx, one), lastX)));
  const auto ya = hn::ConvertTo(di, hn::IfThenZeroElse(outY, hn::Min(fly, lastY)));
  const auto yb = hn::ConvertTo(di, hn::IfThenZeroElse(outY, hn::Min(hn::Add(fly, one), lastY)));
  const auto w = hn::Set(di, W);
  const auto ra = hn::Mul(ya, w), rb = hn::Mul(yb, w);
  const auto i00 = hn::Add(ra, xa), i01 = hn::Add(ra, xb), i10 = hn::Add(rb, xa), i11 = hn::Add(rb, xb);
  const auto ux = hn::Sub(one, fx), uy = hn::Sub(one, fy);
  const auto w00 = hn::Mul(ux, uy), w01 = hn::Mul(fx, uy), w10 = hn::Mul(ux, fy), w11 = hn::Mul(fx, fy);
  const size_t plane = static_cast<size_t>(H) * static_cast<size_t>(W);
  for (int c = 0; c < C; ++c, X += plane, y += outPlane) {
    const auto v00 = hn::GatherIndex(df, X, i00), v01 = hn::GatherIndex(df, X, i01);
    const auto v10 = hn::GatherIndex(df, X, i10), v11 = hn::GatherIndex(df, X, i11);
    const auto s = hn::MulAdd(v11, w11, hn::MulAdd(v10, w10, hn::MulAdd(v00, w00, hn::Mul(w01, v01))));
    hn::StoreU(s, df, y);
  }
}
#endif

}  // namespace

void GridSampleRows(const float* X, const float* grid, float* Y, int C, int H, int W, int Ho, int Wo, int y0,
                    int y1) {
  const size_t outPlane = static_cast<size_t>(Ho) * static_cast<size_t>(Wo);
#if HWY_TARGET <= HWY_AVX2
  const int vectorEnd = Wo - Wo % 8;
#else
  const int vectorEnd = 0;
#endif
  for (int y = y0; y < y1; ++y) {
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(Wo);
    const float* g = grid + 2 * row;
    float* out = Y + row;
    int x = 0;
#if HWY_TARGET <= HWY_AVX2
    for (; x < vectorEnd; x += 8) VectorPixels(X, g + 2 * x, C, H, W, out + x, outPlane);
#endif
    for (; x < Wo; ++x) ScalarPixel(X, g[2 * x], g[2 * x + 1], C, H, W, out + x, outPlane);
  }
  (void)vectorEnd;
}

}  // namespace HWY_NAMESPACE
}  // namespace le::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "compute/dispatch.h"

namespace le::simd {

#define LE_GS_PARAMS \
  (const float* X, const float* grid, float* Y, int C, int H, int W, int Ho, int Wo, int y0, int y1)
#define LE_GS_ARGS (X, grid, Y, C, H, W, Ho, Wo, y0, y1)
LE_SIMD_ENTRY(GridSampleRows, gridSampleRows, void, LE_GS_PARAMS, LE_GS_ARGS)
#undef LE_GS_PARAMS
#undef LE_GS_ARGS

}  // namespace le::simd
#endif  // HWY_ONCE
