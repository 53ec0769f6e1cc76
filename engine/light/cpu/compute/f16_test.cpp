/*
 * Checks the scalar and vector conversion kernels against the processor's own half conversions, so
 * the machine running the tests needs F16C. Edge values and seeded random mixes feed the kernels,
 * and results are compared by bits, with looser rules where a NaN may legitimately differ. The
 * vector tests run their body through forEachTarget and call the public entry points, so one set
 * of expectations covers the targets. Filler values in the outputs show writes that stray outside
 * the elements a kernel owns.
 */
#include "compute/f16.h"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "compute/kernel_test_util.h"

namespace {

using le::testing::forEachTarget;
using le::testing::Guarded;

// The processor's own conversions are the reference.
uint16_t hwNarrow(float f) { return static_cast<uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT)); }
float hwWiden(uint16_t h) { return _cvtsh_ss(h); }
// A half with exponent 31 and fraction 0 is infinity, so the fraction must be tested as well:
// 0x7C00 is not a NaN, 0x7C01 is.
bool isNanHalf(uint16_t h) { return (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0; }

// Narrowed halves agree exactly, except that a NaN narrowed by the software
// vector body of SSSE3 and SSE4 gets all ten fraction bits set.
void expectSameHalf(uint16_t want, uint16_t got, bool softwareBody, size_t i) {
  // The processor keeps the top payload bits, the software body does not: for a wanted 0xFE01 the
  // expected half becomes 0xFFFF, with only the sign carried over.
  if (isNanHalf(want) && softwareBody) want = static_cast<uint16_t>((want & 0x8000) | 0x7fff);
  EXPECT_EQ(want, got) << "at " << i << " want 0x" << std::hex << want << " got 0x" << got;
}

// A product of two NaNs may take the sign of either, so products compare NaN
// against NaN only.
void expectSameFloat(float want, float got, size_t i, bool nanSign = true) {
  // NaN payloads are not compared here; the widening test that compares raw bits covers them.
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << "at " << i;
    if (nanSign) {
      EXPECT_EQ(std::signbit(want), std::signbit(got)) << "at " << i;
    }
  } else {
    // Comparing bits rather than values makes -0.0 differ from 0.0, which a plain float comparison
    // would accept.
    EXPECT_EQ(std::bit_cast<uint32_t>(want), std::bit_cast<uint32_t>(got))
        << "at " << i << " want " << want << " got " << got;
  }
}

float bitsF(uint32_t b) { return std::bit_cast<float>(b); }

// Floats that exercise every narrowing branch: NaNs, infinities, overflow,
// the 65504/65520 edge, ties, subnormal results and float subnormals.
std::vector<float> edgeFloats() {
  // The raw patterns at the end sit on branch borders. 0x7f800001 loses its whole payload in the
  // shift and stays a NaN only through the quiet bit. 0x387fe000 is 1023.5 units of 2^-24, a tie
  // that rounds up to 1024 and so carries from the subnormals into the smallest normal half,
  // 0x0400. 0x477fefff lies just below 65520 and gives 0x7BFF, while 0x477ff000 is 65520 and gives
  // infinity.
  std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 1.0f / 3, 65504.0f, 65519.99f, 65520.0f,
                          -65520.0f, 65536.0f, 1e6f, -1e6f, 1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-11f,
                          6.1e-5f, 0x1p-14f, 3 * 0x1p-25f, 0x1p-25f, 0x1.000002p-25f, 0x1p-24f,
                          1e-8f, 0x1p-126f, 0x1p-149f, -0x1p-149f, 2047.0f, 2049.0f, 2051.0f,
                          std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                          bitsF(0x7f800001u), bitsF(0xffa5a5a5u), bitsF(0x7fc02000u), bitsF(0x387fe000u),
                          bitsF(0x387ff000u), bitsF(0x477fefffu), bitsF(0x477ff000u)};
  return v;
}

// Mixes four sources of input in random order, so that special values land in different lanes and
// in the tail. The seed fixes the sequence, which lets a failing length be run again with the same
// data.
std::vector<float> mixedFloats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const auto edges = edgeFloats();
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    switch (rng() % 4) {
      case 0: v[i] = edges[rng() % edges.size()]; break;
      case 1: v[i] = bitsF(static_cast<uint32_t>(rng())); break;
      // Keeps a random sign and the low thirteen bits, and forces bit 12, which is half a unit of
      // a normal result: the value is a tie or just above one. The float exponent field runs from
      // 100 to 149, while normal halves need 113 to 142, so results that are zero, subnormal or
      // overflow occur too.
      case 2: v[i] = bitsF((rng() & 0x80001fffu) | ((rng() % 50 + 100u) << 23) | 0x1000u); break;
      default: v[i] = u(rng); break;
    }
  }
  return v;
}

TEST(F16, ScalarFormsMatchTheProcessor) {
  // The counter is 64 bits wide because a 32-bit one would wrap past 0xffffffff and never end the
  // loop. The odd step of 251 samples about 17 million patterns and varies the low bits that
  // decide rounding.
  for (uint64_t b = 0; b <= 0xffffffffull; b += 251) {
    const float f = bitsF(static_cast<uint32_t>(b));
    ASSERT_EQ(le::simd::narrowF16Scalar(f), hwNarrow(f)) << std::hex << b;
  }
  // The stride can step over single patterns, so the border values are tested by themselves.
  for (float f : edgeFloats()) EXPECT_EQ(le::simd::narrowF16Scalar(f), hwNarrow(f)) << f;
  // Widening agrees bit for bit, NaN payloads and quieting included.
  for (uint32_t h = 0; h <= 0xffff; ++h)
    ASSERT_EQ(std::bit_cast<uint32_t>(le::simd::widenF16Scalar(static_cast<uint16_t>(h))),
              std::bit_cast<uint32_t>(hwWiden(static_cast<uint16_t>(h))))
        << std::hex << h;
}

// Every half, signalling NaNs included, widens to the same bits on every
// target and wherever it sits: in a vector body, in a scalar tail, or in an
// output long enough to be streamed past the caches from an unaligned start.
TEST(F16, WideningGivesTheSameBitsEverywhere) {
  std::vector<uint16_t> all(65536);
  for (size_t h = 0; h < all.size(); ++h) all[h] = static_cast<uint16_t>(h);
  auto want = [](uint16_t h) { return std::bit_cast<uint32_t>(hwWiden(h)); };
  // The threshold is 1048576 floats; the surplus keeps the call above it, and the odd count means
  // the length is not a whole number of vectors.
  const size_t streamed = le::simd::kStreamBytes / sizeof(float) + 65536 + 3;
  std::vector<uint16_t> longIn(streamed);
  // The multiplier is odd, so any 65536 consecutive entries contain every half exactly once, in
  // scattered order.
  for (size_t i = 0; i < streamed; ++i) longIn[i] = static_cast<uint16_t>(i * 40503u);
  std::vector<float> longOut(streamed + 1);
  forEachTarget([&](int) {
    std::vector<float> out(all.size());
    // This output is 256 KiB, below the streaming threshold, and its length is a multiple of the
    // vector widths, so the halves go through the ordinary vector body.
    le::simd::f16ToF32(all.data(), out.data(), all.size());
    for (size_t h = 0; h < all.size(); ++h) ASSERT_EQ(std::bit_cast<uint32_t>(out[h]), want(all[h])) << std::hex << h;
    // Pieces of every length up to past two AVX-512 vectors.
    for (size_t piece = 1; piece <= 35; ++piece) {
      SCOPED_TRACE(piece);
      // Without clearing, correct results left by the previous piece length would hide elements
      // that this one failed to write.
      std::fill(out.begin(), out.end(), 0.0f);
      // Each piece is a separate call, so a half changes between body and tail as the length
      // changes. With eight lanes, index 9 falls in the tail for pieces of 11 but in the second
      // vector for pieces of 16.
      for (size_t at = 0; at < all.size(); at += piece)
        le::simd::f16ToF32(all.data() + at, out.data() + at, std::min(piece, all.size() - at));
      for (size_t h = 0; h < all.size(); ++h)
        ASSERT_EQ(std::bit_cast<uint32_t>(out[h]), want(all[h])) << std::hex << h;
    }
    // Starting one float into the buffer makes the kernel convert a scalar head before its first
    // aligned streaming store; longOut has one spare element for this shift.
    le::simd::f16ToF32(longIn.data(), longOut.data() + 1, streamed);
    for (size_t i = 0; i < streamed; ++i) ASSERT_EQ(std::bit_cast<uint32_t>(longOut[i + 1]), want(longIn[i])) << i;
  });
}

TEST(F16, ValueExamplesOnEveryTarget) {
  const struct {
    float in;
    // The ties show the rule: 1 + 2^-11 lies midway between 0x3C00 and 0x3C01 and goes down to the
    // even one, while 1 + 3 * 2^-11 lies between 0x3C01 and 0x3C02 and goes up.
    uint16_t half;
  } narrow[] = {{1.0f + 0x1p-11f, 0x3C00}, {1.0f + 3 * 0x1p-11f, 0x3C02}, {0.1f, 0x2E66},
                {1.0f / 3, 0x3555},       {6.1e-5f, 0x03FF},             {0x1p-14f, 0x0400},
                {3 * 0x1p-25f, 0x0002},   {1e-8f, 0x0000},               {-0.0f, 0x8000},
                {INFINITY, 0x7C00},       {65520.0f, 0x7C00},            {-1e6f, 0xFC00},
                {65504.0f, 0x7BFF},       {65519.99f, 0x7BFF},           {0x1p-25f, 0x0000}};
  const struct {
    uint16_t half;
    float out;
  } widen[] = {{0x0001, 0x1p-24f},   {0x03FF, 1023 * 0x1p-24f}, {0x7BFF, 65504.0f},
               {0x7C00, INFINITY},   {0xFC00, -INFINITY},       {0x8000, -0.0f}};
  const size_t N = 40;  // long enough for a vector body on every target
  forEachTarget([&](int) {
    for (const auto& c : narrow) {
      std::vector<float> in(N, c.in);
      std::vector<uint16_t> out(N);
      le::simd::f32ToF16(in.data(), out.data(), N);
      for (size_t i = 0; i < N; ++i) ASSERT_EQ(out[i], c.half) << c.in << " at " << i;
    }
    for (const auto& c : widen) {
      std::vector<uint16_t> in(N, c.half);
      std::vector<float> out(N);
      le::simd::f16ToF32(in.data(), out.data(), N);
      for (size_t i = 0; i < N; ++i) expectSameFloat(c.out, out[i], i);
    }
    std::vector<uint16_t> nan(N, 0x7E00);
    std::vector<float> nanOut(N);
    le::simd::f16ToF32(nan.data(), nanOut.data(), N);
    for (float f : nanOut) EXPECT_TRUE(std::isnan(f));

    // Only the first factor is rounded. 0.1f becomes 0.0999755859375, hence 0.999755859375 after
    // the product, and 65520 becomes infinity before it is halved.
    const struct {
      float a, b, out;
    } mul[] = {{0.1f, 10.0f, 0.999755859375f}, {65520.0f, 0.5f, INFINITY}, {1.75f / 3, 3.0f, 1.75048828125f}};
    for (const auto& c : mul) {
      std::vector<float> a(N, c.a), b(N, c.b), out(N);
      le::simd::roundF16Mul(a.data(), b.data(), out.data(), N);
      for (size_t i = 0; i < N; ++i) ASSERT_EQ(out[i], c.out) << c.a << " at " << i;
    }

    const uint8_t bytes[] = {0, 1, 127, 128, 254, 255};
    const uint16_t halves[] = {0x0000, 0x1C04, 0x37F8, 0x3804, 0x3BF8, 0x3C00};
    for (size_t k = 0; k < 6; ++k) {
      std::vector<uint8_t> rgb(3 * N, bytes[k]);
      std::vector<uint16_t> planes(3 * N);
      le::simd::rgb8ToPlanarF16(rgb.data(), planes.data(), N, N);
      for (uint16_t h : planes) ASSERT_EQ(h, halves[k]) << int(bytes[k]);
    }

    // Two entries are exact ties after scaling: 0.5 gives 127.5 and rounds up to 128, 126.5 / 255
    // gives 126.5 and rounds down to 126, both to even.
    const struct {
      float in;
      uint8_t q;
    } quant[] = {{NAN, 0}, {-0.3f, 0}, {0.0f, 0}, {0.5f, 128}, {2.0f, 255}, {1.0f, 255}, {126.5f / 255, 126}, {INFINITY, 255}};
    for (const auto& c : quant) {
      std::vector<float> in(N, c.in);
      std::vector<uint8_t> out(3 * N, 0xAB);
      le::simd::quantU8Strided3(in.data(), out.data(), N);
      for (size_t i = 0; i < N; ++i) {
        ASSERT_EQ(out[3 * i], c.q) << c.in << " at " << i;
        ASSERT_EQ(out[3 * i + 1], 0xAB);
        ASSERT_EQ(out[3 * i + 2], 0xAB);
      }
    }
  });
}

// Every target against the scalar reference for every length up to past two
// AVX-512 vectors, with the inputs and outputs ending at a guard page.
TEST(F16, EveryTargetMatchesTheReferenceAtEveryLength) {
  forEachTarget([&](int slot) {
    for (size_t n = 0; n <= 72; ++n) {
      SCOPED_TRACE(n);
      const auto src = mixedFloats(n, static_cast<uint32_t>(n));
      Guarded<float> in(src);
      {
        Guarded<uint16_t> out(n);
        le::simd::f32ToF16(in.data(), out.data(), n);
        // Elements before this index went through whole vectors, the rest through the scalar tail,
        // which keeps NaN payloads. With four lanes and n = 10, body is 8, so the relaxed NaN rule
        // covers indices 0 to 7 only.
        const size_t body = n - n % le::testing::floatLanes(slot);
        for (size_t i = 0; i < n; ++i)
          expectSameHalf(hwNarrow(src[i]), out[i], !le::testing::hasF16C(slot) && i < body, i);
      }
      {
        std::vector<uint16_t> hs(n);
        std::mt19937 rng(static_cast<uint32_t>(n) + 99);
        for (auto& h : hs) h = static_cast<uint16_t>(rng());
        // From n = 4 on the three positions are distinct; at n = 3 the first two would both be
        // index 1.
        if (n > 3) hs[n / 2] = 0x7C00, hs[n / 3] = 0xFE01, hs[n - 1] = 0x8001;
        Guarded<uint16_t> hin(hs);
        Guarded<float> out(n);
        le::simd::f16ToF32(hin.data(), out.data(), n);
        for (size_t i = 0; i < n; ++i) expectSameFloat(hwWiden(hs[i]), out[i], i);
      }
      {
        const auto bs = mixedFloats(n, static_cast<uint32_t>(n) + 7);
        Guarded<float> b(bs);
        Guarded<float> out(n);
        le::simd::roundF16Mul(in.data(), b.data(), out.data(), n);
        for (size_t i = 0; i < n; ++i) expectSameFloat(hwWiden(hwNarrow(src[i])) * bs[i], out[i], i, false);
      }
      {
        std::vector<uint8_t> rgb(3 * n);
        std::mt19937 rng(static_cast<uint32_t>(n) + 5);
        for (auto& b : rgb) b = static_cast<uint8_t>(rng());
        Guarded<uint8_t> gin(rgb);
        const size_t stride = n + 3;
        // The last plane has no gap behind it, so its final element is the last of the buffer. For
        // n = 5 the stride is 8 and the size 21.
        Guarded<uint16_t> out(2 * stride + n);
        out.fill(0xBEEF);
        le::simd::rgb8ToPlanarF16(gin.data(), out.data(), stride, n);
        for (size_t c = 0; c < 3; ++c)
          for (size_t i = 0; i < stride && c * stride + i < out.size(); ++i) {
            const uint16_t want =
                i < n ? hwNarrow(static_cast<float>(rgb[3 * i + c]) / 255.0f) : uint16_t{0xBEEF};
            ASSERT_EQ(out[c * stride + i], want) << "plane " << c << " element " << i;
          }
      }
      {
        Guarded<uint8_t> out(3 * n);
        out.fill(0x5A);
        const auto qs = mixedFloats(n, static_cast<uint32_t>(n) + 11);
        std::vector<float> q01(qs);
        // Even positions are folded into 0 to 1.25, so most exercise real rounding and some the
        // clamp at 1; a NaN or infinity there becomes NaN. Odd positions keep the raw mix, with
        // its negative and huge values.
        for (size_t i = 0; i < n; i += 2) q01[i] = std::fabs(std::fmod(qs[i], 1.25f));
        Guarded<float> qin(q01);
        le::simd::quantU8Strided3(qin.data(), out.data(), n);
        for (size_t i = 0; i < n; ++i) {
          const float v = q01[i];
          // A NaN fails v > 0 and so expects 0. std::nearbyint follows the current rounding mode,
          // so this reference relies on the default, nearest with ties to even.
          const uint8_t want =
              v > 0 ? static_cast<uint8_t>(std::nearbyint(std::min(v, 1.0f) * 255.0f)) : uint8_t{0};
          ASSERT_EQ(out[3 * i], want) << v << " at " << i;
          ASSERT_EQ(out[3 * i + 1], 0x5A);
          ASSERT_EQ(out[3 * i + 2], 0x5A);
        }
      }
    }
  });
}

TEST(F16, ZeroLengthTouchesNothing) {
  forEachTarget([&](int) {
    std::vector<float> f(64, 1.5f), f2(64, 2.5f), out(64, -7.0f);
    std::vector<uint16_t> h(64, 0xBEEF);
    std::vector<uint8_t> b(3 * 64, 0x5A);
    const std::vector<uint8_t> rgb(3 * 64, 200);
    le::simd::f32ToF16(f.data(), h.data(), 0);
    le::simd::rgb8ToPlanarF16(rgb.data(), h.data(), 16, 0);
    for (uint16_t x : h) ASSERT_EQ(x, 0xBEEF);
    le::simd::f16ToF32(h.data(), out.data(), 0);
    le::simd::roundF16Mul(f.data(), f2.data(), out.data(), 0);
    for (float x : out) ASSERT_EQ(x, -7.0f);
    le::simd::quantU8Strided3(f.data(), b.data(), 0);
    for (uint8_t x : b) ASSERT_EQ(x, 0x5A);
    // Nothing is read either: null sources are fine.
    le::simd::f16ToF32(nullptr, out.data(), 0);
    le::simd::quantU8Strided3(nullptr, b.data(), 0);
  });
}

// Every byte value through the planar conversion, and a run of five pixels
// at plane stride 8 that must leave the gaps alone.
TEST(F16, PlanarConversionWritesOnlyItsPlanes) {
  forEachTarget([&](int) {
    std::vector<uint8_t> rgb(3 * 256);
    for (size_t i = 0; i < 256; ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = static_cast<uint8_t>(i);
    std::vector<uint16_t> planes(3 * 256);
    le::simd::rgb8ToPlanarF16(rgb.data(), planes.data(), 256, 256);
    for (size_t i = 0; i < 256; ++i)
      for (size_t c = 0; c < 3; ++c)
        ASSERT_EQ(planes[c * 256 + i], hwNarrow(static_cast<float>(i) / 255.0f)) << i;

    std::vector<uint16_t> dst(24, 0xFFFF);
    // Reads pixels 100 to 104 and writes elements 0 to 4, 8 to 12 and 16 to 20. Element 10, for
    // example, must hold 102 / 255, and elements 5 to 7 must keep the filler.
    le::simd::rgb8ToPlanarF16(rgb.data() + 3 * 100, dst.data(), 8, 5);
    for (size_t e = 0; e < 24; ++e) {
      const bool written = (e % 8) < 5 && e < 21;
      if (written) EXPECT_EQ(dst[e], hwNarrow(static_cast<float>(100 + e % 8) / 255.0f)) << e;
      else EXPECT_EQ(dst[e], 0xFFFF) << e;
    }
  });
}

}  // namespace
