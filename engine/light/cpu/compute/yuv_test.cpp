/*
 * Checks the YUV row conversion on the targets forEachTarget visits, comparing output bytes
 * exactly. Fixed colours pin known results, random rows are compared with a scalar reference
 * written out separately here, and a five-pixel row pins how chroma is shared. Since the kernel
 * converts whole vector blocks and then finishes pixel by pixel, the width sweep moves the
 * boundary between those two paths.
 */
#include "compute/yuv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "compute/kernel_test_util.h"

namespace {

using le::testing::forEachTarget;
using le::testing::Guarded;

// Plain reference in 32-bit integers.
std::vector<uint8_t> reference(const std::vector<uint8_t>& y, const uint8_t* u, const uint8_t* v, int width,
                               int step) {
  // A negative width is raised to 0 before the size_t conversion, which would otherwise ask for a
  // huge vector.
  std::vector<uint8_t> out(3 * static_cast<size_t>(std::max(width, 0)));
  for (int x = 0; x < width; ++x) {
    const int Y = y[x], U = u[step * (x >> 1)], V = v[step * (x >> 1)];
    // Expands 298 * (Y - 16) + 128: 298 * 16 - 128 = 4640.
    const int e = 298 * Y - 4640;
    // The shift comes before the clamp, so slightly negative sums must still end at 0: for (81,
    // 90, 240) blue is (19498 - 19608) >> 8 = -1, stored as 0.
    const int c[3] = {(e + 409 * (V - 128)) >> 8, (e - 100 * (U - 128) - 208 * (V - 128)) >> 8,
                      (e + 516 * (U - 128)) >> 8};
    for (int k = 0; k < 3; ++k) out[3 * x + k] = static_cast<uint8_t>(std::clamp(c[k], 0, 255));
  }
  return out;
}

TEST(Yuv, ValueExamplesOnEveryTarget) {
  const struct {
    uint8_t y, u, v, r, g, b;
  } cases[] = {{16, 128, 128, 0, 0, 0},     {235, 128, 128, 255, 255, 255}, {126, 128, 128, 128, 128, 128},
               {81, 90, 240, 255, 0, 0},    {145, 54, 34, 0, 255, 1},       {41, 240, 110, 0, 0, 255},
               {0, 128, 128, 0, 0, 0},      {255, 255, 255, 255, 125, 255}, {0, 0, 0, 0, 135, 0}};
  const int width = 40;
  forEachTarget([&](int) {
    for (const auto& c : cases) {
      std::vector<uint8_t> y(width, c.y), u(width / 2, c.u), v(width / 2, c.v), rgb(3 * width);
      le::simd::yuv420RowToRgb24(y.data(), u.data(), v.data(), width, 1, rgb.data());
      for (int x = 0; x < width; ++x) {
        ASSERT_EQ(rgb[3 * x], c.r) << int(c.y) << "," << int(c.u) << "," << int(c.v) << " x=" << x;
        ASSERT_EQ(rgb[3 * x + 1], c.g) << x;
        ASSERT_EQ(rgb[3 * x + 2], c.b) << x;
      }
    }
  });
}

// Every width through every target, planar and NV12, against the reference.
// Luma, chroma and output each end at a guard page, so the last block may
// not read or write past its row.
TEST(Yuv, EveryTargetMatchesTheReferenceAtEveryWidth) {
  forEachTarget([&](int) {
    for (int width = -1; width <= 72; ++width) {
      SCOPED_TRACE(width);
      const size_t w = static_cast<size_t>(std::max(width, 0));
      const size_t chroma = width > 0 ? static_cast<size_t>((width - 1) >> 1) + 1 : 0;
      // Seeding from the width gives every target the same bytes; the + 10 keeps the seed positive
      // at width -1.
      std::mt19937 rng(static_cast<uint32_t>(width + 10));
      auto bytes = [&](size_t n) {
        std::vector<uint8_t> b(n);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        return b;
      };
      const auto yv = bytes(w), uv = bytes(chroma), vv = bytes(chroma), nv = bytes(2 * chroma);
      Guarded<uint8_t> y(yv), u(uv), v(vv), uvRow(nv);
      const auto wantPlanar = reference(yv, uv.data(), vv.data(), width, 1);
      // V starts one byte into the NV12 row, so a full block load from it would run one byte past
      // the end: at width 32 the row has 32 bytes, and 32 bytes from index 1 reach index 32.
      const auto wantNv12 = reference(yv, nv.data(), nv.data() + 1, width, 2);
      {
        Guarded<uint8_t> out(3 * w);
        le::simd::yuv420RowToRgb24(y.data(), u.data(), v.data(), width, 1, out.data());
        EXPECT_EQ(out.vec(), wantPlanar);
      }
      {
        Guarded<uint8_t> out(3 * w);
        le::simd::yuv420RowToRgb24(y.data(), uvRow.data(), uvRow.data() + 1, width, 2, out.data());
        EXPECT_EQ(out.vec(), wantNv12);
      }
      // The same picture as planar rows gives the same bytes.
      std::vector<uint8_t> us(chroma), vs(chroma);
      for (size_t i = 0; i < chroma; ++i) us[i] = nv[2 * i], vs[i] = nv[2 * i + 1];
      EXPECT_EQ(reference(yv, us.data(), vs.data(), width, 1), wantNv12);
    }
  });
}

TEST(Yuv, OddWidthUsesEachChromaSampleForItsPair) {
  forEachTarget([&](int) {
    // Width 5 reads u[0], u[0], u[1], u[1], u[2]; u and v end after index 2.
    Guarded<uint8_t> y(std::vector<uint8_t>(5, 126)), u(std::vector<uint8_t>{128, 0, 255}),
        v(std::vector<uint8_t>{128, 128, 128});
    Guarded<uint8_t> out(15);
    le::simd::yuv420RowToRgb24(y.data(), u.data(), v.data(), 5, 1, out.data());
    // Blue depends on U but not V, so it shows which sample each pixel used: with Y = 126, U =
    // 128, 0 and 255 give 128, 0 and 255.
    const uint8_t b[5] = {out[2], out[5], out[8], out[11], out[14]};
    EXPECT_EQ(b[0], 128);
    EXPECT_EQ(b[1], 128);
    EXPECT_EQ(b[2], 0);
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(b[4], 255);
  });
}

}  // namespace
