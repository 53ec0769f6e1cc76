/*
 * Resamples images on the CPU at grid positions and prepares the grids and pixel ranges that go
 * with it. The plain bilinear entry points all narrow to one banded call, which trims the rows and
 * hands the work to the shared row sampler. The warp turns each source pixel into a value and
 * three second differences, then blends those at four clamped corners; it runs either as two
 * passes through a planes buffer or in one pass that recomputes them. For flow upsampling, the
 * index and distance tables must be built before any grid rows are computed from them.
 */
#include "render/warp_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "render/gridsample.h"

namespace le {

// The row range is trimmed to the output before anything is touched, so a reversed, empty or fully
// outside range returns without writing. An Ho of zero or less ends here too, because y1 then
// falls to or below y0.
void gridsample_fast_band_sized(const float* X, const float* grid, float* Y, int C, int H, int W, int Ho, int Wo,
                                int y0, int y1) {
  y0 = std::max(y0, 0);
  y1 = std::min(y1, Ho);
  if (y0 >= y1 || Wo <= 0 || C <= 0) return;
  simd::gridSampleRows(X, grid, Y, C, H, W, Ho, Wo, y0, y1);
}

void gridsample_fast_band(const float* X, const float* grid, float* Y, int C, int H, int W, int y0, int y1) {
  gridsample_fast_band_sized(X, grid, Y, C, H, W, H, W, y0, y1);
}

void gridsample_fast(const float* X, const float* grid, float* Y, int C, int H, int W) {
  gridsample_fast_band(X, grid, Y, C, H, W, 0, H);
}

namespace {

// Both factors are widened before multiplying, so large images do not overflow int. x and y must
// not be negative, since the conversion to size_t would wrap them.
inline size_t at(int y, int x, int W) { return static_cast<size_t>(y) * static_cast<size_t>(W) + x; }

// The four planes of one channel at (x, y) from its 3x3 neighbourhood, the
// border replicated; every doubling is a sum of the value with itself.
inline void planesAt(const float* s, int x, int y, int W, int H, float out[4]) {
  const int ym = std::max(y - 1, 0), yp = std::min(y + 1, H - 1);
  const int xm = std::max(x - 1, 0), xp = std::min(x + 1, W - 1);
  const float n00 = s[at(ym, xm, W)], n01 = s[at(ym, x, W)], n02 = s[at(ym, xp, W)];
  const float n10 = s[at(y, xm, W)], n11 = s[at(y, x, W)], n12 = s[at(y, xp, W)];
  const float n20 = s[at(yp, xm, W)], n21 = s[at(yp, x, W)], n22 = s[at(yp, xp, W)];
  // The vertical difference of the middle column is kept because the mixed plane needs it again:
  // that plane is the left column's vertical difference, minus twice the middle one, plus the
  // right one.
  const float dyy = (n01 - (n11 + n11)) + n21;
  out[0] = n11;
  out[1] = (n10 - (n11 + n11)) + n12;
  out[2] = dyy;
  out[3] = (((n00 - (n10 + n10)) + n20) - (dyy + dyy)) + ((n02 - (n12 + n12)) + n22);
}

// Sampling position, curvature weights and the four clamped corners of one
// output pixel of the warp gather.
struct WarpTap {
  int x0, x1, y0, y1;
  // The first digit selects the row and the second the column, so w01 belongs to (x1, y0) and w10
  // to (x0, y1).
  float w00, w01, w10, w11;
  float wx, wy;
};

inline WarpTap warpTap(float g, float h, int W, int H) {
  WarpTap t;
  // Maps a normalised coordinate to pixel units with pixel centres at whole numbers: for W = 4, g
  // = 0 gives 1.5 and g = -1 gives -0.5.
  const float sx = ((g + 1.0f) * static_cast<float>(W) - 1.0f) * 0.5f;
  const float sy = ((h + 1.0f) * static_cast<float>(H) - 1.0f) * 0.5f;
  // These fractions come from the position before clamping, unlike ax and ay below. At sx = -0.5,
  // fx is 0.5 although the clamped position is 0.
  const float fx = sx - std::floor(sx), fy = sy - std::floor(sy);
  // The curvature weight is zero on a pixel centre and peaks at 0.125 halfway between two.
  t.wx = ((1.0f - fx) * fx) * 0.5f;
  t.wy = ((1.0f - fy) * fy) * 0.5f;
  // std::min(last, NaN) is last: the clamped position never leaves the image.
  const float px = sx < 0.0f ? 0.0f : std::min(static_cast<float>(W - 1), sx);
  const float py = sy < 0.0f ? 0.0f : std::min(static_cast<float>(H - 1), sy);
  const float fx0 = std::floor(px), fy0 = std::floor(py);
  t.x0 = static_cast<int>(fx0);
  t.y0 = static_cast<int>(fy0);
  const float ax = px - fx0, ay = py - fy0;
  // At the last column x1 repeats x0, but px is then exactly W - 1 and ax is 0, so the repeated
  // corner adds no weight.
  t.x1 = std::min(t.x0 + 1, W - 1);
  t.y1 = std::min(t.y0 + 1, H - 1);
  const float bx = 1.0f - ax, by = 1.0f - ay;
  t.w00 = bx * by;
  t.w01 = ax * by;
  t.w10 = ay * bx;
  t.w11 = ay * ax;
  return t;
}

// Accumulates the four planes of one channel over the corners, in corner
// order, and recombines them.
inline float warpValue(const WarpTap& t, const float* p00, const float* p01, const float* p10, const float* p11) {
  float a[4];
  for (int k = 0; k < 4; ++k) {
    float s = 0.0f;
    s = t.w00 * p00[k] + s;
    s = t.w01 * p01[k] + s;
    s = t.w10 * p10[k] + s;
    s = t.w11 * p11[k] + s;
    a[k] = s;
  }
  // Starts from the bilinear value, takes off the weighted horizontal and vertical curvature and
  // adds the mixed term for both axes. The grouping affects rounding, so it must stay as it is for
  // results to match bit for bit.
  return (t.wx * t.wy) * a[3] + ((a[0] - t.wx * a[1]) - t.wy * a[2]);
}

}  // namespace

// Rows y0 - 1 and y1 of the source are read as neighbours, so src must hold the whole image even
// when a single band is computed.
void warpDirectorPlanesBand(const float* src, float* planes, int W, int H, int y0, int y1) {
  const size_t plane = static_cast<size_t>(W) * static_cast<size_t>(H);
  for (int c = 0; c < 3; ++c) {
    const float* s = src + c * plane;
    for (int y = y0; y < y1; ++y)
      for (int x = 0; x < W; ++x) planesAt(s, x, y, W, H, planes + 12 * at(y, x, W) + 4 * c);
  }
}

// A grid position in this band may point at any source row, so the planes pass must have finished
// for all rows before any gather band starts.
void warpDirectorGatherBand(const float* planes, const float* grid, float* out, int W, int H, int y0, int y1) {
  const size_t plane = static_cast<size_t>(W) * static_cast<size_t>(H);
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < W; ++x) {
      const size_t p = at(y, x, W);
      const WarpTap t = warpTap(grid[2 * p], grid[2 * p + 1], W, H);
      const float* q00 = planes + 12 * at(t.y0, t.x0, W);
      const float* q01 = planes + 12 * at(t.y0, t.x1, W);
      const float* q10 = planes + 12 * at(t.y1, t.x0, W);
      const float* q11 = planes + 12 * at(t.y1, t.x1, W);
      for (int c = 0; c < 3; ++c) out[c * plane + p] = warpValue(t, q00 + 4 * c, q01 + 4 * c, q10 + 4 * c, q11 + 4 * c);
    }
}

// Shares planesAt, warpTap and warpValue with the two-pass route, at the cost of evaluating four
// neighbourhoods per channel and output pixel. out must not overlap src, which later pixels still
// read.
void warpDirectorBand(const float* src, const float* grid, float* out, int W, int H, int y0, int y1) {
  const size_t plane = static_cast<size_t>(W) * static_cast<size_t>(H);
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < W; ++x) {
      const size_t p = at(y, x, W);
      const WarpTap t = warpTap(grid[2 * p], grid[2 * p + 1], W, H);
      for (int c = 0; c < 3; ++c) {
        const float* s = src + c * plane;
        float q00[4], q01[4], q10[4], q11[4];
        planesAt(s, t.x0, t.y0, W, H, q00);
        planesAt(s, t.x1, t.y0, W, H, q01);
        planesAt(s, t.x0, t.y1, W, H, q10);
        planesAt(s, t.x1, t.y1, W, H, q11);
        out[c * plane + p] = warpValue(t, q00, q01, q10, q11);
      }
    }
}

void warpDirector(const float* src, const float* grid, float* out, int W, int H) {
  warpDirectorBand(src, grid, out, W, H, 0, H);
}

namespace {

// Source indices and distances of each output index along one axis.
void axisTable(int n, int outN, float scale, std::vector<int32_t>& i0v, std::vector<int32_t>& i1v,
               std::vector<float>& d1v, std::vector<float>& d2v) {
  const size_t count = static_cast<size_t>(std::max(outN, 0));
  i0v.assign(count, 0);
  i1v.assign(count, 0);
  d1v.assign(count, 0.0f);
  d2v.assign(count, 0.0f);
  for (size_t o = 0; o < count; ++o) {
    // Half-pixel mapping from output to input index: with scale 2, output 3 lands at 3.5 / 2 - 0.5
    // = 1.25. Scale 1 skips the arithmetic so that the index stays exact.
    float s = scale == 1.0f ? static_cast<float>(o) : ((static_cast<float>(o) + 0.5f) / scale) - 0.5f;
    s = std::min(static_cast<float>(n - 1), s);
    int32_t i0;
    if (s <= 0.0f) {
      i0 = 0;
      s = 0.0f;
    } else {
      i0 = static_cast<int32_t>(s);
    }
    i0 = std::min(i0, n - 1);
    const int32_t i1 = std::min(i0 + 1, n - 1);
    i0v[o] = i0;
    i1v[o] = i1;
    // With one index for both neighbours the two distances would both be 0 at the last element and
    // its weights would vanish; the halves make them sum to 1.
    if (i1 == i0) {
      d1v[o] = d2v[o] = 0.5f;
    } else {
      d1v[o] = std::fabs(s - static_cast<float>(i0));
      d2v[o] = std::fabs(s - static_cast<float>(i1));
    }
  }
}

}  // namespace

void warpFlowTables(int w, int h, int W, int H, float scaleW, float scaleH, WarpFlowTables& t) {
  t.inW = w;
  t.inH = h;
  t.outW = W;
  t.outH = H;
  t.scaleW = scaleW;
  t.scaleH = scaleH;
  axisTable(h, H, scaleH, t.row0, t.row1, t.dy1, t.dy2);
  axisTable(w, W, scaleW, t.col0, t.col1, t.dx1, t.dx2);
}

// The tables must come from warpFlowTables for these same sizes. Flow is read as two separate
// planes, while base and grid interleave x and y.
void warpFlowGridRows(const float* flow, const float* base, float* grid, const WarpFlowTables& t, int y0, int y1,
                      bool fma) {
  const int W = t.outW;
  const size_t inPlane = static_cast<size_t>(t.inW) * static_cast<size_t>(t.inH);
  for (int y = y0; y < y1; ++y) {
    const size_t r0 = static_cast<size_t>(t.row0[y]) * t.inW, r1 = static_cast<size_t>(t.row1[y]) * t.inW;
    const float dy1 = t.dy1[y], dy2 = t.dy2[y];
    for (int ch = 0; ch < 2; ++ch) {
      const float* F = flow + ch * inPlane;
      for (int x = 0; x < W; ++x) {
        const int32_t c0 = t.col0[x], c1 = t.col1[x];
        const float x00 = F[r0 + c0], x01 = F[r0 + c1], x10 = F[r1 + c0], x11 = F[r1 + c1];
        const float dx1 = t.dx1[x], dx2 = t.dx2[x];
        // Each weight uses the distance to the opposite neighbour: at position 1.25, column 1 gets
        // dx2 = 0.75 and column 2 gets dx1 = 0.25.
        const float a = dy2 * dx2, b = dy2 * dx1, c = dy1 * dx2, d = dy1 * dx1;
        float s;
        if (fma) {
          // Here b * x01 is the one sample product rounded by itself; the other three are fused
          // into the running sum.
          s = std::fma(x00, a, b * x01);
          s = std::fma(x10, c, s);
          s = std::fma(x11, d, s);
        } else {
          s = x00 * a + b * x01;
          s = x10 * c + s;
          s = x11 * d + s;
        }
        const size_t g = 2 * at(y, x, W) + ch;
        grid[g] = s + base[g];
      }
    }
  }
}

bool warpFlowOrtFmaForm() { return false; }

void warpClip01Rows(float* out, int W, int H, int y0, int y1) {
  const size_t plane = static_cast<size_t>(W) * static_cast<size_t>(H);
  const size_t lo = at(y0, 0, W), hi = at(y1, 0, W);
  for (int c = 0; c < 3; ++c) {
    float* p = out + c * plane;
    for (size_t i = lo; i < hi; ++i) {
      // NaN fails both comparisons and is left alone, while -0 passes the first and is rewritten
      // as +0.
      const float v = p[i];
      if (v <= 0.0f) p[i] = 0.0f;
      else if (v >= 1.0f) p[i] = 1.0f;
    }
  }
}

void subBcastKHWC(const float* A, const float* B, float* Y, int K, int HW, int C) {
  const size_t n = static_cast<size_t>(HW) * static_cast<size_t>(C);
  // Two channels take a path without the modulo; it performs the same subtractions as the general
  // loop.
  if (C == 2) {
    for (int k = 0; k < K; ++k, Y += n) {
      const float b0 = B[2 * k], b1 = B[2 * k + 1];
      for (size_t i = 0; i < n; i += 2) {
        Y[i] = A[i] - b0;
        Y[i + 1] = A[i + 1] - b1;
      }
    }
    return;
  }
  for (int k = 0; k < K; ++k, Y += n) {
    const float* b = B + static_cast<size_t>(k) * C;
    for (size_t i = 0; i < n; ++i) Y[i] = A[i] - b[i % C];
  }
}

const char* warpBody() { return "scalar"; }

}  // namespace le
