// A probe family compiled like every kernel: each copy reports the Highway
// target it was compiled for, so the tests see which copy an entry reached.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compute/dispatch_test.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

namespace le::simd {
namespace HWY_NAMESPACE {
int64_t ProbeTarget(int bias) { return static_cast<int64_t>(HWY_TARGET) + bias; }
}  // namespace HWY_NAMESPACE
}  // namespace le::simd

#if HWY_ONCE
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "compute/dispatch.h"

namespace le::simd {
LE_SIMD_ENTRY(ProbeTarget, probeTarget, int64_t, (int bias), (bias))
}  // namespace le::simd

// A second family, to see that the first call of one settles the other.
namespace le::simd::N_SSSE3 { int64_t OtherProbe(int b) { return ProbeTarget(b); } }
namespace le::simd::N_SSE4 { int64_t OtherProbe(int b) { return ProbeTarget(b); } }
namespace le::simd::N_AVX2 { int64_t OtherProbe(int b) { return ProbeTarget(b); } }
namespace le::simd::N_AVX3 { int64_t OtherProbe(int b) { return ProbeTarget(b); } }
namespace le::simd::N_AVX3_DL { int64_t OtherProbe(int b) { return ProbeTarget(b); } }
namespace le::simd {
LE_SIMD_FORWARDS(OtherProbe, int64_t, (int bias), (bias))
std::atomic<int> otherInits{0};
LE_SIMD_TABLE(OtherProbe, int64_t, (int bias), (bias))
int64_t otherProbe(int bias) {
  if (chosenSlot() == 0) otherInits.fetch_add(1);
  return LE_SIMD_CALL(OtherProbe, (bias));
}
}  // namespace le::simd

namespace {

using le::simd::chosenTargetWord;
namespace lt = le::simd::testing;

int64_t realSupported() {
  hwy::SetSupportedTargetsForTest(0);
  return hwy::SupportedTargets();
}

class DispatchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    hwy::SetSupportedTargetsForTest(0);
    lt::resetChoice();
  }
};

TEST_F(DispatchTest, UnchosenWordIsOneAndFirstCallPublishesSupportedBits) {
  lt::resetChoice();
  EXPECT_EQ(chosenTargetWord().load(), 1);
  const int64_t sup = realSupported();
  const int64_t got = le::simd::probeTarget(0);
  const uint64_t word = static_cast<uint64_t>(chosenTargetWord().load());
  EXPECT_EQ(word, ((static_cast<uint64_t>(sup) << 1) & 0xffff) | 0x10000);
  EXPECT_EQ(word & 1, 0u);
  // The best compiled target this processor supports answered.
  EXPECT_EQ(got, sup & -sup);
  EXPECT_EQ(le::simd::probeTarget(5), got + 5);
}

TEST_F(DispatchTest, SelectionFollowsTheReportedTargets) {
  const int64_t real = realSupported();
  struct Case {
    int64_t reported;
    int slot;
  } cases[] = {
      {HWY_AVX3_DL | HWY_AVX3 | HWY_AVX2 | HWY_SSE4 | HWY_SSSE3, 8},
      {HWY_AVX3 | HWY_AVX2 | HWY_SSE4 | HWY_SSSE3, 9},
      {HWY_AVX2 | HWY_SSE4 | HWY_SSSE3, 10},
      {HWY_SSE4 | HWY_SSSE3, 12},
      {HWY_SSSE3, 13},
      {0, 16},  // nothing compiled is supported: the SSSE3 fallback slot
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    // SetSupportedTargetsForTest(0) means "no mock"; an empty set is
    // modelled with a target that has no copy here.
    hwy::SetSupportedTargetsForTest(c.reported ? c.reported : HWY_SCALAR);
    lt::resetChoice();
    EXPECT_EQ(le::simd::slotOf(le::simd::chooseTarget()), c.slot);
    const int64_t expectTarget = c.slot == 16 ? HWY_SSSE3 : (1ll << (c.slot - 1));
    if ((real & expectTarget) == 0) continue;  // that copy cannot run here
    lt::resetChoice();
    EXPECT_EQ(le::simd::probeTarget(0), expectTarget);
  }
}

TEST_F(DispatchTest, EveryCompiledCopyRunsWhenForced) {
  const auto slots = lt::supportedSlots();
  ASSERT_FALSE(slots.empty());
  for (int slot : slots) {
    lt::forceSlot(slot);
    EXPECT_EQ(le::simd::probeTarget(0), 1ll << (slot - 1)) << lt::slotName(slot);
  }
}

TEST_F(DispatchTest, FirstCallSettlesEveryFamilyAndRacesAgree) {
  lt::resetChoice();
  le::simd::otherInits = 0;
  std::vector<std::thread> ts;
  std::vector<int64_t> got(8);
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { got[i] = le::simd::probeTarget(0); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()).size(), 1u);
  EXPECT_EQ(le::simd::otherProbe(0), got[0]);
  EXPECT_EQ(le::simd::otherInits.load(), 0);
}

TEST_F(DispatchTest, TargetNameIgnoresTheChoice) {
  lt::resetChoice();
  const std::string before = le::simd::target();
  le::simd::probeTarget(0);
  EXPECT_EQ(before, le::simd::target());
  hwy::SetSupportedTargetsForTest(HWY_AVX2 | HWY_SSE4);
  EXPECT_STREQ(le::simd::target(), "AVX2");
  hwy::SetSupportedTargetsForTest(1ll << 13);  // a bit with no compiled copy
  EXPECT_STREQ(le::simd::target(), "SSE2");
  hwy::SetSupportedTargetsForTest(HWY_NEON);
  EXPECT_STREQ(le::simd::target(), "NEON");
  EXPECT_STREQ(lt::slotName(10), "AVX2");
  EXPECT_STREQ(lt::slotName(14), "SSE2");
}

}  // namespace
#endif  // HWY_ONCE
