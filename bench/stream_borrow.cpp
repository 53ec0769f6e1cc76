// The streaming teeth borrow per frame at crop 512 (window 128x64, 1024
// donors, K 8, the lip contour on): push (quantising the read rectangle, the
// delivery mask and shift, retrieval, the blend head and the patch of the
// previous frame) plus writeWindowDelta, against an ONNX Runtime session
// running the blend head's conv stack on the same K inputs (the head
// network's floor). Each runs at 1 and 2 threads (the pool and ONNX Runtime
// alike). Targets: under 2x the baseline, and under 10 ms per frame on 2
// threads (a quarter of the 40 ms frame period).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compute/dispatch.h"
#include "teeth_bench.h"
#include "tessera/stream_borrow.h"

namespace {

using le::bench::teeth::kHeadK;
using le::bench::teeth::kWinH;
using le::bench::teeth::kWinW;
using le::tessera::FrameResult;
using le::tessera::StreamBorrow;

constexpr int kCrop = 512, kDonors = 1024;

// The mouth rows (17-20) of 63 keypoint floats, centred so that the lip
// ellipse of the compose geometry below lands on canvas pixel (x, y).
std::vector<float> mouthAt(double x, double y, float open) {
  const auto norm = [](double px) { return static_cast<float>(2.0 * px / (kCrop - 1) - 1.0); };
  const float mx = norm(x), my = norm(y) - 0.015f;
  std::vector<float> kp(63, 0.0f);
  const float rows[4][2] = {{mx - 0.1f, my}, {mx + 0.1f, my}, {mx, my - open}, {mx, my + open}};
  for (int r = 0; r < 4; ++r) {
    kp[size_t(17 + r) * 3] = rows[r][0];
    kp[size_t(17 + r) * 3 + 1] = rows[r][1];
  }
  return kp;
}

const char* kUnified =
    R"({"unified": {"pi": {"mode": "prop", "corner_recovery": false, "prop_gate_scale": 1.2,
       "lip_idx": [17, 18, 19, 20], "lip_geom_params": [0.05, 0.08, 0.015]}}})";
const char* kLipTemplate =
    R"({"format": "lip-template-v1", "edge": "outward", "canvas": 512, "feather_px": 8.0,
       "u_canon": [[-1, 0], [-0.7, -0.7], [0, -1], [0.7, -0.7], [1, 0], [0.7, 0.7], [0, 1], [-0.7, 0.7]],
       "lip_idx": [17, 18, 19, 20]})";

struct Stream {
  le::bench::teeth::Scene scene{kDonors, kCrop, 192, 320};
  std::unique_ptr<StreamBorrow> borrow;
  std::vector<float> crops[2], out;
  std::vector<float> keypoints[2];
  Stream() {
    borrow = std::make_unique<StreamBorrow>(scene.bank, le::bench::teeth::headWeights(),
                                            le::bench::teeth::serveConfig(),
                                            le::tessera::UnifiedPi::fromManifestJson(kUnified, kCrop), kLipTemplate);
    // Two frames of the scene's picture with sub-byte noise, mouths a pixel apart.
    const size_t plane = size_t(kCrop) * kCrop;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> off(-0.4f, 0.4f);
    for (int f = 0; f < 2; ++f) {
      crops[f].resize(3 * plane);
      for (size_t i = 0; i < plane; ++i)
        for (size_t c = 0; c < 3; ++c) crops[f][c * plane + i] = (scene.synth[i * 3 + c] + off(rng)) / 255.0f;
      keypoints[f] = mouthAt(scene.bank.c_canon[0] + f, scene.bank.c_canon[1], 0.05f);
    }
    out = crops[0];
  }
};

Stream& stream() {
  static Stream s;
  return s;
}

void BM_StreamBorrowFrame(benchmark::State& st) {
  Stream& s = stream();
  FrameResult r;
  int f = 0;
  for (auto _ : st) {
    if (s.borrow->push(s.crops[f].data(), s.keypoints[f].data(), &r)) {
      if (r.no_patch) st.SkipWithError(("no patch: " + r.reason).c_str());
      StreamBorrow::writeWindowDelta(s.out.data(), kCrop, r, s.borrow->pass.stamp);
    }
    f ^= 1;
    benchmark::DoNotOptimize(s.out.data());
  }
}

void BM_Ort_ConvStack(benchmark::State& st) {
  Stream& s = stream();
  static const le::bench::teeth::HeadInputs in(s.borrow->pass, s.scene, kHeadK);
  le::bench::teeth::ortConvStack(st, in.input, kHeadK, kWinH / 2, kWinW / 2);
}

BENCHMARK(BM_StreamBorrowFrame)->UseRealTime();
BENCHMARK(BM_Ort_ConvStack)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return le::bench::teeth::runAtOneAndTwoThreads(argc, argv, "LE_BENCH_STREAM_BORROW_CHILD", [] {}, [](const auto& t) {
    std::printf("\nstream borrow, crop %d, window %dx%d, %d donors, K %d, target %s; wall time per frame\n", kCrop,
                kWinW, kWinH, kDonors, kHeadK, le::simd::target());
    for (int n : {1, 2}) {
      const double ours = le::bench::teeth::ms(t, n, "BM_StreamBorrowFrame/real_time");
      const double ort = le::bench::teeth::ms(t, n, "BM_Ort_ConvStack/real_time");
      std::printf("ratio push+writeWindowDelta / ONNX Runtime conv stack (K %d), %d thread%s: %.2fx (%.3f ms vs %.3f ms)"
                  "  target < 2x: %s\n",
                  kHeadK, n, n == 1 ? "" : "s", ours / ort, ours, ort, ours / ort < 2 ? "met" : "NOT met");
      if (n == 2)
        std::printf("per frame on 2 threads: %.3f ms  target < 10 ms: %s\n", ours, ours < 10 ? "met" : "NOT met");
    }
  });
}
