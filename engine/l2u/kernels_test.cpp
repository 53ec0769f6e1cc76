/*
 * Compares the C kernels bit for bit with the versions in l2u::reference and pins some results
 * worked out by hand. A comparison builds its input from a fixed seed, lets the reference compute
 * the answer in plain vectors, copies the input into Guarded buffers, calls the C function and
 * checks the two results against each other. These bodies run inside forEachTarget, so the vector
 * loops and the scalar tails are held to the same bits. The last test hands bad arguments to the
 * same functions and expects a status instead.
 */
#include "kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "compute/kernel_test_util.h"
#include "l2u/l2u_kernels.h"
#include "reference.h"

namespace {

using le::testing::forEachTarget;
using le::testing::Guarded;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Equal bits, or both NaN (a NaN's payload is not kept).
bool same(float a, float b) {
  // NaN is settled first because its payload may differ. For the rest memcmp is stricter than ==,
  // which would accept -0 for +0.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// got may be anything that can be indexed, a Guarded buffer or a vector. A failed ASSERT leaves
// this helper, not the test that called it, so the caller carries on with its next check.
template <class A, class B>
void expectSame(A&& got, const B& want, size_t n) {
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(same(got[i], want[i])) << "at " << i << ": " << got[i] << " vs " << want[i];
}

// Values around [lo, hi] with every kind of awkward float mixed in: NaN,
// infinities, signed zeros, subnormals, whole and half numbers, 2^23 and
// beyond where floor is the identity.
std::vector<float> values(size_t n, uint32_t seed, float lo, float hi) {
  const float special[] = {kNaN, kInf, -kInf, 0.0f, -0.0f, 1e-45f, -1e-45f, -1.0f, 1.0f, -0.5f, 0.5f,
                           8388608.0f, -8388607.5f, 16777216.0f, -3e38f, 511.5f, -0.49999997f};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  // Indices 3, 10, 17 and so on take the special values in turn; the 17 of them repeat after 119
  // elements. As 7 is odd, they wander through the lanes of a vector instead of staying in one.
  for (size_t i = 0; i < n; ++i) v[i] = i % 7 == 3 ? special[(i / 7) % std::size(special)] : u(rng);
  return v;
}

// Lengths around every vector width and the strip, and a whole frame.
const size_t kCounts[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 63, 65, 2047, 2048, 2049, 4099, 512 * 512};

TEST(WarpPositions, EveryTargetMatchesTheReference) {
  forEachTarget([&](int) {
    for (size_t n : kCounts) {
      SCOPED_TRACE(n);
      const auto grid = values(2 * n, static_cast<uint32_t>(n), -1.3f, 1.3f);
      std::vector<float> wx(n), wy(n);
      l2u::reference::warpPositions(grid.data(), n, wx.data(), wy.data());
      Guarded<float> g(grid), xs(n), ys(n);  // each buffer ends at a guard page
      // With n = 0 a null grid is passed, which a zero count allows.
      ASSERT_EQ(l2u_warp_positions(n ? g.data() : nullptr, static_cast<int64_t>(n), xs.data(), ys.data()), L2U_OK);
      expectSame(xs, wx, n);
      expectSame(ys, wy, n);
    }
  });
}

// The inputs of one l2u_warp_correct call: n positions per axis, and in each s[k] four samples per
// position.
struct Samples {
  std::vector<float> xs, ys, s[3];
};

Samples samples(size_t n, uint32_t seed) {
  Samples in;
  // The range passes both edges of the 512-pixel source, so negative positions, where floor and
  // truncation differ, are covered. Each array has its own seed, so that swapped inputs show up as
  // a mismatch.
  in.xs = values(n, seed, -3.0f, 515.0f);
  in.ys = values(n, seed + 1, -3.0f, 515.0f);
  for (int k = 0; k < 3; ++k) in.s[k] = values(4 * n, seed + 2 + k, -2.0f, 2.0f);
  return in;
}

TEST(WarpCorrect, EveryTargetMatchesTheReference) {
  forEachTarget([&](int) {
    for (size_t n : kCounts) {
      SCOPED_TRACE(n);
      const Samples in = samples(n, static_cast<uint32_t>(n) + 11);
      std::vector<float> want(3 * n);
      l2u::reference::warpCorrect(in.xs.data(), in.ys.data(), in.s[0].data(), in.s[1].data(), in.s[2].data(), n,
                                  want.data());
      Guarded<float> xs(in.xs), ys(in.ys), s0(in.s[0]), s1(in.s[1]), s2(in.s[2]), out(3 * n);
      ASSERT_EQ(l2u_warp_correct(xs.data(), ys.data(), s0.data(), s1.data(), s2.data(), static_cast<int64_t>(n),
                                 out.data()),
                L2U_OK);
      expectSame(out, want, 3 * n);
    }
  });
}

// A position of -0 has weight +0 (floor(-0) is -0); with p = -0 the sign of
// that zero decides the sign of the result.
TEST(WarpCorrect, NegativeZeroPositionKeepsTheSignOfItsWeight) {
  forEachTarget([&](int) {
    const size_t n = 37;  // vector blocks and a scalar tail
    std::vector<float> xs(n, -0.0f), ys(n, 0.5f), s0(4 * n), s1(4 * n), s2(4 * n), out(3 * n);
    for (size_t i = 0; i < n; ++i) {
      // With ax = +0 and ay = 0.125 a plane runs -0 - 0 = -0, again -0 - 0 = -0, then axy * dxy =
      // 0 * -1 = -0, and the sum stays -0. If ax were -0, the first step would be -0 - (-0) = +0
      // and the result would be +0.
      const float a[4] = {-0.0f, -0.0f, -0.0f, 1.0f}, b[4] = {1.0f, 1.0f, 0.0f, 0.0f}, c[4] = {0.0f, -1.0f, -1.0f, -1.0f};
      std::memcpy(&s0[4 * i], a, sizeof a);
      std::memcpy(&s1[4 * i], b, sizeof b);
      std::memcpy(&s2[4 * i], c, sizeof c);
    }
    ASSERT_EQ(l2u_warp_correct(xs.data(), ys.data(), s0.data(), s1.data(), s2.data(), n, out.data()), L2U_OK);
    for (size_t i = 0; i < 3 * n; ++i) ASSERT_TRUE(same(out[i], -0.0f)) << i << ": " << out[i];
  });
}

// The composite coefficients of a region (y0, y1, x0, x1) and a w x h crop.
struct Coef {
  // Field order follows the coefficient arguments of l2u_composite_index.
  float sx, tx, fw, sy, ty, fh;
};

// Divides in double and rounds once to float. For x0 = 224, x1 = 288 and w = 64 this gives sx = 8
// and tx = 1: grid value -0.125, the left edge, lands on crop column -0.5, and 0.125, the right
// edge, on 63.5. Note that h comes before w.
Coef coef(double y0, double y1, double x0, double x1, int h, int w) {
  return {static_cast<float>(512.0 / (x1 - x0)), static_cast<float>((512.0 - 2 * x0) / (x1 - x0)),
          static_cast<float>(w), static_cast<float>(512.0 / (y1 - y0)), static_cast<float>((512.0 - 2 * y0) / (y1 - y0)),
          static_cast<float>(h)};
}

// A grid over rows x cols that maps output pixel (r, c) near canvas pixel
// (r * 512 / rows, c * 512 / cols), wobbled, with awkward values mixed in.
std::vector<float> grid(size_t rows, size_t cols, uint32_t seed, float wobble, bool specials) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-wobble, wobble);
  const auto odd = values(2 * rows * cols, seed, -1.2f, 1.2f);
  std::vector<float> g(2 * rows * cols);
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) {
      const size_t i = r * cols + c;
      // Starts from the centre of the output pixel: with 512 columns, column 0 is at 1/512 - 1.
      // One grid unit is 256 canvas pixels, so a wobble of 0.02 moves a point by up to about 5 of
      // them.
      g[2 * i] = (2.0f * c + 1.0f) / cols - 1.0f + u(rng);
      g[2 * i + 1] = (2.0f * r + 1.0f) / rows - 1.0f + u(rng);
      // Pixels 5, 18, 31 and so on get one coordinate replaced, y for an odd i and x for an even
      // one. The random draws above have already been made, so the other pixels are the same with
      // and without specials.
      if (specials && i % 13 == 5) g[2 * i + (i & 1)] = odd[2 * i];
    }
  return g;
}

void checkIndex(const std::vector<float>& g, size_t rows, size_t cols, const Coef& k) {
  const auto want = l2u::reference::compositeIndex(g.data(), rows, cols, k.sx, k.tx, k.fw, k.sy, k.ty, k.fh);
  Guarded<float> gg(g), X(rows * cols), Y(rows * cols);
  // The -7 values cannot occur in a real box, so an entry that was left unwritten is noticed.
  int64_t box[4] = {-7, -7, -7, -7};
  ASSERT_EQ(l2u_composite_index(gg.data(), rows, cols, k.sx, k.tx, k.fw, k.sy, k.ty, k.fh, box, X.data(), Y.data()),
            L2U_OK);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(box[i], want.box[i]) << i;
  // X and Y are compared over as many values as the reference returns; what lies behind them in
  // the larger buffers is not looked at.
  expectSame(X, want.X, want.X.size());
  expectSame(Y, want.Y, want.Y.size());
}

TEST(CompositeIndex, EveryTargetMatchesTheReference) {
  const Coef regions[] = {
      coef(300, 396, 224, 288, 96, 64),   // the reference crop
      coef(200, 224, 208, 304, 24, 96),   // the eye crops
      coef(0, 512, 0, 512, 512, 512),     // the whole canvas: the box touches every border
      coef(-40, 20, 500, 530, 11, 7),     // over the top and right edges
      coef(256, 320, 256, 320, 64, 64),   // from the canvas centre: (ux - 1) + 1 rounds
      coef(100, 100.5, 7, 7.25, 3, 2),    // tiny region
  };
  // 37 and 65 columns leave a tail behind vectors of 4, 8 or 16 floats, 16, 64 and 512 leave none,
  // and a single column is all tail.
  const std::pair<size_t, size_t> sizes[] = {{1, 1}, {3, 37}, {17, 16}, {9, 65}, {64, 64}, {512, 512}};
  forEachTarget([&](int) {
    int n = 0;
    for (const Coef& k : regions)
      for (auto [rows, cols] : sizes)
        for (bool specials : {false, true}) {
          SCOPED_TRACE(testing::Message() << "region " << n << " " << rows << " x " << cols << " specials " << specials);
          // The seed depends on the size alone, so the regions are tried on the same grids.
          checkIndex(grid(rows, cols, static_cast<uint32_t>(rows * 7 + cols), 0.02f, specials), rows, cols, k);
          ++n;
        }
  });
}

TEST(CompositeIndex, NothingInsideGivesAnEmptyBox) {
  forEachTarget([&](int) {
    // For this crop -1 lands on column (-8 + 1) * 32 - 0.5 = -224.5 and 1 on 287.5, both outside
    // its 64 columns. NaN fails the comparisons, and infinity lies past the upper bound.
    for (float v : {kNaN, -1.0f, 1.0f, kInf}) {
      std::vector<float> g(2 * 40 * 41, v);
      int64_t box[4] = {9, 9, 9, 9};
      std::vector<float> X(40 * 41, 3.0f), Y(40 * 41, 3.0f);
      const Coef k = coef(300, 396, 224, 288, 96, 64);
      ASSERT_EQ(l2u_composite_index(g.data(), 40, 41, k.sx, k.tx, k.fw, k.sy, k.ty, k.fh, box, X.data(), Y.data()),
                L2U_OK);
      for (int64_t b : box) EXPECT_EQ(b, 0);
      // An empty box writes no positions, so the fill value is still there.
      EXPECT_EQ(X[0], 3.0f);
    }
  });
}

// One inside pixel anywhere: the box is that pixel, wherever it sits in the
// vector blocks or the tail of its row.
TEST(CompositeIndex, SinglePixelBoxes) {
  const size_t rows = 5, cols = 37;
  const Coef k = coef(0, 512, 0, 512, 512, 512);
  forEachTarget([&](int) {
    for (size_t at = 0; at < rows * cols; ++at) {
      // The region is the whole canvas, so sx = tx = 1 and fw = 512. The filler -2 maps to -256.5,
      // outside, and the one pixel at 0 maps to 255.5, inside.
      std::vector<float> g(2 * rows * cols, -2.0f);
      g[2 * at] = g[2 * at + 1] = 0.0f;
      int64_t box[4];
      std::vector<float> X(rows * cols), Y(rows * cols);
      ASSERT_EQ(l2u_composite_index(g.data(), rows, cols, k.sx, k.tx, k.fw, k.sy, k.ty, k.fh, box, X.data(), Y.data()),
                L2U_OK);
      const int64_t r = static_cast<int64_t>(at / cols), c = static_cast<int64_t>(at % cols);
      ASSERT_EQ(box[0], r);
      ASSERT_EQ(box[1], r + 1);
      ASSERT_EQ(box[2], c);
      ASSERT_EQ(box[3], c + 1);
      // The output is packed to the box, so the single position is in X[0] wherever the pixel sits
      // in the grid.
      ASSERT_EQ(X[0], 255.5f);
    }
  });
}

// Just right of a region that starts at the canvas centre the position
// relative to the region is rounded to float32 before 1 is added back: the
// grid value 2^-14 + 2^-30 lands on crop column -0.484375 exactly (without
// the rounding, 2^-22 further).
TEST(CompositeIndex, RegionPositionIsRoundedBeforeTheCropColumn) {
  const Coef k = coef(256, 320, 256, 320, 64, 64);
  forEachTarget([&](int) {
    std::vector<float> g(2 * 3 * 21);
    for (size_t i = 0; i < 3 * 21; ++i) {
      // Here sx = 8 and tx = 0, so the scaled value is 2^-11 + 2^-27. Next to -1 floats are 2^-24
      // apart and the 2^-27 is lost; adding 1 leaves 2^-11, and 2^-11 * 32 - 0.5 = -0.484375.
      g[2 * i] = 0x1p-14f + 0x1p-30f;
      // Maps to crop row 0.5 * 32 - 0.5 = 15.5, well inside, so the box is the whole grid and X
      // holds all 63 values.
      g[2 * i + 1] = 0.0625f;
    }
    int64_t box[4];
    std::vector<float> X(3 * 21), Y(3 * 21);
    ASSERT_EQ(l2u_composite_index(g.data(), 3, 21, k.sx, k.tx, k.fw, k.sy, k.ty, k.fh, box, X.data(), Y.data()),
              L2U_OK);
    for (size_t i = 0; i < 3 * 21; ++i) ASSERT_EQ(X[i], -0.484375f) << i;
  });
}

struct Frame {
  size_t rows, cols;
  int64_t box[4];
};

TEST(CompositeBlend, EveryTargetMatchesTheReferenceInsideTheBox) {
  // Boxes one column wide run through the scalar tail alone, and 65 columns leave one pixel to it
  // after the vectors. Several boxes touch the frame's last row or column, where a step too far
  // would meet the guard page or the next plane.
  const Frame frames[] = {{512, 512, {300, 396, 224, 288}}, {512, 512, {0, 512, 0, 512}}, {512, 512, {0, 1, 511, 512}},
                          {40, 37, {3, 40, 1, 37}},           {9, 65, {2, 3, 0, 65}},      {6, 20, {0, 6, 19, 20}}};
  forEachTarget([&](int) {
    for (const Frame& f : frames) {
      SCOPED_TRACE(testing::Message() << f.rows << " x " << f.cols << " box " << f.box[0] << " " << f.box[2]);
      const size_t h = static_cast<size_t>(f.box[1] - f.box[0]), w = static_cast<size_t>(f.box[3] - f.box[2]);
      const auto o0 = values(3 * f.rows * f.cols, static_cast<uint32_t>(h * w), -1.5f, 1.5f);
      // Weights reach beyond 0 to 1 and include NaN and infinities, because the blend applies them
      // without clamping.
      auto m = values(h * w, 3, -0.1f, 1.1f);
      const auto wv = values(3 * h * w, 4, -1.2f, 1.2f);
      auto want = o0;
      l2u::reference::compositeBlend(want.data(), f.rows, f.cols, f.box, m.data(), wv.data());
      Guarded<float> o(o0), gm(m), gw(wv);
      ASSERT_EQ(l2u_composite_blend(o.data(), f.rows, f.cols, f.box, gm.data(), gw.data()), L2U_OK);
      expectSame(o, want, want.size());  // pixels outside the box keep their bits too
    }
  });
}

TEST(Quantize, WorkedValues) {
  // 0.5 gives 1.5 * 127.5 = 191.25, so 191. Zero gives 127.5, a half, and goes to the even 128.
  const struct {
    float in;
    uint8_t out;
  } cases[] = {{0.0f, 128}, {-0.0f, 128}, {-1.0f, 0}, {-3.0f, 0}, {1.0f, 255}, {3.0f, 255}, {0.5f, 191},
               {kInf, 255}, {-kInf, 0},   {kNaN, 0},  {-kNaN, 0}, {-1.0f + 1.0f / 127.5f, 1},
               // (v + 1) * 127.5 at 64.5 and 65.5 exactly: halves go to the even byte.
               {-0x1.f9f9f8p-2f, 64}, {-0x1.f1f1f0p-2f, 66}};
  forEachTarget([&](int) {
    for (const auto& c : cases) {
      // 37 pixels give both vector blocks and a scalar tail, so each value passes through both
      // forms.
      const size_t px = 37;
      std::vector<float> o(3 * px, c.in);
      // None of the expected bytes is 7, so a byte that was not written fails the check.
      std::vector<uint8_t> out(3 * px, 7);
      ASSERT_EQ(l2u_quantize(o.data(), 1, px, out.data()), L2U_OK);
      for (size_t i = 0; i < 3 * px; ++i) ASSERT_EQ(out[i], c.out) << c.in << " at " << i;
    }
  });
  // The two half values really sit on halves.
  EXPECT_EQ((-0x1.f9f9f8p-2f + 1.0f) * 127.5f, 64.5f);
  EXPECT_EQ((-0x1.f1f1f0p-2f + 1.0f) * 127.5f, 65.5f);
}

TEST(Quantize, EveryTargetMatchesTheReference) {
  // Multiples of 2^-16 from -1.1 to 1.1 with their neighbours, then random
  // planes with awkward values, over several frames.
  std::vector<float> dense;
  for (int i = -72090; i <= 72090; ++i) {
    const float v = static_cast<float>(i) * 0x1p-16f;
    // The neighbours one float step below and above v catch a result that rounds to the wrong side
    // of a boundary.
    dense.insert(dense.end(), {std::nextafter(v, -2.0f), v, std::nextafter(v, 2.0f)});
  }
  forEachTarget([&](int) {
    for (size_t px : kCounts)
      for (size_t frames : {1, 3}) {
        SCOPED_TRACE(testing::Message() << frames << " frames of " << px);
        auto o = values(3 * frames * px, static_cast<uint32_t>(px), -1.4f, 1.4f);
        // Every seventh place keeps the special value that values() put there; the others take the
        // dense list as far as it goes. The list has 432,543 entries, so the 512 * 512 count, with
        // 786,432 values in a single frame, is the one that covers it to the end.
        for (size_t i = 0; i < o.size() && i < dense.size(); ++i) o[i] = i % 7 == 3 ? o[i] : dense[i];
        std::vector<uint8_t> want(3 * frames * px);
        l2u::reference::quantize(o.data(), frames, px, want.data());
        Guarded<float> g(o);
        Guarded<uint8_t> out(3 * frames * px);
        ASSERT_EQ(l2u_quantize(g.data(), frames, px, out.data()), L2U_OK);
        ASSERT_EQ(out.vec(), want);
      }
  });
}

TEST(Arguments, BadBuffersCountsAndBoxesAreRefused) {
  float f[8] = {};
  uint8_t b[8] = {};
  // Filled with 5 so that the check of box[1] further down proves that an empty grid still sets
  // the box to 0.
  int64_t box[4] = {5, 5, 5, 5};
  EXPECT_EQ(l2u_warp_positions(f, -1, f, f), L2U_ERR_ARGUMENT);
  EXPECT_EQ(l2u_warp_positions(nullptr, 1, f, f), L2U_ERR_ARGUMENT);
  // Two floats per pixel are 8 bytes, so this count needs about twice INT64_MAX bytes. The size
  // has to be refused before the buffers are touched, as f holds just 8 floats.
  EXPECT_EQ(l2u_warp_positions(f, INT64_MAX / 4, f, f), L2U_ERR_ARGUMENT);
  EXPECT_EQ(l2u_warp_positions(nullptr, 0, nullptr, nullptr), L2U_OK);
  EXPECT_EQ(l2u_warp_correct(f, f, f, f, nullptr, 1, f), L2U_ERR_ARGUMENT);
  EXPECT_EQ(l2u_warp_correct(f, f, f, f, f, INT64_MAX / 8, f), L2U_ERR_ARGUMENT);
  EXPECT_EQ(l2u_warp_correct(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr), L2U_OK);
  EXPECT_EQ(l2u_composite_index(f, 1, 1, 1, 1, 1, 1, 1, 1, nullptr, f, f), L2U_ERR_ARGUMENT);
  EXPECT_EQ(l2u_composite_index(f, -1, 1, 1, 1, 1, 1, 1, 1, box, f, f), L2U_ERR_ARGUMENT);
  EXPECT_EQ(l2u_composite_index(f, 1, 1, 1, 1, 1, 1, 1, 1, box, nullptr, f), L2U_ERR_ARGUMENT);
  // Neither rows nor cols is too large alone here; it is their product, times 8 bytes per pixel,
  // that passes the limit.
  EXPECT_EQ(l2u_composite_index(f, INT64_MAX / 8, 2, 1, 1, 1, 1, 1, 1, box, f, f), L2U_ERR_ARGUMENT);
  EXPECT_EQ(l2u_composite_index(nullptr, 0, 5, 1, 1, 1, 1, 1, 1, box, nullptr, nullptr), L2U_OK);
  EXPECT_EQ(box[1], 0);
  // On a 2 x 2 frame: a negative first row, a row end of 3, a first row behind the end, and a
  // column end of 3.
  const int64_t outside[][4] = {{-1, 1, 0, 1}, {0, 3, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 3}};
  for (const auto& bad : outside) EXPECT_EQ(l2u_composite_blend(f, 2, 2, bad, f, f), L2U_ERR_ARGUMENT);
  const int64_t pixel[4] = {0, 1, 0, 1};
  EXPECT_EQ(l2u_composite_blend(f, 2, 2, nullptr, f, f), L2U_ERR_ARGUMENT);
  EXPECT_EQ(l2u_composite_blend(nullptr, 2, 2, pixel, f, f), L2U_ERR_ARGUMENT);
  EXPECT_EQ(l2u_composite_blend(f, 2, 2, pixel, f, nullptr), L2U_ERR_ARGUMENT);
  // Rows 1 to 1 hold no pixel, so null weights and colours are accepted.
  const int64_t empty[4] = {1, 1, 0, 2};
  EXPECT_EQ(l2u_composite_blend(f, 2, 2, empty, nullptr, nullptr), L2U_OK);
  EXPECT_EQ(l2u_quantize(f, -1, 1, b), L2U_ERR_ARGUMENT);
  EXPECT_EQ(l2u_quantize(nullptr, 1, 1, b), L2U_ERR_ARGUMENT);
  EXPECT_EQ(l2u_quantize(f, INT64_MAX / 8, 2, b), L2U_ERR_ARGUMENT);
  EXPECT_EQ(l2u_quantize(nullptr, 0, 5, nullptr), L2U_OK);
  EXPECT_STREQ(l2u_status_text(L2U_ERR_ARGUMENT), "invalid buffer, count, size or box");
  // A status the library does not define still gets a text, not a null pointer.
  EXPECT_STREQ(l2u_status_text(42), "unknown status");
}

}  // namespace
