// Helpers of the utterance engine's tests: the generated inputs, a host that
// pushes speech in 20 ms pieces and pulls frames with deadlines, and what an
// engine reports when a deadline passes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compute/test_process.h"
#include "le/le.h"
#include "render/ort_test_util.h"
#include "utterance/engine.h"

namespace le::testing {

using Clock = std::chrono::steady_clock;
inline constexpr auto kDeadline = std::chrono::seconds(10);
inline constexpr int kPiece = 320;  // 20 ms of speech

struct CtxDeleter {
  void operator()(le_ctx* c) const { le_destroy(c); }
};
using Ctx = std::unique_ptr<le_ctx, CtxDeleter>;
struct UttDeleter {
  void operator()(le_utt* u) const { le_utt_destroy(u); }
};
using Utt = std::unique_ptr<le_utt, UttDeleter>;

inline std::string uttFixture(const std::string& rel) { return fixturePath("utterance/" + rel); }
inline std::string bundleDir() { return fixturePath("light/bundle"); }
// The speech encoder beside the light bundle (its short-window pair too).
inline std::string w2vFull() { return fixturePath("light/w2v/w2v_full.onnx"); }
// The full-window encoder alone: driver steps of 64 frames.
inline std::string w2vFullOnly() { return fixturePath("a2x/w2v_full_only/w2v_full.onnx"); }

inline Ctx openCtx(const std::string& bundle = bundleDir(), const char* model = "b1_fp32", int threads = 1) {
  Ctx c(le_create(bundle.c_str(), model, threads, nullptr));
  EXPECT_NE(c, nullptr) << le_last_error();
  return c;
}

// The switches every engine test starts from, and the speech encoder (the
// one beside the light bundle unless named), for one scope.
class EngineEnv {
 public:
  explicit EngineEnv(std::string w2v = w2vFull()) : w2v_(std::move(w2v)) {}

 private:
  std::string w2v_;
  EnvScope scope_{{"W2V_ONNX", w2v_.c_str()},
                  {"LE_A2X_W2V_WIN_ONNX", nullptr},
                  {"LE_A2X_W2V_HEAD_ONNX", nullptr},
                  {"LE_UTT_PIPELINE_PASTE", nullptr},
                  {"LE_STEADY_MODEL", nullptr},
                  {"LE_UTT_ONSET_SI", nullptr},
                  {"LE_UTT_HYBRID", nullptr},
                  {"LE_UTT_STAGE_REPORT", nullptr},
                  {"LE_PLAYOUT_SKIP", nullptr},
                  {"LE_TESS_CPU_ROI", nullptr}};
};

inline le_utt_opts optsFor(const std::string& motionDir) {
  le_utt_opts o{};
  o.motion_dir = motionDir.c_str();
  return o;
}

// n samples of the a2x fixture's speech as int16 (looped past its 10 s).
inline std::vector<int16_t> speech(size_t n) {
  static const std::vector<float> f = [] {
    std::ifstream in(fixturePath("a2x/speech.f32"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
  }();
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(std::clamp(std::lrint(f[i % f.size()] * 32767.0f), -32768L, 32767L));
  return out;
}

inline int framesFor(size_t samples) { return static_cast<int>((samples + 639) / 640); }

// Counters of an engine, for a deadline's failure message.
inline std::string describe(le_utt* u) {
  le_utt_stats s{};
  le_utt_get_stats(u, &s);
  char text[512];
  int64_t fails = 0;
  const int status = le_utt_render_status(u, text, sizeof text, &fails);
  return "ready=" + std::to_string(le_utt_ready(u)) + " available=" + std::to_string(le_utt_frames_available(u)) +
         " frames_out=" + std::to_string(s.frames_out) + " speech_out=" + std::to_string(s.speech_frames_out) +
         " utterances=" + std::to_string(s.utterances) + " state=" + std::to_string(s.state) +
         " render_status=" + std::to_string(status) + " fails=" + std::to_string(fails) + " (" + text + ")";
}

// Polls le_utt_ready until it leaves 0; fails the test after the deadline.
inline int waitReady(le_utt* u) {
  const auto until = Clock::now() + kDeadline;
  for (;;) {
    const int r = le_utt_ready(u);
    if (r != 0) return r;
    if (Clock::now() > until) {
      ADD_FAILURE() << "engine not ready in time: " << describe(u);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// le_utt_open over dir, ready (the test fails when it does not get there).
inline Utt readyEngine(le_ctx* ctx, const std::string& dir) {
  Utt u(le_utt_open(ctx, dir.c_str()));
  EXPECT_TRUE(u) << le_utt_last_error();
  if (u) EXPECT_EQ(waitReady(u.get()), 1);
  return u;
}

// Pushes pcm in 20 ms pieces (paced at real time when asked).
inline void pushSpeech(le_utt* u, const std::vector<int16_t>& pcm, bool realTime = false) {
  const auto start = Clock::now();
  for (size_t at = 0; at < pcm.size(); at += kPiece) {
    const int n = static_cast<int>(std::min<size_t>(kPiece, pcm.size() - at));
    ASSERT_EQ(le_utt_push_audio(u, pcm.data() + at, n), 1) << le_utt_last_error();
    if (realTime) std::this_thread::sleep_until(start + std::chrono::microseconds((at + n) * 1000000 / 16000));
  }
}

struct Pulled {
  le_utt_frame_info info{};
  int64_t samplePos = -1;  // le_utt_playout_stats' last sample after the pull
  std::vector<uint8_t> rgb;
};

// Pulls frames until done(frames) holds; fails the test with the engine's
// counters after the deadline. Keeps the pixels when asked.
inline std::vector<Pulled> pullUntil(le_utt* u, const std::function<bool(const std::vector<Pulled>&)>& done,
                                     bool keepPixels = false, std::chrono::milliseconds limit = kDeadline) {
  std::vector<Pulled> got;
  std::vector<uint8_t> buf(1 << 20);
  const auto until = Clock::now() + limit;
  while (!done(got)) {
    Pulled p;
    if (le_utt_pull_frame(u, buf.data(), buf.size(), &p.info) == 1) {
      le_utt_playout_stats(u, nullptr, &p.samplePos, nullptr);
      if (keepPixels) p.rgb.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(u->width) * u->height * 3);
      got.push_back(std::move(p));
      continue;
    }
    if (Clock::now() > until) {
      ADD_FAILURE() << "frames did not come in time after " << got.size() << " frames: " << describe(u);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return got;
}

inline size_t countKind(const std::vector<Pulled>& f, int kind) {
  return static_cast<size_t>(std::count_if(f.begin(), f.end(), [kind](const Pulled& p) { return p.info.kind == kind; }));
}

// The speech, ramp and idle frames after the last idle frame before the
// speech (the idle frames made while the driver loads vary with timing).
inline std::vector<Pulled> fromSpeech(const std::vector<Pulled>& f) {
  auto first = std::find_if(f.begin(), f.end(), [](const Pulled& p) { return p.info.kind == 1; });
  return std::vector<Pulled>(first, f.end());
}

// Engines created in this scope drive their driver through `c`.
struct DriverCallsScope {
  explicit DriverCallsScope(const le::utt::DriverCalls* c) { le::utt::testing::setDriverCalls(c); }
  ~DriverCallsScope() { le::utt::testing::setDriverCalls(nullptr); }
};

// Frames through the ramp after an utterance and `idleAfter` idle frames.
inline std::function<bool(const std::vector<Pulled>&)> throughIdle(size_t idleAfter) {
  return [idleAfter](const std::vector<Pulled>& f) {
    size_t idle = 0;
    bool spoke = false;
    for (const Pulled& p : f) {
      if (p.info.kind != 0) spoke = true, idle = 0;
      else if (spoke) ++idle;
    }
    return spoke && idle >= idleAfter;
  };
}

}  // namespace le::testing
