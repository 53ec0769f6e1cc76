// The teeth pass per frame, window 128x64:
//   retrieve (kshort 32) over 256 and 1024 donors against OpenCV's
//   cv::batchDistance NORM_L1 brute force over the same donors' full-
//   resolution windows (the 32 nearest, like the shortlist);
//   headForward at K 8 against an ONNX Runtime session of the same conv stack
//   (Conv-Relu-Conv-Relu-Conv with the same weights, the model the test
//   fixtures write) on the same inputs.
// Each comparison runs at 1 and 2 threads (the pool, OpenCV and ONNX Runtime
// alike): the program re-runs itself with QUILL_CORE_THREADS set, because the
// pool's size is fixed per process.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if LE_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

#include "compute/dispatch.h"
#include "compute/pool.h"
#include "ratio.h"
#include "tessera/head_members.h"
#include "teeth_bench.h"
#include "tessera/teeth_pass.h"

namespace {

using le::tessera::TeethPass;

constexpr int kCanvas = 256;
using le::bench::teeth::kHeadK;
using le::bench::teeth::kKshort;
using le::bench::teeth::kWinH;
using le::bench::teeth::kWinW;

using le::bench::teeth::headWeights;
using le::bench::teeth::Scene;
using le::bench::teeth::serveConfig;

struct Retrieval {
  Scene scene;
  TeethPass pass;
  explicit Retrieval(int n) : scene(n, kCanvas, 64, 140), pass(scene.bank, headWeights(), serveConfig()) {}
};

Retrieval& retrieval(int n) {
  static std::map<int, std::unique_ptr<Retrieval>> all;
  auto& r = all[n];
  if (!r) r = std::make_unique<Retrieval>(n);
  return *r;
}

void BM_Retrieve(benchmark::State& st) {
  Retrieval& r = retrieval(int(st.range(0)));
  for (auto _ : st) {
    auto list = r.pass.retrieve(r.scene.synth.data(), r.scene.pi.data(), 0, 0);
    benchmark::DoNotOptimize(list.data());
  }
}

void BM_OpenCV_BatchDistance(benchmark::State& st) {
#if LE_HAVE_OPENCV
  Retrieval& r = retrieval(int(st.range(0)));
  const int n = int(st.range(0));
  std::vector<int32_t> all(static_cast<size_t>(n));
  for (int d = 0; d < n; ++d) all[size_t(d)] = d;
  const std::vector<uint8_t> windows = r.pass.gatherWindowsU8(all, 0, 0);
  const int row = kWinW * kWinH * 3;
  const cv::Mat donors(n, row, CV_8U, const_cast<uint8_t*>(windows.data()));
  cv::Mat query(1, row, CV_8U), dist, nidx;
  const auto& g = r.scene.bank.geometry;
  for (auto _ : st) {
    for (int i = 0; i < kWinH; ++i)
      std::memcpy(query.ptr<uint8_t>() + size_t(i) * kWinW * 3,
                  r.scene.synth.data() + (size_t(g.window_y0 + i) * kCanvas + g.window_x0) * 3, size_t(kWinW) * 3);
    cv::batchDistance(query, donors, dist, CV_32S, nidx, cv::NORM_L1, kKshort);
    benchmark::DoNotOptimize(nidx.data);
  }
#else
  st.SkipWithError("built without OpenCV");
#endif
}

// headForward's inputs at K 8 and the head input they make.
struct Head {
  Retrieval& r = retrieval(256);
  le::bench::teeth::HeadInputs in{r.pass, r.scene, kHeadK};
  std::vector<float> blend, weights;
  std::vector<uint8_t> selector = r.pass.band_mask;
};

Head& head() {
  static Head h;
  return h;
}

void BM_HeadForward(benchmark::State& st) {
  Head& h = head();
  for (auto _ : st) {
    h.r.pass.headForward(h.in.cand, kHeadK, h.in.frame, h.selector, &h.blend, &h.weights);
    benchmark::DoNotOptimize(h.blend.data());
  }
}

void BM_Ort_ConvStack(benchmark::State& st) {
  Head& h = head();
  le::bench::teeth::ortConvStack(st, h.in.input, kHeadK, kWinH / 2, kWinW / 2);
}

BENCHMARK(BM_Retrieve)->Arg(256)->Arg(1024)->UseRealTime();
BENCHMARK(BM_OpenCV_BatchDistance)->Arg(256)->Arg(1024)->UseRealTime();
BENCHMARK(BM_HeadForward)->UseRealTime();
BENCHMARK(BM_Ort_ConvStack)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto setup = [] {
#if LE_HAVE_OPENCV
    cv::setNumThreads(le::pool::threads());
#endif
  };
  return le::bench::teeth::runAtOneAndTwoThreads(argc, argv, "LE_BENCH_TEETH_CHILD", setup, [](const auto& t) {
    // Wall time in ms.
    auto at = [&](int n, const std::string& name) { return le::bench::teeth::ms(t, n, name); };
    std::printf("\nteeth pass, window %dx%d, target %s; wall time per frame\n", kWinW, kWinH, le::simd::target());
    for (int n : {1, 2}) {
      for (int donors : {256, 1024}) {
        const std::string a = "/" + std::to_string(donors) + "/real_time";
        const double ours = at(n, "BM_Retrieve" + a), cv = at(n, "BM_OpenCV_BatchDistance" + a);
        std::printf(
            "ratio OpenCV batchDistance NORM_L1 / retrieve, %d donors, %d thread%s: %.2fx (%.3f ms vs %.3f ms)%s\n",
            donors, n, n == 1 ? "" : "s", cv / ours, cv, ours,
            donors == 1024 ? (cv / ours >= 5 ? "  target >= 5x: met" : "  target >= 5x: NOT met") : "");
      }
      const double fwd = at(n, "BM_HeadForward/real_time"), ort = at(n, "BM_Ort_ConvStack/real_time");
      std::printf("ratio ONNX Runtime conv stack / headForward (K %d), %d thread%s: %.2fx (%.3f ms vs %.3f ms)%s\n",
                  kHeadK, n, n == 1 ? "" : "s", ort / fwd, ort, fwd,
                  ort / fwd >= 1.0 ? "  target >= 1.0x: met" : "  target >= 1.0x: NOT met");
    }
  });
}
