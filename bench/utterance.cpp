// The utterance engine's own cost per frame: a 20 s utterance pushed at
// real-time pace in 20 ms pieces while a host thread pulls frames as they
// come, on a crop-256 bundle in a 640x360 canvas with the a2x fixture
// driver, QUILL_CORE_THREADS=2. The engine's time outside the network runs
// is the producer's time per speech frame (render and hand-off, from its
// stage counters) less the director and chunk-renderer runs and its waits
// for room in the paste queue, plus the paste thread's time and the host's
// pull calls. The outside baseline is ONNX
// Runtime's run time of the same models in the same run (the renderers' run
// timers and the driver's). Target: the engine's own time at most 10% of the
// 40 ms frame period. Also: frames per second with the speech pushed at once
// and pulled as fast as they come, and first_frame_ms.
//
//   build/bench/bench_utterance   (generates build/bench/light256/bundle on
//   first run, or LE_BENCH_LIGHT256=<bundle dir> with its encoder in ../w2v)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "le/le.h"
#include "light512.h"
#include "ratio.h"
#include "render/renderer_impl.h"
#include "utterance/engine.h"
#include "utterance/speech_nets.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSeconds = 20;
constexpr int kPiece = 320;

std::string g_bundle;
le_ctx* g_ctx = nullptr;
std::vector<int16_t> g_speech;

struct Result {
  int speech = 0;
  double producerOwnMs = 0, pasteMs = 0, pullMs = 0, ortMs = 0;
  double firstFrameMs = 0, fps = 0;
  bool valid = false;
};
Result g_paced, g_unpaced;

struct RunTimes {
  double directorMs = 0, steadyMs = 0, driverMs = 0;
  int64_t directorRuns = 0;
  double stageAMs = 0, stageAWaitMs = 0, stageCMs = 0;
  int64_t stageAFrames = 0;
};

RunTimes snapshot(le_utt* u) {
  RunTimes t;
  std::lock_guard<std::mutex> lk(u->mtx);
  t.directorMs = g_ctx->renderer->impl().runMsTotal;
  t.directorRuns = g_ctx->renderer->impl().runCount;
  if (u->steady) t.steadyMs = u->steady->impl().runMsTotal;
  t.driverMs = static_cast<double>(le::speech::testing::run_ns()) / 1e6;
  t.stageAMs = u->stageAMs;
  t.stageAWaitMs = u->stageAWaitMs;
  t.stageAFrames = u->stageAFrames;
  t.stageCMs = u->stageCMs;
  return t;
}

// One utterance of g_speech through a fresh engine; the host pulls until the
// ramp back to rest is out and an idle frame follows.
Result runOnce(bool paced) {
  Result r;
  le_utt* u = le_utt_open(g_ctx, g_bundle.c_str());
  if (!u) return r;
  while (le_utt_ready(u) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (le_utt_ready(u) != 1) {
    std::fprintf(stderr, "bench_utterance: %s\n", le_utt_last_error());
    le_utt_destroy(u);
    return r;
  }
  // Idle frames flow while the engine waits for speech; start from an empty ring.
  std::vector<uint8_t> buf(static_cast<size_t>(u->width) * u->height * 3);
  while (le_utt_pull_frame(u, buf.data(), buf.size(), nullptr) == 1) {
  }
  const RunTimes before = snapshot(u);
  std::atomic<bool> failed{false};
  double pullMs = 0;
  int speech = 0;
  Clock::time_point lastSpeech;
  std::thread host([&] {
    bool ramped = false;
    const auto until = Clock::now() + std::chrono::seconds(kSeconds * 3);
    for (;;) {
      le_utt_frame_info info{};
      const auto t0 = Clock::now();
      const int got = le_utt_pull_frame(u, buf.data(), buf.size(), &info);
      if (got == 1) {
        pullMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (info.kind == 1) ++speech, lastSpeech = Clock::now();
        if (info.kind == 2) ramped = true;
        if (info.kind == 0 && ramped) return;
      } else if (Clock::now() > until) {
        failed = true;
        return;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(250));
      }
    }
  });
  const auto start = Clock::now();
  for (size_t at = 0; at < g_speech.size(); at += kPiece) {
    le_utt_push_audio(u, g_speech.data() + at, kPiece);
    if (paced) std::this_thread::sleep_until(start + std::chrono::microseconds((at + kPiece) * 1000000 / 16000));
  }
  le_utt_end_utterance(u);
  host.join();
  const RunTimes after = snapshot(u);
  le_utt_stats stats{};
  le_utt_get_stats(u, &stats);
  le_utt_destroy(u);
  if (failed || speech != kSeconds * 25) return r;

  const double directorMs = after.directorMs - before.directorMs;
  const int64_t directorRuns = after.directorRuns - before.directorRuns;
  // The director's runs for speech frames: all but the 6 of the ramp.
  const double speechDirectorMs = directorRuns > 0 ? directorMs * static_cast<double>(directorRuns - 6) / directorRuns : 0;
  const double steadyMs = after.steadyMs - before.steadyMs;
  r.speech = speech;
  // The producer's time less the runs and less its waits for room in the paste queue.
  r.producerOwnMs = (after.stageAMs - before.stageAMs) - (after.stageAWaitMs - before.stageAWaitMs) -
                    speechDirectorMs - steadyMs;
  r.pasteMs = after.stageCMs - before.stageCMs;
  r.pullMs = pullMs;
  r.ortMs = directorMs + steadyMs + (after.driverMs - before.driverMs);
  r.firstFrameMs = stats.first_frame_ms;
  r.fps = speech / std::chrono::duration<double>(lastSpeech - start).count();
  r.valid = true;
  return r;
}

void BM_PacedUtterance(benchmark::State& st) {
  for (auto _ : st) {
    g_paced = runOnce(true);
    if (!g_paced.valid) st.SkipWithError("the utterance did not come out whole");
  }
}

void BM_UnpacedUtterance(benchmark::State& st) {
  for (auto _ : st) {
    g_unpaced = runOnce(false);
    if (!g_unpaced.valid) st.SkipWithError("the utterance did not come out whole");
  }
}

BENCHMARK(BM_PacedUtterance)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnpacedUtterance)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void printRatios() {
  const Result& p = g_paced;
  if (!p.valid) {
    std::printf("no paced result\n");
    return;
  }
  const double n = p.speech;
  const double engine = (p.producerOwnMs + p.pasteMs + p.pullMs) / n;
  const double ort = p.ortMs / n;
  std::printf("\nutterance engine, %d s at real-time pace, %d speech frames, QUILL_CORE_THREADS=%s:\n", kSeconds,
              p.speech, std::getenv("QUILL_CORE_THREADS"));
  std::printf("  engine's own time per frame %.3f ms (producer %.3f, paste thread %.3f, pulls %.3f) = %.1f%% of the "
              "40 ms period (target <= 10%%)\n",
              engine, p.producerOwnMs / n, p.pasteMs / n, p.pullMs / n, 100.0 * engine / 40.0);
  std::printf("  ONNX Runtime runs of the same models per frame %.3f ms (director, chunk renderer, driver): engine / "
              "runs = %.3f\n",
              ort, engine / ort);
  std::printf("  first_frame_ms %.1f\n", p.firstFrameMs);
  if (g_unpaced.valid)
    std::printf("  unpaced: %.1f frames per second (speech pushed at once), first_frame_ms %.1f\n", g_unpaced.fps,
                g_unpaced.firstFrameMs);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QUILL_CORE_THREADS", "2", 1);
  g_bundle = le::bench::generatedLightBundle("bench_utterance", "LE_BENCH_LIGHT256", "light256", 256, "640x360");
  if (g_bundle.empty()) {
    std::fprintf(stderr, "bench_utterance: no bundle\n");
    return 1;
  }
  const std::string w2v = g_bundle + "/../w2v/w2v_full.onnx";
  setenv("W2V_ONNX", w2v.c_str(), 0);
  g_ctx = le_create(g_bundle.c_str(), "b1_fp32", 0, nullptr);
  if (!g_ctx) {
    std::fprintf(stderr, "bench_utterance: %s\n", le_last_error());
    return 1;
  }
  // Speech-like audio: a voiced tone under a syllable-rate envelope.
  g_speech.resize(static_cast<size_t>(kSeconds) * 16000);
  for (size_t i = 0; i < g_speech.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double env = 0.5 + 0.5 * std::pow(std::sin(2 * M_PI * 3.7 * t), 2);
    const double v = std::sin(2 * M_PI * 140 * t) + 0.5 * std::sin(2 * M_PI * 280 * t) + 0.3 * std::sin(2 * M_PI * 910 * t);
    g_speech[i] = static_cast<int16_t>(std::lrint(6000 * env * v));
  }
  le::speech::testing::set_run_timing(true);
  const int rc = le::bench::runWithRatios(argc, argv, printRatios);
  le_destroy(g_ctx);
  return rc;
}
