/*
 * Checks the window sums, the planar conversion and the tempo stretch against scalar references
 * written out here. Seeded generators build inputs that mix ordinary values with saturating, NaN
 * and infinite ones, and each reference repeats the library's operations in the same order, so
 * that most results can be compared bit for bit. The conversion and the stretch are called through
 * the C entry points, the window sums directly. Other tests feed bad arguments and check the
 * status, and the stretch tests also check that prefilled outputs stay untouched.
 */
#include "kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "c2/c2_kernels.h"
#include "compute/kernel_test_util.h"
#include "wsola.h"

namespace {

using le::testing::forEachTarget;
using le::testing::Guarded;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Needs count + t.size() - 1 values in x, as the last window starts at count - 1.
std::vector<double> ssdReference(const float* x, const std::vector<double>& t, size_t count) {
  std::vector<double> out(count);
  for (size_t k = 0; k < count; ++k) {
    double a = 0.0;
    for (size_t i = 0; i < t.size(); ++i) {
      const double d = static_cast<double>(x[k + i]) - t[i];
      // The product and the sum stay separate steps in index order: once sums round, another order
      // or a fused step could change the last bits.
      a = a + d * d;
    }
    out[k] = a;
  }
  return out;
}

// Integer codes as the stretch holds them; `loud` puts them near full scale,
// where 192 squared differences pass 2^53 and the running sums round.
std::vector<float> codes(size_t n, uint32_t seed, bool loud) {
  // Quiet codes differ from the test's targets by at most 40500, so 192 squares stay near 3.1e11
  // and every sum is exact. Only loud input can show a wrong order of additions.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> quiet(-40000, 40000);
  std::vector<float> v(n);
  // Loud input alternates runs of seven: first -2^24 plus 0 to 8, then exactly 2^24. The jitter
  // belongs to the negative branch alone, and all these integers are exact in a float.
  for (size_t i = 0; i < n; ++i)
    v[i] = loud ? static_cast<float>((i / 7) % 2 ? 16777216 : -16777216 + static_cast<int32_t>(rng() % 9))
                : static_cast<float>(quiet(rng));
  return v;
}

TEST(WindowSsd, EveryTargetSumsLikeTheScalarOrder) {
  forEachTarget([&](int) {
    // Counts run from 0 to 40 one by one, then 55 and 70, to reach each loop of the kernel. With 8
    // doubles per vector, 39 is one block of 32 and 7 scalar candidates, while 40 is a block of 32
    // and one single vector.
    for (bool loud : {false, true})
      for (size_t len : {1, 3, 17, 192})
        for (size_t count = 0; count <= 70; count += count < 40 ? 1 : 15) {
          SCOPED_TRACE(testing::Message() << "len " << len << " count " << count << " loud " << loud);
          const size_t avail = count + len - 1;
          const auto x = codes(avail, static_cast<uint32_t>(len * 100 + count), loud);
          std::vector<double> t(len);
          for (size_t i = 0; i < len; ++i) t[i] = loud ? -16777216.0 + static_cast<double>(i % 3) : static_cast<double>(i * 13 % 1000) - 500.0;
          Guarded<float> gx(x);  // the last window ends at a guard page
          Guarded<double> out(count);
          // With no candidates the input pointer is null, so the kernel must not read x when count
          // is 0.
          c2::simd::windowSsd(count ? gx.data() : nullptr, t.data(), len, count, out.data());
          const auto want = ssdReference(x.data(), t, count);
          // Comparing the 8 bytes is stricter than ==, which would accept a zero of the other
          // sign.
          for (size_t k = 0; k < count; ++k) ASSERT_EQ(std::memcmp(&out[k], &want[k], 8), 0) << k;
        }
  });
  // Loud sums really leave the exact range, so the order matters.
  const auto x = codes(400, 1, true);
  // In the first window 94 of the 192 samples are 2^24, each 2^25 away from the target. Their
  // squares alone add up to 94 * 2^50, well past 2^53.
  std::vector<double> t(192, -16777216.0);
  EXPECT_GT(ssdReference(x.data(), t, 1)[0], 9007199254740992.0);
}

// Scalar form of the conversion: returns the bytes and the written-back floats.
void rgbReference(std::vector<float>& planes, size_t pixels, const uint8_t* lut, std::vector<uint8_t>& rgb) {
  rgb.assign(3 * pixels, 0);
  for (size_t c = 0; c < 3; ++c)
    for (size_t i = 0; i < pixels; ++i) {
      // A reference, so that the clipped value replaces the input as the library does in its
      // planes.
      float& v = planes[c * pixels + i];
      float s = v * 255.0f;
      // NaN has to go before the clip: std::max(NaN, 0.0f) returns its first argument, and
      // converting NaN to a byte is undefined.
      if (std::isnan(s)) s = 0.0f;
      s = std::min(std::max(s, 0.0f), 255.0f);
      v = s;
      uint8_t b = static_cast<uint8_t>(s);
      if (lut) b = lut[256 * c + b];
      rgb[3 * i + c] = b;
    }
}

std::vector<float> planeValues(size_t n, uint32_t seed) {
  // Every fifth value comes from this list, the rest from a range that passes both clip limits.
  // The last entry scales to about 254.9 and must give 254, which tells truncation from rounding.
  const float special[] = {-0.2f, 0.1f, 0.5f, 0.999f, 1.0f, 1.7f, kInf, -kInf, kNaN, -0.0f, 1e-45f, 254.9f / 255.0f};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-0.3f, 1.3f);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i % 5 == 0 ? special[(i / 5) % std::size(special)] : unit(rng);
  return v;
}

TEST(PlanesToRgb888, WorkedValues) {
  // The byte is truncated, not rounded: 0.1 scales to about 25.5 and gives 25, 0.5 to 127.5 and
  // gives 127, 0.999 to about 254.7 and gives 254.
  const struct {
    float in;
    uint8_t out;
  } cases[] = {{-0.2f, 0}, {0.1f, 25}, {0.5f, 127}, {0.999f, 254}, {1.0f, 255},
               {1.7f, 255}, {kInf, 255}, {-kInf, 0}, {kNaN, 0}, {-kNaN, 0}};
  forEachTarget([&](int) {
    for (const auto& c : cases) {
      const size_t px = 37;  // vector blocks and a scalar tail
      std::vector<float> planes(3 * px, c.in);
      std::vector<uint8_t> planar(3 * px), rgb(3 * px);
      ASSERT_EQ(c2_planes_to_rgb888(planes.data(), px, nullptr, planar.data(), rgb.data()), C2_OK);
      for (size_t i = 0; i < 3 * px; ++i) ASSERT_EQ(rgb[i], c.out) << c.in << " at " << i;
    }
  });
}

TEST(PlanesToRgb888, EveryTargetMatchesTheScalarForm) {
  std::vector<uint8_t> lut(768);
  // The 31 per row makes the rows differ. Since 256 * 7 is a multiple of 256, i * 7 alone would
  // repeat the same row three times and hide a wrong row choice; now the rows start at 0, 31 and
  // 62.
  for (size_t i = 0; i < 768; ++i) lut[i] = static_cast<uint8_t>((i * 7 + i / 256 * 31) & 0xff);
  // The counts lie around likely vector widths and around the 2048-pixel strip: 2049 leaves a
  // strip of one pixel, and 4100 makes two full strips and one of four.
  const size_t counts[] = {0, 1, 2, 15, 16, 17, 31, 33, 63, 65, 127, 129, 2047, 2048, 2049, 4100, 720 * 416};
  forEachTarget([&](int) {
    for (size_t pixels : counts)
      for (const uint8_t* table : {static_cast<const uint8_t*>(nullptr), static_cast<const uint8_t*>(lut.data())}) {
        SCOPED_TRACE(testing::Message() << pixels << " pixels, lut " << (table != nullptr));
        const auto values = planeValues(3 * pixels, static_cast<uint32_t>(pixels));
        // The reference rewrites its planes in place, so it works on a copy and the library still
        // gets the original values.
        auto wantPlanes = values;
        std::vector<uint8_t> want;
        rgbReference(wantPlanes, pixels, table, want);
        // Each buffer ends at a guard page.
        Guarded<float> planes(values);
        Guarded<uint8_t> planar(3 * pixels), rgb(3 * pixels);
        ASSERT_EQ(c2_planes_to_rgb888(planes.data(), static_cast<int64_t>(pixels), table, planar.data(), rgb.data()),
                  C2_OK);
        ASSERT_EQ(rgb.vec(), want);
        // Equality by value lets a clipped zero have either sign, but fails on a NaN left in the
        // planes.
        for (size_t i = 0; i < 3 * pixels; ++i) ASSERT_EQ(planes[i], wantPlanes[i]) << i;
        // The scratch holds the planar bytes after the table.
        for (size_t c = 0; c < 3; ++c)
          for (size_t i = 0; i < pixels; ++i) ASSERT_EQ(planar[c * pixels + i], want[3 * i + c]);
      }
  });
}

TEST(PlanesToRgb888, RefusesBadBuffers) {
  float f[3] = {};
  uint8_t b[3] = {}, r[3] = {};
  EXPECT_EQ(c2_planes_to_rgb888(f, -1, nullptr, b, r), C2_ERR_ARGUMENT);
  EXPECT_EQ(c2_planes_to_rgb888(nullptr, 1, nullptr, b, r), C2_ERR_ARGUMENT);
  EXPECT_EQ(c2_planes_to_rgb888(f, 1, nullptr, nullptr, r), C2_ERR_ARGUMENT);
  EXPECT_EQ(c2_planes_to_rgb888(f, 1, nullptr, b, nullptr), C2_ERR_ARGUMENT);
  // This count is above INT64_MAX / 3, so it must be refused before the one-pixel buffers are
  // touched.
  EXPECT_EQ(c2_planes_to_rgb888(f, INT64_MAX / 2, nullptr, b, r), C2_ERR_ARGUMENT);
  EXPECT_EQ(c2_planes_to_rgb888(nullptr, 0, nullptr, nullptr, nullptr), C2_OK);
}

// The stretch written out literally: take() with bounds tests, the search as
// a loop over candidates.
std::vector<float> wsolaReference(const std::vector<float>& x, double factor, int64_t segment, int64_t overlap,
                                  int64_t search) {
  // Halving rounds down, so an even search tries one candidate fewer: 9 gives half 4 and 9
  // candidates, 8 gives half 3 and 7 candidates.
  const int64_t n = static_cast<int64_t>(x.size()), ov = overlap, hop = segment - overlap, half = (search - 1) / 2;
  const int64_t nOut = std::max<int64_t>(0, static_cast<int64_t>(std::floor(n / factor + 0.5)));
  std::vector<float> buf(x.size());
  // toCode and fromCode are the library's own functions, so the comparison covers what happens
  // between them, not the quantisation itself.
  for (size_t i = 0; i < x.size(); ++i) buf[i] = c2::toCode(x[i]);
  auto take = [&](int64_t a, int64_t cnt) {
    std::vector<float> r(static_cast<size_t>(cnt), 0.0f);
    for (int64_t i = 0; i < cnt; ++i)
      if (a + i >= 0 && a + i < n) r[i] = buf[a + i];
    return r;
  };
  const float inv = 1.0f / static_cast<float>(ov);
  std::vector<float> out(static_cast<size_t>(nOut), 0.0f);
  // P is the input position where the previous block was really taken, after its search. The
  // samples from P + hop on are what would have followed that block.
  int64_t P = 0;
  for (int64_t q = 0; q * hop < nOut; ++q) {
    const int64_t o0 = q * hop, blk = std::min(nOut - o0, hop);
    std::vector<float> block;
    if (q == 0) {
      block = take(0, hop);
    } else {
      const auto tail = take(P + hop, ov);
      // The factor is multiplied by the hop first, as in the library; another grouping could round
      // to another position. With factor 1.25 and hop 1120, block 1 is centred on 1400 and block 2
      // on 2800.
      const int64_t nom = static_cast<int64_t>(std::floor(q * (factor * hop) + 0.5));
      int64_t best = 0;
      double bestSsd = 0.0;
      for (int64_t k = 0; k <= 2 * half; ++k) {
        const auto win = take(nom - half + k, ov);
        double s = 0.0;
        for (int64_t i = 0; i < ov; ++i) {
          const double d = static_cast<double>(win[i]) - static_cast<double>(tail[i]);
          s = s + d * d;
        }
        // The strict comparison keeps the earliest of equal sums, as std::min_element does. In
        // silence every sum is 0, so candidate 0 wins, half samples before the nominal position.
        if (k == 0 || s < bestSsd) best = k, bestSsd = s;
      }
      const int64_t qj = nom - half + best;
      const auto head = take(qj, ov);
      for (int64_t k = 0; k < ov; ++k) {
        // The weight starts at 0 and never reaches 1: an overlap of 4 gives 0, 0.25, 0.5 and 0.75.
        // The block therefore opens on the old continuation alone, and an overlap of 1 uses
        // nothing of the new head.
        const float w = static_cast<float>(k) * inv, u = 1.0f - w;
        // Each product is rounded to a float before the sum, matching the library's two steps.
        const float a = tail[k] * u, b = head[k] * w;
        block.push_back(a + b);
      }
      const auto rest = take(qj + ov, hop - ov);
      block.insert(block.end(), rest.begin(), rest.end());
      P = qj;
    }
    // The last block is built in full, but only the part that fits the output is copied.
    std::copy_n(block.begin(), blk, out.begin() + o0);
  }
  for (auto& v : out) v = c2::fromCode(v);
  return out;
}

std::vector<float> speech(size_t n, uint32_t seed, bool loud) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    // The loud form is a square wave with a period of 74 samples. A search over 235 positions
    // spans several periods, so equal sums occur and the choice among ties is tested.
    x[i] = loud ? ((i / 37) % 2 ? 1.0f : -1.0f)
                : 0.4f * std::sin(0.013f * i + 0.00002f * i * i) * std::sin(0.0007f * i) + noise(rng);
  }
  // One NaN and one infinity go into inputs longer than 50 samples, to take the quantiser's
  // special cases through the whole stretch.
  if (n > 50) x[n / 3] = kNaN, x[n / 2] = kInf;
  return x;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  // The empty test keeps memcmp away from the possibly null data() of empty vectors.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 4 * a.size()) == 0);
}

// The library refuses any other length, so this must stay the same double expression: 1119 samples
// at factor 2 give floor(559.5 + 0.5) = 560.
int64_t outLength(int64_t n, double factor) {
  return std::max<int64_t>(0, static_cast<int64_t>(std::floor(n / factor + 0.5)));
}

TEST(Wsola, EveryTargetMatchesTheLiteralForm) {
  const int64_t segment = 1312, overlap = 192, search = 235;
  forEachTarget([&](int) {
    for (double factor : {0.5, 1.0, 1.25, 2.0})
      for (int64_t n : {0, 5, 1119, 1120, 1121, 1400, 2600, 9000, 44000})
        for (bool loud : {false, true}) {
          if (n == 44000 && factor != 1.25 && loud) continue;
          SCOPED_TRACE(testing::Message() << "factor " << factor << " n " << n << " loud " << loud);
          const auto x = speech(static_cast<size_t>(n), static_cast<uint32_t>(n), loud);
          const auto want = wsolaReference(x, factor, segment, overlap, search);
          // The prefill lies outside [-1, 1], so a sample that was never written cannot match the
          // reference.
          std::vector<float> got(want.size(), -7.0f);
          ASSERT_EQ(c2_wsola_f32(x.data(), n, factor, segment, overlap, search, got.data(), outLength(n, factor)),
                    C2_OK);
          ASSERT_TRUE(sameBits(got, want));
          // The same samples as doubles give the same output.
          std::vector<double> xd(x.begin(), x.end());
          std::vector<float> got64(want.size());
          ASSERT_EQ(c2_wsola_f64(xd.data(), n, factor, segment, overlap, search, got64.data(), outLength(n, factor)),
                    C2_OK);
          ASSERT_EQ(got64, got);
        }
  });
}

TEST(Wsola, SmallGeometriesMatchTheLiteralForm) {
  // Edge shapes: a hop of 1 with a single candidate, an even search, and an overlap equal to the
  // hop, where the cross-fade fills the whole block.
  const struct {
    int64_t segment, overlap, search;
  } geometries[] = {{2, 1, 1}, {5, 2, 3}, {40, 8, 9}, {40, 8, 8}, {8, 4, 5}};
  for (const auto& g : geometries) {
    // The highest factor and its reciprocal are the accepted limits: a hop of 32 allows 1/65 to
    // 65.
    const double highest = 2.0 * (g.segment - g.overlap) + 1.0;
    for (double factor : {0.3, 1.0, 1.7, 1.0 / highest, highest}) {
      if (factor < 1.0 / highest) continue;  // 0.3 with a hop of 1
      for (int64_t n : {0, 1, 7, 60, 333}) {
        SCOPED_TRACE(testing::Message() << g.segment << "/" << g.overlap << "/" << g.search << " f " << factor
                                        << " n " << n);
        const auto x = speech(static_cast<size_t>(n), 3, false);
        const auto want = wsolaReference(x, factor, g.segment, g.overlap, g.search);
        std::vector<float> got(want.size());
        ASSERT_EQ(c2_wsola_f32(x.data(), n, factor, g.segment, g.overlap, g.search, got.data(),
                               outLength(n, factor)),
                  C2_OK);
        ASSERT_TRUE(sameBits(got, want));
      }
    }
  }
}

TEST(Wsola, RefusesBadArgumentsWithoutWriting) {
  // The value -3 can never be a stretch result, so any write shows. The 2241 elements of wide are
  // 2 * 1120 + 1, the longest output one input sample may give.
  std::vector<float> x(100, 0.25f), out(200, -3.0f), wide(2241, -3.0f);
  const auto run = [&](const float* in, int64_t n, double f, int64_t seg, int64_t ov, int64_t se, float* o,
                       int64_t m) { return c2_wsola_f32(in, n, f, seg, ov, se, o, m); };
  // The calls run while this table is being filled. Several rows break more than one rule, so the
  // expected status also fixes the order of the checks: 1e-12 asks for an output past the ceiling,
  // yet the factor is reported.
  const struct {
    const char* what;
    int status;
    int got;
  } cases[] = {
      {"negative n", C2_ERR_ARGUMENT, run(x.data(), -1, 1.0, 1312, 192, 235, out.data(), 0)},
      {"NULL input", C2_ERR_ARGUMENT, run(nullptr, 100, 1.0, 1312, 192, 235, out.data(), 100)},
      {"NULL output", C2_ERR_ARGUMENT, run(x.data(), 100, 1.0, 1312, 192, 235, nullptr, 100)},
      {"negative n_out", C2_ERR_ARGUMENT, run(x.data(), 100, 1.0, 1312, 192, 235, out.data(), -1)},
      {"overlap 0", C2_ERR_ARGUMENT, run(x.data(), 100, 1.0, 1312, 0, 235, out.data(), 100)},
      {"segment = overlap", C2_ERR_ARGUMENT, run(x.data(), 100, 1.0, 192, 192, 235, out.data(), 100)},
      {"overlap above the hop", C2_ERR_ARGUMENT, run(x.data(), 100, 1.0, 7, 4, 1, out.data(), 100)},
      {"search 0", C2_ERR_ARGUMENT, run(x.data(), 100, 1.0, 1312, 192, 0, out.data(), 100)},
      {"NaN factor", C2_ERR_FACTOR, run(x.data(), 100, std::nan(""), 1312, 192, 235, out.data(), 0)},
      {"factor 0", C2_ERR_FACTOR, run(x.data(), 100, 0.0, 1312, 192, 235, out.data(), 0)},
      {"negative factor", C2_ERR_FACTOR, run(x.data(), 100, -1.0, 1312, 192, 235, out.data(), 0)},
      {"factor above 2241", C2_ERR_FACTOR, run(x.data(), 100, 2241.0000001, 1312, 192, 235, out.data(), 0)},
      // An output more than 2241 times as long as the input.
      {"factor below 1/2241", C2_ERR_FACTOR,
       run(x.data(), 1, std::nextafter(1.0 / 2241, 0.0), 1312, 192, 235, wide.data(), 2241)},
      {"factor 1e-12", C2_ERR_FACTOR, run(x.data(), 2, 1e-12, 1312, 192, 235, out.data(), 2000000000000)},
      {"infinite factor", C2_ERR_FACTOR, run(x.data(), 100, INFINITY, 1312, 192, 235, out.data(), 0)},
      {"short output", C2_ERR_LENGTH, run(x.data(), 100, 1.0, 1312, 192, 235, out.data(), 99)},
      {"long output", C2_ERR_LENGTH, run(x.data(), 5, 2.0, 1312, 192, 235, out.data(), 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.status) << c.what << ": " << c2_status_text(c.got);
  // This has to come before the accepted calls below, which do write into both buffers.
  for (const auto* v : {&out, &wide})
    EXPECT_TRUE(std::all_of(v->begin(), v->end(), [](float s) { return s == -3.0f; }));
  // The limits themselves are accepted: 2241 on 5 samples gives 0 samples,
  // 1/2241 on 1 sample gives 2241, and 5 samples at factor 2 give
  // floor(2.5 + 0.5) = 3.
  EXPECT_EQ(run(x.data(), 5, 2241.0, 1312, 192, 235, out.data(), 0), C2_OK);
  EXPECT_EQ(run(x.data(), 1, 1.0 / 2241, 1312, 192, 235, wide.data(), 2241), C2_OK);
  EXPECT_EQ(run(x.data(), 5, 2.0, 1312, 192, 235, out.data(), 3), C2_OK);
  EXPECT_STREQ(c2_status_text(12345), "unknown status");
}

// The longest output is made; one sample more is refused before anything is
// allocated or written, also when a low factor makes it of a short input.
TEST(Wsola, OutputCeiling) {
  const int64_t most = C2_WSOLA_MAX_OUT;
  ASSERT_EQ(most, int64_t{1} << 24);
  // 7487 samples at the lowest factor would make 16778367.
  const int64_t grown = outLength(7487, 1.0 / 2241);
  ASSERT_GT(grown, most);
  // The output has the larger of the two refused lengths, so one buffer serves all three calls.
  std::vector<float> x(static_cast<size_t>(most + 1), 0.25f), out(static_cast<size_t>(grown), -3.0f);
  // The factor and the length both fit here, which leaves the ceiling as the only reason to
  // refuse.
  EXPECT_EQ(c2_wsola_f32(x.data(), most + 1, 1.0, 1312, 192, 235, out.data(), most + 1), C2_ERR_ARGUMENT);
  EXPECT_EQ(c2_wsola_f32(x.data(), 7487, 1.0 / 2241, 1312, 192, 235, out.data(), grown), C2_ERR_ARGUMENT);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -3.0f; }));
  EXPECT_EQ(c2_wsola_f32(x.data(), most, 1.0, 1312, 192, 235, out.data(), most), C2_OK);
  // The accepted call must replace every prefilled value up to the ceiling and leave the 1151
  // elements after it alone.
  EXPECT_TRUE(std::none_of(out.begin(), out.begin() + most, [](float v) { return v == -3.0f; }));
  EXPECT_TRUE(std::all_of(out.begin() + most, out.end(), [](float v) { return v == -3.0f; }));
}

}  // namespace
