// The a2x driver's own cost per frame: 60 s of speech streamed in 640-sample
// pushes, each followed by avail and a pull, on one thread, in both speech
// encoder forms. The outside baseline is ONNX Runtime's Run time of the same
// sessions in the same stream (summed by the driver's run timer); the driver's
// own time is the rest. Target: at most 5% of the 40 ms frame period.
//
//   LE_FIXTURE_DIR=build/fixtures build/bench/bench_a2x
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "le/le_a2x.h"
#include "ratio.h"
#include "utterance/a2x.h"
#include "utterance/speech_nets.h"
#include "utterance/w2v_shared.h"

namespace {

std::string g_root;
std::vector<float> g_speech;  // 60 s
constexpr int kFrames = 60 * 25;

struct Best {
  double driverNs = 0, ortNs = 0;
};
std::map<std::string, Best> g_best;

// A driver in the requested form. The form is chosen once per process, so
// the full-window driver is the short-window one switched to the state a
// full-window creation gives (the shared 8 s session, right context 12).
le_a2x* makeDriver(bool shortForm) {
  le_a2x* d = le_a2x_create((g_root + "driver").c_str(), 1);
  if (!d) return nullptr;
  if (!shortForm && d->short_form) {
    d->short_form = false;
    d->right = d->trunk_right;
    le::a2x::ensure_w2v8(*d);
  }
  return d;
}

void BM_Stream(benchmark::State& st, bool shortForm) {
  le_a2x* d = makeDriver(shortForm);
  if (!d) {
    st.SkipWithError(le_a2x_last_error());
    return;
  }
  std::vector<int> idx(64);
  std::vector<float> src(63 * 64), drv(63 * 64);
  Best& best = g_best[shortForm ? "short window" : "full window"];
  le::speech::testing::set_run_timing(true);
  for (auto _ : st) {
    le_a2x_reset(d, 0, 1, 1);
    const int64_t ort0 = le::speech::testing::run_ns();
    const auto t0 = std::chrono::steady_clock::now();
    int pulled = 0;
    for (size_t at = 0; at < g_speech.size(); at += 640) {
      le_a2x_push(d, g_speech.data() + at, 640);
      le_a2x_avail(d);
      pulled += le_a2x_pull(d, idx.data(), src.data(), drv.data(), 64);
    }
    le_a2x_finish(d);
    while (int n = le_a2x_pull(d, idx.data(), src.data(), drv.data(), 64)) pulled += n;
    const double total = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    const double ort = static_cast<double>(le::speech::testing::run_ns() - ort0);
    if (pulled != kFrames) st.SkipWithError("short stream");
    if (best.ortNs == 0 || total - ort < best.driverNs) {
      best.driverNs = total - ort;
      best.ortNs = ort;
    }
    st.counters["driver_us_per_frame"] = (total - ort) / 1000.0 / kFrames;
    st.counters["ort_us_per_frame"] = ort / 1000.0 / kFrames;
  }
  le::speech::testing::set_run_timing(false);
  le_a2x_destroy(d);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Stream, short_window, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Stream, full_window, false)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  if (!dir || !*dir) {
    std::fprintf(stderr, "bench_a2x: set LE_FIXTURE_DIR to the generated fixtures (build/fixtures)\n");
    return 2;
  }
  g_root = std::string(dir) + "/a2x/";
  setenv("W2V_ONNX", (g_root + "w2v/w2v_full.onnx").c_str(), 1);
  setenv("VELMORA_ENGINE_QUIET", "1", 1);
  std::ifstream in(g_root + "speech.f32", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> clip(bytes.size() / 4);
  std::memcpy(clip.data(), bytes.data(), clip.size() * 4);
  if (clip.empty()) {
    std::fprintf(stderr, "bench_a2x: no %sspeech.f32\n", g_root.c_str());
    return 2;
  }
  g_speech.resize(size_t{16000} * 60);
  for (size_t i = 0; i < g_speech.size(); ++i) g_speech[i] = clip[i % clip.size()];
  return le::bench::runWithRatios(argc, argv, [] {
    for (const auto& [form, b] : g_best) {
      const double driverMs = b.driverNs / 1e6 / kFrames, ortMs = b.ortNs / 1e6 / kFrames;
      std::printf("a2x %s: driver %.4f ms/frame vs ONNX Runtime Run %.4f ms/frame: ratio %.3f; %.2f%% of the 40 ms "
                  "frame period (target <= 5%%)\n",
                  form.c_str(), driverMs, ortMs, driverMs / ortMs, 100.0 * driverMs / 40.0);
    }
  });
}
