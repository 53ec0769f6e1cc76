// The motion driver over 60 s of speech on one intra-op thread, as the
// utterance engine drives it: 640-sample pushes, each followed by avail and a
// pull of what is ready, then finish and the rest; in committed mode and with
// automatic eagerness. Prints the real-time factor (stream time / audio time)
// and, against the outside baseline measured in the same run, ONNX Runtime's
// own Run time of the three fixture networks inside that stream (summed by
// the run timer around every Run call): its share, and the driver's own time
// as a ratio to it. The fixture networks are tiny, so the runtime's share is
// far below what real networks give.
//
//   LE_FIXTURE_DIR=build/fixtures build/bench/bench_motion_stream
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

#include "le/le.h"
#include "ratio.h"
#include "utterance/speech_nets.h"

namespace {

std::string g_dir;
std::vector<float> g_speech;  // 60 s
constexpr int kSeconds = 60;
constexpr int kFrames = kSeconds * 25;

struct Best {
  double totalNs = 0, ortNs = 0;
};
std::map<std::string, Best> g_best;

void BM_Stream(benchmark::State& st, int eager) {
  le_motion* d = le_motion_create(g_dir.c_str(), 1, "");
  if (!d) {
    st.SkipWithError(le_motion_last_error());
    return;
  }
  std::vector<int> idx(kFrames);
  std::vector<float> src(63 * size_t{kFrames}), drv(63 * size_t{kFrames});
  Best& best = g_best[eager == 0 ? "committed" : "eager auto"];
  le::speech::testing::set_run_timing(true);
  for (auto _ : st) {
    le_motion_set_eager(d, eager);
    le_motion_reset(d, 0, 1, 0);
    const int64_t ort0 = le::speech::testing::run_ns();
    const auto t0 = std::chrono::steady_clock::now();
    int pulled = 0;
    const auto pull = [&] {
      const int n = le_motion_avail(d);
      if (n > 0 && pulled + n <= kFrames) {
        pulled += le_motion_pull(d, idx.data() + pulled, src.data() + 63 * size_t(pulled),
                                 drv.data() + 63 * size_t(pulled), n);
      }
    };
    for (size_t at = 0; at < g_speech.size(); at += 640) {
      le_motion_push(d, g_speech.data() + at, 640);
      pull();
    }
    le_motion_finish(d);
    pull();
    const double total = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    const double ort = static_cast<double>(le::speech::testing::run_ns() - ort0);
    if (pulled != kFrames) st.SkipWithError("short stream");
    if (best.totalNs == 0 || total < best.totalNs) best = {total, ort};
    st.counters["rtf"] = total / 1e9 / kSeconds;
    st.counters["ort_share"] = ort / total;
  }
  le::speech::testing::set_run_timing(false);
  le_motion_destroy(d);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Stream, committed, 0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Stream, eager_auto, -1)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  if (!dir || !*dir) {
    std::fprintf(stderr, "bench_motion_stream: set LE_FIXTURE_DIR to the generated fixtures (build/fixtures)\n");
    return 2;
  }
  g_dir = std::string(dir) + "/motion/default";
  setenv("VELMORA_ENGINE_QUIET", "1", 1);
  std::ifstream in(std::string(dir) + "/motion/speech.f32", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> clip(bytes.size() / 4);
  std::memcpy(clip.data(), bytes.data(), clip.size() * 4);
  if (clip.empty()) {
    std::fprintf(stderr, "bench_motion_stream: no %s/motion/speech.f32\n", dir);
    return 2;
  }
  g_speech.resize(size_t{16000} * kSeconds);
  for (size_t i = 0; i < g_speech.size(); ++i) g_speech[i] = clip[i % clip.size()];
  return le::bench::runWithRatios(argc, argv, [] {
    for (const auto& [mode, b] : g_best) {
      const double own = b.totalNs - b.ortNs;
      std::printf("motion %s: real-time factor %.5f (%.3f ms per 40 ms frame); ONNX Runtime Run %.1f ms = %.1f%% "
                  "of the stream; driver's own work %.1f ms, ratio %.3f to Run\n",
                  mode.c_str(), b.totalNs / 1e9 / kSeconds, b.totalNs / 1e6 / kFrames, b.ortNs / 1e6,
                  100.0 * b.ortNs / b.totalNs, own / 1e6, own / b.ortNs);
    }
  });
}
