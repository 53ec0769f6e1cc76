/*
 * Checks the rendering kernels against small reference formulas written out in the tests, mostly
 * by comparing float bits rather than values. Inputs come from seeded generators or hand-made
 * arrays, and several outputs start filled with a marker so that writes outside the requested rows
 * show up. The sampling tests repeat for each target that forEachTarget offers, because the
 * expected rounding depends on the processor path. The warp is tested for agreement between its
 * two routes and against cubic convolution, and the flow tests check the tables before the grid
 * rows built from them.
 */
#include "render/warp_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "compute/kernel_test_util.h"

namespace {

using le::testing::forEachTarget;
using le::testing::Guarded;

// As a float this pattern is a NaN, which equals nothing, not even itself. Untouched elements
// therefore have to be recognised through bits(), not with a float comparison.
constexpr uint32_t kUnwritten = 0x7fbadbadu;
const float kSentinel = std::bit_cast<float>(kUnwritten);

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

// A given seed repeats the same sequence on each run with the same library, so a failing element
// can be reproduced.
std::vector<float> uniform(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// ---- grid sampling ------------------------------------------------------------

struct SampleShape {
  int C, H, W, Ho, Wo;
};

// One output pixel as the sampling is defined: the unfused sum, or (fused)
// the multiply-add chain the eight-pixel path uses.
float samplePixel(const std::vector<float>& X, int c, int H, int W, float g, float h, bool fused) {
  // The order of operations differs from the warp's own coordinate formula and matters for the
  // last bit. With W = 4 and g = 0.5 it gives 0.75 * 4 - 0.5 = 2.5.
  const float sx = ((1.0f + g) * 0.5f) * static_cast<float>(W) - 0.5f;
  const float sy = ((1.0f + h) * 0.5f) * static_cast<float>(H) - 0.5f;
  const int ix = static_cast<int>(std::floor(sx)), iy = static_cast<int>(std::floor(sy));
  const float fx = sx - static_cast<float>(ix), fy = sy - static_cast<float>(iy);
  // Left of the image both neighbours become column 0, and past the right edge both become W - 1,
  // so the fraction merely splits one value between two equal samples.
  const int xa = ix < 0 ? 0 : std::min(ix, W - 1), xb = ix < 0 ? 0 : std::min(ix + 1, W - 1);
  const int ya = iy < 0 ? 0 : std::min(iy, H - 1), yb = iy < 0 ? 0 : std::min(iy + 1, H - 1);
  const float w00 = (1 - fx) * (1 - fy), w01 = fx * (1 - fy), w10 = (1 - fx) * fy, w11 = fx * fy;
  const float* p = X.data() + static_cast<size_t>(c) * H * W;
  const float v00 = p[ya * W + xa], v01 = p[ya * W + xb], v10 = p[yb * W + xa], v11 = p[yb * W + xb];
  // The innermost product w01 * v01 is rounded on its own, then the other three are fused in the
  // order v00, v10, v11. Another nesting could change the last bit.
  if (fused) return std::fma(v11, w11, std::fma(v10, w10, std::fma(v00, w00, w01 * v01)));
  return ((w00 * v00 + w01 * v01) + w10 * v10) + w11 * v11;
}

// The grid: random positions a little beyond the image, with the values
// that single out the border handling sprinkled in.
std::vector<float> testGrid(int Ho, int Wo, uint32_t seed) {
  std::vector<float> g = uniform(2 * static_cast<size_t>(Ho) * Wo, -1.6f, 1.6f, seed);
  const float special[] = {-1.5f, 0.0f, 1.0f, -1.0f, 1.25f, -1.25f, 3.0f, -0.0f};
  // Entry 5k has the same parity as k, so the even places of the list land on x coordinates and
  // the odd places on y coordinates. Changing the step or the list length changes that pairing.
  for (size_t i = 0; i < g.size(); i += 5) g[i] = special[(i / 5) % 8];
  return g;
}

TEST(GridSampleFast, EveryTargetGivesTheDefinedBits) {
  // The output widths include ones below eight, exact multiples of eight and ones with a
  // remainder, so both the eight-pixel path and the leftover pixels are met. Some outputs also
  // differ in size from their image, and one image is a single pixel.
  const SampleShape shapes[] = {
      {1, 4, 4, 4, 4},    {3, 5, 7, 5, 7},     {2, 9, 8, 9, 8},      {3, 6, 17, 6, 17}, {2, 13, 31, 13, 31},
      {5, 16, 16, 16, 16}, {4, 8, 12, 5, 19},  {1, 1, 1, 3, 9},      {2, 3, 40, 7, 24},
  };
  uint32_t seed = 1;
  for (const auto& s : shapes) {
    SCOPED_TRACE(testing::Message() << "C=" << s.C << " " << s.H << "x" << s.W << " -> " << s.Ho << "x" << s.Wo);
    const auto xv = uniform(static_cast<size_t>(s.C) * s.H * s.W, -2.0f, 2.0f, seed++);
    const auto gv = testGrid(s.Ho, s.Wo, seed++);
    Guarded<float> X(xv), grid(gv);
    forEachTarget([&](int slot) {
      const bool vectorFma = slot <= 10;  // AVX2 and above
      Guarded<float> Y(static_cast<size_t>(s.C) * s.Ho * s.Wo);
      Y.fill(kSentinel);
      le::gridsample_fast_band_sized(X.data(), grid.data(), Y.data(), s.C, s.H, s.W, s.Ho, s.Wo, 0, s.Ho);
      // With Wo = 19 the first 16 pixels of a row are expected in fused form and the last 3
      // unfused; without the vector path the whole row is unfused.
      const int vectorEnd = vectorFma ? s.Wo - s.Wo % 8 : 0;
      for (int c = 0; c < s.C; ++c)
        for (int y = 0; y < s.Ho; ++y)
          for (int x = 0; x < s.Wo; ++x) {
            const size_t p = static_cast<size_t>(y) * s.Wo + x;
            const float want = samplePixel(xv, c, s.H, s.W, gv[2 * p], gv[2 * p + 1], x < vectorEnd);
            ASSERT_EQ(bits(want), bits(Y[static_cast<size_t>(c) * s.Ho * s.Wo + p]))
                << "c=" << c << " y=" << y << " x=" << x << " grid " << gv[2 * p] << "," << gv[2 * p + 1];
          }
    });
  }
}

TEST(GridSampleFast, RowRangeIsClampedToTheImage) {
  const int C = 2, H = 6, W = 11;
  const auto xv = uniform(static_cast<size_t>(C) * H * W, 0, 1, 3);
  const auto gv = testGrid(H, W, 4);
  // lo and hi are the rows expected to be written after clamping. The last three cases are an
  // empty range, a reversed one and one starting below the image, and none of them may write
  // anything.
  const struct {
    int y0, y1, lo, hi;
  } ranges[] = {{-5, H + 7, 0, H}, {2, 5, 2, 5}, {-3, 1, 0, 1}, {4, 4, 0, 0}, {5, 2, 0, 0}, {H, H + 3, 0, 0}};
  forEachTarget([&](int) {
    // The reference is computed inside the target loop, because another target may round
    // differently and the comparison is by bits.
    std::vector<float> full(static_cast<size_t>(C) * H * W);
    le::gridsample_fast(xv.data(), gv.data(), full.data(), C, H, W);
    for (const auto& r : ranges) {
      Guarded<float> Y(full.size());
      Y.fill(kSentinel);
      le::gridsample_fast_band(xv.data(), gv.data(), Y.data(), C, H, W, r.y0, r.y1);
      for (size_t i = 0; i < full.size(); ++i) {
        // Dividing by W counts rows across all planes, and the remainder by H drops the channel: i
        // = 80 gives row 7, which is row 1 of the second plane.
        const int row = static_cast<int>(i / W) % H;
        const bool inside = row >= r.lo && row < r.hi;
        ASSERT_EQ(bits(Y[i]), inside ? bits(full[i]) : kUnwritten) << "rows " << r.y0 << ".." << r.y1 << " i=" << i;
      }
    }
  });
}

TEST(GridSampleFast, CentreAndBorderPositions) {
  // W = 4, one row: column values 10, 20, 30, 40. A grid x of 0 samples the
  // centre (1.5: columns 1 and 2 halved); -1.5 lies left of the image
  // (both neighbours column 0); beyond +1 both neighbours are column 3.
  const std::vector<float> X = {10, 20, 30, 40};
  // The expected values follow from g to position: -0.5 gives 0.5, halfway between 10 and 20,
  // while 1.0 gives 3.5, where both neighbours are the 40.
  const struct {
    float g, want;
  } cases[] = {{0.0f, 25.0f}, {-1.5f, 10.0f}, {-1.0f, 10.0f}, {1.0f, 40.0f}, {1.7f, 40.0f}, {-0.5f, 15.0f}, {0.5f, 35.0f}};
  forEachTarget([&](int) {
    for (const auto& k : cases) {
      // Eight equal pixels so that the vector path meets the position too.
      std::vector<float> grid;
      // The ninth pixel falls outside the group of eight, so the leftover path is checked at the
      // same position.
      for (int i = 0; i < 9; ++i) grid.insert(grid.end(), {k.g, 0.0f});
      std::vector<float> Y(9);
      le::gridsample_fast_band_sized(X.data(), grid.data(), Y.data(), 1, 1, 4, 1, 9, 0, 1);
      for (float v : Y) EXPECT_NEAR(v, k.want, 1e-5f) << "g=" << k.g;
    }
  });
}

// ---- warp ---------------------------------------------------------------------

TEST(Warp, TwoPassesEqualOnePassBitForBit) {
  // Images one pixel wide or high make neighbours and corners coincide, and the height of 20
  // leaves a short second band of 4 rows in the gather loop.
  const struct {
    int W, H;
  } sizes[] = {{1, 1}, {1, 5}, {5, 1}, {7, 9}, {16, 16}, {33, 20}};
  uint32_t seed = 10;
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s.W << "x" << s.H);
    const size_t n = static_cast<size_t>(s.W) * s.H;
    const auto src = uniform(3 * n, -1.0f, 2.0f, seed++);
    auto grid = uniform(2 * n, -1.3f, 1.3f, seed++);
    // Far outside the image and infinite positions clamp to the border.
    const float far[] = {1e30f, -1e30f, std::numeric_limits<float>::infinity(), -1.0f, 1.0f};
    // The odd step alternates between x and y coordinates, so in the larger grids both axes
    // receive extreme values.
    for (size_t i = 0; i < grid.size(); i += 7) grid[i] = far[(i / 7) % 5];
    Guarded<float> planes(12 * n);
    Guarded<float> two(3 * n), one(3 * n);
    // All planes are filled before the first gather band, since grid positions reach rows outside
    // that band.
    le::warpDirectorPlanesBand(src.data(), planes.data(), s.W, s.H, 0, s.H);
    // The gather in 16-row bands, as the operators hand them out.
    for (int y0 = 0; y0 < s.H; y0 += 16)
      le::warpDirectorGatherBand(planes.data(), grid.data(), two.data(), s.W, s.H, y0, std::min(s.H, y0 + 16));
    le::warpDirector(src.data(), grid.data(), one.data(), s.W, s.H);
    for (size_t i = 0; i < 3 * n; ++i) {
      // An infinite position minus its own floor is NaN, which carries into the curvature weight
      // and the pixel. Both routes must then give NaN, but its exact bits are not compared.
      const bool bothNaN = std::isnan(one[i]) && std::isnan(two[i]);
      ASSERT_TRUE(bothNaN || bits(one[i]) == bits(two[i])) << i << ": " << one[i] << " vs " << two[i];
    }
  }
}

// Separable cubic convolution with coefficient -0.5, in double.
double cubicWeight(double d) {
  d = std::fabs(d);
  const double a = -0.5;
  // Halfway between two pixels the inner weights are 0.5625 and the outer ones, from the next
  // branch, are -0.0625; the four add up to 1.
  if (d <= 1) return ((a + 2) * d - (a + 3)) * d * d + 1;
  if (d < 2) return ((d - 5) * d + 8) * d * a - 4 * a;
  return 0;
}

// Linear blending minus the curvature term is the same four-point filter in another form. Halfway
// between b and c, with outer samples a and d, (b + c) / 2 minus 0.125 times the mean second
// difference equals 0.5625 (b + c) - 0.0625 (a + d), which are the weights of cubicWeight.
TEST(Warp, InsideTheImageItIsCubicConvolution) {
  const int W = 23, H = 17;
  const size_t n = static_cast<size_t>(W) * H;
  const auto src = uniform(3 * n, 0.0f, 1.0f, 21);
  // Sample points whose 4x4 neighbourhood lies inside the image.
  std::mt19937 rng(22);
  // For W = 23 positions run from 1 to just under 21, so columns x0 - 1 to x0 + 2 fit within 0 to
  // 22. No border replication enters, which the reference sum does not model.
  std::uniform_real_distribution<double> px(1.0, W - 2.0001), py(1.0, H - 2.0001);
  std::vector<float> grid(2 * n);
  for (size_t p = 0; p < n; ++p) {
    // This inverts the kernel's mapping: position 11 in a width of 23 becomes 23 / 23 - 1 = 0.
    grid[2 * p] = static_cast<float>((2 * px(rng) + 1) / W - 1);
    grid[2 * p + 1] = static_cast<float>((2 * py(rng) + 1) / H - 1);
  }
  std::vector<float> out(3 * n);
  le::warpDirector(src.data(), grid.data(), out.data(), W, H);
  for (size_t p = 0; p < n; ++p) {
    // The position as the kernel rounds it; the weights in double.
    const double sx = ((grid[2 * p] + 1.0f) * W - 1.0f) * 0.5f, sy = ((grid[2 * p + 1] + 1.0f) * H - 1.0f) * 0.5f;
    // The cell is derived from the rounded float position rather than the drawn one, so that
    // reference and kernel use the same neighbours.
    const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
    for (int c = 0; c < 3; ++c) {
      double want = 0;
      for (int j = -1; j <= 2; ++j)
        for (int i = -1; i <= 2; ++i)
          want += cubicWeight(sx - (x0 + i)) * cubicWeight(sy - (y0 + j)) *
                  src[c * n + static_cast<size_t>(y0 + j) * W + (x0 + i)];
      // The reference is summed in double and the kernel in float, so this check needs a tolerance
      // instead of equal bits.
      ASSERT_NEAR(out[c * n + p], want, 1e-5) << "pixel " << p << " channel " << c;
    }
  }
}

TEST(Warp, PlanesFollowTheSecondDifferences) {
  // Quadratics have constant second differences inside the image; at the
  // border the replicated neighbour halves them.
  const int W = 6, H = 5;
  const size_t n = static_cast<size_t>(W) * H;
  std::vector<float> src(3 * n);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      src[y * W + x] = static_cast<float>(x * x);          // Dxx 2
      src[n + y * W + x] = static_cast<float>(y * y);      // Dyy 2
      src[2 * n + y * W + x] = static_cast<float>(x * x * y * y);  // Dxxyy 4
    }
  std::vector<float> planes(12 * n);
  le::warpDirectorPlanesBand(src.data(), planes.data(), W, H, 0, H);
  // Arguments are column, row, channel and plane, where plane 0 is the value and 1, 2, 3 are the
  // horizontal, vertical and mixed differences.
  auto plane = [&](int x, int y, int c, int k) { return planes[12 * (y * W + x) + 4 * c + k]; };
  EXPECT_EQ(plane(3, 2, 0, 0), 9.0f);
  EXPECT_EQ(plane(3, 2, 0, 1), 2.0f);
  EXPECT_EQ(plane(3, 2, 0, 2), 0.0f);
  EXPECT_EQ(plane(0, 2, 0, 1), 1.0f);   // 0 - 0 + 1
  EXPECT_EQ(plane(5, 2, 0, 1), -9.0f);  // 16 - 50 + 25
  EXPECT_EQ(plane(2, 2, 1, 2), 2.0f);
  EXPECT_EQ(plane(2, 2, 1, 1), 0.0f);
  // Columns 1, 2 and 3 have vertical second differences 2, 8 and 18, and 2 - 16 + 18 = 4.
  EXPECT_EQ(plane(2, 2, 2, 3), 4.0f);
  EXPECT_EQ(plane(2, 2, 2, 1), 2.0f * 4);  // y^2 * Dxx
}

TEST(Warp, ConstantSourceIsReproduced) {
  // Sizes that are powers of two place the pixel centres exactly.
  const int W = 16, H = 8;
  const size_t n = static_cast<size_t>(W) * H;
  const float k = 0.3137f;
  const std::vector<float> src(3 * n, k);
  std::vector<float> planes(12 * n);
  le::warpDirectorPlanesBand(src.data(), planes.data(), W, H, 0, H);
  // Doubling a float and subtracting it are exact here, so k - 2k + k is precisely 0 and the
  // differences can be compared without a tolerance.
  for (size_t i = 0; i < planes.size(); ++i) ASSERT_EQ(planes[i], i % 4 == 0 ? k : 0.0f) << i;
  std::vector<float> centres(2 * n), anywhere = uniform(2 * n, -1.4f, 1.4f, 5);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      centres[2 * (y * W + x)] = (2.0f * x + 1) / W - 1;
      centres[2 * (y * W + x) + 1] = (2.0f * y + 1) / H - 1;
    }
  std::vector<float> out(3 * n);
  le::warpDirectorGatherBand(planes.data(), centres.data(), out.data(), W, H, 0, H);
  // On a pixel centre the fractions are 0, one corner has weight 1 and the curvature weights
  // vanish, so the constant returns unchanged.
  for (float v : out) ASSERT_EQ(v, k);
  le::warpDirectorGatherBand(planes.data(), anywhere.data(), out.data(), W, H, 0, H);
  // Elsewhere the four corner weights add up to 1 only within rounding, hence the tolerance.
  for (float v : out) ASSERT_NEAR(v, k, 1e-6f);
}

// ---- flow grid ------------------------------------------------------------------

TEST(WarpFlow, TablesAtScalesOneAndTwo) {
  le::WarpFlowTables t;
  le::warpFlowTables(5, 3, 5, 3, 1.0f, 1.0f, t);
  for (int o = 0; o < 5; ++o) {
    SCOPED_TRACE(o);
    EXPECT_EQ(t.col0[o], o);
    // Before the last column the position is a whole number, so dx2 = 1 gives the left neighbour
    // the full weight. At column 4 both neighbours coincide and the halves take over.
    if (o < 4) {
      EXPECT_EQ(t.col1[o], o + 1);
      EXPECT_EQ(t.dx1[o], 0.0f);
      EXPECT_EQ(t.dx2[o], 1.0f);
    } else {
      EXPECT_EQ(t.col1[o], 4);
      EXPECT_EQ(t.dx1[o], 0.5f);
      EXPECT_EQ(t.dx2[o], 0.5f);
    }
  }
  EXPECT_EQ(t.row1[2], 2);
  EXPECT_EQ(t.dy1[2], 0.5f);

  le::warpFlowTables(4, 3, 8, 6, 2.0f, 2.0f, t);
  EXPECT_EQ(t.inW, 4);
  EXPECT_EQ(t.outH, 6);
  // Scale 2 gives quarter positions that floats hold exactly: output 6 maps to 2.75. Output 0
  // would be -0.25 and is raised to 0, and output 7 would be 3.25 and is lowered to 3, where both
  // neighbours are column 3.
  const struct {
    int o, i0, i1;
    float d1, d2;
  } cols[] = {{0, 0, 1, 0.0f, 1.0f}, {1, 0, 1, 0.25f, 0.75f}, {2, 0, 1, 0.75f, 0.25f},
              {3, 1, 2, 0.25f, 0.75f}, {6, 2, 3, 0.75f, 0.25f}, {7, 3, 3, 0.5f, 0.5f}};
  for (const auto& c : cols) {
    SCOPED_TRACE(c.o);
    EXPECT_EQ(t.col0[c.o], c.i0);
    EXPECT_EQ(t.col1[c.o], c.i1);
    EXPECT_EQ(t.dx1[c.o], c.d1);
    EXPECT_EQ(t.dx2[c.o], c.d2);
  }
  // Output row 5 maps to 2.25, beyond the last input row, so both indices stop at 2.
  EXPECT_EQ(t.row0[5], 2);
  EXPECT_EQ(t.row1[5], 2);
}

TEST(WarpFlow, GridRowsInBothForms) {
  const int w = 9, h = 7, up = 2, W = w * up, H = h * up;
  const auto flow = uniform(2 * static_cast<size_t>(w) * h, -0.3f, 0.3f, 31);
  const auto base = uniform(2 * static_cast<size_t>(W) * H, -1.0f, 1.0f, 32);
  le::WarpFlowTables t;
  le::warpFlowTables(w, h, W, H, up, up, t);
  size_t formsDiffer = 0;
  for (bool fused : {false, true}) {
    std::vector<float> grid(2 * static_cast<size_t>(W) * H, kSentinel);
    // Only rows 3 to 9 of 14 are requested, which leaves rows on both sides that must keep the
    // marker.
    le::warpFlowGridRows(flow.data(), base.data(), grid.data(), t, 3, 10, fused);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (int ch = 0; ch < 2; ++ch) {
          const size_t g = 2 * (static_cast<size_t>(y) * W + x) + ch;
          if (y < 3 || y >= 10) {
            ASSERT_EQ(bits(grid[g]), kUnwritten);
            continue;
          }
          const float* F = flow.data() + ch * w * h;
          const float x00 = F[t.row0[y] * w + t.col0[x]], x01 = F[t.row0[y] * w + t.col1[x]];
          const float x10 = F[t.row1[y] * w + t.col0[x]], x11 = F[t.row1[y] * w + t.col1[x]];
          const float a = t.dy2[y] * t.dx2[x], b = t.dy2[y] * t.dx1[x], c = t.dy1[y] * t.dx2[x],
                      d = t.dy1[y] * t.dx1[x];
          // Plain: the four products summed left to right, then the base.
          const float plain = ((x00 * a + x01 * b) + x10 * c) + x11 * d;
          const float fma = std::fma(x11, d, std::fma(x10, c, std::fma(x00, a, b * x01)));
          // The base is added after the interpolated sum and rounded separately in both forms;
          // folding it into the last fused step would give other bits.
          ASSERT_EQ(bits(grid[g]), bits((fused ? fma : plain) + base[g])) << "y=" << y << " x=" << x << " ch=" << ch;
          // Counted once, during the plain pass, wherever the two expected results differ. Were
          // the count zero, a kernel that ignored its fma argument would pass as well.
          formsDiffer += !fused && bits(plain + base[g]) != bits(fma + base[g]);
        }
  }
  EXPECT_GT(formsDiffer, 0u) << "random data should tell the two forms apart";
}

TEST(WarpClip, ClampsRowsToUnitRange) {
  const int W = 3, H = 4;
  const size_t n = static_cast<size_t>(W) * H;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Nine values repeat over planes of twelve pixels, so the pattern shifts by three in each plane.
  // Across the three planes every value, including NaN and -0, lands in a clamped row at least
  // once.
  const float in[] = {-0.0f, 1.5f, nan, 0.25f, -3.0f, 1.0f, 0.0f, 0.999f, 7.0f};
  std::vector<float> out(3 * n);
  for (size_t i = 0; i < out.size(); ++i) out[i] = in[i % 9];
  const std::vector<float> before = out;
  le::warpClip01Rows(out.data(), W, H, 1, 3);
  for (size_t i = 0; i < out.size(); ++i) {
    const int row = static_cast<int>(i % n) / W;
    const float v = before[i];
    if (row < 1 || row >= 3) {
      // Comparing bits also proves that a NaN or -0 outside the range was left as it was.
      ASSERT_TRUE(bits(out[i]) == bits(v)) << i;
      continue;
    }
    if (std::isnan(v)) {
      ASSERT_TRUE(std::isnan(out[i]));
    } else {
      const float want = v <= 0 ? 0.0f : v >= 1 ? 1.0f : v;
      ASSERT_EQ(bits(out[i]), bits(want)) << "value " << v;  // -0 becomes +0
    }
  }
}

TEST(SubBcastKHWC, KernelMatchesTheDefinition) {
  // A channel count of 2 takes the kernel's separate path, while 1 and 3 go through the general
  // loop.
  for (int C : {1, 2, 3}) {
    const int K = 4, HW = 6;
    const auto A = uniform(static_cast<size_t>(HW) * C, -1, 1, 40 + C), B = uniform(static_cast<size_t>(K) * C, -1, 1, 50);
    // One extra element after the result catches a write past the end.
    std::vector<float> Y(static_cast<size_t>(K) * HW * C + 1, kSentinel);
    le::subBcastKHWC(A.data(), B.data(), Y.data(), K, HW, C);
    for (int k = 0; k < K; ++k)
      for (int i = 0; i < HW * C; ++i) ASSERT_EQ(Y[k * HW * C + i], A[i] - B[k * C + i % C]) << "C=" << C;
    EXPECT_EQ(bits(Y.back()), kUnwritten);
  }
  // With K = 0 no pass of the loop runs, so the null inputs are never read and the output keeps
  // its marker.
  float y = kSentinel;
  le::subBcastKHWC(nullptr, nullptr, &y, 0, 6, 2);
  EXPECT_EQ(bits(y), kUnwritten);
}

}  // namespace
