// Soak of the utterance engine: speech pushed as fast as the engine takes
// it, pulls on a second thread, a barge-in from a third at a random moment
// after each utterance's first speech frame was pulled, then one clean
// utterance. LE_SOAK_INTERRUPTS sets the number of barge-ins (50 when unset).
//
// Every pull and every barge-in happen under one lock of the test, so each
// pulled frame is known to come before or after each barge-in. What must
// hold: sequence numbers rise, with gaps only at barge-ins; the source
// frames of the pulled frames follow each other (the engine always goes on
// from the frame the host pulled last); after a barge-in no frame of the
// utterance it cut comes out; speech ordinals run 0, 1, 2, ... per utterance;
// the clean utterance yields exactly ceil(S / 640) speech frames; no thread
// outlives the engine.
#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "compute/test_process.h"
#include "utterance/engine_test_support.h"

namespace {

using namespace le::testing;

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

int interruptsWanted() {
  const char* v = std::getenv("LE_SOAK_INTERRUPTS");
  return v && *v ? std::max(0, std::atoi(v)) : 50;
}

struct Frame {
  le_utt_frame_info info;
  int bargeIns;  // barge-ins made before this frame was pulled
};

// What the pulling thread shares with the others.
struct Host {
  le_utt* u = nullptr;
  std::mutex m;  // held across every pull and every barge-in
  std::condition_variable cv;
  std::vector<Frame> frames;
  int bargeIns = 0;
  bool firstSpeechPulled = false;  // of the current utterance
  bool stop = false;
};

void pullLoop(Host& h) {
  const size_t bytes = static_cast<size_t>(h.u->width) * h.u->height * 3;
  std::vector<uint8_t> buf(bytes);
  for (;;) {
    le_utt_frame_info info{};
    int got = 0;
    {
      std::lock_guard<std::mutex> lk(h.m);
      if (h.stop) return;
      got = le_utt_pull_frame(h.u, buf.data(), bytes, &info);
      if (got == 1) {
        h.frames.push_back({info, h.bargeIns});
        if (info.kind == 1) h.firstSpeechPulled = true;
      }
    }
    if (got == 1)
      h.cv.notify_all();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Waits under h.m until pred holds; fails the test with the engine's
// counters after the deadline.
template <class Pred>
bool waitFor(Host& h, std::unique_lock<std::mutex>& lk, const char* what, Pred pred) {
  if (h.cv.wait_for(lk, kDeadline, pred)) return true;
  ADD_FAILURE() << "no " << what << " within the deadline after " << h.bargeIns << " barge-ins, " << h.frames.size()
                << " frames pulled: " << describe(h.u);
  return false;
}

void checkFrames(const std::vector<Frame>& frames, int nt) {
  ASSERT_FALSE(frames.empty());
  for (size_t i = 1; i < frames.size(); ++i) {
    const Frame& a = frames[i - 1];
    const Frame& b = frames[i];
    SCOPED_TRACE("frames " + std::to_string(i - 1) + " and " + std::to_string(i) + " (seq " +
                 std::to_string(a.info.seq) + ", " + std::to_string(b.info.seq) + ")");
    ASSERT_GT(b.info.seq, a.info.seq);
    if (b.bargeIns == a.bargeIns) ASSERT_EQ(b.info.seq, a.info.seq + 1) << "a frame was lost";
    ASSERT_EQ(b.info.source_index, (a.info.source_index + 1) % nt);
    if (b.info.kind == 1) {
      // Speech continues its utterance, or starts a new one at ordinal 0.
      const bool continues = a.info.kind == 1 && b.bargeIns == a.bargeIns && b.info.ordinal == a.info.ordinal + 1;
      ASSERT_TRUE(continues || b.info.ordinal == 0) << "speech ordinal " << b.info.ordinal << " after kind "
                                                    << a.info.kind << " ordinal " << a.info.ordinal;
    }
    if (b.bargeIns != a.bargeIns && a.info.kind != 0)
      ASSERT_EQ(b.info.kind, 2) << "after a barge-in during speech or a ramp comes the ramp back to rest";
  }
}

// Stops and joins the pulling thread however the soak ends.
struct PullerGuard {
  Host& h;
  std::thread t;
  ~PullerGuard() {
    {
      std::lock_guard<std::mutex> lk(h.m);
      h.stop = true;
    }
    if (t.joinable()) t.join();
  }
};

// `wanted` barge-ins, then one clean utterance, on a ready engine.
void soak(le_utt* u, int nt, int wanted, uint32_t seed) {
  Host h;
  h.u = u;
  PullerGuard guard{h, std::thread([&h] { pullLoop(h); })};
  std::mt19937 rng(seed);
  const auto start = Clock::now();
  for (int done = 0; done < wanted; ++done) {
    const size_t samples = 640 * std::uniform_int_distribution<size_t>(4, 30)(rng) + rng() % 640;
    const bool endCall = rng() % 4 != 0;  // else the silence or the barge-in ends it
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng));
    {
      std::lock_guard<std::mutex> lk(h.m);
      h.firstSpeechPulled = false;
    }
    std::thread pusher([u, samples, endCall] {
      pushSpeech(u, speech(samples));
      if (endCall) le_utt_end_utterance(u);
    });
    bool spoke = false;
    {
      std::unique_lock<std::mutex> lk(h.m);
      spoke = waitFor(h, lk, "speech frame", [&h] { return h.firstSpeechPulled; });
    }
    if (spoke) std::this_thread::sleep_for(delay);
    pusher.join();
    if (!spoke) return;
    std::lock_guard<std::mutex> lk(h.m);
    le_utt_interrupt(u);
    ++h.bargeIns;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // One clean utterance after the last barge-in.
  const size_t samples = 640 * 23 + 321;
  pushSpeech(u, speech(samples));
  le_utt_end_utterance(u);
  {
    std::unique_lock<std::mutex> lk(h.m);
    const size_t from = h.frames.size();
    const bool ended = waitFor(h, lk, "end of the clean utterance", [&h, from] {
      bool spoke = false;  // its speech and ramp, then an idle frame
      for (size_t i = from; i < h.frames.size(); ++i) {
        if (h.frames[i].info.kind == 1) spoke = true;
        if (spoke && h.frames[i].info.kind == 0) return true;
      }
      return false;
    });
    h.stop = true;
    if (!ended) return;
  }
  guard.t.join();

  checkFrames(h.frames, nt);
  int cleanSpeech = 0, lastOrdinal = -1;
  for (const Frame& f : h.frames) {
    if (f.bargeIns == wanted && f.info.kind == 1) {
      ++cleanSpeech;
      lastOrdinal = f.info.ordinal;
    }
  }
  EXPECT_EQ(cleanSpeech, framesFor(samples));
  EXPECT_EQ(lastOrdinal, framesFor(samples) - 1);
  char text[256];
  int64_t fails = 0;
  EXPECT_EQ(le_utt_render_status(u, text, sizeof text, &fails), 0) << text;
  EXPECT_EQ(fails, 0) << text;
  std::fprintf(stderr, "[soak] %s paste, %s driver: %d barge-ins in %.1f s, %zu frames pulled\n",
               u->pipelinedPaste ? "pipelined" : "inline", u->hybrid ? "hybrid" : "awaited", wanted, seconds,
               h.frames.size());
}

TEST(UttSoak, BargeInsAtRandomMoments) {
  EngineEnv env;
  const int wanted = interruptsWanted();
  Ctx ctx = openCtx();
  ASSERT_TRUE(ctx);
  const std::string dir = bundleDir();
  // The shared speech encoder and the context's renderer keep their threads
  // for the process: count after a first engine came and went.
  ASSERT_TRUE(readyEngine(ctx.get(), dir));
  const int threadsBefore = threadCount();

  // Half the barge-ins on the pipelined paste with a driver the producer
  // does not wait for, half on the inline paste with awaited driver jobs.
  struct Road {
    const char* pipeline;
    int eager;
    int interrupts;
  };
  for (const Road& r : {Road{"1", -2, wanted - wanted / 2}, Road{"0", 0, wanted / 2}}) {
    SCOPED_TRACE(std::string("LE_UTT_PIPELINE_PASTE=") + r.pipeline);
    EnvScope road({{"LE_UTT_PIPELINE_PASTE", r.pipeline}});
    le_utt_opts o = optsFor(dir);
    o.eager = r.eager;
    Utt u(le_utt_create(ctx.get(), &o));
    ASSERT_TRUE(u) << le_utt_last_error();
    ASSERT_EQ(waitReady(u.get()), 1);
    soak(u.get(), le_nt(ctx.get()), r.interrupts, 20260519u + static_cast<uint32_t>(r.eager));
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(threadCount(), threadsBefore) << "threads left after the engines were destroyed";
}

}  // namespace
