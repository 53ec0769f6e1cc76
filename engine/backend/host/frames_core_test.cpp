// The direct path on the real core: every frame a session delivers equals
// what the core renders itself for the same drive frame or driver keypoints.
#include <gmock/gmock.h>

#include <memory>

#include "host/core_host.h"

namespace host {
namespace {

using ::testing::ElementsAre;

// A session on the default bundle with the core's own reference renders.
class DirectCore : public CoreHostTest {
 protected:
  void SetUp() override {
    CoreHostTest::SetUp();
    s = openWithThreads(lightBundle());
    ASSERT_NE(s, nullptr);
    ref = std::make_unique<Reference>(lightBundle(), "b1_int8");
    r = ref->frameBytes();
  }
  // The core's driver, made after the session set the encoder's paths.
  ReferenceDriver& driver() {
    if (!driver_) driver_ = std::make_unique<ReferenceDriver>(lightBundle());
    return *driver_;
  }

  Session s = nullptr;
  std::unique_ptr<Reference> ref;
  size_t r = 0;

 private:
  std::unique_ptr<ReferenceDriver> driver_;
};

TEST_F(DirectCore, IdleFramesAreTheDriveFrames) {
  ASSERT_EQ(r, 96u * 64u * 3u);

  std::vector<int> order;
  for (int k = 0; k < 5; ++k) {
    const Pulled p = pullFrame(s, r);
    ASSERT_EQ(p.status, 0);
    ASSERT_TRUE(p.frame);
    EXPECT_EQ(p.kind, 0);
    EXPECT_TRUE(p.rgb == ref->idle(p.index)) << "idle frame " << p.index;
    order.push_back(p.index);
  }
  EXPECT_THAT(order, ElementsAre(0, 1, 2, 3, 0));
  // An explicit index keeps the counter; one past the drive frames is 8.
  const Pulled two = pullFrame(s, r, 2);
  EXPECT_EQ(two.index, 2);
  EXPECT_TRUE(two.rgb == ref->idle(2));
  EXPECT_EQ(pullFrame(s, r).index, 1);
  FrameInfo info;
  std::vector<uint8_t> rgb(r);
  EXPECT_EQ(be.pull()(s, 4, rgb.data(), rgb.size(), info.data()), 8);
  EXPECT_TRUE(info.untouched());
  // Exactly one frame's bytes suffice; one less does not.
  EXPECT_EQ(be.pull()(s, -1, rgb.data(), r, nullptr), 0);
  EXPECT_TRUE(rgb == ref->idle(2));
  EXPECT_EQ(be.pull()(s, -1, rgb.data(), r - 1, info.data()), 7);
  EXPECT_TRUE(info.allZero());
  EXPECT_EQ(rn.pull()(s, rgb.data(), r - 1, nullptr), 2);
}

// S samples, then the end: ceil(S / 640) speech frames (the whole ones
// before the end), each the core's render of the driver's keypoints, then
// idle frames where the counter stood.
TEST_F(DirectCore, SpeechFramesAreTheDriversRenders) {
  const std::vector<int16_t> audio = speech(2000);

  ASSERT_EQ(push(s, audio), 0);
  const std::vector<Frame> early = speechFrames(s, r);
  ASSERT_EQ(end(s), 0);
  const std::vector<Frame> late = speechFrames(s, r);  // stops at the idle frame after the drain
  driver().push(audio);
  expectSameFrames(early, driver().frames(*ref));
  driver().finish();
  expectSameFrames(late, driver().frames(*ref));
  EXPECT_EQ(early.size() + late.size(), static_cast<size_t>(driver().total()));
  EXPECT_EQ(driver().total(), 4);  // ceil(2000 / 640)
  const Pulled idle = pullFrame(s, r);
  EXPECT_EQ(idle.kind, 0);
  EXPECT_EQ(idle.index, 1);
  EXPECT_TRUE(idle.rgb == ref->idle(1));
}

// Audio pushed after the end and before the drain is held, and follows as
// the next utterance from template frame 0.
TEST_F(DirectCore, AudioAfterTheEndFollows) {
  const std::vector<int16_t> first = speech(1300, 1), second = speech(900, 2);

  ASSERT_EQ(push(s, first), 0);
  ASSERT_EQ(end(s), 0);
  ASSERT_EQ(push(s, second), 0);
  // All of the first utterance, then the pull that drains it: no frame.
  const std::vector<Frame> one = speechFrames(s, r);
  driver().push(first);
  driver().finish();
  expectSameFrames(one, driver().frames(*ref));
  ASSERT_EQ(end(s), 0);
  const std::vector<Frame> two = speechFrames(s, r);
  driver().reset();
  driver().push(second);
  driver().finish();
  expectSameFrames(two, driver().frames(*ref));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two.front().index, 0);
}

TEST_F(DirectCore, InterruptGivesIdleNext) {
  // Enough audio for the driver to yield frames before the end.
  ASSERT_EQ(push(s, speech(32000)), 0);
  const Pulled spoken = pullFrame(s, r);
  ASSERT_EQ(spoken.kind, 1);
  ASSERT_EQ(pullFrame(s, r).kind, 1);
  ASSERT_EQ(rn.interrupt()(s), 0);
  const Pulled idle = pullFrame(s, r);
  EXPECT_EQ(idle.kind, 0);
  EXPECT_EQ(idle.index, 0);
  EXPECT_TRUE(idle.rgb == ref->idle(0));
}

// A bundle without the driver's members: push answers 10 on both tables,
// idle frames are served.
TEST_F(CoreHostTest, NoDriverServesIdleFrames) {
  const std::string dir = fixturePath("plugin/b24_fp32");
  Session s = openWithThreads(dir);
  ASSERT_NE(s, nullptr);
  Reference ref(dir, "b24_fp32");
  const std::vector<int16_t> audio = speech(640);
  EXPECT_EQ(push(s, audio), 10);
  EXPECT_EQ(rn.push()(s, audio.data(), audio.size()), 10);
  EXPECT_EQ(end(s), 0);
  for (int k = 0; k < 5; ++k) {
    const Pulled p = pullFrame(s, ref.frameBytes());
    EXPECT_EQ(p.index, k % 4);
    EXPECT_TRUE(p.rgb == ref.idle(k % 4));
  }
}

TEST_F(CoreHostTest, NoDriveFramesGivesEight) {
  Session s = openWithThreads(fixturePath("plugin/no_drive"));
  ASSERT_NE(s, nullptr);
  std::vector<uint8_t> rgb(96 * 64 * 3);
  FrameInfo info;
  EXPECT_EQ(be.pull()(s, -1, rgb.data(), rgb.size(), info.data()), 8);
  EXPECT_TRUE(info.untouched());
  EXPECT_EQ(rn.pull()(s, rgb.data(), rgb.size(), nullptr), 14);
}

}  // namespace
}  // namespace host
