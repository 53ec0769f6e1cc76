// The renderer kernels' SIMD loops, one copy per processor target. Each lane
// does the float32 operations of the inline forms in kernels.h, in the same
// order (no fused multiply-add), so every copy gives the same bits.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here once more for each enabled target, so everything
// between HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE is compiled repeatedly, each time under
// another HWY_NAMESPACE. The name must therefore lead back to this file.
#define HWY_TARGET_INCLUDE "kernels.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>

#include "kernels.h"

HWY_BEFORE_NAMESPACE();
namespace l2u::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

// floor(v) keeping the sign of v: the SSSE3 form of Highway's Floor turns
// -0 into +0, which would flip the sign of a zero weight.
HWY_INLINE VF FloorSigned(VF v) { return hn::CopySign(hn::Floor(v), v); }

// Vector form of curvature(). A position of 2.25 has f = 0.25 and weight 0.25 * 0.75 * 0.5 =
// 0.09375. The products are grouped as in the scalar form, since the tail of WarpCorrect uses that
// one and must round alike.
HWY_INLINE VF Curvature(DF d, VF s) {
  const VF one = hn::Set(d, 1.0f);
  const VF f = hn::Sub(s, FloorSigned(s));
  return hn::Mul(hn::Mul(f, hn::Sub(one, f)), hn::Set(d, 0.5f));
}

// Whole vectors first, then the remaining pixels through samplePosition, so no access passes the
// given counts. A grid value of 0 gives (1 * 512 - 1) * 0.5 = 255.5, halfway between the two
// middle pixels.
void WarpPositions(const float* grid, size_t pixels, float* xs, float* ys) {
  const DF d;
  const size_t N = hn::Lanes(d);
  const VF one = hn::Set(d, 1.0f), k512 = hn::Set(d, 512.0f), half = hn::Set(d, 0.5f);
  size_t i = 0;
  for (; i + N <= pixels; i += N) {
    VF gx, gy;
    hn::LoadInterleaved2(d, grid + 2 * i, gx, gy);
    hn::StoreU(hn::Mul(hn::Sub(hn::Mul(hn::Add(gx, one), k512), one), half), d, xs + i);
    hn::StoreU(hn::Mul(hn::Sub(hn::Mul(hn::Add(gy, one), k512), one), half), d, ys + i);
  }
  for (; i < pixels; ++i) {
    xs[i] = samplePosition(grid[2 * i]);
    ys[i] = samplePosition(grid[2 * i + 1]);
  }
}

// Per pixel s0 holds p0 p1 p2 dx0, s1 dx1 dx2 dy0 dy1, s2 dy2 dxy0 dxy1 dxy2.
void WarpCorrect(const float* xs, const float* ys, const float* s0, const float* s1, const float* s2, size_t pixels,
                 float* out) {
  const DF d;
  const size_t N = hn::Lanes(d);
  float* o0 = out;
  float* o1 = out + pixels;
  float* o2 = out + 2 * pixels;
  size_t i = 0;
  for (; i + N <= pixels; i += N) {
    const VF ax = Curvature(d, hn::LoadU(d, xs + i));
    const VF ay = Curvature(d, hn::LoadU(d, ys + i));
    const VF axy = hn::Mul(ax, ay);
    VF p0, p1, p2, dx0, dx1, dx2, dy0, dy1, dy2, dxy0, dxy1, dxy2;
    hn::LoadInterleaved4(d, s0 + 4 * i, p0, p1, p2, dx0);
    hn::LoadInterleaved4(d, s1 + 4 * i, dx1, dx2, dy0, dy1);
    hn::LoadInterleaved4(d, s2 + 4 * i, dy2, dxy0, dxy1, dxy2);
    // HWY_ATTR gives the lambda the attributes of the current target, which it does not inherit
    // from the function around it. The order of the subtractions and the addition is that of
    // corrected().
    auto colour = [&](VF p, VF dx, VF dy, VF dxy) HWY_ATTR {
      return hn::Add(hn::Sub(hn::Sub(p, hn::Mul(ax, dx)), hn::Mul(ay, dy)), hn::Mul(axy, dxy));
    };
    hn::StoreU(colour(p0, dx0, dy0, dxy0), d, o0 + i);
    hn::StoreU(colour(p1, dx1, dy1, dxy1), d, o1 + i);
    hn::StoreU(colour(p2, dx2, dy2, dxy2), d, o2 + i);
  }
  for (; i < pixels; ++i) {
    const float ax = curvature(xs[i]), ay = curvature(ys[i]), axy = ax * ay;
    const float* a = s0 + 4 * i;
    const float* b = s1 + 4 * i;
    const float* c = s2 + 4 * i;
    o0[i] = corrected(a[0], a[3], b[2], c[1], ax, ay, axy);
    o1[i] = corrected(a[1], b[0], b[3], c[2], ax, ay, axy);
    o2[i] = corrected(a[2], b[1], c[0], c[3], ax, ay, axy);
  }
}

struct AxisV {
  VF s, t, n;
};

HWY_INLINE AxisV Broadcast(DF d, const Axis& a) { return {hn::Set(d, a.s), hn::Set(d, a.t), hn::Set(d, a.n)}; }

// The steps - one and + one do not cancel in float32 and must both stay. With v = 2^-30 the
// difference rounds to -1, so v comes back as 0 and the position is exactly -0.5.
HWY_INLINE VF CropPosition(DF d, VF g, const AxisV& a) {
  const VF one = hn::Set(d, 1.0f), half = hn::Set(d, 0.5f);
  VF v = hn::Add(hn::Mul(g, a.s), a.t);
  v = hn::Sub(v, one);
  v = hn::Add(v, one);
  return hn::Sub(hn::Mul(hn::Mul(v, a.n), half), half);
}

// One scan of the grid; per row the first and the last vector with an inside
// pixel, whose lanes are then resolved one by one.
Box InsideBox(const float* grid, size_t rows, size_t cols, const Axis& x, const Axis& y) {
  const DF d;
  const size_t N = hn::Lanes(d);
  const AxisV ax = Broadcast(d, x), ay = Broadcast(d, y);
  const VF neg1 = hn::Set(d, -1.0f);
  // Scalar test of the pixel in row r, column j. It must agree with the vector test below, because
  // the narrowing scans rely on finding the hit that the vector reported.
  auto inside = [&](size_t r, size_t j) {
    const float* g = grid + 2 * (r * cols + j);
    return insideCrop(cropPosition(g[0], x), cropPosition(g[1], y), x, y);
  };
  Box box;
  bool any = false;
  for (size_t r = 0; r < rows; ++r) {
    const float* row = grid + 2 * r * cols;
    size_t first = cols, last = cols;  // columns of the first and last hit, cols for none
    size_t j = 0;
    for (; j + N <= cols; j += N) {
      VF gx, gy;
      hn::LoadInterleaved2(d, row + 2 * j, gx, gy);
      const VF ix = CropPosition(d, gx, ax), iy = CropPosition(d, gy, ay);
      // Comparisons with NaN are false, so a pixel with a NaN coordinate counts as outside.
      const auto in = hn::And(hn::And(hn::Gt(ix, neg1), hn::Lt(ix, ax.n)), hn::And(hn::Gt(iy, neg1), hn::Lt(iy, ay.n)));
      if (!hn::AllFalse(d, in)) {
        // Until the narrowing below, first and last hold the starting column of a vector, not the
        // column of a pixel.
        if (first == cols) first = j;
        last = j;
      }
    }
    // Exact columns inside the first and last vector that hit.
    if (first != cols) {
      // The vector is known to hold a hit, so its last lane needs no test: with N = 8 and first =
      // 16 the scan tries columns 16 to 22 and otherwise settles on 23.
      size_t k = first;
      while (k + 1 < first + N && !inside(r, k)) ++k;
      first = k;
      // The same from the right. last is still the start of its vector, so the scan stays within
      // those N lanes even when one vector is both the first and the last hit.
      k = last + N - 1;
      while (k > last && !inside(r, k)) --k;
      last = k;
    }
    // The tail has to come after the narrowing: its hits are exact columns, and last + N - 1 taken
    // from one of them would lie beyond the row.
    for (; j < cols; ++j)
      if (inside(r, j)) {
        if (first == cols) first = j;
        last = j;
      }
    if (first == cols) continue;
    // The first row with a hit seeds the columns. Starting from the default c0 = 0, std::min below
    // would keep the left edge at 0.
    if (!any) {
      box.r0 = r;
      box.c0 = first;
      box.c1 = last + 1;
      any = true;
    }
    // r1 moves on rows with a hit, so empty rows between two hits fall inside the box and empty
    // rows after the last hit do not.
    box.r1 = r + 1;
    box.c0 = std::min(box.c0, first);
    box.c1 = std::max(box.c1, last + 1);
  }
  return box;
}

// Computes the positions again for the box alone. X and Y are packed with the width of the box as
// their row length, while the grid is still stepped by cols. An empty box writes nothing.
void CropPositions(const float* grid, size_t cols, const Box& box, const Axis& x, const Axis& y, float* X, float* Y) {
  const DF d;
  const size_t N = hn::Lanes(d);
  const AxisV ax = Broadcast(d, x), ay = Broadcast(d, y);
  const size_t width = box.c1 - box.c0;
  for (size_t r = box.r0; r < box.r1; ++r) {
    const float* g = grid + 2 * (r * cols + box.c0);
    float* xr = X + (r - box.r0) * width;
    float* yr = Y + (r - box.r0) * width;
    size_t j = 0;
    for (; j + N <= width; j += N) {
      VF gx, gy;
      hn::LoadInterleaved2(d, g + 2 * j, gx, gy);
      hn::StoreU(CropPosition(d, gx, ax), d, xr + j);
      hn::StoreU(CropPosition(d, gy, ay), d, yr + j);
    }
    for (; j < width; ++j) {
      xr[j] = cropPosition(g[2 * j], x);
      yr[j] = cropPosition(g[2 * j + 1], y);
    }
  }
}

// The frame is stepped by cols, m and wv by the width of the box. For rows from 300 and columns
// 224 to 288 the width is 64, so row 301 starts at m + 64 and wv + 192.
void CompositeBlend(float* o, size_t rows, size_t cols, const Box& box, const float* m, const float* wv) {
  const DF d;
  const size_t N = hn::Lanes(d);
  const VF one = hn::Set(d, 1.0f);
  const size_t width = box.c1 - box.c0, plane = rows * cols;
  for (size_t r = box.r0; r < box.r1; ++r) {
    float* o0 = o + r * cols + box.c0;
    float* o1 = o0 + plane;
    float* o2 = o1 + plane;
    const float* mr = m + (r - box.r0) * width;
    const float* wr = wv + 3 * (r - box.r0) * width;
    size_t j = 0;
    for (; j + N <= width; j += N) {
      const VF mv = hn::LoadU(d, mr + j);
      // Both products are computed whatever the weight is: a weight of 0 does not skip the colour,
      // and an infinite colour then gives NaN, as in blended().
      const VF rest = hn::Sub(one, mv);
      VF w0, w1, w2;
      hn::LoadInterleaved3(d, wr + 3 * j, w0, w1, w2);
      hn::StoreU(hn::Add(hn::Mul(mv, w0), hn::Mul(rest, hn::LoadU(d, o0 + j))), d, o0 + j);
      hn::StoreU(hn::Add(hn::Mul(mv, w1), hn::Mul(rest, hn::LoadU(d, o1 + j))), d, o1 + j);
      hn::StoreU(hn::Add(hn::Mul(mv, w2), hn::Mul(rest, hn::LoadU(d, o2 + j))), d, o2 + j);
    }
    for (; j < width; ++j) {
      o0[j] = blended(mr[j], wr[3 * j], o0[j]);
      o1[j] = blended(mr[j], wr[3 * j + 1], o1[j]);
      o2[j] = blended(mr[j], wr[3 * j + 2], o2[j]);
    }
  }
}

// Pixels per strip: the strip's bytes stay in the first-level cache between
// the conversion and the interleave.
constexpr size_t kStrip = 2048;

HWY_INLINE void QuantizeStrip(const float* v, size_t n, uint8_t* bytes) {
  const DF d;
  const hn::RebindToSigned<DF> di;
  const hn::Rebind<uint8_t, DF> d8;
  const size_t N = hn::Lanes(d);
  const VF one = hn::Set(d, 1.0f), neg1 = hn::Set(d, -1.0f), scale = hn::Set(d, 127.5f);
  size_t i = 0;
  for (; i + N <= n; i += N) {
    const VF x = hn::LoadU(d, v + i);
    // After the clamp the product lies in 0 to 255, so the narrowing to bytes loses nothing. Round
    // takes halves to even: v = 0 gives 127.5 and becomes 128.
    const VF q = hn::Round(hn::Mul(hn::Add(hn::Min(hn::Max(x, neg1), one), one), scale));
    // The NaN test looks at the input x, not at q, so the result does not depend on which operand
    // Max and Min return for a NaN.
    hn::StoreU(hn::DemoteTo(d8, hn::ConvertTo(di, hn::IfThenZeroElse(hn::IsNaN(x), q))), d8, bytes + i);
  }
  for (; i < n; ++i) bytes[i] = quantized(v[i]);
}

// Converts the three planes strip by strip into local bytes, then interleaves them. A 512 x 512
// frame takes 128 full strips; a last, shorter strip is cut by the std::min.
void QuantizeFrame(const float* o, size_t pixels, uint8_t* out) {
  const hn::ScalableTag<uint8_t> d8;
  const size_t B = hn::Lanes(d8);
  // hn::Load needs vector-aligned addresses. 2048 is a multiple of 16, 32 and 64 bytes, so
  // strip[1] and strip[2] are aligned for such vectors too; a changed kStrip must keep this.
  HWY_ALIGN uint8_t strip[3][kStrip];
  for (size_t s0 = 0; s0 < pixels; s0 += kStrip) {
    const size_t n = std::min(kStrip, pixels - s0);
    for (size_t c = 0; c < 3; ++c) QuantizeStrip(o + c * pixels + s0, n, strip[c]);
    uint8_t* dst = out + 3 * s0;
    size_t i = 0;
    for (; i + B <= n; i += B)
      hn::StoreInterleaved3(hn::Load(d8, strip[0] + i), hn::Load(d8, strip[1] + i), hn::Load(d8, strip[2] + i), d8,
                            dst + 3 * i);
    for (; i < n; ++i) {
      dst[3 * i] = strip[0][i];
      dst[3 * i + 1] = strip[1][i];
      dst[3 * i + 2] = strip[2][i];
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace l2u::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "compute/dispatch.h"

namespace l2u::simd {

// Each entry pairs a per-target loop with the lowercase function declared in kernels.h, so a
// changed signature has to be changed in both places. HWY_ONCE holds in a single pass, which keeps
// the entries from being defined once per target.
LE_SIMD_ENTRY(WarpPositions, warpPositions, void, (const float* grid, size_t pixels, float* xs, float* ys),
              (grid, pixels, xs, ys))
LE_SIMD_ENTRY(WarpCorrect, warpCorrect, void,
              (const float* xs, const float* ys, const float* s0, const float* s1, const float* s2, size_t pixels,
               float* out),
              (xs, ys, s0, s1, s2, pixels, out))
LE_SIMD_ENTRY(InsideBox, insideBox, Box, (const float* grid, size_t rows, size_t cols, const Axis& x, const Axis& y),
              (grid, rows, cols, x, y))
LE_SIMD_ENTRY(CropPositions, cropPositions, void,
              (const float* grid, size_t cols, const Box& box, const Axis& x, const Axis& y, float* X, float* Y),
              (grid, cols, box, x, y, X, Y))
LE_SIMD_ENTRY(CompositeBlend, compositeBlend, void,
              (float* o, size_t rows, size_t cols, const Box& box, const float* m, const float* wv),
              (o, rows, cols, box, m, wv))
LE_SIMD_ENTRY(QuantizeFrame, quantizeFrame, void, (const float* o, size_t pixels, uint8_t* out), (o, pixels, out))

}  // namespace l2u::simd
#endif  // HWY_ONCE
