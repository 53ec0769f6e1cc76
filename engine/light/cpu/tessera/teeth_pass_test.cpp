// The teeth pass: retrieval against a plain reference, selection and shift
// rules, the blend head against ONNX Runtime, and push/emit/flush.
#include "tessera/teeth_pass.h"

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compute/f16.h"
#include "compute/kernel_test_util.h"
#include "compute/pool.h"
#include "compute/test_process.h"
#include "tessera/blend_head_testing.h"
#include "tessera/teeth_test_util.h"
#include "tessera/tessera_test_util.h"

namespace {

using le::tessera::FrameResult;
using le::tessera::HeadWeights;
using le::tessera::ServeConfig;
using le::tessera::TeethPass;
using le::tessera::testing::errorOf;
using le::tessera::testing::loadTeethScene;
using le::tessera::testing::TeethScene;
using le::tessera::testing::teethFixture;
using le::testing::EnvScope;

// The scene is loaded on the first call and shared by the tests below as a constant. Anything that
// needs a different bank changes a copy: passWith edits the BankData it gets from the scene, and
// the far-donor test copies the whole scene.
const TeethScene& scene() {
  static const TeethScene s = loadTeethScene();
  return s;
}

HeadWeights head(const std::string& name) { return le::tessera::loadHeadPt(scene().headPt(name)); }

// Arguments are positional, so config(8, 4, 6, 2, 0) differs from the default only in lookahead.
// The luma, red-green, minimum-pixel and mask-decay settings keep the ServeConfig defaults, which
// the reference reads from the same struct as the pass.
ServeConfig config(int kshort = 8, int K = 4, int cut = 6, int hysteresis = 2, int lookahead = 1,
                   double aperture_tol = 0.25) {
  ServeConfig c;
  c.kshort = kshort;
  c.K = K;
  c.cut = cut;
  c.hysteresis = hysteresis;
  c.lookahead = lookahead;
  c.aperture_tol = aperture_tol;
  return c;
}

// Comparing bits is stricter than ==: it tells 0.0 from -0.0, and lets a NaN equal a NaN with the
// same bits. The memcpy reads the representation without breaking the aliasing rules.
uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

::testing::AssertionResult sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  // The size check has to come first, because the loop indexes b by the length of a.
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " vs " << b.size();
  for (size_t i = 0; i < a.size(); ++i)
    if (bitsOf(a[i]) != bitsOf(b[i]))
      return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
  return ::testing::AssertionSuccess();
}

// ------------------------------------------------------------ reference

float half(float v) { return le::simd::widenF16Scalar(le::simd::narrowF16Scalar(v)); }

// Retrieval written out from its definition: plain loops over every pixel,
// scalar fp16 rounding, no pool, no tables, no kernels.
class RefRetrieval {
 public:
  // Both score vectors are indexed by donor number, not by rank. A donor outside the shortlist
  // keeps an exact score of 0, which means "not scored" and not "perfect match", so exact must be
  // read through the shortlist. The list holds K donor numbers, best first, padded by repeating
  // its last entry.
  struct Out {
    std::vector<float> coarse, exact;
    std::vector<int32_t> list;
  };

  // The scene is held by reference and must outlive this object; the config is copied.
  RefRetrieval(const TeethScene& s, const ServeConfig& c) : s_(s), c_(c) {
    H = s.stamp.window_h;
    W = s.stamp.window_w;
  }

  // Gives -1 where the donor's patch does not cover the window pixel, so a caller can tell
  // uncovered from a covered black byte. Callers clamp it to 0 where uncovered counts as black.
  int donorByte(int d, int dy, int dx, int r, int c, int ch) const {
    return le::tessera::testing::placedByte(s_, d, dy, dx, r, c, ch);
  }

  // Each call depends on the one before through prev_, the decayed mask. Feed one object the
  // frames of one sequence in order, and start a new object for a new sequence. Calling it twice
  // for the same frame adds a second decay step.
  Out frame(const uint8_t* synth, const uint8_t* pi, int dy, int dx) {
    const auto& st = s_.stamp;
    // The shift moves the window over the frame, while the donors below are read at shift (0, 0).
    // Both sides are therefore compared in the canonical position, and the canonical donor windows
    // do not depend on the frame.
    const int row0 = st.window_y0 + dy, col0 = st.window_x0 + dx;
    const int n = s_.n_donors;
    auto at = [&](int i, int j) { return size_t(row0 + i) * st.canvas_w + size_t(col0 + j); };

    std::vector<float> mask(size_t(H) * W), planes(3 * size_t(H) * W);
    float s = 0;
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j) {
        const float R = synth[at(i, j) * 3], G = synth[at(i, j) * 3 + 1], B = synth[at(i, j) * 3 + 2];
        // The threshold falls between two bytes: 127 / 255 is about 0.498 and is not mouth, 128 /
        // 255 is about 0.502 and is.
        const bool mouth = float(pi[at(i, j)]) / 255.0f > 0.5f;
        // The luma limit is inclusive and the red-green limit is strict. The brackets fix the
        // order of the float additions, since another order can round differently and flip a pixel
        // that lies on the limit.
        const bool teeth = mouth && (R * 0.299f + G * 0.587f) + B * 0.114f >= float(c_.luma_min) &&
                           std::fabs(G - R) < float(c_.gr_max);
        mask[size_t(i) * W + j] = teeth ? 1.0f : 0.0f;
        // Colour goes from interleaved bytes to one plane per channel: value (ch, i, j) lies at
        // (ch * H + i) * W + j. The pooling below relies on this layout.
        for (int ch = 0; ch < 3; ++ch) planes[(size_t(ch) * H + i) * W + j] = synth[at(i, j) * 3 + ch] / 255.0f;
      }
    for (float v : mask) s += v;
    // Here s is the number of teeth pixels. With too few of them the mask is replaced by the whole
    // mouth region, not merged with it. This happens before the decay, so the fallback mask is
    // also what later frames inherit.
    if (s < float(c_.min_teeth_pixels))
      for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) mask[size_t(i) * W + j] = float(pi[at(i, j)]) / 255.0f > 0.5f ? 1.0f : 0.0f;
    // The larger of the new value and the decayed old one wins. With a decay of 0.6, a pixel that
    // was 1 and is no longer selected goes 1, 0.6, 0.36. From here on the mask is a weight and no
    // longer just 0 or 1.
    if (!prev_.empty())
      for (size_t k = 0; k < mask.size(); ++k) mask[k] = std::max(float(c_.mask_decay) * prev_[k], mask[k]);
    // The mask is stored after the decay, which is what makes the fading compound from frame to
    // frame.
    prev_ = mask;
    float maskSum = 0;
    for (float v : mask) maskSum += v;
    // An empty mask sums to 0; the floor of 1 turns the division below into 0 / 1 and not 0 / 0.
    maskSum = std::max(maskSum, 1.0f);

    // Pooled by 4, narrowed.
    const int ph = H / 4, pw = W / 4;
    // The 16 values are added in row order in full float precision, and the average is narrowed
    // once at the end. Multiplying by 1/16 is exact short of underflow, so the rounding comes from
    // the sum and the narrowing. A mask block with 8 of its 16 pixels set gives 0.5.
    auto pool4 = [&](const float* plane, int y, int x) {
      float sum = 0;
      for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) sum += plane[size_t(4 * y + a) * W + 4 * x + b];
      return half(sum * (1.0f / 16.0f));
    };
    std::vector<float> qWin(3 * size_t(ph) * pw), qMask(size_t(ph) * pw);
    float qMaskSum = 0;
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x) {
        for (int ch = 0; ch < 3; ++ch) qWin[(size_t(ch) * ph + y) * pw + x] = pool4(&planes[size_t(ch) * H * W], y, x);
        qMask[size_t(y) * pw + x] = pool4(mask.data(), y, x);
        qMaskSum += qMask[size_t(y) * pw + x];
      }
    // The floor keeps the coarse division finite when the pooled mask is all zero. The sum adds
    // values that are already narrowed, and is not narrowed itself.
    qMaskSum = std::max(0.0001f, qMaskSum);

    Out out;
    out.coarse.resize(size_t(n));
    for (int d = 0; d < n; ++d) {
      std::vector<float> canon(3 * size_t(H) * W, 0.0f);
      for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < H; ++i)
          for (int j = 0; j < W; ++j) {
            const int v = donorByte(d, 0, 0, i, j, ch);
            // Pixels the donor does not cover count as black. Covered bytes are scaled to 0..1 and
            // narrowed before pooling, so each pooled value has been through two narrowings.
            canon[(size_t(ch) * H + i) * W + j] = v < 0 ? 0.0f : half(float(v) / 255.0f);
          }
      float total = 0;
      for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
          float sum = 0;
          for (int ch = 0; ch < 3; ++ch)
            sum += std::fabs(half(pool4(&canon[size_t(ch) * H * W], y, x) - qWin[(size_t(ch) * ph + y) * pw + x]));
          // The places where half() is applied are part of the expected result: the difference,
          // the channel mean and the weighted product are each narrowed, while the running total
          // stays in float and is narrowed once after the loop. Moving any of them changes the low
          // bits, and the scores are compared bit for bit.
          total += half(half(sum / 3.0f) * qMask[size_t(y) * pw + x]);
        }
      out.coarse[size_t(d)] = half(total) / qMaskSum;
    }

    std::vector<int32_t> order(static_cast<size_t>(n));
    for (int d = 0; d < n; ++d) order[size_t(d)] = d;
    // The order starts as 0, 1, 2, ... and the sort is stable, so donors with equal coarse scores
    // stay in index order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return out.coarse[size_t(a)] < out.coarse[size_t(b)]; });
    // With kshort 64 and 40 donors the shortlist is all 40; without the cap the loops below would
    // index past the end of order.
    const int S = std::min(c_.kshort, n);
    // Both bytes are scaled and narrowed before the subtraction, and the difference is narrowed
    // again. Subtracting the integers first would give other bits.
    auto diff = [](int a, int b) { return std::fabs(half(half(float(b) / 255.0f) - half(float(a) / 255.0f))); };
    out.exact.assign(size_t(n), 0.0f);
    for (int k = 0; k < S; ++k) {
      const int d = order[size_t(k)];
      float E = 0;
      for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) {
          const float m = mask[size_t(i) * W + j];
          // A zero weight would add 0 to E, so skipping the pixel saves work without changing the
          // sum.
          if (m == 0.0f) continue;
          float t = 0;
          for (int ch = 0; ch < 3; ++ch) t += diff(synth[at(i, j) * 3 + ch], std::max(donorByte(d, 0, 0, i, j, ch), 0));
          E += half(t / 3.0f) * m;
        }
      out.exact[size_t(d)] = E / maskSum;
    }

    // The sort moves positions in the coarse order, not donor numbers. Stability then breaks a tie
    // in the exact score by coarse rank: for a coarse order of 1, 2, 0 and three equal exact
    // scores the result is again 1, 2, 0.
    std::vector<int> rank(static_cast<size_t>(S));
    for (int k = 0; k < S; ++k) rank[size_t(k)] = k;
    std::stable_sort(rank.begin(), rank.end(), [&](int a, int b) {
      return out.exact[size_t(order[size_t(a)])] < out.exact[size_t(order[size_t(b)])];
    });
    const int best = order[size_t(rank[0])];
    const double a = s_.aperture[size_t(best)];
    // The tolerance is relative to the aperture of the best donor: 0.5 with aperture_tol 0.25
    // accepts 0.375 to 0.625. The order of the arguments of max matters: for a NaN aperture it
    // returns 0.000001. The comparison below is then false for every donor, and the list falls
    // back to the best one.
    const double tol = std::max(0.000001, a) * c_.aperture_tol;
    // Here cut limits the ranks looked at, not the donors accepted, so a rejected donor still uses
    // up one of them. With cut at 0 or below the loop does not run.
    for (int k = 0; k < std::min(S, c_.cut) && int(out.list.size()) < c_.K; ++k) {
      const int d = order[size_t(rank[size_t(k)])];
      if (std::fabs(s_.aperture[size_t(d)] - a) <= tol) out.list.push_back(d);
    }
    // This must come before the padding loop, since back() on an empty vector is undefined.
    if (out.list.empty()) out.list.push_back(best);
    while (int(out.list.size()) < c_.K) out.list.push_back(out.list.back());
    return out;
  }

 private:
  const TeethScene& s_;
  ServeConfig c_;
  int H = 0, W = 0;
  // Mask of the previous frame after its decay; empty until the first frame, which therefore has
  // nothing to decay from.
  std::vector<float> prev_;
};

// One frame through the pass's retrieval steps, keeping the scores.
RefRetrieval::Out passFrame(TeethPass& pass, const uint8_t* synth, const uint8_t* pi, int dy, int dx) {
  TeethPass::RetrieveWork work;
  // The steps depend on each other in this order: prepare fills the work, the coarse scores pick
  // which donors get an exact score, and the selection needs both. Prepare also advances the mask
  // history of the pass, so call this once per frame and in frame order.
  pass.retrievePrepare(synth, pi, dy, dx, &work);
  RefRetrieval::Out out;
  out.coarse = pass.coarseScores(work);
  // In list mode the exact scores need the mask's pixel list, so it has to be built between
  // prepare and exactScores.
  if (pass.exact_list) pass.buildMaskList(synth, work);
  out.exact = pass.exactScores(work, out.coarse, synth);
  out.list = pass.retrieveSelect(out.coarse, out.exact);
  return out;
}

// ------------------------------------------------------------ retrieval

TEST(TeethRetrieval, ScoresAndListsEqualTheReferenceOnEveryTargetInBothModes) {
  const TeethScene& s = scene();
  const ServeConfig cfg = config();
  const HeadWeights h = head("random");
  std::vector<std::vector<int32_t>> listsSeen;
  for (const char* mode : {"1", "0"}) {
    SCOPED_TRACE(std::string("LE_TESS_EXACT_LIST=") + mode);
    // The mode has to be in the environment before the passes are built, as the flag is checked
    // straight after construction.
    EnvScope env({{"LE_TESS_EXACT_LIST", mode}});
    le::testing::forEachTarget([&](int) {
      TeethPass pass(s.bankData(), h, cfg);
      // A second pass runs the single retrieve() call. It needs its own object because each
      // retrieval advances the mask history; running both forms on one pass would decay the mask
      // twice per frame. All three objects are made anew for each target, so they start without
      // history.
      TeethPass whole(s.bankData(), h, cfg);
      ASSERT_EQ(pass.exact_list, mode[0] == '1');
      RefRetrieval ref(s, cfg);
      for (int i = 0; i < s.n_frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        int dy = 99, dx = 99;
        std::string reason;
        ASSERT_TRUE(pass.deriveShift(s.mask(i), nullptr, &dy, &dx, &reason));
        EXPECT_EQ(dy, s.shifts[2 * i]);
        EXPECT_EQ(dx, s.shifts[2 * i + 1]);
        const auto got = passFrame(pass, s.frame(i), s.mask(i), dy, dx);
        const auto want = ref.frame(s.frame(i), s.mask(i), dy, dx);
        EXPECT_TRUE(sameBits(got.coarse, want.coarse));
        EXPECT_TRUE(sameBits(got.exact, want.exact));
        EXPECT_EQ(got.list, want.list);
        EXPECT_EQ(whole.retrieve(s.frame(i), s.mask(i), dy, dx), want.list);
        // The frame's mouth was made from this donor: it ranks first.
        EXPECT_EQ(got.list.at(0), s.donors[size_t(i)]);
        listsSeen.push_back(got.list);
      }
    });
  }
  // Some frames select more than one donor, or the lists would not test ranking.
  EXPECT_TRUE(std::any_of(listsSeen.begin(), listsSeen.end(), [](const auto& l) { return l[1] != l[0]; }));
}

// A pass whose donors are the scene's, settings and the bank changed by `edit`.
template <class Edit>
std::unique_ptr<TeethPass> passWith(const ServeConfig& cfg, Edit edit) {
  // The edit works on a local copy, so a broken bank cannot leak into other tests. The constructor
  // may throw, and the refusal cases depend on that reaching the caller.
  auto bank = scene().bankData();
  edit(bank);
  return std::make_unique<TeethPass>(bank, head("random"), cfg);
}
std::unique_ptr<TeethPass> passWith(const ServeConfig& cfg) {
  return passWith(cfg, [](le::tessera::BankData&) {});
}

TEST(TeethRetrieval, SelectionRules) {
  struct Case {
    const char* name;
    ServeConfig cfg;
    std::vector<double> aperture;  // empty: the scene's
    std::vector<float> coarse, exact;
    std::vector<int32_t> want;
  };
  // Five donors' scores; the others score worse than all of them.
  auto scores = [](std::vector<float> head, float rest) {
    // The 40 must equal the donor count of the scene, because the aperture vectors built with the
    // same number are refused if their size disagrees with n_donors. The exact vectors pass 0 for
    // the rest, which checks that an unscored donor's 0 does not win.
    head.resize(40, rest);
    return head;
  };
  std::vector<double> flat(40, 0.5);
  std::vector<double> spread(40, 0.5);
  // Neighbours lie 0.2 apart. In the "aperture" case donor 3 has the best exact score and an
  // aperture of 1.1, so a tolerance of 0.1 allows 0.11 either way. The nearest neighbours, at 0.9
  // and 1.3, are already out.
  for (int d = 1; d < 40; ++d) spread[size_t(d)] = 0.5 + 0.2 * d;
  std::vector<double> nanBest = flat;
  // A NaN makes every distance comparison false. On the best donor it rejects all, the best
  // included, and the fallback puts it back. On another donor it rejects just that one: ranks 2,
  // 1, 0 become 2, 0 and are then padded with 0.
  nanBest[2] = NAN;
  std::vector<double> nanOther = flat;
  nanOther[1] = NAN;
  const Case cases[] = {
      // Equal coarse scores rank by donor index; exact decides the list.
      {"equal coarse", config(3, 3, 3), flat, scores({1, 1, 1}, 9), scores({0.3f, 0.1f, 0.2f}, 0), {1, 2, 0}},
      // Equal exact scores keep the better coarse rank first.
      {"equal exact", config(3, 3, 3), flat, scores({0.3f, 0.1f, 0.2f}, 9), scores({0.5f, 0.5f, 0.5f}, 0), {1, 2, 0}},
      // All but the best outside the aperture tolerance: K copies of it.
      {"aperture", config(4, 4, 4, 2, 1, 0.1), spread, scores({1, 2, 3, 4}, 9), scores({0.4f, 0.3f, 0.2f, 0.1f}, 0),
       {3, 3, 3, 3}},
      {"nan best aperture", config(3, 3, 3), nanBest, scores({1, 2, 3}, 9), scores({0.3f, 0.2f, 0.1f}, 0), {2, 2, 2}},
      {"nan other aperture", config(3, 3, 3), nanOther, scores({1, 2, 3}, 9), scores({0.3f, 0.2f, 0.1f}, 0), {2, 0, 0}},
      // The walk stops at cut, then pads with the last entry; cut 0 keeps the best.
      {"cut 2", config(4, 4, 2), flat, scores({1, 2, 3, 4}, 9), scores({0.1f, 0.2f, 0.3f, 0.4f}, 0), {0, 1, 1, 1}},
      {"cut 0", config(4, 4, 0), flat, scores({1, 2, 3, 4}, 9), scores({0.4f, 0.1f, 0.3f, 0.2f}, 0), {1, 1, 1, 1}},
      {"cut -5", config(4, 2, -5), flat, scores({1, 2, 3, 4}, 9), scores({0.4f, 0.1f, 0.3f, 0.2f}, 0), {1, 1}},
      // Exact scores only count for the kshort best by coarse score.
      {"kshort 2", config(2, 3, 9), flat, scores({1, 2, 3}, 9), scores({0.3f, 0.2f, 0.1f}, 0), {1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pass = passWith(c.cfg, [&](le::tessera::BankData& b) { b.aperture = c.aperture; });
    EXPECT_EQ(pass->retrieveSelect(c.coarse, c.exact), c.want);
  }
}

TEST(TeethRetrieval, FewerDonorsThanKshortAllGetAnExactScore) {
  const TeethScene& s = scene();
  auto pass = passWith(config(64, 4, 64));
  const auto got = passFrame(*pass, s.frame(0), s.mask(0), s.shifts[0], s.shifts[1]);
  // A donor that was not scored would still show 0, so a positive score proves that it was. Here
  // kshort is 64 and the scene has 40 donors.
  for (int d = 0; d < s.n_donors; ++d) EXPECT_GT(got.exact[size_t(d)], 0.0f) << d;
  RefRetrieval ref(s, config(64, 4, 64));
  EXPECT_TRUE(sameBits(got.exact, ref.frame(s.frame(0), s.mask(0), s.shifts[0], s.shifts[1]).exact));
}

TEST(TeethRetrieval, ShiftRules) {
  const TeethScene& s = scene();
  auto pass = passWith(config());
  const int pad = s.stamp.pad;
  // The byte 127 is the largest that does not count as mouth, so this mask is not zero anywhere
  // and must still be reported as empty.
  const std::vector<uint8_t> emptyPi(s.canvasPixels(), 127);
  struct Case {
    const char* name;
    const uint8_t* pi;
    std::vector<int32_t> hint;  // empty: none
    bool ok;
    int dy, dx;
    const char* reason;
  };
  // A hint replaces the centroid, which is why it works even on an empty pi, but it must stay
  // within pad on both axes, ends included. INT_MIN is listed because it has no positive
  // counterpart in int: a range check through the absolute value would overflow.
  const Case cases[] = {
      {"derived", s.mask(3), {}, true, s.shifts[6], s.shifts[7], ""},
      {"empty pi", emptyPi.data(), {}, false, 0, 0, "empty-pi"},
      {"hint on an empty pi", emptyPi.data(), {1, -2}, true, 1, -2, ""},
      {"hint (pad, -pad)", s.mask(0), {pad, -pad}, true, pad, -pad, ""},
      {"hint (pad + 1, 0)", s.mask(0), {pad + 1, 0}, false, 0, 0, "shift-out-of-range"},
      {"hint (0, -pad - 1)", s.mask(0), {0, -pad - 1}, false, 0, 0, "shift-out-of-range"},
      {"hint INT_MIN", s.mask(0), {INT_MIN, 0}, false, 0, 0, "shift-out-of-range"},
      {"hint INT_MAX", s.mask(0), {0, INT_MAX}, false, 0, 0, "shift-out-of-range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int dy = 77, dx = 77;
    // The start values of reason, dy and dx show who wrote what: success must leave the reason
    // alone, and a refusal must leave the shift alone.
    std::string reason = "untouched";
    EXPECT_EQ(pass->deriveShift(c.pi, c.hint.empty() ? nullptr : c.hint.data(), &dy, &dx, &reason), c.ok);
    EXPECT_EQ(reason, c.ok ? "untouched" : c.reason);
    if (c.ok) {
      EXPECT_EQ(dy, c.dy);
      EXPECT_EQ(dx, c.dx);
    } else {
      EXPECT_EQ(dy, 77);  // left unwritten
      EXPECT_EQ(dx, 77);
    }
  }
  // A centroid exactly half a pixel off rounds to the even integer: mouth
  // pixels in rows cy + 1 and cy + 2 only (mean cy + 1.5 -> 2), and in
  // rows cy + 2 and cy + 3 (mean cy + 2.5 -> 2).
  for (int first : {1, 2}) {
    std::vector<uint8_t> pi(s.canvasPixels(), 0);
    // Here c_canon holds x first, then y. The casts drop any fraction, so the means are exact
    // halves only while the scene's c_canon is whole. Both loop cases are needed: rounding halves
    // up would give 2 and 3, rounding them down 1 and 2, and only rounding to even gives 2 twice.
    const int cy = int(s.c_canon[1]), cx = int(s.c_canon[0]);
    for (int r = cy + first; r <= cy + first + 1; ++r) pi[size_t(r) * s.stamp.canvas_w + cx] = 200;
    int dy = 0, dx = 9;
    std::string reason;
    ASSERT_TRUE(pass->deriveShift(pi.data(), nullptr, &dy, &dx, &reason));
    EXPECT_EQ(dy, 2) << first;
    EXPECT_EQ(dx, 0);
  }
}

TEST(TeethRetrieval, MaskFallsBackToTheMouthAndDecays) {
  const TeethScene& s = scene();
  auto pass = passWith(config());
  const int dy = s.shifts[0], dx = s.shifts[1];
  TeethPass::RetrieveWork first, second, third;
  pass->retrievePrepare(s.frame(0), s.mask(0), dy, dx, &first);
  // A teeth pixel of frame 0: inside the band, where the donor patch is bright.
  const size_t k = size_t(s.stamp.band_r0 + 2) * s.stamp.window_w + size_t(s.stamp.band_c0 + 4);
  // The later checks follow this one pixel, so it must start as teeth; otherwise its value in the
  // second mask would not show the change of rule.
  ASSERT_EQ(first.mask[k], 1.0f);
  EXPECT_GT(std::count(first.mask.begin(), first.mask.end(), 0.0f), 0);  // not the whole mouth

  // The same frame with the teeth darkened: fewer than 32 teeth pixels, so
  // the whole mouth region becomes the mask; decayed teeth stay at 0.6.
  std::vector<uint8_t> dark(s.frame(0), s.frame(0) + s.canvasPixels() * 3);
  for (auto& b : dark) b /= 3;
  pass->retrievePrepare(dark.data(), s.mask(0), dy, dx, &second);
  pass->retrievePrepare(dark.data(), s.mask(0), dy, dx, &third);
  std::vector<uint8_t> noMouth(s.canvasPixels(), 0);
  TeethPass::RetrieveWork fourth;
  // With no mouth at all, the teeth test and the fallback both select nothing, so whatever is left
  // in the mask comes from history alone.
  pass->retrievePrepare(dark.data(), noMouth.data(), dy, dx, &fourth);
  EXPECT_EQ(second.mask[k], 1.0f);  // the mouth region
  EXPECT_EQ(fourth.mask[k], 0.6f);  // pi says no mouth: the previous 1.0 decays
  TeethPass::RetrieveWork fifth;
  pass->retrievePrepare(dark.data(), noMouth.data(), dy, dx, &fifth);
  EXPECT_EQ(fifth.mask[k], 0.6f * 0.6f);
  // The expected sum adds the weights in index order, as the order decides the rounding, and
  // carries the same floor of 1 as the reference.
  EXPECT_EQ(fifth.mask_sum, std::max(1.0f, [&] {
              float t = 0;
              for (float v : fifth.mask) t += v;
              return t;
            }()));
}

TEST(TeethRetrieval, AWindowAtTheCanvasEdgeRefusesToReadPastIt) {
  const TeethScene edge = loadTeethScene("edge/");
  TeethPass pass(edge.bankData(), head("random"), config());
  int r0, r1, c0, c1;
  pass.cpuReadRect(&r0, &r1, &c0, &c1);
  // The readable rectangle is the window widened by pad and clipped to the canvas. The window has
  // rows 48 to 64 and pad is 4, so the rows would be 44 to 68 and are cut to 64 at the canvas
  // edge; the columns 16 to 48 become 12 to 52.
  EXPECT_EQ(r1, edge.stamp.canvas_h);
  try {
    // One row down asks for rows 49 to 65, and row 64 does not exist. The call after the catch
    // uses the same pass with no shift, which shows that the refusal leaves it usable.
    pass.retrieve(edge.frame(0), edge.mask(0), 1, 0);
    FAIL() << "no logic error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "teeth: retrieve would read synth rows [49,65) cols [16,48) outside the window +/- pad rect rows "
                 "[44,64) cols [12,52) — the only bytes the stream quantises for this body; refusing rather than "
                 "reading stale bytes");
  }
  EXPECT_NO_THROW(pass.retrieve(edge.frame(1), edge.mask(1), 0, 0));
}

TEST(TeethRetrieval, PlacementHelpersAgreeWithTheReference) {
  const TeethScene& s = scene();
  auto pass = passWith(config());
  RefRetrieval ref(s, config());
  const std::vector<int32_t> donors = {0, 13, 39};
  for (auto [dy, dx] : {std::pair{0, 0}, {3, -4}, {-4, 2}}) {
    // The result holds one window per donor, in the order given, as interleaved bytes: channel ch
    // of pixel (r, c) of entry k lies at (k * F + r * win_w + c) * 3 + ch. Uncovered pixels come
    // back as 0, hence the clamp on the reference.
    const auto windows = pass->gatherWindowsU8(donors, dy, dx);
    const size_t F = size_t(pass->win_h) * pass->win_w;
    for (size_t k = 0; k < donors.size(); ++k)
      for (int r = 0; r < pass->win_h; ++r)
        for (int c = 0; c < pass->win_w; ++c)
          for (int ch = 0; ch < 3; ++ch)
            ASSERT_EQ(windows[(k * F + size_t(r) * pass->win_w + c) * 3 + ch],
                      std::max(ref.donorByte(donors[k], dy, dx, r, c, ch), 0));
  }
  // The row form touches nothing outside its rows.
  std::vector<uint16_t> all(3 * size_t(pass->win_h) * pass->win_w), rows(all.size(), 0xABCD);
  pass->canonicalWindowF16(13, all.data());
  pass->canonicalWindowF16Rows(13, rows.data(), 3, 9);
  for (size_t i = 0; i < all.size(); ++i) {
    // The buffer is three planes one after the other, so i / win_w counts rows through all of them
    // and the modulo gives the row within a plane. With a 32 x 16 window, element 520 is on row 16
    // overall, which is row 0 of the second plane. The 0xABCD fill exposes any write outside rows
    // 3 to 8.
    const int r = int(i / pass->win_w) % pass->win_h;
    EXPECT_EQ(rows[i], r >= 3 && r < 9 ? all[i] : 0xABCD) << i;
  }
}

// ------------------------------------------------------------ construction

TEST(TeethPassConstruction, Refusals) {
  using le::tessera::BankData;
  struct Case {
    const char* name;
    ServeConfig cfg;
    std::function<void(BankData&)> edit;
    std::string want;
  };
  auto noEdit = [](BankData&) {};
  // Each case breaks one thing, and the full message is compared. Cent holds x, y pairs, so
  // cent[7] is the y of donor 3 and cent[4] the x of donor 2. The track size of 40320 bytes is 40
  // donors of 336 pixels with 3 bytes each, and pop_back makes it one byte short.
  const Case cases[] = {
      {"kshort 0", config(0), noEdit, "teeth: head config 'kshort' = 0 is below 1 — refusing"},
      {"K 0", config(8, 0), noEdit, "teeth: head config 'K' = 0 is below 1 — refusing"},
      {"K 65", config(8, 65), noEdit, "teeth: head config 'K' = 65 is above the cap of 64 — refusing"},
      {"hysteresis -1", config(8, 4, 6, -1), noEdit, "teeth: head config 'hysteresis' = -1 is below 0 — refusing"},
      {"lookahead -1", config(8, 4, 6, 2, -1), noEdit, "teeth: head config 'lookahead' = -1 is below 0 — refusing"},
      {"odd window", config(), [](BankData& b) { b.geometry.window_w -= 1; },
       "teeth: mouth window 31x16 has an odd side; the blend head works at exactly half resolution — refusing"},
      {"no donors", config(), [](BankData& b) { b.n_donors = 0; },
       "teeth: the bank holds 0 donors; retrieval needs at least 1"},
      {"short track", config(), [](BankData& b) { b.rgb.pop_back(); },
       "teeth: reference track is 40319 bytes, the stamp requires 40320 (n * stored_h * stored_w * 3) — a decoder "
       "that delivered a different pixel format would land here"},
      {"arrays", config(), [](BankData& b) { b.aperture.pop_back(); }, "teeth: bank sidecar arrays disagree with n_donors"},
      {"nan cent", config(), [](BankData& b) { b.cent[7] = NAN; },
       "teeth: bank cent of donor 3 has y = nan, not a finite number — refusing"},
      {"inf canon", config(), [](BankData& b) { b.c_canon[0] = -INFINITY; },
       "teeth: bank c_canon x = -inf, not a finite number — refusing"},
      {"huge cent", config(), [](BankData& b) { b.cent[4] = 1e300; },
       "teeth: bank offset of donor 2 in x (cent - c_canon = 1.0000000000000001e+300) is outside 32-bit range — "
       "refusing"},
      {"offset just past int32", config(), [](BankData& b) { b.cent[1] = b.c_canon[1] + 2147483648.0; },
       "teeth: bank offset of donor 0 in y (cent - c_canon = 2147483648) is outside 32-bit range — refusing"},
      {"incoherent stamp", config(), [](BankData& b) { b.geometry.pad = 0; },
       "teeth: GeometryStamp incoherent: pad/shift_margin must be positive;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf([&] { passWith(c.cfg, c.edit); }), c.want);
  }
  // Values at the limits are served.
  EXPECT_NO_THROW(passWith(config(1, 64, 0, 0, 0)));
  // This is the largest 32-bit offset, one below the refused case above. Doubles hold whole
  // numbers of this size exactly, so the two cases sit right on either side of the limit.
  EXPECT_NO_THROW(passWith(config(), [](BankData& b) { b.cent[1] = b.c_canon[1] + 2147483647.0; }));
}

// ------------------------------------------------------------ blend head

// Candidate windows and the synthesised window of a pass, as emit makes them.
struct HeadInputs {
  // Both are planar with values in 0..1: cand holds K windows of three planes, synth one window.
  // The selector has one byte per window pixel; where it is not 0 the blend is used, elsewhere the
  // synthesised window.
  std::vector<float> cand, synth;
  std::vector<uint8_t> selector;
};

HeadInputs headInputs(const TeethPass& pass, const std::vector<int32_t>& donors, int frame) {
  const TeethScene& s = scene();
  const size_t F = size_t(pass.win_h) * pass.win_w;
  HeadInputs in;
  // Here the donors are moved by the frame's shift and the window stays at its stamped place. That
  // is the opposite of retrieval, where the window moves and the donors stay.
  const auto windows = pass.gatherWindowsU8(donors, s.shifts[2 * frame], s.shifts[2 * frame + 1]);
  in.cand.resize(donors.size() * 3 * F);
  for (size_t k = 0; k < donors.size(); ++k)
    for (size_t p = 0; p < F; ++p)
      for (size_t c = 0; c < 3; ++c) in.cand[(k * 3 + c) * F + p] = windows[(k * F + p) * 3 + c] / 255.0f;
  in.synth.resize(3 * F);
  for (int i = 0; i < pass.win_h; ++i)
    for (int j = 0; j < pass.win_w; ++j)
      for (int c = 0; c < 3; ++c)
        in.synth[size_t(c) * F + size_t(i) * pass.win_w + j] =
            s.frame(frame)[((size_t(s.stamp.window_y0) + i) * s.stamp.canvas_w + s.stamp.window_x0 + j) * 3 + c] /
            255.0f;
  in.selector = pass.band_mask;
  return in;
}

TEST(BlendHead, LogitsEqualOnnxRuntimeOnTheSameConvStack) {
  auto pass = passWith(config());
  const HeadInputs in = headInputs(*pass, {5, 12, 30, 7, 0, 39}, 2);
  const int K = 6, H = pass->win_h, W = pass->win_w, h = H / 2, w = W / 2;
  std::vector<float> input, logits;
  // The head input has seven half-resolution planes per candidate: three of the candidate, three
  // of the synthesised window and one of their mean absolute difference. This matches the {K, 7,
  // h, w} shape given to the ONNX session.
  le::tessera::headInput(in.cand.data(), K, in.synth.data(), H, W, &input);
  le::tessera::headLogits(pass->head, input, K, h, w, &logits);

  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "blend_head_test");
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(1);
  // The fixture must hold the same weights as the "random" head that passWith loads, so the two
  // files have to be replaced together.
  Ort::Session session(env, teethFixture("head_random.onnx").c_str(), opts);
  const std::vector<int64_t> shape = {K, 7, h, w};
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor wraps the buffer of input without copying it, so input must not change or be
  // resized before Run has returned. It is reused only further down, after the comparison.
  Ort::Value x = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape.data(), shape.size());
  const char* inName = "x";
  const char* outName = "logits";
  auto outs = session.Run(Ort::RunOptions{nullptr}, &inName, &x, 1, &outName, 1);
  const float* ort = outs[0].GetTensorData<float>();
  ASSERT_EQ(outs[0].GetTensorTypeAndShapeInfo().GetElementCount(), logits.size());
  float worst = 0;
  for (size_t i = 0; i < logits.size(); ++i) worst = std::max(worst, std::fabs(logits[i] - ort[i]));
  // A tolerance is used because the two implementations may add the products in a different order,
  // which changes the last bits of a float sum.
  EXPECT_LE(worst, 1e-5f);
  // The logits are not trivially equal: they vary across pixels.
  EXPECT_GT(*std::max_element(logits.begin(), logits.end()) - *std::min_element(logits.begin(), logits.end()), 0.01f);

  // The difference channel of a candidate identical to the frame is 0.
  le::tessera::headInput(in.synth.data(), 1, in.synth.data(), H, W, &input);
  for (size_t p = 0; p < size_t(h) * w; ++p) ASSERT_EQ(input[6 * size_t(h) * w + p], 0.0f);
}

// headForward against its steps written out with plain loops: pooling, the
// difference channel, the convolutions (headLogits), the upsampling, the
// softmax and the blend, bit for bit, on every target and for several K.
TEST(BlendHead, ForwardEqualsItsStepsWrittenOut) {
  auto pass = passWith(config());
  const int H = pass->win_h, W = pass->win_w, h = H / 2, w = W / 2;
  const size_t F = size_t(H) * W, P = size_t(h) * w;
  const std::vector<int32_t> all = {5, 12, 30, 7, 0, 39, 21, 3};
  for (size_t K : {size_t(1), size_t(3), size_t(8)}) {
    SCOPED_TRACE("K " + std::to_string(K));
    HeadInputs in = headInputs(*pass, std::vector<int32_t>(all.begin(), all.begin() + std::ptrdiff_t(K)), 2);
    // A selector with holes, so both branches of the blend are taken.
    for (size_t p = 0; p < F; p += 7) in.selector[p] = 1;
    // This loop runs after the one that sets ones, so a pixel hit by both ends as 0: pixel 14 is a
    // multiple of 7 and also 3 + 11.
    for (size_t p = 3; p < F; p += 11) in.selector[p] = 0;

    std::vector<float> input(K * 7 * P);
    // The brackets spell out the order of the additions, because float addition is not associative
    // and the result is compared bit for bit.
    auto pool2 = [&](const float* plane, size_t y, size_t x) {
      return ((((0.0f + plane[2 * y * W + 2 * x]) + plane[2 * y * W + 2 * x + 1]) + plane[(2 * y + 1) * W + 2 * x]) +
              plane[(2 * y + 1) * W + 2 * x + 1]) *
             0.25f;
    };
    for (size_t k = 0; k < K; ++k)
      for (size_t y = 0; y < size_t(h); ++y)
        for (size_t x = 0; x < size_t(w); ++x) {
          // This points at plane 0 of one pixel; adding c * P moves to the same pixel in plane c.
          // P is the size of one half-resolution plane.
          float* at = input.data() + k * 7 * P + y * w + x;
          float diff = 0;
          for (size_t c = 0; c < 3; ++c) {
            at[c * P] = pool2(in.cand.data() + (k * 3 + c) * F, y, x);
            at[(3 + c) * P] = pool2(in.synth.data() + c * F, y, x);
            diff += std::fabs(at[c * P] - at[(3 + c) * P]);
          }
          at[6 * P] = diff / 3.0f;
        }
    std::vector<float> got;
    le::tessera::headInput(in.cand.data(), int(K), in.synth.data(), H, W, &got);
    ASSERT_TRUE(sameBits(got, input));

    le::testing::forEachTarget([&](int) {
      std::vector<float> logits, blend, weights;
      // The convolutions are not written out again: these logits are taken as given and checked
      // against ONNX Runtime in the test above. This test covers what happens before and after
      // them.
      le::tessera::headLogits(pass->head, input, int(K), h, w, &logits);
      pass->headForward(in.cand, int(K), in.synth, in.selector, &blend, &weights);
      ASSERT_EQ(weights.size(), (K + 1) * F);
      // There is one more plane than candidates. The loops below never write it, so it stays 0 and
      // the comparison demands the same of the pass.
      std::vector<float> wantW((K + 1) * F, 0.0f), wantB(3 * F);
      for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) {
          // Half-pixel-centred source rows and columns.
          auto tap = [](int o, int n, int* a, int* b, float* f) {
            // Output pixel o maps to (o + 0.5) / 2 - 0.5 in the half-resolution plane: 0 gives
            // -0.25, clamped to 0, then 0.25, 0.75, 1.25 and so on. At the far end the second tap
            // is limited to n - 1, so the last pixel reads the same source twice.
            float s = (float(o) + 0.5f) * 0.5f - 0.5f;
            s = s < 0 ? 0 : s;
            *a = int(std::floor(s));
            *b = std::min(*a + 1, n - 1);
            *f = s - float(*a);
          };
          int y0, y1, x0, x1;
          float fy, fx;
          tap(i, h, &y0, &y1, &fy);
          tap(j, w, &x0, &x1, &fx);
          const size_t p = size_t(i) * W + j;
          std::vector<float> u(K);
          float m = -1e30f, S = 0;
          for (size_t k = 0; k < K; ++k) {
            const float* L = logits.data() + k * P;
            // Rows are interpolated along x first and then along y, each as (b - a) * f + a. The
            // equivalent a * (1 - f) + b * f would round differently.
            const float top = (L[y0 * w + x1] - L[y0 * w + x0]) * fx + L[y0 * w + x0];
            const float bottom = (L[y1 * w + x1] - L[y1 * w + x0]) * fx + L[y1 * w + x0];
            u[k] = (bottom - top) * fy + top;
            if (u[k] > m) m = u[k];
          }
          // Subtracting the largest logit first makes the largest exponent 0 and its exponential
          // 1. The sum is then at least 1 for finite logits, and expf cannot overflow. From here u
          // holds exponentials and no longer logits.
          for (size_t k = 0; k < K; ++k) S += (u[k] = expf(u[k] - m));
          for (size_t k = 0; k < K; ++k) wantW[k * F + p] = u[k] / S;
          for (size_t c = 0; c < 3; ++c) {
            float v = 0;
            for (size_t k = 0; k < K; ++k) v += wantW[k * F + p] * in.cand[(k * 3 + c) * F + p];
            wantB[c * F + p] = in.selector[p] ? v : in.synth[c * F + p];
          }
        }
      EXPECT_TRUE(sameBits(weights, wantW));
      EXPECT_TRUE(sameBits(blend, wantB));
    });
  }
}

TEST(BlendHead, WeightsAndBlendEdgeCases) {
  auto pass = passWith(config());
  auto equal = passWith(config());
  // The head can be replaced after construction. This one gives all candidates the same logit, so
  // the weights are known without running the convolutions by hand.
  equal->head = head("equal");
  const size_t F = size_t(pass->win_h) * pass->win_w;
  std::vector<float> blend, weights;

  // K = 1: every weight exactly 1, the blend is the candidate in the selector.
  HeadInputs one = headInputs(*pass, {12}, 2);
  pass->headForward(one.cand, 1, one.synth, one.selector, &blend, &weights);
  ASSERT_EQ(weights.size(), 2 * F);
  for (size_t p = 0; p < F; ++p) {
    ASSERT_EQ(weights[p], 1.0f);
    ASSERT_EQ(weights[F + p], 0.0f);
    for (size_t c = 0; c < 3; ++c)
      ASSERT_EQ(bitsOf(blend[c * F + p]), bitsOf(one.selector[p] ? one.cand[c * F + p] : one.synth[c * F + p]));
  }

  // Equal logits: 0.5 each; plane K is zero.
  HeadInputs two = headInputs(*equal, {12, 30}, 2);
  equal->headForward(two.cand, 2, two.synth, two.selector, &blend, &weights);
  for (size_t p = 0; p < F; ++p) {
    ASSERT_EQ(weights[p], 0.5f);
    ASSERT_EQ(weights[F + p], 0.5f);
    ASSERT_EQ(weights[2 * F + p], 0.0f);
  }

  // A zero selector returns the synthesised window bit for bit, while the
  // weights still hold the softmax.
  HeadInputs six = headInputs(*pass, {5, 12, 30, 7, 0, 39}, 2);
  std::fill(six.selector.begin(), six.selector.end(), 0);
  pass->headForward(six.cand, 6, six.synth, six.selector, &blend, &weights);
  EXPECT_TRUE(sameBits(blend, six.synth));
  for (size_t p = 0; p < F; ++p) {
    float sum = 0;
    for (size_t k = 0; k < 6; ++k) sum += weights[k * F + p];
    // The six quotients are rounded one by one, so their sum need not be exactly 1.
    ASSERT_NEAR(sum, 1.0f, 1e-6f);
    ASSERT_EQ(weights[6 * F + p], 0.0f);
  }
  // Two candidates must differ in weight at the first pixel; otherwise a head that ignored its
  // input would also pass the sum check.
  EXPECT_NE(weights[0], weights[F]);

  // K = 0: one plane of zeros; 0 inside the selector, the window outside.
  pass->headForward({}, 0, one.synth, one.selector, &blend, &weights);
  EXPECT_EQ(weights, std::vector<float>(F, 0.0f));
  for (size_t i = 0; i < 3 * F; ++i) ASSERT_EQ(blend[i], one.selector[i % F] ? 0.0f : one.synth[i]);
}

// The rectifiers after the first two convolutions turn NaN into 0. A NaN
// bias makes a hidden channel NaN at every pixel; a bias of -inf makes it
// -inf, which the rectifier certainly turns into 0. Both heads must give the
// same finite logits, weights and blend, bit for bit.
TEST(BlendHead, RectifiersTurnNanIntoZero) {
  auto withNan = passWith(config());
  auto withMinusInf = passWith(config());
  const float nan = std::numeric_limits<float>::quiet_NaN(), minusInf = -std::numeric_limits<float>::infinity();
  for (const auto& [pass, value] : {std::pair{withNan.get(), nan}, std::pair{withMinusInf.get(), minusInf}}) {
    // Both passes are poisoned at the same places, so any difference in the results can come only
    // from how the rectifiers treat the value.
    pass->head.cand0_bias[3] = value;
    pass->head.cand0_bias[15] = value;
    pass->head.cand2_bias[0] = value;
    pass->head.cand2_bias[9] = value;
  }
  const int K = 4, H = withNan->win_h, W = withNan->win_w;
  const HeadInputs in = headInputs(*withNan, {5, 12, 30, 7}, 2);
  auto allFinite = [](const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
  };

  std::vector<float> input, logits, want;
  le::tessera::headInput(in.cand.data(), K, in.synth.data(), H, W, &input);
  le::tessera::headLogits(withNan->head, input, K, H / 2, W / 2, &logits);
  le::tessera::headLogits(withMinusInf->head, input, K, H / 2, W / 2, &want);
  EXPECT_TRUE(allFinite(logits));
  // Finite output alone would not be enough, as a rectifier could turn NaN into some other number.
  // Equality with the -inf head shows that the result was 0.
  EXPECT_TRUE(sameBits(logits, want));

  le::testing::forEachTarget([&](int) {
    std::vector<float> blend, weights, wantBlend, wantWeights;
    withNan->headForward(in.cand, K, in.synth, in.selector, &blend, &weights);
    withMinusInf->headForward(in.cand, K, in.synth, in.selector, &wantBlend, &wantWeights);
    EXPECT_TRUE(allFinite(weights) && allFinite(blend));
    EXPECT_TRUE(sameBits(weights, wantWeights));
    EXPECT_TRUE(sameBits(blend, wantBlend));
  });
}

TEST(BlendHead, UpsamplesHalfPixelCentred) {
  // 64 x 48 window: 32 x 24 half-resolution planes.
  const int h = 24, w = 32;
  std::vector<float> L(2 * size_t(h) * w);
  for (size_t i = 0; i < L.size(); ++i) L[i] = float(i % 97) * 0.37f - float(i % 13);
  std::vector<float> up;
  le::tessera::headUpsample(L, 2, h, w, &up);
  ASSERT_EQ(up.size(), 2 * size_t(48) * 64);
  // The second plane is checked, so that a wrong step from one candidate to the next would show.
  const float* l = L.data() + size_t(h) * w;  // candidate 1
  const float* u = up.data() + size_t(48) * 64;
  auto horiz = [&](int row, int j) {  // row `row` of the logits upsampled along x
    // From j = 1 the source pairs come in twos: 1 and 2 read columns 0 and 1 with fractions 0.25
    // and 0.75, 3 and 4 read columns 1 and 2. Column 0 lies left of the first centre and takes it
    // unblended.
    const int a = j == 0 ? 0 : (j - 1) / 2, b = std::min(a + 1, w - 1);
    const float f = j == 0 ? 0.0f : (j % 2 ? 0.25f : 0.75f);
    return (l[row * w + b] - l[row * w + a]) * f + l[row * w + a];
  };
  for (int j = 0; j < 64; ++j) {
    EXPECT_EQ(bitsOf(u[j]), bitsOf(horiz(0, j))) << j;  // row 0 is half-resolution row 0
    const float top = horiz(0, j), bottom = horiz(1, j);
    EXPECT_EQ(bitsOf(u[64 + j]), bitsOf((bottom - top) * 0.25f + top)) << j;  // 0.75 row 0 + 0.25 row 1
    const float last = horiz(h - 1, j);
    // Output row 47 maps to source row 23.25. Row 24 does not exist, so both taps are row 23.
    EXPECT_EQ(bitsOf(u[47 * 64 + j]), bitsOf((last - last) * 0.25f + last)) << j;  // row h - 1 twice
  }
}

// ------------------------------------------------------------ sequencing

std::vector<FrameResult> runAll(TeethPass& pass, const std::vector<int>& counters, const std::vector<int>& frames,
                                const int32_t* hint = nullptr) {
  const TeethScene& s = scene();
  std::vector<FrameResult> out;
  FrameResult r;
  // Each push hands back the frame before it, so n pushes give n - 1 results and the flush gives
  // the last. The result is copied into out because the next call writes to the same r. The one
  // hint, if given, applies to all frames.
  for (size_t i = 0; i < frames.size(); ++i)
    if (pass.push(counters[i], s.frame(frames[i]), s.mask(frames[i]), hint, &r)) out.push_back(r);
  if (pass.flush(&r)) out.push_back(r);
  return out;
}

TEST(TeethPassSequence, NPushesAndAFlushGiveNResultsInOrder) {
  const TeethScene& s = scene();
  auto pass = passWith(config());
  FrameResult r;
  EXPECT_FALSE(pass->push(0, s.frame(0), s.mask(0), nullptr, &r));
  EXPECT_EQ(r.synth_w_mean, -1.0f);  // untouched
  EXPECT_TRUE(pass->flush(&r));
  EXPECT_FALSE(r.no_patch);
  EXPECT_FALSE(pass->flush(&r));

  // One empty-pi frame among patched ones: each result in its place.
  std::vector<uint8_t> frames(s.synth), pis(s.pi);
  // Only the copied mask is cleared; the comparisons further down read the scene's own masks, and
  // skip frame 4.
  std::fill_n(pis.begin() + 4 * std::ptrdiff_t(s.canvasPixels()), s.canvasPixels(), 0);
  std::vector<FrameResult> got;
  for (int i = 0; i < s.n_frames; ++i) {
    FrameResult out;
    // The -1 marks show which fields a result writes: a patched frame must set both to 0, while
    // the empty frame must leave the mean as it was.
    out.synth_w_mean = out.synth_w_max = -1.0f;
    if (pass->push(i, frames.data() + size_t(i) * s.canvasPixels() * 3, pis.data() + size_t(i) * s.canvasPixels(),
                   nullptr, &out))
      got.push_back(out);
  }
  FrameResult last;
  ASSERT_TRUE(pass->flush(&last));
  got.push_back(last);
  ASSERT_EQ(int(got.size()), s.n_frames);
  for (int i = 0; i < s.n_frames; ++i) {
    SCOPED_TRACE(i);
    const FrameResult& g = got[size_t(i)];
    if (i == 4) {
      EXPECT_TRUE(g.no_patch);
      EXPECT_EQ(g.reason, "empty-pi");
      EXPECT_EQ(g.candidates, 0);
      EXPECT_TRUE(g.patch.empty());
      EXPECT_EQ(g.synth_w_mean, -1.0f);
      continue;
    }
    EXPECT_FALSE(g.no_patch);
    EXPECT_EQ(g.reason, "");
    EXPECT_GE(g.candidates, 1);
    EXPECT_LE(g.candidates, 4);
    ASSERT_EQ(g.patch.size(), s.patchBytes());
    EXPECT_EQ(g.synth_w_mean, 0.0f);
    EXPECT_EQ(g.synth_w_max, 0.0f);
    // Where pi is 0 the patch keeps the frame's bytes; under pi 255 it differs.
    size_t kept = 0, changed = 0;
    for (int r = 0; r < s.stamp.window_h; ++r)
      for (int c = 0; c < s.stamp.window_w; ++c) {
        const size_t at = size_t(s.stamp.window_y0 + r) * s.stamp.canvas_w + size_t(s.stamp.window_x0 + c);
        for (int ch = 0; ch < 3; ++ch) {
          const uint8_t p = g.patch[(size_t(r) * s.stamp.window_w + c) * 3 + ch];
          if (s.mask(i)[at] == 0) {
            ASSERT_EQ(p, s.frame(i)[at * 3 + ch]) << r << "," << c;
            ++kept;
          } else if (p != s.frame(i)[at * 3 + ch]) {
            ++changed;
          }
        }
      }
    // The two counts make sure that both branches were really taken; without them a patch that
    // copied the whole frame would pass.
    EXPECT_GT(kept, 0u);
    EXPECT_GT(changed, 0u);
  }
  // Statistics: 9 more patched frames (and the first one), each with at
  // least the band in its cover; the synth weight is always 0.
  EXPECT_EQ(pass->synth_w_frames, 10u);
  const uint64_t band = uint64_t(s.stamp.band_r1 - s.stamp.band_r0) * (s.stamp.band_c1 - s.stamp.band_c0);
  EXPECT_GE(pass->synth_w_pixels, 10 * band);
  EXPECT_LT(pass->synth_w_pixels, 10 * uint64_t(s.stamp.window_w) * s.stamp.window_h);
  EXPECT_EQ(pass->synth_w_mean_sum, 0.0);
  EXPECT_EQ(pass->synth_w_peak, 0.0);
}

// The patch bytes under pi 255 of an equal-weights head over `set`: the mean
// of the candidates placed for the frame's shift.
void expectBlendOf(const TeethPass& pass, const FrameResult& r, int frame, const std::vector<int32_t>& set) {
  const TeethScene& s = scene();
  const size_t F = size_t(pass.win_h) * pass.win_w;
  const auto windows = pass.gatherWindowsU8(set, s.shifts[2 * frame], s.shifts[2 * frame + 1]);
  // With equal logits each exponential is 1 and the sum is the number of candidates, so 1 / n is
  // exactly what the softmax gives. The values are then added in candidate order, as in the head.
  const float wk = 1.0f / float(set.size());
  const size_t checked = le::tessera::testing::forEachFullBandPixel(s, frame, [&](int i, int j) {
    for (size_t c = 0; c < 3; ++c) {
      float v = 0;
      for (size_t k = 0; k < set.size(); ++k) v += wk * (windows[(k * F + size_t(i) * pass.win_w + j) * 3 + c] / 255.0f);
      ASSERT_EQ(r.patch[(size_t(i) * pass.win_w + j) * 3 + c], le::simd::quantU8Scalar(v)) << i << "," << j;
    }
  });
  // This guards against a scene without full band pixels, where the callback would not run and
  // nothing would be compared. An ASSERT inside the callback leaves only the callback, so the
  // count is still returned.
  EXPECT_GT(checked, 100u);
}

TEST(TeethPassSequence, HysteresisCarriesDonorsOnlyToTheNextCounter) {
  // Equal weights, lookahead 0: a frame's candidates are the kept donors of
  // the frame before (when its counter follows) and then its own list.
  for (bool consecutive : {true, false}) {
    SCOPED_TRACE(consecutive ? "5, 6, 7" : "5, 7");
    auto pass = passWith(config(8, 4, 6, 2, 0));
    pass->head = head("equal");
    const TeethScene& s = scene();
    FrameResult r5, r6;
    ASSERT_FALSE(pass->push(5, s.frame(2), s.mask(2), nullptr, &r5));
    const int second = consecutive ? 6 : 7;
    ASSERT_TRUE(pass->push(second, s.frame(4), s.mask(4), nullptr, &r5));
    // The second push has emitted frame 5, so keep holds its donors and pending holds the next
    // frame with its own list. Both are copied before the flush, which emits that next frame.
    const std::vector<int32_t> keep5 = pass->keep, list = pass->pending.donors;
    ASSERT_EQ(keep5.size(), 2u);
    ASSERT_TRUE(pass->flush(&r6));
    std::vector<int32_t> set;
    if (consecutive) {
      // Expected order: the two kept donors, then the frame's own without repeats, cut at K = 4. A
      // keep of {a, b} and a list of {b, c, d, e} give {a, b, c, d}, so e drops out.
      set = keep5;
      for (int32_t d : list)
        if (std::find(keep5.begin(), keep5.end(), d) == keep5.end()) set.push_back(d);
    } else {
      set = list;
    }
    set.resize(std::min<size_t>(set.size(), 4));
    EXPECT_EQ(r6.candidates, int(set.size()));
    expectBlendOf(*pass, r6, 4, set);
    // The frame 5 donors differ from frame 6's own: the carried ones show.
    EXPECT_NE(keep5[0], list[0]);
  }
}

TEST(TeethPassSequence, LookaheadPutsTheNextFramesDonorsFirst) {
  auto pass = passWith(config(8, 4, 6, 0, 2));
  pass->head = head("equal");
  const TeethScene& s = scene();
  FrameResult r;
  ASSERT_FALSE(pass->push(0, s.frame(2), s.mask(2), nullptr, &r));
  // This has to be copied now, because the next push replaces pending with the following frame.
  const std::vector<int32_t> own = pass->pending.donors;
  ASSERT_TRUE(pass->push(1, s.frame(4), s.mask(4), nullptr, &r));
  const std::vector<int32_t> next = pass->pending.donors;
  // Lookahead is 2, so the first two donors of the following frame lead the set. The frame's own
  // donors fill the remaining places up to K, without those two. Hysteresis is 0 here, so nothing
  // is carried over from before.
  std::vector<int32_t> set(next.begin(), next.begin() + 2);
  for (int32_t d : own)
    if (std::find(set.begin(), set.begin() + 2, d) == set.begin() + 2) set.push_back(d);
  set.resize(std::min<size_t>(set.size(), 4));
  expectBlendOf(*pass, r, 2, set);
  // The last frame has no lookahead: its own donors alone.
  ASSERT_TRUE(pass->flush(&r));
  expectBlendOf(*pass, r, 4, std::vector<int32_t>(next.begin(), next.begin() + 4));
}

TEST(TeethPassSequence, ARetrievalErrorKeepsTheHeldFrame) {
  const TeethScene edge = loadTeethScene("edge/");
  TeethPass pass(edge.bankData(), head("random"), config());
  FrameResult r;
  EXPECT_FALSE(pass.push(0, edge.frame(1), edge.mask(1), nullptr, &r));
  const int32_t down[2] = {1, 0};
  // The hint moves the window one row past the canvas, so retrieval throws. It must do so before
  // the held frame is emitted or replaced; the caller can then still flush frame 0 and get its
  // patch.
  EXPECT_THROW(pass.push(1, edge.frame(0), edge.mask(0), down, &r), std::logic_error);
  ASSERT_TRUE(pass.has_pending);
  EXPECT_EQ(pass.pending.frame, 0);
  ASSERT_TRUE(pass.flush(&r));
  EXPECT_FALSE(r.no_patch);
}

// With a wide pad a donor's offset can place its patch wholly beside or
// above the window: it covers nothing, reads nothing and blends as black.
TEST(TeethPassSequence, DonorsPlacedBesideTheWindowCoverNothing) {
  const TeethScene& s = scene();
  TeethScene far = s;
  far.stamp.pad = 1000;
  for (int d = 0; d < far.n_donors; ++d) {
    // Even donors are offset by 5000 in x and odd ones by -5000; multiples of 3 are also offset by
    // -3000 in y. A shift is limited to the pad of 1000, so none can bring a patch back over the
    // window.
    far.cent[2 * size_t(d)] = far.c_canon[0] + (d % 2 ? -5000 : 5000);
    far.cent[2 * size_t(d) + 1] = far.c_canon[1] + (d % 3 ? 0 : -3000);
  }
  TeethPass pass(far.bankData(), head("random"), config());
  const std::vector<int32_t> donors = {0, 1, 2, 3, 39};
  const auto windows = pass.gatherWindowsU8(donors, 0, 0);
  EXPECT_EQ(windows, std::vector<uint8_t>(windows.size(), 0));
  // The buffer starts as 0xABCD, so the zeros expected below must have been written and not just
  // left there.
  std::vector<uint16_t> half(3 * size_t(pass.win_h) * pass.win_w, 0xABCD);
  pass.canonicalWindowF16(1, half.data());
  EXPECT_EQ(half, std::vector<uint16_t>(half.size(), 0));
  for (int d : donors)
    for (int r = 0; r < pass.win_h; ++r)
      for (int c = 0; c < pass.win_w; ++c) ASSERT_EQ(le::tessera::testing::placedByte(far, d, 0, 0, r, c, 0), -1);

  // The whole road: every candidate is black, so under pi 255 in the band
  // the patch is 0.
  std::vector<int> frames = {0, 1, 2};
  const auto results = runAll(pass, frames, frames);
  ASSERT_EQ(results.size(), 3u);
  for (int f = 0; f < 3; ++f) {
    ASSERT_FALSE(results[size_t(f)].no_patch);
    le::tessera::testing::forEachFullBandPixel(far, f, [&](int i, int j) {
      for (int c = 0; c < 3; ++c) ASSERT_EQ(results[size_t(f)].patch[(size_t(i) * pass.win_w + j) * 3 + c], 0);
    });
  }
}

// ------------------------------------------------------------ pool sizes

// Every patch and score of the scene as one byte string.
std::string sceneDigest() {
  // The raw bytes of scores, lists and patches are appended in a fixed order, so comparing two
  // digests compares every result bit for bit. Scores and patches come from separate passes,
  // because each pass keeps its own mask history.
  const TeethScene& s = scene();
  std::string all;
  for (const char* mode : {"1", "0"}) {
    EnvScope env({{"LE_TESS_EXACT_LIST", mode}});
    TeethPass scores(s.bankData(), head("random"), config());
    for (int i = 0; i < s.n_frames; ++i) {
      const auto o = passFrame(scores, s.frame(i), s.mask(i), s.shifts[2 * i], s.shifts[2 * i + 1]);
      all.append(reinterpret_cast<const char*>(o.coarse.data()), o.coarse.size() * 4);
      all.append(reinterpret_cast<const char*>(o.exact.data()), o.exact.size() * 4);
      all.append(reinterpret_cast<const char*>(o.list.data()), o.list.size() * 4);
    }
    TeethPass pass(s.bankData(), head("random"), config());
    std::vector<int> order(static_cast<size_t>(s.n_frames));
    for (int i = 0; i < s.n_frames; ++i) order[size_t(i)] = i;
    for (const FrameResult& r : runAll(pass, order, order)) all.append(r.patch.begin(), r.patch.end());
  }
  return all;
}

// The child learns where to write from the environment: it re-runs this test
// from the start in a process of its own.
[[noreturn]] void digestChild() {
  const std::string d = sceneDigest();
  // The stream is a temporary, so it is flushed and closed at the end of this statement. That
  // matters because std::exit does not destroy local objects, and a named stream could lose its
  // buffered bytes.
  std::ofstream(std::getenv("LE_TEETH_DIGEST"), std::ios::binary).write(d.data(), std::streamsize(d.size()));
  // The exit code carries the pool size back, so the parent can check that the requested number of
  // threads was really in use.
  std::exit(le::pool::threads());
}

TEST(TeethPassProcess, SameScoresListsAndPatchesForAnyPoolSize) {
  // In this style the child starts the program anew, so its pool is built from the environment set
  // below. A plain fork would inherit the state of a parent that has already used its pool for the
  // digest.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const std::string here = sceneDigest();
  for (int n : {1, 3}) {
    // A child has a process id of its own and would build a different file name. It therefore
    // takes the path from the variable that the parent set, and both use the same file.
    const char* given = std::getenv("LE_TEETH_DIGEST");
    const std::string path = given ? given : ::testing::TempDir() + "teeth_digest_" + std::to_string(getpid());
    {
      const std::string threads = std::to_string(n);
      EnvScope env({{"QUILL_CORE_THREADS", threads.c_str()}, {"LE_TEETH_DIGEST", path.c_str()}});
      // The pool is not expected to exceed the hardware threads: asking for 3 on a machine with 2
      // should exit with 2.
      EXPECT_EXIT(digestChild(), ::testing::ExitedWithCode(std::min<int>(n, int(hw))), "");
    }
    // (A child passes here for the death tests before its own: no throwing.)
    std::ifstream in(path, std::ios::binary);
    const std::string child{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::remove(path.c_str());
    // The strings are compared inside EXPECT_TRUE so that a failure prints the short message and
    // not two long binary strings.
    EXPECT_TRUE(child == here) << n << " threads differ from " << le::pool::threads();
  }
}

}  // namespace
