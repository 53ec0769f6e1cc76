// YUV 4:2:0 to RGB24 at 1920x1080, planar and NV12: the row kernel against
// libswscale's sws_scale and OpenCV's cvtColor (all on one thread).
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "compute/dispatch.h"
#include "compute/yuv.h"
#include "ratio.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// One picture in I420 layout (Y, then U, then V) and one in NV12 (Y, then UV).
struct Picture {
  std::vector<uint8_t> i420, nv12, rgb;
  // The fixed seed gives the same picture on every run, so timings compare across runs. Each 4:2:0
  // buffer holds 2,073,600 luma bytes plus two quarter-size chroma planes of 518,400, which is kW
  // * kH * 3 / 2.
  Picture() : i420(kW * kH * 3 / 2), nv12(kW * kH * 3 / 2), rgb(kW * kH * 3) {
    std::mt19937 rng(1);
    // Bytes fall in 16 to 235, the nominal video range for luma; chroma is drawn from the same
    // range.
    for (auto& b : i420) b = static_cast<uint8_t>(16 + rng() % 220);
    std::copy(i420.begin(), i420.begin() + kW * kH, nv12.begin());
    const uint8_t* u = i420.data() + kW * kH;
    const uint8_t* v = u + kW * kH / 4;
    // NV12 gets the same samples as I420, U at even and V at odd offsets, so both layouts describe
    // one picture.
    for (int i = 0; i < kW * kH / 4; ++i) {
      nv12[kW * kH + 2 * i] = u[i];
      nv12[kW * kH + 2 * i + 1] = v[i];
    }
  }
};

// Built on the first call, which each benchmark makes before its timed loop. All share the one rgb
// buffer and overwrite it.
Picture& pic() {
  static Picture p;
  return p;
}

void BM_Kernel_I420(benchmark::State& st) {
  auto& p = pic();
  const uint8_t* y = p.i420.data();
  const uint8_t* u = y + kW * kH;
  const uint8_t* v = u + kW * kH / 4;
  for (auto _ : st) {
    // Two luma rows share one chroma row: rows 0 and 1 read chroma row 0, and row 1079 reads row
    // 539.
    for (int r = 0; r < kH; ++r)
      le::simd::yuv420RowToRgb24(y + r * kW, u + (r >> 1) * (kW / 2), v + (r >> 1) * (kW / 2), kW, 1,
                                 p.rgb.data() + r * kW * 3);
    benchmark::ClobberMemory();
  }
}

void BM_Kernel_NV12(benchmark::State& st) {
  auto& p = pic();
  const uint8_t* y = p.nv12.data();
  const uint8_t* uv = y + kW * kH;
  for (auto _ : st) {
    // Here a chroma row is kW bytes of UV pairs, so V starts one byte after U and both advance by
    // 2.
    for (int r = 0; r < kH; ++r)
      le::simd::yuv420RowToRgb24(y + r * kW, uv + (r >> 1) * kW, uv + (r >> 1) * kW + 1, kW, 2,
                                 p.rgb.data() + r * kW * 3);
    benchmark::ClobberMemory();
  }
}

void swscale(benchmark::State& st, AVPixelFormat fmt) {
  auto& p = pic();
  // Source and destination sizes are equal, so no picture scaling is asked for. The context is
  // made outside the loop to keep its setup out of the timing.
  SwsContext* ctx = sws_getContext(kW, kH, fmt, kW, kH, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!ctx) {
    st.SkipWithError("sws_getContext failed");
    return;
  }
  const uint8_t* base = fmt == AV_PIX_FMT_NV12 ? p.nv12.data() : p.i420.data();
  // The third pointer and stride matter for I420 only; NV12 has two planes.
  const uint8_t* src[3] = {base, base + kW * kH, base + kW * kH + kW * kH / 4};
  int srcStride[3] = {kW, fmt == AV_PIX_FMT_NV12 ? kW : kW / 2, kW / 2};
  uint8_t* dst[1] = {p.rgb.data()};
  int dstStride[1] = {kW * 3};
  for (auto _ : st) {
    sws_scale(ctx, src, srcStride, 0, kH, dst, dstStride);
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
}
void BM_Swscale_I420(benchmark::State& st) { swscale(st, AV_PIX_FMT_YUV420P); }
void BM_Swscale_NV12(benchmark::State& st) { swscale(st, AV_PIX_FMT_NV12); }

void opencv(benchmark::State& st, bool nv12) {
  auto& p = pic();
  // Keeps cvtColor from splitting the picture over threads, as the comparison is for one thread.
  cv::setNumThreads(1);
  // OpenCV takes 4:2:0 as a single-channel image of 1620 rows, the chroma following the luma.
  cv::Mat src(kH * 3 / 2, kW, CV_8UC1, nv12 ? p.nv12.data() : p.i420.data());
  // The size and type match cvtColor's output, so it writes into p.rgb and allocates nothing.
  cv::Mat dst(kH, kW, CV_8UC3, p.rgb.data());
  for (auto _ : st) {
    cv::cvtColor(src, dst, nv12 ? cv::COLOR_YUV2RGB_NV12 : cv::COLOR_YUV2RGB_I420);
    benchmark::ClobberMemory();
  }
}
void BM_OpenCV_I420(benchmark::State& st) { opencv(st, false); }
void BM_OpenCV_NV12(benchmark::State& st) { opencv(st, true); }

BENCHMARK(BM_Kernel_I420)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Swscale_I420)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCV_I420)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Kernel_NV12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Swscale_NV12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCV_NV12)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return le::bench::runWithRatios(argc, argv, [] {
    using le::bench::timeRatio;
    std::printf("target %s, %dx%d, one thread\n", le::simd::target(), kW, kH);
    for (const char* f : {"I420", "NV12"}) {
      // These strings must spell the registered function names, so rename them together.
      const std::string k = std::string("BM_Kernel_") + f;
      const double sws = timeRatio(std::string("BM_Swscale_") + f, k);
      const double ocv = timeRatio(std::string("BM_OpenCV_") + f, k);
      // The smaller ratio belongs to the faster rival: 3.0 and 2.0 print 2.0.
      std::printf("ratio %s speed vs sws_scale: %.2fx, vs OpenCV cvtColor: %.2fx, vs the faster: %.2fx\n", f,
                  sws, ocv, std::min(sws, ocv));
    }
  });
}
