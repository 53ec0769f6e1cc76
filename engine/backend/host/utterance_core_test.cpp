// The utterance producer on the real core: the engine's frames and kinds
// come through both tables, audio held during warm-up reaches the engine,
// and a failed warm-up refuses audio while idle frames go on.
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "host/core_host.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(60);  // sanitizer builds are slow

class UtteranceCore : public CoreHostTest {
 protected:
  void SetUp() override {
    CoreHostTest::SetUp();
    setEnv("VELMORA_LUMETH2_PRODUCER", "utterance");
  }

  // Back-end pulls until a frame comes (kind, index), or -1 after the wait.
  std::pair<int, int> nextFrame(Session s, size_t frameBytes) {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      const Pulled p = pullFrame(s, frameBytes);
      EXPECT_EQ(p.status, 0);
      if (p.status != 0) break;
      if (p.frame) return {p.kind, p.index};
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {-1, -1};
  }
};

// Audio pushed at once after open (while the engine most likely still
// warms up) and its end: one speech frame per 640 samples begun, then the
// ramp back to rest (kind 2), then idle frames; every frame the size of the
// canvas.
TEST_F(UtteranceCore, SpeechThenRampThenIdle) {
  Session s = openWithThreads(lightBundle());
  ASSERT_NE(s, nullptr);
  const size_t r = 96 * 64 * 3;
  const std::vector<int16_t> audio = speech(3000);
  ASSERT_EQ(push(s, std::vector<int16_t>(audio.begin(), audio.begin() + 1000)), 0);
  ASSERT_EQ(push(s, std::vector<int16_t>(audio.begin() + 1000, audio.end())), 0);
  ASSERT_EQ(end(s), 0);

  std::vector<int> kinds;
  while (kinds.size() < 40) {
    const auto [kind, index] = nextFrame(s, r);
    ASSERT_NE(kind, -1) << "no frame in time";
    EXPECT_GE(index, 0);
    EXPECT_LT(index, 6);
    if (kinds.empty() || kinds.back() != kind || kind != 0) kinds.push_back(kind);
    if (kind == 0 && std::count(kinds.begin(), kinds.end(), 2) > 0) break;
  }
  // Idle frames may come first, while the engine warms up.
  while (!kinds.empty() && kinds.front() == 0) kinds.erase(kinds.begin());
  std::vector<int> expected(5, 1);  // ceil(3000 / 640)
  expected.insert(expected.end(), 6, 2);
  expected.push_back(0);
  EXPECT_EQ(kinds, expected);
}

// The renderer's pull: 1 while no frame waits (the host pulls faster than
// the engine makes frames), the engine's kinds in its records otherwise.
TEST_F(UtteranceCore, RendererPullAndKinds) {
  Session s = nullptr;
  ASSERT_EQ(rn.open()(nullptr, lightBundle().c_str(), nullptr, R"({"threads": 2})", &s), 0);
  const size_t r = 96 * 64 * 3;
  std::vector<uint8_t> rgb(r);
  bool sawNone = false;
  for (int k = 0; k < 10000 && !sawNone; ++k) {
    RendererFrame f;
    const int32_t status = rn.pull()(s, rgb.data(), rgb.size(), f.data());
    ASSERT_TRUE(status == 0 || status == 1) << status;
    if (status == 1) {
      EXPECT_TRUE(f.untouched());
      sawNone = true;
    }
  }
  EXPECT_TRUE(sawNone);

  // Wait until the engine is ready (held audio would be handed over anyway).
  const std::vector<int16_t> audio = speech(1280);
  ASSERT_EQ(rn.push()(s, audio.data(), audio.size()), 0);
  ASSERT_EQ(rn.flush()(s), 0);
  std::vector<uint32_t> kinds;
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline && std::count(kinds.begin(), kinds.end(), 2u) == 0) {
    RendererFrame f;
    const int32_t status = rn.pull()(s, rgb.data(), rgb.size(), f.data());
    ASSERT_TRUE(status == 0 || status == 1) << status;
    if (status == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    EXPECT_EQ(f.size(), 40u);
    EXPECT_EQ(f.valid(), 1u);
    EXPECT_EQ(f.frameBytes(), r);
    EXPECT_LT(f.index(), 6u);
    kinds.push_back(f.kind());
  }
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 1u), 2);
  EXPECT_GE(std::count(kinds.begin(), kinds.end(), 2u), 1);
  rn.close()(s);
}

// A barge-in mid-utterance: no further speech frame, the ramp back to rest,
// then idle frames.
TEST_F(UtteranceCore, InterruptEndsTheSpeech) {
  Session s = openWithThreads(lightBundle());
  ASSERT_NE(s, nullptr);
  const size_t r = 96 * 64 * 3;
  ASSERT_EQ(push(s, speech(64000)), 0);  // four seconds
  int kind = 0;
  while (kind != 1) {
    kind = nextFrame(s, r).first;
    ASSERT_NE(kind, -1);
  }
  ASSERT_EQ(rn.interrupt()(s), 0);
  std::vector<int> after;
  while (after.empty() || after.back() != 0) {
    kind = nextFrame(s, r).first;
    ASSERT_NE(kind, -1);
    after.push_back(kind);
  }
  EXPECT_EQ(std::count(after.begin(), after.end(), 1), 0) << ::testing::PrintToString(after);
  EXPECT_GE(std::count(after.begin(), after.end(), 2), 1) << ::testing::PrintToString(after);
}

// No speech encoder anywhere (no VELMORA_W2V_ONNX, an empty models root, no
// HOME): the engine's warm-up fails. Audio held meanwhile is dropped, push
// answers 8 (renderer 14), and pulls still bring the engine's idle frames.
TEST_F(UtteranceCore, FailedWarmUpRefusesAudio) {
  setEnv("VELMORA_W2V_ONNX", nullptr);
  setEnv("VELMORA_MODELS_ROOT", "");
  setEnv("HOME", nullptr);
  setEnv("LE_A2X_SILENCE_PRIME", "0");
  ::testing::internal::CaptureStderr();
  Session s = openWithThreads(lightBundle());
  ::testing::internal::GetCapturedStderr();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::getenv("W2V_ONNX"), nullptr);
  const size_t r = 96 * 64 * 3;
  const std::vector<int16_t> audio = speech(640);
  int32_t status = 0;
  const auto deadline = Clock::now() + kPatience;
  while (status == 0 && Clock::now() < deadline) {
    status = push(s, audio);  // held while the engine warms up
    if (status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status, 8);
  EXPECT_EQ(rn.push()(s, audio.data(), audio.size()), 14);
  EXPECT_EQ(end(s), 0);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(nextFrame(s, r).first, 0);
}

}  // namespace
}  // namespace host
