// The plug-in's frame path, each part against an outside baseline measured
// in the same run:
//   direct-path speech frames through the back-end table (int16 audio in,
//   RGB24 frames out) on the crop-512 bundle (1280x720)  vs  a bare loop of
//   the core's le_a2x_pull and le_render_kp_rgba on the same bundle, key and
//   thread count (float audio pushed as is, RGBA left as rendered); target:
//   the plug-in adds under 2% of a frame;
//   RGBA to RGB copy (every frame the plug-in renders itself passes through
//   it) at 512x512 and 1920x1080  vs  OpenCV's cvtColor(RGBA2RGB) on the
//   same buffers; target: at least as fast (ratio >= 1.0).
// The copy's times are CPU times per call, the median of the repetitions;
// the frame path's are wall times of single frames (the renderer runs on two
// threads), the two sides taking turns, medians over 120 frames each.
//   build/bench/bench_backend_frames   (LE_BENCH_LIGHT512=<bundle dir> to
//                                       reuse a crop-512 bundle)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "be/be.h"
#include "le/le.h"
#include "le/le_a2x.h"
#include "light512.h"
#include "ratio.h"
#include "rgb_copy.h"

#if LE_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct Size {
  int w, h;
};
// The copy at the two sizes and at the crop-512 bundle's canvas.
constexpr Size kSizes[] = {{512, 512}, {1920, 1080}, {1280, 720}};

struct Frames {
  std::vector<uint8_t> rgba, rgb;
  explicit Frames(const Size& s)
      : rgba(static_cast<size_t>(s.w) * s.h * 4), rgb(static_cast<size_t>(s.w) * s.h * 3) {
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  }
};

void BM_RgbCopy(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  Frames f(s);
  for (auto _ : state) {
    be_rgba_to_rgb(f.rgba.data(), f.rgb.data(), static_cast<size_t>(s.w) * s.h);
    benchmark::DoNotOptimize(f.rgb.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.rgba.size()));
}
BENCHMARK(BM_RgbCopy)->Arg(0)->Arg(1)->Arg(2);

#if LE_HAVE_OPENCV
void BM_OpenCvRgba2Rgb(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  Frames f(s);
  const cv::Mat in(s.h, s.w, CV_8UC4, f.rgba.data());
  cv::Mat out(s.h, s.w, CV_8UC3, f.rgb.data());
  for (auto _ : state) {
    cv::cvtColor(in, out, cv::COLOR_RGBA2RGB);
    benchmark::DoNotOptimize(out.data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.rgba.size()));
}
BENCHMARK(BM_OpenCvRgba2Rgb)->Arg(0)->Arg(1)->Arg(2);
#endif

// ---- Speech frames ------------------------------------------------------------------

constexpr int kThreads = 2;
constexpr int kChunk = 640;  // audio is pushed a frame's worth at a time

std::string g_bundle;

std::vector<int16_t> speechSamples(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    v[i] = static_cast<int16_t>(8000 * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) * std::sin(2 * M_PI * 190 * t));
  }
  return v;
}

// Both sides keep one continuing utterance across repetitions (opened once,
// a first frame untimed: it builds the renderer). An iteration is one speech
// frame: pull, and while the driver has none push the next 640 samples. The
// input never ends, so no idle frame is rendered.
struct TableSide {
  const be_backend_ops* ops = be_engine_backend_entry();
  be_session* s = nullptr;
  std::vector<uint8_t> rgb;
  std::vector<int16_t> audio = speechSamples(kChunk);
  bool open() {
    be_open_opts opts{};
    opts.threads = kThreads;
    if (ops->open(g_bundle.c_str(), nullptr, 0, &opts, &s) != 0) return false;
    be_backend_info info{};
    ops->info(s, &info);
    rgb.resize(static_cast<size_t>(info.width) * info.height * 3);
    return step() == 1;
  }
  void close() { ops->destroy(s); }
  int step() {
    for (be_frame_info fi{};; fi = {}) {
      if (ops->pull(s, -1, rgb.data(), rgb.size(), &fi) != 0) return 0;
      if (fi.kind == 1) return 1;
      ops->push(s, audio.data(), audio.size());
    }
  }
};

struct BareSide {
  le_ctx* ctx = nullptr;
  le_a2x* a2x = nullptr;
  std::vector<uint8_t> rgba;
  std::vector<float> audio;
  bool open() {
    ctx = le_create(g_bundle.c_str(), "b1_int8", kThreads, "");
    a2x = ctx ? le_a2x_create(g_bundle.c_str(), kThreads) : nullptr;
    if (!a2x) return false;
    le_a2x_reset(a2x, 0, 1, 1);
    rgba.resize(static_cast<size_t>(le_width(ctx)) * le_height(ctx) * 4);
    for (int16_t v : speechSamples(kChunk)) audio.push_back(static_cast<float>(v) / 32768.0f);
    return step() == 1;
  }
  void close() {
    le_a2x_destroy(a2x);
    le_destroy(ctx);
  }
  int step() {
    int index = 0;
    float source[64], driven[64];
    while (le_a2x_pull(a2x, &index, source, driven, 1) != 1) le_a2x_push(a2x, audio.data(), kChunk);
    return le_render_kp_rgba(ctx, index, source, driven, rgba.data(), rgba.size());
  }
};

TableSide* g_table = nullptr;
BareSide* g_bare = nullptr;
std::vector<double> g_tableMs, g_bareMs;

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Each iteration makes one speech frame on each side, table first on even
// iterations and second on odd ones, so a passing load on the shared
// machine falls on both alike; each side's frame times are kept apart.
void BM_SpeechFramePairs(benchmark::State& state) {
  static bool opened = false;
  if (!g_table) {
    g_table = new TableSide;
    g_bare = new BareSide;
    opened = g_table->open() && g_bare->open();
  }
  if (!opened) {
    state.SkipWithError("open failed");
    return;
  }
  bool tableFirst = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool table = (k == 0) == tableFirst;
      const auto t0 = std::chrono::steady_clock::now();
      if ((table ? g_table->step() : g_bare->step()) != 1) state.SkipWithError("no speech frame");
      (table ? g_tableMs : g_bareMs).push_back(msSince(t0));
    }
    tableFirst = !tableFirst;
  }
}
BENCHMARK(BM_SpeechFramePairs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  g_bundle = le::bench::light512Bundle("bench_backend_frames");
  if (g_bundle.empty()) {
    std::fprintf(stderr, "bench_backend_frames: no crop-512 bundle\n");
    return 1;
  }
  // The speech encoder beside the bundle, found by the plug-in's search.
  const std::string encoder = g_bundle + "/../w2v/w2v_full.onnx";
  setenv("VELMORA_W2V_ONNX", encoder.c_str(), 0);
#if LE_HAVE_OPENCV
  // One thread, as the plug-in's copy runs on the caller's thread.
  cv::setNumThreads(0);
#endif
  return le::bench::runWithRatios(argc, argv, [] {
    using le::bench::timeRatio;
    if (!g_tableMs.empty()) {
      const double table = le::bench::median(g_tableMs), bare = le::bench::median(g_bareMs);
      std::printf("one speech frame (median of %zu each): table %.2f ms, bare core loop %.2f ms (wall)\n",
                  g_tableMs.size(), table, bare);
      std::printf("ratio table / bare core loop per speech frame: %.4f (plug-in overhead %.2f%% of a frame; "
                  "target < 2%%)\n",
                  table / bare, 100.0 * (table / bare - 1.0));
      // The plug-in's own work per frame on this canvas, measured alone: the
      // RGB copy (the audio conversion of 640 samples is far below it).
      if (le::bench::times().count("BM_RgbCopy/2"))
        std::printf("RGB copy of one 1280x720 frame: %.3f ms, %.3f%% of the bare frame time\n",
                    le::bench::times()["BM_RgbCopy/2"] / 1e6, 100.0 * le::bench::times()["BM_RgbCopy/2"] / 1e6 / bare);
    }
    // Sessions close before the process tears the core's shared state down.
    if (g_table && g_table->s) g_table->close();
    if (g_bare && g_bare->a2x) g_bare->close();
    for (int i = 0; i < 3; ++i) {
      const std::string arg = "/" + std::to_string(i);
      const double ratio = timeRatio("BM_OpenCvRgba2Rgb" + arg, "BM_RgbCopy" + arg);
      if (std::isnan(ratio)) std::printf("RGBA to RGB %dx%d: OpenCV baseline not available\n", kSizes[i].w, kSizes[i].h);
      else
        std::printf("ratio RGBA to RGB copy speed / OpenCV cvtColor(RGBA2RGB) at %dx%d: %.3f (target >= 1.0)\n",
                    kSizes[i].w, kSizes[i].h, ratio);
    }
  });
}
