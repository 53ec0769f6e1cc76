#include "compute/conv3x3.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "compute/kernel_test_util.h"

namespace {

using le::testing::forEachTarget;
using le::testing::Guarded;

struct Shape {
  int N, C_in, H, W, C_out;
  size_t inSize() const { return static_cast<size_t>(N) * C_in * H * W; }
  size_t outSize() const { return static_cast<size_t>(N) * C_out * H * W; }
};

// Plain reference in the kernel's summation order.
void reference(const Shape& s, const float* in, const float* w, const float* bias, float* out, int lo, int hi) {
  for (int item = lo; item < hi; ++item) {
    const int n = item / s.C_out, co = item % s.C_out;
    for (int y = 0; y < s.H; ++y)
      for (int x = 0; x < s.W; ++x) {
        float acc = 0.0f;
        for (int ky = 0; ky < 3; ++ky) {
          const int iy = y + ky - 1;
          if (iy < 0 || iy >= s.H) continue;
          for (int kx = 0; kx < 3; ++kx) {
            const int ix = x + kx - 1;
            for (int ci = 0; ci < s.C_in; ++ci) {
              const float v = ix < 0 || ix >= s.W ? 0.0f : in[((static_cast<size_t>(n) * s.C_in + ci) * s.H + iy) * s.W + ix];
              acc += w[((static_cast<size_t>(co) * s.C_in + ci) * 3 + ky) * 3 + kx] * v;
            }
          }
        }
        out[(static_cast<size_t>(item) * s.H + y) * s.W + x] = bias[co] + acc;
      }
  }
}

std::vector<float> randomFloats(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

constexpr uint32_t kUnwritten = 0x7fbadbadu;

// Runs one range on every target: equal bits to the reference inside the
// range, the sentinel outside it, with every array ending at a guard page.
void checkRange(const Shape& s, int lo, int hi, uint32_t seed) {
  std::mt19937 rng(seed);
  const auto inv = randomFloats(s.inSize(), rng);
  const auto wv = randomFloats(static_cast<size_t>(s.C_out) * s.C_in * 9, rng);
  const auto bv = randomFloats(static_cast<size_t>(s.C_out), rng);
  std::vector<float> want(s.outSize(), std::bit_cast<float>(kUnwritten));
  reference(s, inv.data(), wv.data(), bv.data(), want.data(), lo, hi);
  Guarded<float> in(inv), w(wv), b(bv);
  forEachTarget([&](int) {
    Guarded<float> out(s.outSize());
    out.fill(std::bit_cast<float>(kUnwritten));
    le::simd::conv3x3Range(in.data(), s.N, s.C_in, s.H, s.W, w.data(), b.data(), s.C_out, out.data(), lo, hi);
    for (size_t i = 0; i < s.outSize(); ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(want[i]), std::bit_cast<uint32_t>(out[i]))
          << "element " << i << " (plane " << i / (static_cast<size_t>(s.H) * s.W) << ")";
  });
}

TEST(Conv3x3, EveryTargetMatchesTheReference) {
  const struct {
    Shape s;
    int lo, hi;
  } cases[] = {
      {{1, 7, 32, 64, 16}, 0, 16},   // the blend head's first layer
      {{1, 16, 32, 64, 16}, 0, 16},  // and its inner layers
      {{1, 3, 1, 37, 5}, 0, 5},      // H = 1: kernel row 1 only
      {{1, 3, 6, 1, 6}, 0, 6},       // W = 1: kernel column 1 only
      {{2, 0, 4, 9, 3}, 0, 6},       // C_in = 0: the bias alone
      {{3, 4, 5, 11, 6}, 4, 15},     // mid-image start, two rebuilds, partial end
      {{2, 5, 3, 20, 7}, 5, 7},      // fewer than four items
      {{1, 2, 4, 23, 9}, 0, 9},      // four, four, then one
      {{2, 3, 5, 33, 15}, 3, 27},    // eight (AVX3), four and single channels, across images
      {{2, 3, 3, 17, 5}, 2, 2},      // empty range
  };
  uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "N" << c.s.N << " Cin" << c.s.C_in << " " << c.s.H << "x" << c.s.W
                                    << " Cout" << c.s.C_out << " [" << c.lo << "," << c.hi << ")");
    checkRange(c.s, c.lo, c.hi, seed++);
  }
}

// Every width from 1 to past two 64-column blocks, so every tail path runs,
// through every channel grouping (13 = 8 + 4 + 1 on AVX3, 4 + 4 + 4 + 1).
TEST(Conv3x3, EveryWidth) {
  for (int W = 1; W <= 140; W += (W < 72 ? 1 : 17)) {
    SCOPED_TRACE(W);
    checkRange({1, 2, 3, W, 13}, 0, 13, static_cast<uint32_t>(W));
  }
}

TEST(Conv3x3, DisjointRangesOnThreadsMatchOneCall) {
  const Shape s{2, 6, 16, 40, 10};
  std::mt19937 rng(3);
  const auto in = randomFloats(s.inSize(), rng);
  const auto w = randomFloats(static_cast<size_t>(s.C_out) * s.C_in * 9, rng);
  const auto b = randomFloats(static_cast<size_t>(s.C_out), rng);
  std::vector<float> want(s.outSize()), got(s.outSize());
  reference(s, in.data(), w.data(), b.data(), want.data(), 0, 20);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      le::simd::conv3x3Range(in.data(), s.N, s.C_in, s.H, s.W, w.data(), b.data(), s.C_out, got.data(), t * 5,
                             t * 5 + 5);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(want, got);
}

}  // namespace
