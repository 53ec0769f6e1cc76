/*
 * Compares the three retrieval entry points with a scalar reference built on the processor's fp16
 * conversion instructions, inside forEachTarget. Fixed examples pin rounding, overflow and zero
 * weights; random inputs then sweep the lengths and sub-ranges. The kernels read Guarded copies
 * while the reference reads the original vectors, and expectSame compares bit patterns, so a
 * different summing order or a missed rounding can show up as a failure.
 */
#include "compute/retrieve.h"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "compute/kernel_test_util.h"

namespace {

using le::testing::forEachTarget;
using le::testing::Guarded;

// Plain reference on the processor's own fp16 conversions.
uint16_t narrow(float f) { return static_cast<uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT)); }
float widen(uint16_t h) { return _cvtsh_ss(h); }
// Rounds through fp16 and back; a magnitude too large for the format becomes infinity, as 120000
// does against a maximum of 65504.
float half(float f) { return widen(narrow(f)); }

float mean(const uint16_t* a, const uint16_t* b, size_t stride, size_t j) {
  float s = 0.0f;
  for (size_t k = 0; k < 3; ++k) s += std::fabs(half(widen(a[k * stride + j]) - widen(b[k * stride + j])));
  return half(s / 3.0f);
}

float refPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n) {
  float total = 0.0f;
  for (size_t j = 0; j < n; ++j) total += half(mean(a, b, n, j) * widen(w[j]));
  return total;
}

// The zero test is part of the result, not a shortcut: 0 times an infinite or NaN mean would make
// the total NaN.
float refExact(const uint16_t* a, const uint16_t* b, const float* w, size_t stride, size_t lo, size_t hi) {
  float total = 0.0f;
  for (size_t j = lo; j < hi; ++j)
    if (w[j] != 0.0f) total += w[j] * mean(a, b, stride, j);
  return total;
}

void expectSame(float want, float got) {
  // NaNs may differ in their payload bits, so any NaN matches; all other values must agree in
  // every bit, including the sign of zero.
  if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << got;
  else EXPECT_EQ(std::bit_cast<uint32_t>(want), std::bit_cast<uint32_t>(got)) << want << " vs " << got;
}

// fp16 values of mixed magnitude, with the odd infinity and huge value.
std::vector<uint16_t> halves(size_t n, std::mt19937& rng, bool specials) {
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  std::vector<uint16_t> v(n);
  for (auto& h : v) {
    // The masked case keeps only the sign and the ten fraction bits, so it can also give a zero.
    // It occurs even without specials.
    const unsigned r = rng() % 40;
    if (specials && r == 0) h = 0x7C00;                         // infinity
    else if (specials && r == 1) h = 0x7B53;                   // 60000
    else if (specials && r == 2) h = 0xFB53;                    // -60000
    else if (r == 3) h = static_cast<uint16_t>(rng() & 0x83ff);  // subnormal
    else h = narrow(u(rng));
  }
  return v;
}

TEST(Retrieve, ValueExamplesOnEveryTarget) {
  forEachTarget([&](int) {
    // One position: a = (1, 0.5, 0.25), b = 0, so m = half(1.75 / 3).
    const uint16_t a[3] = {0x3C00, 0x3800, 0x3400}, b[3] = {0, 0, 0};
    // The fp16 codes for 2 and 3. The mean 1.75 / 3 rounds to 0.58349609375; times 3 that is
    // 1.75048828125, halfway between two fp16 values, and the pooled term rounds it to the even
    // one, 1.75.
    const uint16_t w2 = 0x4000, w3 = 0x4200;
    EXPECT_EQ(le::simd::retrieveTermPooled(a, b, &w2, 1), 1.1669921875f);
    EXPECT_EQ(le::simd::retrieveTermPooled(a, b, &w3, 1), 1.75f);
    const float w3f = 3.0f;
    EXPECT_EQ(le::simd::retrieveTermExact(a, b, &w3f, 1), 1.75048828125f);
    EXPECT_EQ(le::simd::retrieveTermPooled(a, b, &w3, 0), 0.0f);
    // EXPECT_EQ treats -0 and +0 as equal, so the sign of an empty sum is checked apart.
    EXPECT_FALSE(std::signbit(le::simd::retrieveTermExactRange(a, b, &w3f, 1, 1, 1)));
    EXPECT_EQ(le::simd::retrieveTermExactRange(a, b, &w3f, 1, 3, 1), 0.0f);

    // 60000 against -60000 overflows half(d) at position 0 of 20 (so the
    // vector bodies see it too).
    const size_t n = 20;
    std::vector<uint16_t> pa(3 * n, 0x3C00), pb(3 * n, 0x3800);
    // The difference of 120000 becomes infinity in fp16, which makes the mean at position 0
    // infinite; the other positions have a mean of 0.5.
    pa[0] = 0x7B53;
    pb[0] = 0xFB53;
    std::vector<uint16_t> wpos(n, 0x3C00), wzero(wpos);
    wzero[0] = 0;
    EXPECT_EQ(le::simd::retrieveTermPooled(pa.data(), pb.data(), wpos.data(), n), INFINITY);
    // The pooled term multiplies even by a zero weight, and 0 times infinity is NaN; the exact
    // term below skips the position and stays finite.
    EXPECT_TRUE(std::isnan(le::simd::retrieveTermPooled(pa.data(), pb.data(), wzero.data(), n)));
    std::vector<float> wf(n, 1.0f);
    wf[0] = 0.0f;
    EXPECT_TRUE(std::isfinite(le::simd::retrieveTermExact(pa.data(), pb.data(), wf.data(), n)));
    wf[0] = -0.0f;
    EXPECT_TRUE(std::isfinite(le::simd::retrieveTermExact(pa.data(), pb.data(), wf.data(), n)));
    wf[0] = NAN;
    EXPECT_TRUE(std::isnan(le::simd::retrieveTermExact(pa.data(), pb.data(), wf.data(), n)));
  });
}

TEST(Retrieve, EveryTargetMatchesTheReferenceAtEveryLength) {
  forEachTarget([&](int) {
    // The lengths run from empty through tail-only to several full vectors with varying tails.
    for (size_t n = 0; n <= 72; ++n) {
      SCOPED_TRACE(n);
      std::mt19937 rng(static_cast<uint32_t>(n) * 31 + 1);
      const bool specials = n % 5 == 4;
      const auto av = halves(3 * n, rng, specials), bv = halves(3 * n, rng, specials);
      auto wv = halves(n, rng, false);
      // Clears the sign bit so that no weight is negative.
      for (auto& h : wv) h &= 0x7fff;
      std::vector<float> wf(n);
      // About a quarter of the weights are zero, to mix skipped and counted lanes; the factor
      // gives floats that mostly do not fit fp16, so rounding the weights would show.
      for (size_t j = 0; j < n; ++j) wf[j] = rng() % 4 == 0 ? 0.0f : widen(wv[j]) * 1.37f;
      Guarded<uint16_t> a(av), b(bv), w(wv);
      Guarded<float> wfg(wf);
      expectSame(refPooled(av.data(), bv.data(), wv.data(), n),
                 le::simd::retrieveTermPooled(a.data(), b.data(), w.data(), n));
      const float exact = le::simd::retrieveTermExact(a.data(), b.data(), wfg.data(), n);
      expectSame(refExact(av.data(), bv.data(), wf.data(), n, 0, n), exact);
      expectSame(exact, le::simd::retrieveTermExactRange(a.data(), b.data(), wfg.data(), n, 0, n));
    }
  });
}

// Sub-ranges read only their own positions: everything outside [lo, hi) is
// NaN, and the weights and third plane end at a guard page right after hi.
TEST(Retrieve, ExactRangeReadsOnlyItsPositions) {
  forEachTarget([&](int) {
    // Larger than the highest hi, 17 + 40 = 57, so NaN positions separate one plane's range from
    // the next.
    const size_t stride = 80;
    std::mt19937 rng(7);
    for (size_t lo : {0u, 2u, 5u, 17u}) {
      for (size_t hi = lo; hi <= lo + 40; ++hi) {
        SCOPED_TRACE(testing::Message() << lo << ".." << hi);
        // The third plane starts at 2 * stride and stops at hi, so the buffer ends with the last
        // position the kernel may read.
        const size_t len = 2 * stride + hi;
        std::vector<uint16_t> av(len, 0x7E00), bv(len, 0x7E00);
        std::vector<float> wf(hi, NAN);
        for (size_t k = 0; k < 3; ++k)
          for (size_t j = lo; j < hi; ++j) {
            av[k * stride + j] = narrow(static_cast<float>(rng() % 1000) / 97.0f);
            bv[k * stride + j] = narrow(static_cast<float>(rng() % 1000) / 89.0f);
          }
        for (size_t j = lo; j < hi; ++j) wf[j] = static_cast<float>(rng() % 7) * 0.3f;
        Guarded<uint16_t> a(av), b(bv);
        Guarded<float> w(wf);
        const float got = le::simd::retrieveTermExactRange(a.data(), b.data(), w.data(), stride, lo, hi);
        // The inputs inside the range are finite and small, so a NaN can only come from a position
        // outside it.
        EXPECT_FALSE(std::isnan(got));
        expectSame(refExact(av.data(), bv.data(), wf.data(), stride, lo, hi), got);
      }
    }
  });
}

}  // namespace
