// Audio and frames on the scripted core: the direct path's states, idle
// frames, failures, and the utterance producer's hand-over of held audio.
#include <gmock/gmock.h>

#include "host/fake_host.h"

namespace host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Pulled {
  int32_t status;
  int32_t index, kind;
  bool frame;
};

class DirectPath : public FakeCoreTest {
 protected:
  // A back-end pull that checks the record and the picture of whatever came.
  Pulled pullChecked(Session s, int32_t driveIndex = -1) {
    FrameInfo info;
    std::vector<uint8_t> rgb;
    const int32_t status = pull(s, info, rgb, driveIndex);
    if (status != 0) return {status, -1, -1, false};
    if (info.allZero()) {
      EXPECT_EQ(rgb, std::vector<uint8_t>(kFakeFrameBytes, 0xee)) << "no frame, yet bytes were written";
      return {0, -1, -1, false};
    }
    EXPECT_EQ(info.size(), static_cast<int32_t>(kFakeFrameBytes));
    EXPECT_EQ(info.valid(), 1);
    EXPECT_TRUE(std::all_of(info.bytes.begin() + 16, info.bytes.end(), [](uint8_t b) { return b == 0; }));
    const int tag = info.kind() == 0 ? fake_core::driveTag(info.index()) : fake_core::speechTag(info.index());
    EXPECT_EQ(rgb, fakePicture(tag)) << "kind " << info.kind() << " index " << info.index();
    return {0, info.index(), info.kind(), true};
  }
  // The trace line of a push of n samples from first to last.
  static std::string pushEvent(int n, int first, int last) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "a2x_push(%d first=%.9g last=%.9g)", n, first / 32768.0, last / 32768.0);
    return buf;
  }
  // Pulls until a pull brings no speech frame; the speech indices in order.
  std::vector<int> speech(Session s, int limit = 100) {
    std::vector<int> out;
    for (int k = 0; k < limit; ++k) {
      const Pulled p = pullChecked(s);
      if (p.status != 0 || !p.frame || p.kind != 1) break;
      out.push_back(p.index);
    }
    return out;
  }
};

TEST_F(DirectPath, IdleFramesCycleTheDriveFrames) {
  Session s = open();
  ASSERT_NE(s, nullptr);
  std::vector<int> seen;
  for (int k = 0; k < 5; ++k) {
    const Pulled p = pullChecked(s);
    ASSERT_TRUE(p.frame);
    EXPECT_EQ(p.kind, 0);
    seen.push_back(p.index);
  }
  EXPECT_THAT(seen, ElementsAre(0, 1, 2, 3, 0));
  // An explicit index leaves the counter where it stood.
  EXPECT_EQ(pullChecked(s, 2).index, 2);
  EXPECT_EQ(pullChecked(s).index, 1);
  // One past the drive frames: 8, and the record untouched.
  FrameInfo info;
  std::vector<uint8_t> rgb;
  EXPECT_EQ(pull(s, info, rgb, 4), 8);
  EXPECT_TRUE(info.untouched());
  EXPECT_EQ(pullChecked(s).index, 2);
  // A buffer of exactly one frame is enough; one byte less is not.
  rgb.assign(kFakeFrameBytes, 0);
  EXPECT_EQ(be.pull()(s, -1, rgb.data(), kFakeFrameBytes, nullptr), 0);
  EXPECT_EQ(rgb, fakePicture(fake_core::driveTag(3)));
  EXPECT_EQ(be.pull()(s, -1, rgb.data(), kFakeFrameBytes - 1, nullptr), 7);
  EXPECT_EQ(rn.pull()(s, rgb.data(), kFakeFrameBytes - 1, nullptr), 2);
  RendererFrame rf;
  EXPECT_EQ(rn.pull()(s, rgb.data(), kFakeFrameBytes, rf.data()), 0);
  EXPECT_EQ(rf.index(), 0u);
  EXPECT_EQ(rf.kind(), 0u);
}

TEST_F(DirectPath, NoDriveFramesGivesEight) {
  core.set("drive_frames", 0);
  Session s = open();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(pullChecked(s).status, 8);
  EXPECT_THAT(core.events("render_drive("), ElementsAre("render_drive(0)"));
}

// S samples then the end: ceil(S / 640) speech frames, rendered from the
// driver's keypoints, then idle frames where the counter stood.
TEST_F(DirectPath, SpeechThenEndThenIdle) {
  Session s = open();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(pullChecked(s).index, 0);  // idle frame 0
  std::vector<int16_t> audio = samples(1500, -700);
  audio.front() = -32768;
  audio.back() = 32767;
  core.clearTrace();
  ASSERT_EQ(push(s, audio), 0);
  EXPECT_THAT(core.events("a2x_push"), ElementsAre(pushEvent(1500, -32768, 32767)));
  // Before the end only whole frames come; then the driver waits.
  EXPECT_THAT(speech(s), ElementsAre(0, 1));
  FrameInfo waiting;
  std::vector<uint8_t> rgb;
  EXPECT_EQ(pull(s, waiting, rgb), 0);
  EXPECT_TRUE(waiting.allZero());
  RendererFrame none;
  EXPECT_EQ(rn.pull()(s, rgb.data(), rgb.size(), none.data()), 1);
  EXPECT_TRUE(none.untouched());

  ASSERT_EQ(be.push()(s, nullptr, 0), 0);
  EXPECT_THAT(speech(s), ElementsAre(2));
  EXPECT_THAT(core.events("render_kp("),
              ElementsAre("render_kp(0, 0, 0.5)", "render_kp(1, 1, 1.5)", "render_kp(2, 2, 2.5)"));
  // The pull that found the utterance drained served the idle frame.
  EXPECT_THAT(core.events("render_drive("), ElementsAre("render_drive(1)"));
  EXPECT_THAT(core.events("a2x_"), ElementsAre(pushEvent(1500, -32768, 32767), "a2x_finish", "a2x_reset(0, 1, 1)"));
  EXPECT_EQ(pullChecked(s).index, 2);
}

// Audio pushed after the end and before the drain is held; the pull that
// drains the utterance brings no frame and starts the held audio.
TEST_F(DirectPath, AudioAfterTheEndIsReplayed) {
  Session s = open();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(push(s, samples(1280)), 0);
  ASSERT_EQ(be.push()(s, nullptr, 0), 0);
  ASSERT_EQ(be.push()(s, nullptr, 0), 0);  // a second end does nothing
  ASSERT_EQ(push(s, samples(700, 5)), 0);
  ASSERT_EQ(push(s, samples(300, 9)), 0);
  EXPECT_THAT(core.events("a2x_"),
              ElementsAre("a2x_create(" + bundle.path() + ", " + std::to_string(hardwareRuleThreads()) + ")",
                          "a2x_reset(0, 1, 1)", pushEvent(1280, 0, 1279), "a2x_finish"));
  core.clearTrace();
  EXPECT_THAT(speech(s), ElementsAre(0, 1));
  // The pull that drained the utterance (status 0, no frame: speech() stops
  // there) started the held audio as one push.
  EXPECT_THAT(core.events("a2x_"), ElementsAre("a2x_reset(0, 1, 1)", pushEvent(1000, 5, 308)));
  EXPECT_THAT(core.events("render_drive("), IsEmpty());
  // The replayed audio is the next utterance, from template frame 0.
  ASSERT_EQ(rn.flush()(s), 0);
  EXPECT_THAT(speech(s), ElementsAre(0, 1));
  EXPECT_EQ(pullChecked(s).kind, 0);
}

TEST_F(DirectPath, EndWithoutAudioDoesNothing) {
  Session s = open();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(be.push()(s, nullptr, 0), 0);
  ASSERT_EQ(rn.flush()(s), 0);
  // The renderer's push of 0 samples does not end the input either.
  const int16_t one[1] = {0};
  ASSERT_EQ(rn.push()(s, one, 0), 0);
  EXPECT_THAT(core.events("a2x_finish"), IsEmpty());
  EXPECT_EQ(pullChecked(s).kind, 0);
  ASSERT_EQ(push(s, samples(640)), 0);
  ASSERT_EQ(rn.push()(s, one, 0), 0);
  EXPECT_THAT(core.events("a2x_finish"), IsEmpty());
  ASSERT_EQ(rn.flush()(s), 0);
  EXPECT_THAT(core.events("a2x_finish"), ElementsAre("a2x_finish"));
}

// A barge-in in every state returns to idle: the next pull is an idle frame
// and the held audio is gone.
TEST_F(DirectPath, InterruptReturnsToIdle) {
  Session s = open();
  ASSERT_NE(s, nullptr);
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "draining" : "speaking");
    ASSERT_EQ(push(s, samples(2560)), 0);
    if (ended) {
      ASSERT_EQ(rn.flush()(s), 0);
      ASSERT_EQ(push(s, samples(640)), 0);  // held
    }
    const Pulled first = pullChecked(s);
    ASSERT_EQ(first.kind, 1);
    core.clearTrace();
    ASSERT_EQ(rn.interrupt()(s), 0);
    EXPECT_THAT(core.events("a2x_"), ElementsAre("a2x_reset(0, 1, 1)"));
    EXPECT_EQ(pullChecked(s).kind, 0);
    EXPECT_EQ(pullChecked(s).kind, 0);
    EXPECT_THAT(core.events("a2x_push"), IsEmpty());
  }
  // And speech starts again from there.
  ASSERT_EQ(push(s, samples(640)), 0);
  EXPECT_THAT(speech(s), ElementsAre(0));
}

TEST_F(DirectPath, WithoutDriverPushIsRefusedAndIdleServed) {
  core.set("a2x_create_fails", 1);
  Session s = open();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(push(s, samples(640)), 10);
  EXPECT_EQ(be.push()(s, nullptr, 0), 0);
  EXPECT_EQ(rn.interrupt()(s), 0);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(pullChecked(s).index, k % 4);
  EXPECT_THAT(core.events("a2x_reset"), IsEmpty());
}

// A driver that stops short of its total: 8 on every pull until a barge-in.
TEST_F(DirectPath, DriverStoppingShortKeepsFailing) {
  core.set("a2x_short", 1);
  Session s = open();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(push(s, samples(1920)), 0);
  ASSERT_EQ(be.push()(s, nullptr, 0), 0);
  EXPECT_THAT(speech(s), ElementsAre(0, 1));
  for (int k = 0; k < 3; ++k) {
    FrameInfo info;
    std::vector<uint8_t> rgb;
    EXPECT_EQ(pull(s, info, rgb), 8);
    EXPECT_TRUE(info.untouched());
    EXPECT_EQ(rn.pull()(s, rgb.data(), rgb.size(), nullptr), 14);
  }
  ASSERT_EQ(rn.interrupt()(s), 0);
  EXPECT_EQ(pullChecked(s).kind, 0);
}

// A failed render still uses up what it rendered: the idle counter moves on
// and the driver's frame counts toward its total.
TEST_F(DirectPath, RenderFailureConsumesItsFrame) {
  core.set("render_fail_at", 2);
  Session s = open();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(pullChecked(s).index, 0);
  EXPECT_EQ(pullChecked(s).status, 8);
  EXPECT_EQ(pullChecked(s).index, 2);

  core.set("render_fail_at", 5);  // the second speech frame
  ASSERT_EQ(push(s, samples(1920)), 0);
  ASSERT_EQ(be.push()(s, nullptr, 0), 0);
  EXPECT_EQ(pullChecked(s).index, 0);
  EXPECT_EQ(pullChecked(s).status, 8);
  EXPECT_EQ(pullChecked(s).index, 2);
  // Drained without a shortfall: the idle frame follows.
  const Pulled idle = pullChecked(s);
  EXPECT_EQ(idle.kind, 0);
  EXPECT_EQ(idle.index, 3);
}

// A driver refusing audio is a failed push, and the state stays as it was;
// audio held for a replay that the driver refuses is reported, not lost
// silently.
TEST_F(DirectPath, RefusedAudio) {
  Session s = open();
  ASSERT_NE(s, nullptr);
  for (const int answer : {0, -1}) {
    core.set("a2x_push_result", answer);
    EXPECT_EQ(push(s, samples(640)), 8);
    EXPECT_EQ(rn.push()(s, samples(640).data(), 640), 14);
    EXPECT_EQ(pullChecked(s).kind, 0);
  }
  core.set("a2x_push_result", 1);
  ASSERT_EQ(push(s, samples(640)), 0);
  ASSERT_EQ(be.push()(s, nullptr, 0), 0);
  ASSERT_EQ(push(s, samples(640)), 0);  // held for the replay
  core.set("a2x_push_result", 0);
  EXPECT_THAT(speech(s), ElementsAre(0));
  // speech() stopped at the failing replay; the session is idle again.
  EXPECT_EQ(pullChecked(s).kind, 0);
  EXPECT_THAT(core.events("a2x_reset"), ElementsAre("a2x_reset(0, 1, 1)", "a2x_reset(0, 1, 1)"));
}

TEST_F(DirectPath, ScratchFollowsTheFrameSize) {
  core.set("width", 1);
  core.set("height", 1);
  Session small = open();
  core.set("width", 33);
  core.set("height", 17);
  Session large = open();
  ASSERT_TRUE(small && large);
  // Odd sizes cover the copy's tail; the pictures must match byte for byte.
  std::vector<uint8_t> rgb(33 * 17 * 3);
  FrameInfo info;
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(be.pull()(small, -1, rgb.data(), 3, info.data()), 0);
    EXPECT_EQ(std::vector<uint8_t>(rgb.begin(), rgb.begin() + 3), fakePicture(fake_core::driveTag(k), 1));
    ASSERT_EQ(be.pull()(large, -1, rgb.data(), rgb.size(), info.data()), 0);
    EXPECT_EQ(rgb, fakePicture(fake_core::driveTag(k), 33 * 17));
  }
}

// ---- Utterance producer -------------------------------------------------------------

class UtteranceProducer : public FakeCoreTest {
 protected:
  void SetUp() override {
    FakeCoreTest::SetUp();
    setEnv("VELMORA_LUMETH2_PRODUCER", "utterance");
  }
  // Engine calls of the trace, without the ready polls.
  std::vector<std::string> engineCalls() {
    std::vector<std::string> out;
    for (const std::string& e : core.events("utt_"))
      if (e.rfind("utt_create", 0) != 0) out.push_back(e);
    return out;
  }
  // A back-end pull: the engine's frame record as the plug-in reports it.
  Pulled pullFrame(Session s) {
    FrameInfo info;
    std::vector<uint8_t> rgb;
    const int32_t status = pull(s, info, rgb);
    if (status != 0) return {status, -1, -1, false};
    if (info.allZero()) return {0, -1, -1, false};
    EXPECT_EQ(info.size(), static_cast<int32_t>(kFakeFrameBytes));
    EXPECT_EQ(info.valid(), 1);
    EXPECT_EQ(rgb, fakePicture(fake_core::engineTag(info.index())));
    return {0, info.index(), info.kind(), true};
  }
};

// Audio pushed while the engine warms up is held, and handed over in order
// and before newer audio by the first push, pull or end that finds the
// engine ready.
TEST_F(UtteranceProducer, HeldAudioHandedOverInOrder) {
  enum Trigger { kPush, kPull, kEnd };
  for (const Trigger trigger : {kPush, kPull, kEnd}) {
    SCOPED_TRACE(trigger);
    core.set("utt_warm_polls", 2);
    Session s = open();
    ASSERT_NE(s, nullptr);
    core.clearTrace();
    ASSERT_EQ(push(s, samples(3, 10)), 0);
    ASSERT_EQ(push(s, samples(2, 20)), 0);
    EXPECT_THAT(engineCalls(), IsEmpty());
    // The held samples go over as one piece.
    std::vector<std::string> expected = {"utt_push(5: 10 11 12 20 21)"};
    if (trigger == kPush) {
      ASSERT_EQ(push(s, samples(4, 30)), 0);
      expected.push_back("utt_push(4: 30 31 32 33)");
    } else if (trigger == kPull) {
      EXPECT_EQ(pullFrame(s).kind, 1);
    } else {
      ASSERT_EQ(be.push()(s, nullptr, 0), 0);
      expected.push_back("utt_end");
    }
    EXPECT_EQ(engineCalls(), expected);
    close(s);
  }
}

// Ends of input during warm-up keep their places among the held audio.
TEST_F(UtteranceProducer, EndsDuringWarmUpFollowTheirAudio) {
  core.set("utt_warm_polls", 100);
  Session s = open();
  ASSERT_NE(s, nullptr);
  core.clearTrace();
  ASSERT_EQ(push(s, samples(700, 1)), 0);
  ASSERT_EQ(be.push()(s, nullptr, 0), 0);
  ASSERT_EQ(rn.push()(s, samples(5, 50).data(), 5), 0);
  ASSERT_EQ(rn.flush()(s), 0);
  ASSERT_EQ(rn.flush()(s), 0);
  ASSERT_EQ(push(s, samples(6, 60)), 0);
  EXPECT_THAT(engineCalls(), IsEmpty());
  core.set("utt_warm_polls", 0);
  EXPECT_EQ(pullFrame(s).kind, 1);
  EXPECT_THAT(engineCalls(), ElementsAre("utt_push(700 first=1 last=700)", "utt_end", "utt_push(5: 50 51 52 53 54)",
                                         "utt_end", "utt_end", "utt_push(6: 60 61 62 63 64 65)"));
  // An end with nothing held goes straight to the engine.
  core.clearTrace();
  ASSERT_EQ(rn.flush()(s), 0);
  EXPECT_THAT(engineCalls(), ElementsAre("utt_end"));
}

// A failed warm-up (255 as the core's exported interface has it, -1 as the
// engine itself answers): push reports 8 and drops what was held; pull still
// serves the engine's idle frames.
TEST_F(UtteranceProducer, FailedWarmUpRefusesAudio) {
  for (const int failed : {255, -1}) {
    SCOPED_TRACE(failed);
    core.set("utt_warm_polls", 1);
    core.set("utt_ready_final", failed);
    core.set("utt_idle", 1);
    Session s = open();
    ASSERT_NE(s, nullptr);
    core.clearTrace();
    ASSERT_EQ(push(s, samples(640)), 0);  // still warming: held
    EXPECT_EQ(push(s, samples(640)), 8);
    EXPECT_EQ(rn.push()(s, samples(640).data(), 640), 14);
    for (int k = 0; k < 3; ++k) {
      const Pulled p = pullFrame(s);
      EXPECT_TRUE(p.frame);
      EXPECT_EQ(p.kind, 0);
    }
    EXPECT_EQ(be.push()(s, nullptr, 0), 0);
    EXPECT_THAT(engineCalls(), ElementsAre("utt_end"));
    close(s);
  }
}

TEST_F(UtteranceProducer, EngineRefusingAudioIsAFailedPush) {
  core.set("utt_push_result", 0);
  Session s = open();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(push(s, samples(640)), 8);
  EXPECT_EQ(rn.push()(s, samples(640).data(), 640), 14);
}

// The engine's frames pass through with its kinds and source indices; the
// renderer's pull answers 1 while none is ready.
TEST_F(UtteranceProducer, EngineFramesAndKinds) {
  Session s = open();
  ASSERT_NE(s, nullptr);
  std::vector<uint8_t> rgb(kFakeFrameBytes);
  RendererFrame none;
  EXPECT_EQ(rn.pull()(s, rgb.data(), rgb.size(), none.data()), 1);
  EXPECT_TRUE(none.untouched());
  FrameInfo empty;
  std::vector<uint8_t> buffer;
  EXPECT_EQ(pull(s, empty, buffer), 0);
  EXPECT_TRUE(empty.allZero());

  ASSERT_EQ(push(s, samples(1281)), 0);
  ASSERT_EQ(rn.flush()(s), 0);
  std::vector<std::pair<int, int>> frames;
  for (Pulled p = pullFrame(s); p.frame; p = pullFrame(s)) frames.emplace_back(p.kind, p.index);
  EXPECT_THAT(frames, ElementsAre(std::pair(1, 0), std::pair(1, 1), std::pair(1, 2), std::pair(2, 3)));
  core.set("utt_idle", 1);
  const Pulled idle = pullFrame(s);
  EXPECT_EQ(idle.kind, 0);
  // Drive indices mean nothing to the engine; a short buffer is refused first.
  EXPECT_EQ(be.pull()(s, 3, rgb.data(), rgb.size() - 1, nullptr), 7);
}

TEST_F(UtteranceProducer, InterruptDropsHeldAudio) {
  core.set("utt_warm_polls", 2);
  Session s = open();
  ASSERT_NE(s, nullptr);
  core.clearTrace();
  ASSERT_EQ(push(s, samples(640, 1)), 0);
  ASSERT_EQ(be.push()(s, nullptr, 0), 0);
  ASSERT_EQ(rn.interrupt()(s), 0);
  ASSERT_EQ(push(s, samples(640, 7)), 0);
  EXPECT_THAT(engineCalls(), ElementsAre("utt_interrupt", "utt_push(640 first=7 last=646)"));
}

}  // namespace
}  // namespace host
