// The plug-in's frame path, each part against an outside baseline measured
// in the same run:
//   RGBA to RGB copy (every frame the plug-in renders itself passes through
//   it) at 512x512 and 1920x1080  vs  OpenCV's cvtColor(RGBA2RGB) on the
//   same buffers; target: at least as fast (ratio >= 1.0).
// Times are CPU times per call, the median of the repetitions.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ratio.h"
#include "rgb_copy.h"

#if LE_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct Size {
  int w, h;
};
constexpr Size kSizes[] = {{512, 512}, {1920, 1080}};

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
BENCHMARK(BM_RgbCopy)->Arg(0)->Arg(1);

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
BENCHMARK(BM_OpenCvRgba2Rgb)->Arg(0)->Arg(1);
#endif

}  // namespace

int main(int argc, char** argv) {
#if LE_HAVE_OPENCV
  // One thread, as the plug-in's copy runs on the caller's thread.
  cv::setNumThreads(0);
#endif
  return le::bench::runWithRatios(argc, argv, [] {
    using le::bench::timeRatio;
    for (int i = 0; i < 2; ++i) {
      const std::string arg = "/" + std::to_string(i);
      const double ratio = timeRatio("BM_OpenCvRgba2Rgb" + arg, "BM_RgbCopy" + arg);
      if (std::isnan(ratio)) std::printf("RGBA to RGB %dx%d: OpenCV baseline not available\n", kSizes[i].w, kSizes[i].h);
      else
        std::printf("ratio RGBA to RGB copy speed / OpenCV cvtColor(RGBA2RGB) at %dx%d: %.3f (target >= 1.0)\n",
                    kSizes[i].w, kSizes[i].h, ratio);
    }
  });
}
