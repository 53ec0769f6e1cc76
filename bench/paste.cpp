// A 512x512 face crop pasted into a 1920x1080 frame: le::Paste per filter
// mode against an OpenCV pipeline doing the same work (Gaussian unsharp mask,
// warpAffine with INTER_LANCZOS4, the mask warped bilinearly, a linear blend)
// on as many threads. The pool size is fixed per process, so the program runs
// itself once per thread count (1, 2, 4, or the counts given with
// --threads=a,b,...) and prints the ratios of the medians of 7 repetitions.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "compute/paste.h"
#include "compute/pool.h"

#if LE_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// The program plays two roles, chosen in main by an environment variable. The parent starts its
// own executable through a shell for each thread count, picks the RESULT lines out of the child's
// output, echoes the rest, and prints its comparison once the children have finished. A child runs
// the registered benchmarks, collects their times through a custom reporter and prints the medians
// as RESULT lines. Both pipelines work in place on one shared Scene, so each iteration blends over
// the frame left by the one before.
constexpr int kSide = 512, kW = 1920, kH = 1080;
const le::Unsharp kUnsharp{1.3f, 2.0f, 13};

struct Scene {
  std::vector<float> planes;  // 3 planes in [0, 1]
  std::vector<uint8_t> mask;  // feathered over 40 pixels at the crop edge
  std::vector<uint8_t> frame;
  // Row-major 2x3 affine from crop to frame: x' = M[0]*x + M[1]*y + M[2], y' = M[3]*x + M[4]*y +
  // M[5].
  float M[6];
  Scene() : planes(3 * kSide * kSide), mask(kSide * kSide), frame(size_t(kW) * kH * 3) {
    // The amplitude of 0.45 around 0.5 keeps samples within 0.05 to 0.95, and each channel gets
    // its own frequencies.
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
          planes[(size_t(c) * kSide + y) * kSide + x] =
              0.5f + 0.45f * std::sin(0.05f * x * (c + 1) + 0.03f * y) * std::cos(0.021f * y * (3 - c));
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        // Distance to the nearest crop edge: d = 0 gives mask 0, d = 20 gives 5100 / 40 = 127, and
        // d >= 40 is capped at 255.
        const int d = std::min(std::min(x, y), std::min(kSide - 1 - x, kSide - 1 - y));
        mask[size_t(y) * kSide + x] = uint8_t(std::min(255, d * 255 / 40));
      }
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t((i * 13) % 256);
    // A face-sized crop, slightly scaled and tilted, near the frame centre.
    const float s = 1.05f, r = 4.0f * 3.14159265f / 180.0f;
    // Scale 1.05 and a 4 degree rotation, then a shift. The crop centre (255.5, 255.5) lands near
    // (949, 546), close to the frame centre (960, 540).
    const float m[6] = {s * std::cos(r), -s * std::sin(r), 700.0f, s * std::sin(r), s * std::cos(r), 260.0f};
    std::copy(m, m + 6, M);
  }
};

// Built on first use, so the parent process, which runs no benchmark, never pays for it.
Scene& scene() {
  static Scene s;
  return s;
}

std::map<std::string, double> g_ms, g_cpuMs;

void BM_Paste(benchmark::State& st) {
  const int mode = static_cast<int>(st.range(0));
  const std::string fast = std::to_string(mode);
  // The variable exists only while Paste is constructed, so the mode must be set before the
  // constructor and cannot be changed for composite() afterwards. Construction stays outside the
  // timed loop.
  setenv("LE_PASTE_FAST", fast.c_str(), 1);
  Scene& s = scene();
  le::Paste paste(s.mask, kSide, kUnsharp);
  unsetenv("LE_PASTE_FAST");
  for (auto _ : st) {
    paste.composite(s.planes.data(), 255.0f, s.M, s.frame.data(), kW, kH);
    benchmark::ClobberMemory();
  }
}

#if LE_HAVE_OPENCV
// The same steps with OpenCV on interleaved float images; the frame is
// touched only inside the bounding box, as the paste does.
class OpenCvPaste {
 public:
  // Does the work that depends only on the mask and the transform once, outside the timed loop:
  // the float mask, the bounding box and the transform relative to that box.
  OpenCvPaste() {
    Scene& s = scene();
    cv::Mat(kSide, kSide, CV_8U, s.mask.data()).convertTo(maskF_, CV_32F, 1.0 / 255);
    const float* M = s.M;
    double minX = 1e30, maxX = -1e30, minY = 1e30, maxY = -1e30;
    // An affine map takes its extremes at the corners, so four points suffice. They lie 4 pixels
    // outside the crop's index range 0..511, at -4 and 515, which leaves room for the 8x8 Lanczos
    // kernel.
    for (float x : {-4.0f, kSide + 3.0f})
      for (float y : {-4.0f, kSide + 3.0f}) {
        minX = std::min<double>(minX, M[0] * x + M[1] * y + M[2]);
        maxX = std::max<double>(maxX, M[0] * x + M[1] * y + M[2]);
        minY = std::min<double>(minY, M[3] * x + M[4] * y + M[5]);
        maxY = std::max<double>(maxY, M[3] * x + M[4] * y + M[5]);
      }
    // Both ends are inclusive and clamped to the frame, hence the + 1 in the size below. For this
    // scene x runs from 658 to 1240, a width of 583.
    const int x0 = std::max(0, int(std::floor(minX))), x1 = std::min(kW - 1, int(std::ceil(maxX)));
    const int y0 = std::max(0, int(std::floor(minY))), y1 = std::min(kH - 1, int(std::ceil(maxY)));
    roi_ = cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
    // Moving the translation by the box origin makes the warps write box coordinates: 700 becomes
    // 700 - 658 = 42.
    toRoi_ = (cv::Mat_<double>(2, 3) << M[0], M[1], M[2] - x0, M[3], M[4], M[5] - y0);
  }

  void run() {
    Scene& s = scene();
    const size_t n = size_t(kSide) * kSide;
    cv::Mat ch[3];
    // The Mat header only wraps the scene's plane; convertTo writes the scaled copy to ch[c], so
    // the planes stay in [0, 1] for the next iteration.
    for (int c = 0; c < 3; ++c) cv::Mat(kSide, kSide, CV_32F, s.planes.data() + c * n).convertTo(ch[c], CV_32F, 255.0);
    cv::merge(ch, 3, crop_);
    cv::GaussianBlur(crop_, blur_, cv::Size(kUnsharp.ksize, kUnsharp.ksize), kUnsharp.sigma, kUnsharp.sigma,
                     cv::BORDER_REFLECT_101);
    // Equals crop + amount * (crop - blur). The weights add up to 1, so flat areas keep their
    // value.
    cv::addWeighted(crop_, 1.0 + kUnsharp.amount, blur_, -kUnsharp.amount, 0.0, sharp_);
    // Together the two thresholds clamp to [0, 255]: the first caps high values, the second zeroes
    // negative ones. Clamping before the warp keeps sharpening overshoot from being spread by the
    // interpolation.
    cv::threshold(sharp_, sharp_, 255.0, 255.0, cv::THRESH_TRUNC);
    cv::threshold(sharp_, sharp_, 0.0, 0.0, cv::THRESH_TOZERO);
    cv::warpAffine(sharp_, warped_, toRoi_, roi_.size(), cv::INTER_LANCZOS4, cv::BORDER_CONSTANT, cv::Scalar());
    // Outside the crop the border value gives alpha 0, so the background shows through there.
    cv::warpAffine(maskF_, alpha_, toRoi_, roi_.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    cv::subtract(1.0, alpha_, keep_);
    // frame and roi are views of the scene's buffer. The last convertTo reaches the frame because
    // roi already has the output's size and type; a mismatch would make OpenCV allocate a separate
    // image instead.
    cv::Mat frame(kH, kW, CV_8UC3, s.frame.data());
    cv::Mat roi = frame(roi_);
    roi.convertTo(bgF_, CV_32F);
    cv::blendLinear(warped_, bgF_, alpha_, keep_, out_);
    out_.convertTo(roi, CV_8U);
  }

 private:
  // Kept between runs so that OpenCV reuses these buffers once their sizes are settled, instead of
  // allocating them in each iteration.
  cv::Mat maskF_, crop_, blur_, sharp_, warped_, alpha_, keep_, bgF_, out_;
  cv::Rect roi_;
  cv::Mat toRoi_;
};

void BM_OpenCV(benchmark::State& st) {
  cv::setNumThreads(le::pool::threads());
  OpenCvPaste cvPaste;
  for (auto _ : st) {
    cvPaste.run();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OpenCV)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3)->Repetitions(7)->ReportAggregatesOnly(true);
#endif

// The argument name, minimum time, repetitions and real-time setting all become part of the
// benchmark's name. Changing one means changing the keys that child() looks up.
BENCHMARK(BM_Paste)
    ->ArgName("mode")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.3)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// Wall time and CPU time (all threads) per frame, by benchmark name.
class MsReporter : public benchmark::ConsoleReporter {
 public:
  MsReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // The name of an aggregate run ends in its kind, such as _median, so the statistics do not
      // overwrite each other. Times come in the benchmark's own unit, here milliseconds.
      g_ms[r.benchmark_name()] = r.GetAdjustedRealTime();
      g_cpuMs[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Indexed by the benchmark's mode argument; the names also serve as keys in the parent's tables.
const char* kModes[3] = {"lanczos", "bicubic", "bilinear"};

// One thread count: runs the benchmarks and prints machine-readable lines.
int child(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const int threads = le::pool::threads();
  for (int m = 0; m < 3; ++m) {
    const std::string key = "BM_Paste/mode:" + std::to_string(m) + "/min_time:0.300/repeats:7/real_time_median";
    // A benchmark left out by a filter has no entry and prints no line. The format must match the
    // sscanf in main.
    if (g_ms.count(key)) std::printf("RESULT threads=%d %s %.4f %.4f\n", threads, kModes[m], g_ms[key], g_cpuMs[key]);
  }
  const std::string cvKey = "BM_OpenCV/min_time:0.300/repeats:7/real_time_median";
  if (g_ms.count(cvKey))
    std::printf("RESULT threads=%d opencv %.4f %.4f\n", threads, g_ms[cvKey], g_cpuMs[cvKey]);
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("LE_BENCH_PASTE_CHILD")) return child(argc, argv);

  std::vector<int> counts = {1, 2, 4};
  std::string passOn;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A given list replaces the default counts; other arguments go on to each child.
    if (a.rfind("--threads=", 0) == 0) {
      counts.clear();
      std::stringstream ss(a.substr(10));
      for (std::string t; std::getline(ss, t, ',');) counts.push_back(std::atoi(t.c_str()));
    } else {
      passOn += " '" + a + "'";
    }
  }
  char self[4096];
  // readlink does not terminate the string, so one byte is held back for the zero.
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = 0;

  std::map<int, std::map<std::string, double>> ms, cpu;
  for (int n : counts) {
    // The assignments before the command apply to that child alone; the first one sends its main()
    // into child().
    const std::string cmd = "LE_BENCH_PASTE_CHILD=1 QUILL_CORE_THREADS=" + std::to_string(n) + " '" + self +
                            "' --benchmark_color=false" + passOn;
    std::printf("== %d thread(s)\n", n);
    std::fflush(stdout);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 1;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
      int t;
      char name[64];
      double wall, used;
      const char* at = std::strstr(line, "RESULT ");
      // All four fields must parse, or the line is echoed as ordinary output. "RESULT threads=2
      // lanczos 3.1 5.2" under n = 2 stores ms[2]["lanczos"] = 3.1. The width 63 leaves room for
      // the terminator in name.
      if (at && std::sscanf(at, "RESULT threads=%d %63s %lf %lf", &t, name, &wall, &used) == 4) {
        ms[n][name] = wall;
        cpu[n][name] = used;
      } else {
        std::fputs(line, stdout);
      }
    }
    // pclose waits for the child; a failed one ends the program before any comparison is printed.
    if (pclose(p) != 0) return 1;
  }

  std::printf("\nms per frame (512x512 crop into 1920x1080), baseline: OpenCV %s pipeline\n",
#if LE_HAVE_OPENCV
              CV_VERSION
#else
              "(not built)"
#endif
  );
  for (int n : counts) {
    auto& r = ms[n];
    auto& c = cpu[n];
    // NaN carries through the division, so without an OpenCV result the ratios print as nan.
    const double cv = r.count("opencv") ? r["opencv"] : NAN;
    const double cvCpu = c.count("opencv") ? c["opencv"] : NAN;
    std::printf("threads=%d  wall: opencv %.3f ms", n, cv);
    for (const char* m : kModes) std::printf("  %s %.3f ms", m, r[m]);
    std::printf("\n           cpu:  opencv %.3f ms", cvCpu);
    for (const char* m : kModes) std::printf("  %s %.3f ms", m, c[m]);
    std::printf("\n");
    for (const char* m : kModes)
      std::printf("ratio opencv/paste wall time (%s, %d thread%s): %.2f  (cpu time: %.2f)\n", m, n,
                  n == 1 ? "" : "s", cv / r[m], cvCpu / c[m]);
  }
  // Scaling of the Lanczos paste with the pool's thread count.
  const std::map<int, double> scalingTargets = {{2, 1.85}, {4, 3.4}};
  for (int n : counts) {
    // Scaling needs the one-thread run as its base, so --threads=2,4 prints none of these lines.
    if (n == 1 || !ms.count(1)) continue;
    const double speedup = ms[1]["lanczos"] / ms[n]["lanczos"];
    std::printf("ratio lanczos wall time 1 thread / %d threads: %.2fx", n, speedup);
    // Other counts print their speedup without a target. With 6 ms on one thread and 3 ms on two,
    // the speedup is 2.00 and meets 1.85.
    if (scalingTargets.count(n))
      std::printf("  (target >= %.2fx: %s)", scalingTargets.at(n), speedup >= scalingTargets.at(n) ? "met" : "NOT met");
    std::printf("\n");
  }
  if (ms.count(1))
    std::printf("target: lanczos >= 1.5x faster than OpenCV on 1 thread: %.2fx %s\n",
                ms[1]["opencv"] / ms[1]["lanczos"], ms[1]["opencv"] / ms[1]["lanczos"] >= 1.5 ? "met" : "NOT met");
  if (ms.count(2))
    std::printf("target: lanczos under 4 ms per frame on 2 threads: %.3f ms %s\n", ms[2]["lanczos"],
                ms[2]["lanczos"] < 4.0 ? "met" : "NOT met");
  return 0;
}
