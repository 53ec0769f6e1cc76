// The utterance engine through its C calls, on the generated light bundle
// (its own a2x driver directory) and the inputs of tests/fixtures/utterance.py,
// with a host that pushes speech in 20 ms pieces and pulls.
#include "utterance/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "compute/test_process.h"
#include "render/renderer_impl.h"
#include "utterance/a2x.h"
#include "utterance/engine_test_support.h"
#include "utterance/motion_driver.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace le::testing;

// Every test starts from the same switches and the encoder beside the bundle.
class UttEngine : public ::testing::Test {
 protected:
  EngineEnv env;
};

// ---- driver tables the tests put in place ----------------------------------------

// A driver that loads nothing and yields nothing (for what construction decides).
const le::utt::DriverCalls kNullDriver = {
    "null",
    [](const char*, int, const char*) -> void* { return reinterpret_cast<void*>(1); },
    [](void*) {},
    [] { return ""; },
    [](void*, int, int, int) {},
    [](void*, int) {},
    [](void*, const float*, int) { return 1; },
    [](void*) {},
    [](void*) { return 0; },
    [](void*, int*, float*, float*, int) { return 0; },
    [](void*) { return -1; },
};

// The a2x driver, recording the eagerness it is given; its creation waits
// while `hold` is set.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  std::vector<int> eager;
};
Recorder recorder;

const le::utt::DriverCalls kRecordingA2x = [] {
  le::utt::DriverCalls c = le::utt::driverCalls(1);
  c.family = "recording";
  c.create = [](const char* dir, int threads, const char* ep) -> void* {
    {
      std::unique_lock<std::mutex> lk(recorder.m);
      recorder.cv.wait(lk, [] { return !recorder.hold; });
    }
    return le::utt::driverCalls(1).create(dir, threads, ep);
  };
  c.setEager = [](void* d, int e) {
    {
      std::lock_guard<std::mutex> lk(recorder.m);
      recorder.eager.push_back(e);
    }
    le::utt::driverCalls(1).setEager(d, e);
  };
  return c;
}();

std::string renderStatusText(le_utt* u, int* status = nullptr, int64_t* count = nullptr) {
  char text[512];
  const int s = le_utt_render_status(u, text, sizeof text, count);
  if (status) *status = s;
  return text;
}

// Waits until the render status reports a fatal failure.
std::string waitFatal(le_utt* u) {
  const auto until = Clock::now() + kDeadline;
  int status = 0;
  std::string text;
  while ((text = renderStatusText(u, &status)), status != -1) {
    if (Clock::now() > until) {
      ADD_FAILURE() << "no fatal failure recorded: " << describe(u);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return text;
}

// An engine over dir whose frames all render alone (no chunk renderer).
Utt singleFrameEngine(le_ctx* ctx, const std::string& dir) {
  le_utt_opts o = optsFor(dir);
  o.steady_model = "-";
  Utt u(le_utt_create(ctx, &o));
  EXPECT_TRUE(u) << le_utt_last_error();
  return u;
}

// Runs body on a ready engine over dir (le_utt_open) with the inline paste and
// with the pipelined one; each engine is then destroyed promptly.
void onBothRoads(le_ctx* ctx, const std::string& dir, const std::function<void(le_utt*)>& body) {
  for (const char* road : {"0", "1"}) {
    SCOPED_TRACE(std::string("LE_UTT_PIPELINE_PASTE=") + road);
    EnvScope scope({{"LE_UTT_PIPELINE_PASTE", road}});
    Utt u = readyEngine(ctx, dir);
    ASSERT_TRUE(u && le_utt_ready(u.get()) == 1);
    body(u.get());
    const auto start = Clock::now();
    u.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  }
}

// ---- creation, options and switches -------------------------------------------------

TEST_F(UttEngine, CreateTextsAndNullHandles) {
  Ctx ctx = openCtx();
  ASSERT_TRUE(ctx);
  const std::string bundle = bundleDir();
  le_utt_opts opts = optsFor(bundle);
  EXPECT_EQ(le_utt_create(nullptr, &opts), nullptr);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_create: NULL ctx/opts");
  EXPECT_EQ(le_utt_create(ctx.get(), nullptr), nullptr);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_create: NULL ctx/opts");
  for (const char* dir : {static_cast<const char*>(nullptr), ""}) {
    le_utt_opts o{};
    o.motion_dir = dir;
    EXPECT_EQ(le_utt_create(ctx.get(), &o), nullptr);
    EXPECT_STREQ(le_utt_last_error(), "le_utt_create: opts.motion_dir required");
  }
  EXPECT_EQ(le_utt_open(ctx.get(), nullptr), nullptr);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_create: opts.motion_dir required");
  le_utt_opts before = optsFor(bundle);
  before.onset_fixed = 1;
  before.onset_source = -1;
  EXPECT_EQ(le_utt_create(ctx.get(), &before), nullptr);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_create: opts.onset_source must be 0 or more, not -1");
  // A director that cannot be built fails the creation with its text.
  Ctx lazy(le_create(bundle.c_str(), "none_such", 1, nullptr));
  ASSERT_TRUE(lazy);
  EXPECT_EQ(le_utt_open(lazy.get(), bundle.c_str()), nullptr);
  EXPECT_THAT(le_utt_last_error(), StartsWith("le_utt_create: Renderer: LEGACY COMPOSE REFUSED"));

  const int16_t pcm[2] = {0, 0};
  le_utt_stats stats{};
  EXPECT_EQ(le_utt_ready(nullptr), -1);
  EXPECT_EQ(le_utt_push_audio(nullptr, pcm, 2), 0);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_push_audio: bad args");
  EXPECT_EQ(le_utt_frames_available(nullptr), 0);
  uint8_t px[3];
  EXPECT_EQ(le_utt_pull_frame(nullptr, px, 3, nullptr), 0);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_pull_frame: bad args");
  le_utt_get_stats(nullptr, &stats);
  EXPECT_EQ(le_utt_render_status(nullptr, nullptr, 0, nullptr), 0);
  EXPECT_EQ(le_utt_set_playout_position(nullptr, 5), -1);
  EXPECT_EQ(le_utt_playout_stats(nullptr, nullptr, nullptr, nullptr), -1);
  le_utt_end_utterance(nullptr);
  le_utt_interrupt(nullptr);
  le_utt_destroy(nullptr);

  DriverCallsScope null(&kNullDriver);
  Utt u(le_utt_open(ctx.get(), bundle.c_str()));
  ASSERT_TRUE(u) << le_utt_last_error();
  EXPECT_EQ(le_utt_push_audio(u.get(), pcm, 0), 1);
  EXPECT_EQ(le_utt_push_audio(u.get(), pcm, -1), 0);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_push_audio: bad args");
  EXPECT_EQ(le_utt_push_audio(u.get(), nullptr, 2), 0);
  EXPECT_EQ(le_utt_pull_frame(u.get(), nullptr, 3, nullptr), 0);
  le_utt_get_stats(u.get(), nullptr);
  EXPECT_EQ(le_utt_playout_stats(u.get(), nullptr, nullptr, nullptr), 0);
}

TEST_F(UttEngine, OptionsAndSwitches) {
  DriverCallsScope null(&kNullDriver);
  Ctx ctx = openCtx(bundleDir(), "b1_fp32", 3);
  ASSERT_TRUE(ctx);
  const std::string a2xDir = bundleDir(), motionDir = uttFixture("drivers/motion");
  struct Case {
    const char* what;
    std::string dir;
    std::function<void(le_utt_opts&)> set;
    std::vector<std::pair<const char*, const char*>> env;
    std::function<void(const le_utt&)> check;
  };
  const auto none = [](le_utt_opts&) {};
  const std::vector<Case> cases = {
      {"le_utt_open defaults, a2x driver", a2xDir, [](le_utt_opts& o) { o = le_utt_opts{o.motion_dir}; }, {},
       [](const le_utt& u) {
         EXPECT_EQ(u.driverKind, 1);
         EXPECT_TRUE(u.pipelinedPaste);
         EXPECT_EQ(u.threads, 3);
         EXPECT_EQ(u.ep, "");
         EXPECT_EQ(u.steadyModel, "b24_fp32");
         EXPECT_EQ(u.eager, -1);
         EXPECT_FALSE(u.hybrid);
         EXPECT_EQ(u.lastEager, -1);
         EXPECT_EQ(u.endSilenceMs, 600.0);
         EXPECT_EQ(u.rampFrames, 6);
         EXPECT_EQ(u.interruptRampFrames, 4);
         EXPECT_EQ(u.onsetSource, -1);
         EXPECT_EQ(u.xsTarget.size(), 6u * 63);
       }},
      {"motion driver: inline paste", motionDir, none, {}, [](const le_utt& u) {
         EXPECT_EQ(u.driverKind, 0);
         EXPECT_FALSE(u.pipelinedPaste);
         EXPECT_EQ(u.xsTarget.size(), 6u * 63);
       }},
      {"LE_UTT_PIPELINE_PASTE=0 on the a2x driver", a2xDir, none, {{"LE_UTT_PIPELINE_PASTE", "0"}},
       [](const le_utt& u) { EXPECT_FALSE(u.pipelinedPaste); }},
      {"LE_UTT_PIPELINE_PASTE=1 on the motion driver", motionDir, none, {{"LE_UTT_PIPELINE_PASTE", "1"}},
       [](const le_utt& u) { EXPECT_TRUE(u.pipelinedPaste); }},
      {"LE_UTT_PIPELINE_PASTE without digits", a2xDir, none, {{"LE_UTT_PIPELINE_PASTE", "yes"}},
       [](const le_utt& u) { EXPECT_FALSE(u.pipelinedPaste); }},
      {"options given", a2xDir,
       [](le_utt_opts& o) {
         o.threads = 2;
         o.ep = "coreml";
         o.steady_model = "b3_fp32";
         o.eager = 5;
         o.end_silence_s = 1.5;
         o.ramp_frames = 3;
         o.interrupt_ramp_frames = 9;
       },
       {{"LE_UTT_HYBRID", "1"}}, [](const le_utt& u) {
         EXPECT_EQ(u.threads, 2);
         EXPECT_EQ(u.ep, "coreml");
         EXPECT_EQ(u.steadyModel, "b3_fp32");
         EXPECT_EQ(u.eager, 5);
         EXPECT_FALSE(u.hybrid);  // an eagerness was given
         EXPECT_EQ(u.endSilenceMs, 1500.0);
         EXPECT_EQ(u.rampFrames, 3);
         EXPECT_EQ(u.interruptRampFrames, 9);
       }},
      {"no chunk renderer, no silence end", a2xDir, [](le_utt_opts& o) { o.end_silence_s = -1; },
       {}, [](const le_utt& u) {
         EXPECT_EQ(u.steadyModel, "-");
         EXPECT_EQ(u.endSilenceMs, -1.0);
       }},
      {"LE_STEADY_MODEL overrides, even empty", a2xDir, [](le_utt_opts& o) { o.steady_model = "b3_fp32"; },
       {{"LE_STEADY_MODEL", ""}}, [](const le_utt& u) { EXPECT_EQ(u.steadyModel, ""); }},
      {"LE_STEADY_MODEL names a model", a2xDir, none, {{"LE_STEADY_MODEL", "b3_fp32"}},
       [](const le_utt& u) { EXPECT_EQ(u.steadyModel, "b3_fp32"); }},
      {"hybrid by option", a2xDir, [](le_utt_opts& o) { o.eager = -2; }, {}, [](const le_utt& u) {
         EXPECT_TRUE(u.hybrid);
         EXPECT_EQ(u.eager, -1);
         EXPECT_EQ(u.lastEager, 3);
       }},
      {"hybrid by LE_UTT_HYBRID", a2xDir, none, {{"LE_UTT_HYBRID", "1"}},
       [](const le_utt& u) { EXPECT_TRUE(u.hybrid); }},
      {"LE_UTT_HYBRID=0", a2xDir, none, {{"LE_UTT_HYBRID", "0"}}, [](const le_utt& u) { EXPECT_FALSE(u.hybrid); }},
      {"onset index modulo NT", a2xDir, none, {{"LE_UTT_ONSET_SI", "8"}},
       [](const le_utt& u) { EXPECT_EQ(u.onsetSource, 2); }},
      {"negative onset index", a2xDir, none, {{"LE_UTT_ONSET_SI", "-1"}},
       [](const le_utt& u) { EXPECT_EQ(u.onsetSource, -1); }},
      {"empty onset index", a2xDir, none, {{"LE_UTT_ONSET_SI", ""}},
       [](const le_utt& u) { EXPECT_EQ(u.onsetSource, -1); }},
      // A fixed onset is the caller's: the switch does not move it.
      {"fixed onset at 0 over LE_UTT_ONSET_SI", a2xDir,
       [](le_utt_opts& o) {
         o.onset_fixed = 1;
         o.onset_source = 0;
       },
       {{"LE_UTT_ONSET_SI", "4"}}, [](const le_utt& u) { EXPECT_EQ(u.onsetSource, 0); }},
      {"fixed onset modulo NT", a2xDir,
       [](le_utt_opts& o) {
         o.onset_fixed = 1;
         o.onset_source = 8;
       },
       {}, [](const le_utt& u) { EXPECT_EQ(u.onsetSource, 2); }},
      {"onset source without the flag", a2xDir, [](le_utt_opts& o) { o.onset_source = 3; }, {},
       [](const le_utt& u) { EXPECT_EQ(u.onsetSource, -1); }},
      {"rest rows of another count are not kept", uttFixture("drivers/xs_long"), none, {},
       [](const le_utt& u) { EXPECT_TRUE(u.xsTarget.empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnvScope scope(c.env);
    le_utt_opts o = optsFor(c.dir);
    o.steady_model = "-";  // no chunk renderer to build unless a case asks for one
    c.set(o);
    Utt u(le_utt_create(ctx.get(), &o));
    ASSERT_TRUE(u) << le_utt_last_error();
    c.check(*u);
  }
}

// ---- warm-up ------------------------------------------------------------------------

TEST_F(UttEngine, ReadyAfterWarmUpAndAudioBeforeItIsDropped) {
  DriverCallsScope recording(&kRecordingA2x);
  {
    std::lock_guard<std::mutex> lk(recorder.m);
    recorder.hold = true;
  }
  Ctx ctx = openCtx();
  ASSERT_TRUE(ctx);
  const std::string dir = bundleDir();
  Utt u = singleFrameEngine(ctx.get(), dir);
  ASSERT_TRUE(u);
  // Idle frames come while the driver loads; speech pushed now is dropped.
  const std::vector<int16_t> early = speech(16000);
  pushSpeech(u.get(), early);
  le_utt_end_utterance(u.get());
  const auto idle = pullUntil(u.get(), [](const std::vector<Pulled>& f) { return f.size() >= 10; });
  EXPECT_EQ(le_utt_ready(u.get()), 0);
  EXPECT_EQ(countKind(idle, 0), idle.size());
  {
    std::lock_guard<std::mutex> lk(recorder.m);
    recorder.hold = false;
  }
  recorder.cv.notify_all();
  EXPECT_EQ(waitReady(u.get()), 1);
  // Nothing of the early audio is spoken.
  const auto later = pullUntil(u.get(), [](const std::vector<Pulled>& f) { return f.size() >= 30; });
  EXPECT_EQ(countKind(later, 1), 0u);
  le_utt_stats s{};
  le_utt_get_stats(u.get(), &s);
  EXPECT_EQ(s.utterances, 0u);
  EXPECT_EQ(s.state, 0);
}

TEST_F(UttEngine, DriverThatFailsToLoadMakesReadyMinusOne) {
  Ctx ctx = openCtx();
  ASSERT_TRUE(ctx);
  struct Case {
    std::string dir;
    std::vector<std::pair<const char*, const char*>> env;
    std::string text;
  };
  const std::vector<Case> cases = {
      {uttFixture("drivers/bad_models"), {}, "le_a2x_create: "},
      {bundleDir(), {{"W2V_ONNX", nullptr}}, "le_a2x_create: $W2V_ONNX not set"},
  };
  for (const Case& c : cases) {
    EnvScope scope(c.env);
    Utt u(le_utt_open(ctx.get(), c.dir.c_str()));
    ASSERT_TRUE(u) << le_utt_last_error();
    EXPECT_EQ(waitReady(u.get()), -1);
    EXPECT_THAT(le_utt_last_error(), StartsWith(c.text));
    EXPECT_GT(std::strlen(le_utt_last_error()), std::strlen("le_a2x_create: "));
    // The engine keeps making idle frames and takes speech without a word.
    pushSpeech(u.get(), speech(6400));
    le_utt_end_utterance(u.get());
    const auto f = pullUntil(u.get(), [](const std::vector<Pulled>& f) { return f.size() >= 12; });
    EXPECT_EQ(countKind(f, 0), f.size());
    EXPECT_EQ(le_utt_ready(u.get()), -1);
  }
}


// ---- lifecycle ----------------------------------------------------------------------------

// A driver that yields nothing, counting creations and destructions; its
// creation waits while `holdCreate` is set, and each push while `holdPush`
// is set (the dispatch thread, and the producer awaiting it, stand still).
struct Gates {
  std::mutex m;
  std::condition_variable cv;
  bool holdCreate = false, holdPush = false;
  bool inCreate = false, inPush = false;
  int created = 0, destroyed = 0;

  void wait(bool Gates::*hold, bool Gates::*in) {
    std::unique_lock<std::mutex> lk(m);
    this->*in = true;
    cv.notify_all();
    cv.wait(lk, [&] { return !(this->*hold); });
    this->*in = false;
  }
  void await(bool Gates::*in) {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return this->*in; });
  }
  void set(bool Gates::*hold, bool value) {
    {
      std::lock_guard<std::mutex> lk(m);
      this->*hold = value;
    }
    cv.notify_all();
  }
};
Gates gates;

const le::utt::DriverCalls kGatedDriver = [] {
  le::utt::DriverCalls c = kNullDriver;
  c.family = "gated";
  c.create = [](const char*, int, const char*) -> void* {
    gates.wait(&Gates::holdCreate, &Gates::inCreate);
    std::lock_guard<std::mutex> lk(gates.m);
    ++gates.created;
    return &gates;
  };
  c.destroy = [](void*) {
    std::lock_guard<std::mutex> lk(gates.m);
    ++gates.destroyed;
  };
  c.push = [](void*, const float*, int) {
    gates.wait(&Gates::holdPush, &Gates::inPush);
    return 1;
  };
  return c;
}();

// An engine over the gated driver (no chunk renderer), with fresh counts;
// NULL when creation failed.
Utt gatedEngine(le_ctx* ctx) {
  {
    std::lock_guard<std::mutex> lk(gates.m);
    gates.created = gates.destroyed = 0;
  }
  DriverCallsScope gated(&kGatedDriver);
  const std::string dir = bundleDir();
  le_utt_opts o = optsFor(dir);
  o.steady_model = "-";
  return Utt(le_utt_create(ctx, &o));
}

TEST_F(UttEngine, ThreadThatFailsToStartLeavesNoDriverBehind) {
  Ctx ctx = openCtx();
  ASSERT_TRUE(ctx);
  // The third thread (dispatch) fails to start, after warm-up may already
  // have published its driver.
  le::utt::testing::failThreadStart(3);
  Utt u = gatedEngine(ctx.get());
  le::utt::testing::failThreadStart(0);
  EXPECT_FALSE(u);
  EXPECT_THAT(le_utt_last_error(), StartsWith("le_utt_create: thread start: "));
  std::lock_guard<std::mutex> lk(gates.m);
  EXPECT_EQ(gates.created, 1);
  EXPECT_EQ(gates.destroyed, 1);
}

TEST_F(UttEngine, DestroyWhileWarmingWaitsForTheDriverAndFreesIt) {
  Ctx ctx = openCtx();
  ASSERT_TRUE(ctx);
  gates.set(&Gates::holdCreate, true);
  Utt u = gatedEngine(ctx.get());
  ASSERT_TRUE(u) << le_utt_last_error();
  gates.await(&Gates::inCreate);
  std::atomic<bool> returned{false};
  le_utt* raw = u.release();
  std::thread destroyer([&] {
    le_utt_destroy(raw);
    returned = true;
  });
  // Destruction has begun (the stop flag is up) and waits for warm-up.
  for (bool stopping = false; !stopping; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    std::lock_guard<std::mutex> lk(raw->mtx);
    stopping = raw->stop;
  }
  EXPECT_FALSE(returned);
  gates.set(&Gates::holdCreate, false);
  destroyer.join();
  std::lock_guard<std::mutex> lk(gates.m);
  EXPECT_EQ(gates.created, 1);
  EXPECT_EQ(gates.destroyed, 1);
}

TEST_F(UttEngine, NoFrameIsAvailableRightAfterAnInterrupt) {
  EnvScope inline_({{"LE_UTT_PIPELINE_PASTE", "0"}});
  Ctx ctx = openCtx();
  ASSERT_TRUE(ctx);
  Utt u = gatedEngine(ctx.get());
  ASSERT_TRUE(u) << le_utt_last_error();
  ASSERT_EQ(waitReady(u.get()), 1);
  // An idle frame waits in the ring; then the producer stands still behind
  // a driver push, so nothing reaches the ring until the push returns.
  const auto until = Clock::now() + kDeadline;
  while (le_utt_frames_available(u.get()) == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(le_utt_frames_available(u.get()), 0) << describe(u.get());
  gates.set(&Gates::holdPush, true);
  pushSpeech(u.get(), speech(640));
  gates.await(&Gates::inPush);
  le_utt_interrupt(u.get());
  EXPECT_EQ(le_utt_frames_available(u.get()), 0);
  gates.set(&Gates::holdPush, false);
}

// Extreme playout positions from the host saturate against the utterance's
// first sample instead of wrapping around.
TEST_F(UttEngine, PlayoutPositionsAtTheEndsOfTheRange) {
  const struct {
    int64_t samples, base, since;
  } cases[] = {
      {INT64_MIN, 640, INT64_MIN}, {INT64_MIN, 0, INT64_MIN},        {INT64_MAX, 640, INT64_MAX - 640},
      {-5, INT64_MAX, INT64_MIN},  {INT64_MAX, -1, INT64_MAX},       {1000, 640, 360},
  };
  for (const auto& c : cases) EXPECT_EQ(le::utt::sinceBase(c.samples, c.base), c.since) << c.samples << " " << c.base;

  Ctx ctx = openCtx();
  ASSERT_TRUE(ctx);
  Utt u = gatedEngine(ctx.get());
  ASSERT_TRUE(u) << le_utt_last_error();
  {
    std::lock_guard<std::mutex> lk(u->playoutMtx);
    u->sampleBase = 640;  // an utterance that began one frame into the stream
  }
  ASSERT_EQ(le_utt_set_playout_position(u.get(), INT64_MIN), 0);
  double at = 0;
  {
    std::lock_guard<std::mutex> lk(u->playoutMtx);
    at = u->reportedAtMs;
  }
  // Nothing has played: no frame is late.
  EXPECT_EQ(u->clock.firstDue(5, at), 5);
}


// ---- one utterance ----------------------------------------------------------------------

// Checks one utterance of `total` speech frames starting at source `onset`
// (or after the last idle frame before it when onset < 0), then `ramp` ramp
// frames and idle frames, with consecutive sequence numbers throughout (from
// 0 for the engine's first frames).
void expectUtterance(const std::vector<Pulled>& all, int total, int ramp, int nt, int onset = -1,
                     int64_t startSample = 0, bool fromStart = true) {
  ASSERT_FALSE(all.empty());
  for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i].info.seq, all[i - 1].info.seq + 1) << "frame " << i;
  if (fromStart) EXPECT_EQ(all.front().info.seq, 0u);
  const auto first = std::find_if(all.begin(), all.end(), [](const Pulled& p) { return p.info.kind == 1; });
  ASSERT_NE(first, all.end());
  for (auto it = all.begin(); it != first; ++it) {
    EXPECT_EQ(it->info.kind, 0);
    EXPECT_EQ(it->info.ordinal, -1);
    if (it != all.begin()) EXPECT_EQ(it->info.source_index, ((it - 1)->info.source_index + 1) % nt);
  }
  int source = onset >= 0 ? onset : first == all.begin() ? first->info.source_index
                                                          : ((first - 1)->info.source_index + 1) % nt;
  auto it = first;
  for (int k = 0; k < total; ++k, ++it) {
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->info.kind, 1) << "speech frame " << k;
    EXPECT_EQ(it->info.ordinal, k);
    EXPECT_EQ(it->info.source_index, source) << "speech frame " << k;
    EXPECT_EQ(it->samplePos, startSample + 640 * k);
    source = (source + 1) % nt;
  }
  for (int k = 0; k < ramp; ++k, ++it) {
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->info.kind, 2) << "ramp frame " << k;
    EXPECT_EQ(it->info.ordinal, -1);
    EXPECT_EQ(it->info.source_index, source);
    EXPECT_EQ(it->samplePos, -1);
    source = (source + 1) % nt;
  }
  ASSERT_NE(it, all.end()) << "no idle frame after the utterance";
  for (; it != all.end(); ++it) {
    EXPECT_EQ(it->info.kind, 0);
    EXPECT_EQ(it->info.source_index, source);
    source = (source + 1) % nt;
  }
}

// The rest pose of source frame s as the context renders and pastes it.
std::vector<uint8_t> restFrame(le_ctx* ctx, int s) {
  std::ifstream in(bundleDir() + "/xs_target.bin", std::ios::binary);
  std::vector<float> xs(static_cast<size_t>(le_nt(ctx)) * 63);
  in.read(reinterpret_cast<char*>(xs.data()), static_cast<std::streamsize>(xs.size() * 4));
  const float* row = xs.data() + static_cast<size_t>(s) * 63;
  const float* crop = le_render_kp_crop(ctx, s, row, row);
  EXPECT_NE(crop, nullptr) << le_last_error();
  std::vector<uint8_t> out(static_cast<size_t>(le_width(ctx)) * le_height(ctx) * 3);
  EXPECT_EQ(le_paste_crop(ctx, s, crop, out.data(), out.size()), 1) << le_last_error();
  return out;
}

TEST_F(UttEngine, OneUtteranceOnBothPasteRoads) {
  Ctx ctx = openCtx();
  ASSERT_TRUE(ctx);
  const int nt = le_nt(ctx.get());
  const size_t samples = 37 * 640 + 123;
  const int total = framesFor(samples);
  const std::string dir = bundleDir();
  std::vector<std::vector<Pulled>> runs;
  std::vector<std::string> reports;
  for (const char* road : {"0", "1"}) {
    SCOPED_TRACE(std::string("LE_UTT_PIPELINE_PASTE=") + road);
    EnvScope scope({{"LE_UTT_PIPELINE_PASTE", road}, {"LE_UTT_ONSET_SI", "8"}, {"LE_UTT_STAGE_REPORT", "1"}});
    le_utt_opts o = optsFor(dir);
    o.steady_model = "-";  // every frame by the director alone: the same bytes whatever the timing
    Utt u(le_utt_create(ctx.get(), &o));
    ASSERT_TRUE(u) << le_utt_last_error();
    ASSERT_EQ(waitReady(u.get()), 1);
    pushSpeech(u.get(), speech(samples));
    le_utt_end_utterance(u.get());
    const auto all = pullUntil(u.get(), throughIdle(3), true);
    expectUtterance(all, total, 6, nt, 8 % nt);
    le_utt_stats s{};
    le_utt_get_stats(u.get(), &s);
    EXPECT_EQ(s.speech_frames_out, static_cast<uint64_t>(total));
    EXPECT_EQ(s.frames_out, all.size());
    EXPECT_EQ(s.utterances, 1u);
    EXPECT_GT(s.first_frame_ms, 0.0);
    EXPECT_GT(s.frame_ms_avg, 0.0);
    int status = 0;
    int64_t fails = 0;
    renderStatusText(u.get(), &status, &fails);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fails, 0);
    ::testing::internal::CaptureStderr();
    u.reset();
    reports.push_back(::testing::internal::GetCapturedStderr());
    runs.push_back(fromSpeech(all));
  }
  EXPECT_THAT(reports[0], HasSubstr("[le_utt-stage] MEASURED NOTHING — the stage report was asked for"));
  EXPECT_THAT(reports[0], HasSubstr("(pipe=0 jobsB=0 jobsC=0, 0 speech frames delivered)"));
  EXPECT_THAT(reports[1], HasSubstr("[le_utt-stage] pipe=0 jobsB=0 jobsC="));
  EXPECT_THAT(reports[1], HasSubstr(" over " + std::to_string(total) + " speech frames\n"));

  // The same frames, byte for byte, from the first speech frame on.
  ASSERT_EQ(runs.size(), 2u);
  const size_t n = std::min(runs[0].size(), runs[1].size());
  ASSERT_GE(n, static_cast<size_t>(total + 6 + 3));
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(runs[0][i].info.kind, runs[1][i].info.kind) << i;
    EXPECT_EQ(runs[0][i].info.source_index, runs[1][i].info.source_index) << i;
    EXPECT_EQ(runs[0][i].info.ordinal, runs[1][i].info.ordinal) << i;
    EXPECT_EQ(runs[0][i].samplePos, runs[1][i].samplePos) << i;
    EXPECT_TRUE(runs[0][i].rgb == runs[1][i].rgb) << "frame " << i << " differs between the roads";
  }
  // Speech moves the face; the last ramp frame shows the rest pose.
  const Pulled& lastRamp = runs[0][static_cast<size_t>(total + 5)];
  ASSERT_EQ(lastRamp.info.kind, 2);
  EXPECT_TRUE(lastRamp.rgb == restFrame(ctx.get(), lastRamp.info.source_index));
  const Pulled& speechFrame = runs[0][5];
  EXPECT_FALSE(speechFrame.rgb == restFrame(ctx.get(), speechFrame.info.source_index));
}

TEST_F(UttEngine, MotionDriverPastesInline) {
  Ctx ctx = openCtx();
  ASSERT_TRUE(ctx);
  const std::string dir = uttFixture("drivers/motion");
  le_utt_opts o = optsFor(dir);
  Utt u(le_utt_create(ctx.get(), &o));
  ASSERT_TRUE(u) << le_utt_last_error();
  EXPECT_EQ(u->driverKind, 0);
  EXPECT_FALSE(u->pipelinedPaste);
  ASSERT_EQ(waitReady(u.get()), 1);
  const size_t samples = 20 * 640 + 5;
  pushSpeech(u.get(), speech(samples));
  le_utt_end_utterance(u.get());
  expectUtterance(pullUntil(u.get(), throughIdle(2)), framesFor(samples), 6, le_nt(ctx.get()));
}

TEST_F(UttEngine, SilenceEndsAnUtteranceUnlessTurnedOff) {
  Ctx ctx = openCtx();
  ASSERT_TRUE(ctx);
  const std::string dir = bundleDir();
  const size_t samples = 12 * 640;
  for (double silence : {0.0, -1.0}) {
    SCOPED_TRACE(silence);
    le_utt_opts o = optsFor(dir);
    o.end_silence_s = silence;
    Utt u(le_utt_create(ctx.get(), &o));
    ASSERT_TRUE(u) << le_utt_last_error();
    ASSERT_EQ(waitReady(u.get()), 1);
    pushSpeech(u.get(), speech(samples), true);
    if (silence == 0.0) {
      // No end call: 600 ms without audio end the utterance.
      expectUtterance(pullUntil(u.get(), throughIdle(2)), framesFor(samples), 6, le_nt(ctx.get()));
      continue;
    }
    const auto start = Clock::now();
    const auto spoken = pullUntil(u.get(), [&start](const std::vector<Pulled>&) {
      return Clock::now() - start > std::chrono::milliseconds(1200);
    });
    EXPECT_EQ(countKind(spoken, 2), 0u) << "the utterance ended without an end call";
    le_utt_end_utterance(u.get());
    auto rest = pullUntil(u.get(), throughIdle(2));
    rest.insert(rest.begin(), spoken.begin(), spoken.end());
    expectUtterance(rest, framesFor(samples), 6, le_nt(ctx.get()));
  }
}

// ---- barge-in -----------------------------------------------------------------------------

TEST_F(UttEngine, BargeInRampsFromTheLastPulledFrame) {
  Ctx ctx = openCtx();
  ASSERT_TRUE(ctx);
  const int nt = le_nt(ctx.get());
  const std::string dir = bundleDir();
  le_utt_opts o = optsFor(dir);
  Utt u(le_utt_create(ctx.get(), &o));
  ASSERT_TRUE(u) << le_utt_last_error();
  ASSERT_EQ(waitReady(u.get()), 1);
  pushSpeech(u.get(), speech(16000 * 3));
  le_utt_end_utterance(u.get());
  const auto before = pullUntil(u.get(), [](const std::vector<Pulled>& f) { return countKind(f, 1) >= 5; }, true);
  ASSERT_FALSE(before.empty());
  // Let speech frames pile up behind the last one pulled, then barge in:
  // none of them may be pulled after it (the producer may already have
  // put ramp frames in the emptied ring, so only what is pulled counts).
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (le_utt_frames_available(u.get()) < 2 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(le_utt_frames_available(u.get()), 2);
  le_utt_interrupt(u.get());
  float seen[63];
  int seenSource = 0;
  {
    std::lock_guard<std::mutex> lk(u->mtx);
    std::memcpy(seen, u->lastPulledKp, sizeof seen);
    seenSource = u->lastPulledSource;
  }
  EXPECT_EQ(seenSource, before.back().info.source_index);
  const auto after = pullUntil(u.get(), [](const std::vector<Pulled>& f) { return f.size() >= 7; }, true);
  ASSERT_GE(after.size(), 7u);
  int source = (seenSource + 1) % nt;
  for (size_t k = 0; k < after.size(); ++k) {
    EXPECT_EQ(after[k].info.kind, k < 4 ? 2 : 0) << "frame " << k << " after the barge-in";
    EXPECT_EQ(after[k].info.source_index, source);
    EXPECT_GT(after[k].info.seq, before.back().info.seq);
    source = (source + 1) % nt;
  }
  le_utt_stats s{};
  le_utt_get_stats(u.get(), &s);
  const uint64_t speechPulled = s.speech_frames_out;
  EXPECT_EQ(speechPulled, countKind(before, 1));
  u.reset();

  // Each ramp frame eases from the keypoints pulled last to the rest pose.
  std::ifstream in(dir + "/xs_target.bin", std::ios::binary);
  std::vector<float> xs(static_cast<size_t>(nt) * 63);
  in.read(reinterpret_cast<char*>(xs.data()), static_cast<std::streamsize>(xs.size() * 4));
  float offset[63];
  for (int j = 0; j < 63; ++j) offset[j] = seen[j] - xs[static_cast<size_t>(seenSource) * 63 + j];
  for (int k = 1; k <= 4; ++k) {
    const Pulled& p = after[static_cast<size_t>(k - 1)];
    const int s = p.info.source_index;
    const float w = 1.0f - static_cast<float>(k) / 4.0f;
    float driven[63];
    for (int j = 0; j < 63; ++j) driven[j] = w * offset[j] + xs[static_cast<size_t>(s) * 63 + j];
    const float* crop = le_render_kp_crop(ctx.get(), s, xs.data() + static_cast<size_t>(s) * 63, driven);
    ASSERT_NE(crop, nullptr) << le_last_error();
    std::vector<uint8_t> want(p.rgb.size());
    ASSERT_EQ(le_paste_crop(ctx.get(), s, crop, want.data(), want.size()), 1);
    EXPECT_TRUE(p.rgb == want) << "ramp frame " << k;
  }
}

TEST_F(UttEngine, BargeInWhileIdleContinuesTheSources) {
  Ctx ctx = openCtx();
  ASSERT_TRUE(ctx);
  Utt u = readyEngine(ctx.get(), bundleDir());
  ASSERT_TRUE(u && le_utt_ready(u.get()) == 1);
  const auto before = pullUntil(u.get(), [](const std::vector<Pulled>& f) { return f.size() >= 4; });
  ASSERT_EQ(before.size(), 4u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  le_utt_interrupt(u.get());
  const auto after = pullUntil(u.get(), [](const std::vector<Pulled>& f) { return f.size() >= 3; });
  ASSERT_EQ(after.size(), 3u);
  int source = before.back().info.source_index;
  for (const Pulled& p : after) {
    source = (source + 1) % le_nt(ctx.get());
    EXPECT_EQ(p.info.kind, 0);
    EXPECT_EQ(p.info.source_index, source);
  }
}

// ---- the output ring -------------------------------------------------------------------------

TEST_F(UttEngine, RingHoldsEightFramesAndKeepsOneTooLargeForTheBuffer) {
  Ctx ctx = openCtx();
  ASSERT_TRUE(ctx);
  const size_t bytes = static_cast<size_t>(le_width(ctx.get())) * le_height(ctx.get()) * 3;
  onBothRoads(ctx.get(), bundleDir(), [bytes](le_utt* u) {
    pushSpeech(u, speech(16000 * 2));
    le_utt_end_utterance(u);
    const auto waitFor = [u](int n) {
      const auto until = Clock::now() + kDeadline;
      while (le_utt_frames_available(u) < n && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    waitFor(8);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(le_utt_frames_available(u), 8) << describe(u);
    std::vector<uint8_t> buf(bytes);
    le_utt_frame_info info{}, again{};
    EXPECT_EQ(le_utt_pull_frame(u, buf.data(), bytes - 1, &info), 0);
    EXPECT_STREQ(le_utt_last_error(), "le_utt_pull_frame: buffer too small");
    EXPECT_EQ(le_utt_frames_available(u), 8);
    ASSERT_EQ(le_utt_pull_frame(u, buf.data(), bytes, &info), 1);
    waitFor(8);
    EXPECT_EQ(le_utt_frames_available(u), 8);
    ASSERT_EQ(le_utt_pull_frame(u, buf.data(), bytes, &again), 1);
    EXPECT_EQ(again.seq, info.seq + 1);
    EXPECT_STREQ(le_utt_last_error(), "le_utt_pull_frame: buffer too small");  // left alone by success
  });
}

// ---- host playout -----------------------------------------------------------------------------

TEST_F(UttEngine, PlayoutFarAheadSkipsLateFrames) {
  Ctx ctx = openCtx();
  ASSERT_TRUE(ctx);
  const std::string dir = bundleDir();
  Utt u = singleFrameEngine(ctx.get(), dir);
  ASSERT_TRUE(u);
  ASSERT_EQ(waitReady(u.get()), 1);
  int64_t skipped = -1, last = 0;
  double latency = 0;
  EXPECT_EQ(le_utt_playout_stats(u.get(), &skipped, &last, &latency), 0);
  EXPECT_EQ(skipped, 0);
  EXPECT_EQ(latency, -1.0);
  // The host reports, again and again, that 100 s have already played.
  std::atomic<bool> reporting{true};
  std::thread host([&] {
    while (reporting) {
      le_utt_set_playout_position(u.get(), 16000 * 100);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ::testing::internal::CaptureStderr();
  const size_t samples = 16000 * 3;
  const int total = framesFor(samples);
  pushSpeech(u.get(), speech(samples));
  le_utt_end_utterance(u.get());
  const auto all = pullUntil(u.get(), throughIdle(2));
  reporting = false;
  host.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(le_utt_playout_stats(u.get(), &skipped, &last, &latency), 1);
  std::vector<int> ordinals;
  for (const Pulled& p : all)
    if (p.info.kind == 1) ordinals.push_back(p.info.ordinal);
  ASSERT_FALSE(ordinals.empty());
  EXPECT_EQ(ordinals.front(), 0) << "the first frame of an utterance is never skipped";
  EXPECT_TRUE(std::is_sorted(ordinals.begin(), ordinals.end()));
  EXPECT_GT(skipped, 0);
  EXPECT_EQ(static_cast<int64_t>(ordinals.size()) + skipped, total);
  EXPECT_THAT(err, HasSubstr("[le-skip] utterance complete: ordinals=" + std::to_string(total) +
                             " rendered=" + std::to_string(ordinals.size()) + " skipped=" + std::to_string(skipped) +
                             " (late: their audio had gone out) latency="));
  EXPECT_THAT(err, HasSubstr(" total=" + std::to_string(skipped) + "\n"));
  // Playout stays on for the rest of the engine's life.
  le_utt_interrupt(u.get());
  EXPECT_EQ(le_utt_playout_stats(u.get(), nullptr, nullptr, nullptr), 1);
}

// The clock's view of deliveries, on a virtual clock that stands still: a
// delivery counted after its hand-out makes the latency 0, and a frame
// reported early leaves it unknown (-1).
TEST_F(UttEngine, DeliveriesReachThePlayoutClock) {
  le::testing::setNowMs([] { return 1e6; });
  struct Restore {
    ~Restore() { le::testing::setNowMs(nullptr); }
  } restore;
  // No skipping: every speech frame is rendered whatever the host reports.
  EnvScope noSkip({{"LE_PLAYOUT_SKIP", "0"}, {"LE_UTT_PIPELINE_PASTE", "0"}});
  Ctx ctx = openCtx();
  ASSERT_TRUE(ctx);
  Utt u = singleFrameEngine(ctx.get(), bundleDir());
  ASSERT_TRUE(u);
  ASSERT_EQ(waitReady(u.get()), 1);
  const auto latency = [&u] {
    double ms = 0;
    le_utt_playout_stats(u.get(), nullptr, nullptr, &ms);
    return ms;
  };

  // The host's audio is far behind: every frame is pasted early and counted
  // delivered there, so pulling the frames later, when the host has caught
  // up, counts nothing again.
  constexpr int64_t kFar = int64_t{1} << 40;
  le_utt_set_playout_position(u.get(), -kFar);
  pushSpeech(u.get(), speech(16000));
  le_utt_end_utterance(u.get());
  const auto until = Clock::now() + kDeadline;
  while (le_utt_frames_available(u.get()) < le::utt::kRingSlots && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(le_utt_frames_available(u.get()), le::utt::kRingSlots) << describe(u.get());
  le_utt_set_playout_position(u.get(), kFar);
  const auto early = pullUntil(u.get(), [](const auto& f) { return f.size() == le::utt::kRingSlots; });
  EXPECT_GE(countKind(early, 1), size_t{le::utt::kRingSlots} - 1);
  EXPECT_EQ(latency(), -1.0);

  // The frames pasted since were not early: each is counted at its pull.
  pullUntil(u.get(), [](const auto& f) { return !f.empty() && f.back().info.kind == 1; });
  EXPECT_EQ(latency(), 0.0);
}

// ---- hybrid eagerness and chunks -------------------------------------------------------------

TEST_F(UttEngine, HybridEagernessAndChunkedRenders) {
  // The full-window encoder: the driver offers frames 64 at a time.
  inChild({{"W2V_ONNX", w2vFullOnly().c_str()}}, [] {
    DriverCallsScope recording(&kRecordingA2x);
    Ctx ctx = openCtx();
    ASSERT_TRUE(ctx);
    const std::string dir = bundleDir();
    le_utt_opts o = optsFor(dir);
    o.eager = -2;
    Utt u(le_utt_create(ctx.get(), &o));
    ASSERT_TRUE(u) << le_utt_last_error();
    ASSERT_EQ(waitReady(u.get()), 1);
    int speechFrames = 0;
    int64_t pushed = 0;
    for (size_t samples : {size_t{16000 * 4}, size_t{16000}}) {
      pushSpeech(u.get(), speech(samples));
      le_utt_end_utterance(u.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the ring fills, frames pile up
      const auto all = pullUntil(u.get(), throughIdle(2));
      expectUtterance(all, framesFor(samples), 6, le_nt(ctx.get()), -1, pushed, pushed == 0);
      speechFrames += framesFor(samples);
      pushed += static_cast<int64_t>(samples);
    }
    std::vector<int> eager;
    {
      std::lock_guard<std::mutex> lk(recorder.m);
      eager = recorder.eager;
    }
    ASSERT_GE(eager.size(), 3u);
    EXPECT_EQ(eager[0], 3);  // warm-up
    EXPECT_EQ(eager[1], 24);
    EXPECT_EQ(eager[2], 3);
    for (size_t i = 1; i < eager.size(); ++i) EXPECT_NE(eager[i], eager[i - 1]) << "only changes are sent";
    // Every speech frame was rendered either alone by the director or in a
    // chunk of 24 by the chunk renderer; both renderers also ran once at
    // warm-up, and the director drew the 6 ramp frames of each utterance.
    le::Renderer* steady = nullptr;
    {
      std::lock_guard<std::mutex> lk(u->mtx);
      steady = u->steady.get();
    }
    ASSERT_NE(steady, nullptr);
    EXPECT_EQ(steady->batch(), 24);
    const int64_t chunks = steady->impl().runCount - 1;
    const int64_t singles = ctx->renderer->impl().runCount - 1 - 2 * 6;
    EXPECT_GE(chunks, 1);
    EXPECT_GE(singles, 2) << "the first frame of each utterance renders alone";
    EXPECT_EQ(singles + 24 * chunks, speechFrames);
  });
}

// ---- faults ------------------------------------------------------------------------------------

// A failure that keeps recurring is retried, each retry after a wait of
// 2 ms: over a sleep of 400 ms at least once, and at most once per 2 ms of
// the time that really passed between the two readings (and a few more for
// scheduling). That time is read around them: a busy machine overruns the
// sleep.
void expectRetriedWithWaits(le_utt* u) {
  int64_t before = 0, after = 0;
  const auto start = Clock::now();
  le_utt_render_status(u, nullptr, 0, &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  le_utt_render_status(u, nullptr, 0, &after);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  EXPECT_GE(after - before, 1);
  EXPECT_LE(after - before, ms / 2 + 20) << "retries over " << ms << " ms";
}

TEST_F(UttEngine, RenderThatKeepsFailingIsFatalAndRetriedWithWaits) {
  Ctx ctx = openCtx(uttFixture("failing_director"));
  ASSERT_TRUE(ctx);
  const std::string dir = bundleDir();
  Utt u = singleFrameEngine(ctx.get(), dir);
  ASSERT_TRUE(u);
  // A failed warm-up render is recorded, not fatal, and the engine is ready.
  ASSERT_EQ(waitReady(u.get()), 1);
  int status = 1;
  int64_t count = 0;
  EXPECT_THAT(renderStatusText(u.get(), &status, &count), StartsWith("ep=cpu warm-up: "));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count, 1);
  pushSpeech(u.get(), speech(16000));
  le_utt_end_utterance(u.get());
  EXPECT_THAT(waitFatal(u.get()), StartsWith("ep=cpu render: "));
  expectRetriedWithWaits(u.get());
  // A short buffer for the text: truncated and terminated.
  char small[8];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(le_utt_render_status(u.get(), small, sizeof small, nullptr), -1);
  EXPECT_STREQ(small, "ep=cpu ");
  const auto start = Clock::now();
  u.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(UttEngine, PasteThatFailsIsFatalOnBothRoads) {
  Ctx ctx = openCtx(uttFixture("driver_fails"));
  ASSERT_TRUE(ctx);
  const size_t bytes = static_cast<size_t>(le_width(ctx.get())) * le_height(ctx.get()) * 3;
  onBothRoads(ctx.get(), bundleDir(), [bytes](le_utt* u) {
    // Idle frames come while the host pulls, until the driver video fails.
    pullUntil(u, [u](const std::vector<Pulled>&) {
      int status = 0;
      renderStatusText(u, &status);
      return status == -1;
    });
    EXPECT_THAT(waitFatal(u), StartsWith("ep=cpu paste: le_driver: "));
    expectRetriedWithWaits(u);
    // The frames pasted before the failure come out; then nothing, and an
    // empty ring leaves the last error alone.
    EXPECT_EQ(le_utt_push_audio(u, nullptr, 1), 0);
    std::vector<uint8_t> buf(bytes);
    for (int pulled = 0; le_utt_pull_frame(u, buf.data(), buf.size(), nullptr) == 1; ++pulled) ASSERT_LT(pulled, 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(le_utt_pull_frame(u, buf.data(), buf.size(), nullptr), 0);
    EXPECT_STREQ(le_utt_last_error(), "le_utt_push_audio: bad args");
  });
}

// ---- a driver that fails mid-utterance -------------------------------------------------

// Makes the networks that turn out frames (the a2x decoder, the motion
// driver's stitching network) fail through the drivers' own run hooks: from
// the third run after `armAt` frames were pulled, for as long as it is armed.
struct MidStreamFailure {
  static constexpr int armAt = 8;
  std::atomic<bool> armed{false};
  std::atomic<int> pulled{0}, runsAfter{0}, firedAt{-1};

  void reset() {
    armed = false;
    pulled = runsAfter = 0;
    firedAt = -1;
  }
  void run() {
    if (!armed || pulled.load() < armAt || runsAfter.fetch_add(1) < 2) return;
    int unset = -1;
    firedAt.compare_exchange_strong(unset, pulled.load());  // the frames of the steps before
    throw std::runtime_error("network made to fail mid-stream");
  }
};
MidStreamFailure midStream;

// Both hooks in place for one scope.
struct MidStreamHooks {
  MidStreamHooks() {
    midStream.reset();
    le::a2x::testing::set_run_hook([](const char* model) {
      if (std::strcmp(model, "a2x_dec.onnx") == 0) midStream.run();
    });
    le::motion::testing::set_run_hook([](const le::motion::MotionSession& s, const float* const*, const size_t*,
                                         size_t) {
      if (s.name == "stitch.onnx") midStream.run();
    });
  }
  ~MidStreamHooks() {
    le::a2x::testing::set_run_hook(nullptr);
    le::motion::testing::set_run_hook(nullptr);
  }
};

// The driver of a kind, counting the frames its pulls hand out.
template <int kind>
const le::utt::DriverCalls& countingDriver() {
  static const le::utt::DriverCalls calls = [] {
    le::utt::DriverCalls c = le::utt::driverCalls(kind);
    c.pull = [](void* d, int* idx, float* src, float* drv, int max) {
      const int n = le::utt::driverCalls(kind).pull(d, idx, src, drv, max);
      midStream.pulled += std::max(n, 0);
      return n;
    };
    return c;
  }();
  return calls;
}

TEST_F(UttEngine, DriverThatFailsMidUtteranceIsFatalAndItsStepIsNotDrawn) {
  Ctx ctx = openCtx();
  ASSERT_TRUE(ctx);
  const int nt = le_nt(ctx.get());
  const struct {
    const char* driver;
    std::string dir;
    const le::utt::DriverCalls* calls;
  } cases[] = {
      {"a2x", bundleDir(), &countingDriver<1>()},
      {"motion", uttFixture("drivers/motion"), &countingDriver<0>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver);
    const MidStreamHooks hooks;  // outlives the engine
    Utt u;
    {
      DriverCallsScope counting(c.calls);
      u = singleFrameEngine(ctx.get(), c.dir);
    }
    ASSERT_TRUE(u);
    ASSERT_EQ(waitReady(u.get()), 1);
    midStream.armed = true;
    // The whole utterance in one push, so that it is all taken at once.
    const int total = 60;
    const std::vector<int16_t> pcm = speech(static_cast<size_t>(total) * 640);
    ASSERT_EQ(le_utt_push_audio(u.get(), pcm.data(), static_cast<int32_t>(pcm.size())), 1);
    le_utt_end_utterance(u.get());
    const auto all = pullUntil(u.get(), [u = u.get(), done = throughIdle(3)](const std::vector<Pulled>& f) {
      int status = 0;
      renderStatusText(u, &status);
      return status == -1 && done(f);
    });
    int status = 0;
    int64_t count = 0;
    const std::string text = renderStatusText(u.get(), &status, &count);
    EXPECT_THAT(text, StartsWith("ep=cpu driver: "));
    EXPECT_THAT(text, HasSubstr("network made to fail mid-stream"));
    // The frames of the steps before the failure, then the ramp back to rest
    // and idle frames: nothing of the failed step, nothing asked of the
    // driver after it.
    const int good = midStream.firedAt;
    ASSERT_GE(good, MidStreamFailure::armAt);
    ASSERT_LT(good, total);
    expectUtterance(all, good, 6, nt);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(le_utt_ready(u.get()), 1);

    // With the networks whole again the next utterance comes out whole; the
    // failure stays on record.
    midStream.armed = false;
    ASSERT_EQ(le_utt_push_audio(u.get(), pcm.data(), 20 * 640), 1);
    le_utt_end_utterance(u.get());
    const auto next = pullUntil(u.get(), throughIdle(3));
    expectUtterance(next, 20, 6, nt, -1, static_cast<int64_t>(pcm.size()), false);
    EXPECT_EQ(le_utt_render_status(u.get(), nullptr, 0, &count), -1);
    EXPECT_EQ(count, 1);
  }
}

TEST_F(UttEngine, SourcesPastTheBundleAreNotDrawn) {
  Ctx ctx = openCtx();
  ASSERT_TRUE(ctx);
  const std::string dir = uttFixture("drivers/xs_long");  // 8 rest rows, the bundle has 6 source frames
  Utt u = singleFrameEngine(ctx.get(), dir);
  ASSERT_TRUE(u);
  ASSERT_EQ(waitReady(u.get()), 1);
  const size_t samples = 20 * 640;
  pushSpeech(u.get(), speech(samples));
  le_utt_end_utterance(u.get());
  const auto all = pullUntil(u.get(), throughIdle(3));
  EXPECT_EQ(countKind(all, 2), 0u) << "no rest rows for this bundle: no ramp";
  std::vector<Pulled> spoken;
  for (const Pulled& p : all)
    if (p.info.kind == 1) spoken.push_back(p);
  ASSERT_FALSE(spoken.empty());
  const int start = spoken.front().info.source_index - spoken.front().info.ordinal;
  std::vector<int> drawn;
  for (int k = 0; k < framesFor(samples); ++k)
    if ((start + k) % 8 < 6) drawn.push_back(k);
  std::vector<int> got;
  for (const Pulled& p : spoken) {
    got.push_back(p.info.ordinal);
    EXPECT_EQ(p.info.source_index, (start + p.info.ordinal) % 8);
  }
  EXPECT_EQ(got, drawn);
  int status = 0;
  const std::string text = renderStatusText(u.get(), &status);
  EXPECT_EQ(status, -1);
  EXPECT_THAT(text, StartsWith("ep=cpu render: source frame "));
  EXPECT_THAT(text, HasSubstr(" outside 0..5"));
}

}  // namespace
