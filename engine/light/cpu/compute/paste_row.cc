// The paste's Lanczos row kernel, one copy per processor target. A crop pixel
// is one 4-float vector (three channels and a zero), so every tap is a vector
// multiply and add; the sums run in tap order without fused multiply-adds, so
// all targets give the same bytes.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compute/paste_row.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "compute/paste_row.h"

HWY_BEFORE_NAMESPACE();
namespace le::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace {

using D4 = hn::Full128<float>;
using V4 = hn::Vec128<float>;

// The 8x8 window lies inside the crop: no bounds tests. The eight row sums
// advance together, tap by tap, so their additions overlap.
HWY_INLINE V4 SampleInterior(const float* crop4, int side, const paste_pixel::Tap& t,
                             const float* wx, const float* wy) {
  const D4 d;
  const size_t stride = static_cast<size_t>(side) * 4;
  const float* p0 = crop4 + (static_cast<size_t>(t.iy - 3) * side + (t.ix - 3)) * 4;
  const float* p1 = p0 + stride;
  const float* p2 = p1 + stride;
  const float* p3 = p2 + stride;
  const float* p4 = p3 + stride;
  const float* p5 = p4 + stride;
  const float* p6 = p5 + stride;
  const float* p7 = p6 + stride;
  V4 h0 = hn::Zero(d), h1 = h0, h2 = h0, h3 = h0, h4 = h0, h5 = h0, h6 = h0, h7 = h0;
  for (int j = 0; j < 8; ++j) {
    const V4 w = hn::Set(d, wx[j]);
    const size_t o = static_cast<size_t>(j) * 4;
    h0 = hn::Add(h0, hn::Mul(w, hn::LoadU(d, p0 + o)));
    h1 = hn::Add(h1, hn::Mul(w, hn::LoadU(d, p1 + o)));
    h2 = hn::Add(h2, hn::Mul(w, hn::LoadU(d, p2 + o)));
    h3 = hn::Add(h3, hn::Mul(w, hn::LoadU(d, p3 + o)));
    h4 = hn::Add(h4, hn::Mul(w, hn::LoadU(d, p4 + o)));
    h5 = hn::Add(h5, hn::Mul(w, hn::LoadU(d, p5 + o)));
    h6 = hn::Add(h6, hn::Mul(w, hn::LoadU(d, p6 + o)));
    h7 = hn::Add(h7, hn::Mul(w, hn::LoadU(d, p7 + o)));
  }
  V4 s = hn::Zero(d);
  s = hn::Add(s, hn::Mul(h0, hn::Set(d, wy[0])));
  s = hn::Add(s, hn::Mul(h1, hn::Set(d, wy[1])));
  s = hn::Add(s, hn::Mul(h2, hn::Set(d, wy[2])));
  s = hn::Add(s, hn::Mul(h3, hn::Set(d, wy[3])));
  s = hn::Add(s, hn::Mul(h4, hn::Set(d, wy[4])));
  s = hn::Add(s, hn::Mul(h5, hn::Set(d, wy[5])));
  s = hn::Add(s, hn::Mul(h6, hn::Set(d, wy[6])));
  s = hn::Add(s, hn::Mul(h7, hn::Set(d, wy[7])));
  return s;
}

#if HWY_TARGET <= HWY_AVX2
using V8 = hn::Vec256<float>;

// The Lanczos table with taps in pairs: pairs[p][k] = (w[2k] x 4, w[2k + 1] x 4)
// for phase p, so a pixel's weight vectors are plain loads.
struct PairedTaps {
  HWY_ALIGN float v[32][4][8];
  explicit PairedTaps(const float* lanczos) {
    const hn::Full256<float> d8;
    const D4 d;
    for (int p = 0; p < 32; ++p)
      for (int k = 0; k < 4; ++k)
        hn::Store(hn::Combine(d8, hn::Set(d, lanczos[p * 8 + 2 * k + 1]), hn::Set(d, lanczos[p * 8 + 2 * k])), d8,
                  v[p][k]);
  }
};

// The same sums on 256-bit vectors: a load takes taps j and j + 1 of one row,
// and the products of rows r and r + 1 are regrouped by tap, so each addition
// advances two row sums, still in tap order.
HWY_INLINE V4 SampleInterior256(const float* crop4, int side, const paste_pixel::Tap& t,
                                const PairedTaps& taps) {
  const hn::Full256<float> d8;
  const D4 d;
  const size_t stride = static_cast<size_t>(side) * 4;
  const float* a = crop4 + (static_cast<size_t>(t.iy - 3) * side + (t.ix - 3)) * 4;
  const float(*wx)[8] = taps.v[t.px];
  const float(*wy)[8] = taps.v[t.py];
  const V8 w01 = hn::Load(d8, wx[0]), w23 = hn::Load(d8, wx[1]), w45 = hn::Load(d8, wx[2]),
           w67 = hn::Load(d8, wx[3]);
  V4 s = hn::Zero(d);
#pragma GCC unroll 4
  for (int pr = 0; pr < 4; ++pr, a += 2 * stride) {
    const float* b = a + stride;  // rows 2·pr and 2·pr + 1
    V8 h = hn::Zero(d8);
    const V8 pa0 = hn::Mul(w01, hn::LoadU(d8, a)), pb0 = hn::Mul(w01, hn::LoadU(d8, b));
    h = hn::Add(h, hn::ConcatLowerLower(d8, pb0, pa0));
    h = hn::Add(h, hn::ConcatUpperUpper(d8, pb0, pa0));
    const V8 pa1 = hn::Mul(w23, hn::LoadU(d8, a + 8)), pb1 = hn::Mul(w23, hn::LoadU(d8, b + 8));
    h = hn::Add(h, hn::ConcatLowerLower(d8, pb1, pa1));
    h = hn::Add(h, hn::ConcatUpperUpper(d8, pb1, pa1));
    const V8 pa2 = hn::Mul(w45, hn::LoadU(d8, a + 16)), pb2 = hn::Mul(w45, hn::LoadU(d8, b + 16));
    h = hn::Add(h, hn::ConcatLowerLower(d8, pb2, pa2));
    h = hn::Add(h, hn::ConcatUpperUpper(d8, pb2, pa2));
    const V8 pa3 = hn::Mul(w67, hn::LoadU(d8, a + 24)), pb3 = hn::Mul(w67, hn::LoadU(d8, b + 24));
    h = hn::Add(h, hn::ConcatLowerLower(d8, pb3, pa3));
    h = hn::Add(h, hn::ConcatUpperUpper(d8, pb3, pa3));
    const V8 q = hn::Mul(h, hn::Load(d8, wy[pr]));
    s = hn::Add(hn::Add(s, hn::LowerHalf(d, q)), hn::UpperHalf(d, q));
  }
  return s;
}
#endif

// Near the crop edge: rows and columns outside the crop contribute nothing.
HWY_INLINE V4 SampleEdge(const float* crop4, int side, const paste_pixel::Tap& t,
                         const float* wx, const float* wy) {
  const D4 d;
  V4 s = hn::Zero(d);
  for (int r = 0; r < 8; ++r) {
    const int row = t.iy - 3 + r;
    if (row < 0 || row >= side) continue;
    const float* p = crop4 + static_cast<size_t>(row) * side * 4;
    V4 h = hn::Zero(d);
    for (int j = 0; j < 8; ++j) {
      const int col = t.ix - 3 + j;
      if (col < 0 || col >= side) continue;
      h = hn::Add(h, hn::Mul(hn::Set(d, wx[j]), hn::LoadU(d, p + static_cast<size_t>(col) * 4)));
    }
    s = hn::Add(s, hn::Mul(h, hn::Set(d, wy[r])));
  }
  return s;
}

}  // namespace

void PasteLanczos8Row(const float* crop4, int side, const uint8_t* mask, const float* lanczos,
                      const float* bilinear, const int* colU, const int* colV, int rowU, int rowV,
                      int x0, int x1, uint8_t* outRow) {
  // The mask weights (1 - t, t) of the bilinear table are applied exactly,
  // in integers, by maskLevel.
  (void)bilinear;
#if HWY_TARGET <= HWY_AVX2
  const PairedTaps taps(lanczos);
#endif
  for (int X = x0; X <= x1; ++X) {
    const int U = rowU + colU[X - x0], V = rowV + colV[X - x0];
    paste_pixel::Tap t;
    if (!paste_pixel::locate(U, V, side, t)) continue;
    // The 8x8 window (and so the 2x2 mask taps) lies inside the crop.
    const bool inside = U >= 3072 && V >= 3072 && t.ix + 4 < side && t.iy + 4 < side;
    const int level = inside ? paste_pixel::maskLevel<false>(mask, side, t)
                             : paste_pixel::maskLevel<true>(mask, side, t);
    if (level == 0) continue;
    V4 s;
    if (inside) {
#if HWY_TARGET <= HWY_AVX2
      s = SampleInterior256(crop4, side, t, taps);
#else
      s = SampleInterior(crop4, side, t, lanczos + t.px * 8, lanczos + t.py * 8);
#endif
    } else {
      s = SampleEdge(crop4, side, t, lanczos + t.px * 8, lanczos + t.py * 8);
    }
    paste_pixel::blendPixel(outRow + static_cast<size_t>(X) * 3, X < x1, level, s.raw);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace le::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "compute/dispatch.h"

namespace le::simd {

#define LE_PASTE_ROW_PARAMS                                                                   \
  (const float* crop4, int side, const uint8_t* mask, const float* lanczos,                  \
   const float* bilinear, const int* colU, const int* colV, int rowU, int rowV, int x0, int x1, \
   uint8_t* outRow)
#define LE_PASTE_ROW_ARGS (crop4, side, mask, lanczos, bilinear, colU, colV, rowU, rowV, x0, x1, outRow)

LE_SIMD_ENTRY(PasteLanczos8Row, pasteLanczos8Row, void, LE_PASTE_ROW_PARAMS, LE_PASTE_ROW_ARGS)

#undef LE_PASTE_ROW_PARAMS
#undef LE_PASTE_ROW_ARGS

}  // namespace le::simd
#endif  // HWY_ONCE
