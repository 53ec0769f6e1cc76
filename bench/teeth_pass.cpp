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
#include "tessera/teeth_pass.h"

namespace {

namespace fs = std::filesystem;
using le::tessera::TeethPass;

constexpr int kCanvas = 256, kWinW = 128, kWinH = 64, kKshort = 32, kHeadK = 8;

// The head's weights and its conv stack as ONNX, written by the fixture code.
struct HeadFiles {
  fs::path dir, pt, onnx;
  HeadFiles() {
    dir = fs::temp_directory_path() / ("le_bench_teeth_" + std::to_string(getpid()));
    fs::create_directories(dir);
    pt = dir / "head.pt";
    onnx = dir / "head.onnx";
    std::error_code ec;
    fs::path root = fs::read_symlink("/proc/self/exe", ec).parent_path();
    while (!ec && root.has_parent_path() && root != root.parent_path() && !fs::exists(root / "tests/fixtures"))
      root = root.parent_path();
    const std::string cmd = "cd '" + root.string() + "' && " + le::bench::pythonPath() +
                            " -c \"import sys, onnx; from tests.fixtures import tessera as t; "
                            "w = t.designed_heads()['random']; open(sys.argv[1], 'wb').write(t.head_pt(w)); "
                            "onnx.save(t.head_onnx(w), sys.argv[2])\" '" +
                            pt.string() + "' '" + onnx.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "cannot write the head fixtures: %s\n", cmd.c_str());
      std::exit(1);
    }
  }
  ~HeadFiles() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const HeadFiles& headFiles() {
  static const HeadFiles f;
  return f;
}

le::tessera::HeadWeights headWeights() {
  std::FILE* f = std::fopen(headFiles().pt.c_str(), "rb");
  std::vector<uint8_t> bytes(static_cast<size_t>(fs::file_size(headFiles().pt)));
  if (!f || std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::exit(1);
  std::fclose(f);
  return le::tessera::loadHeadPt(bytes);
}

// A 256x256 canvas with a 128x64 mouth window, n donors with distinct teeth
// and a frame whose mouth is donor 17's plus noise under an elliptic mask.
struct Scene {
  le::tessera::BankData bank;
  std::vector<uint8_t> synth, pi;
  explicit Scene(int n) {
    auto& st = bank.geometry;
    st = {kCanvas, kCanvas, 64, 140, kWinW, kWinH, 8, 16, 48, 16, 112, 4};
    const int sh = int(st.bandH()), sw = int(st.bandW());
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-6, 6);
    bank.n_donors = n;
    bank.rgb.resize(size_t(n) * sh * sw * 3);
    for (int d = 0; d < n; ++d)
      for (int r = 0; r < sh; ++r)
        for (int c = 0; c < sw; ++c) {
          const bool teeth = r >= 4 && r < sh - 4 && c >= 4 && c < sw - 4 && (c + d) % (5 + d % 4) != 0;
          const int base[3] = {teeth ? 140 + d % 100 : 40, teeth ? 130 + (d * 7) % 90 : 15, teeth ? 120 + (d * 13) % 120 : 15};
          for (int ch = 0; ch < 3; ++ch)
            bank.rgb[((size_t(d) * sh + r) * sw + c) * 3 + ch] = uint8_t(std::clamp(base[ch] + noise(rng), 0, 255));
        }
    const double cx = st.window_x0 + kWinW / 2, cy = st.window_y0 + kWinH / 2;
    bank.c_canon[0] = cx;
    bank.c_canon[1] = cy;
    for (int d = 0; d < n; ++d) {
      bank.cent.push_back(cx + (d % 3) - 1);
      bank.cent.push_back(cy + ((d / 3) % 3) - 1);
      bank.aperture.push_back(0.2 + 0.001 * (d % 50));
    }
    synth.assign(size_t(kCanvas) * kCanvas * 3, 0);
    pi.assign(size_t(kCanvas) * kCanvas, 0);
    for (int r = 0; r < kCanvas; ++r)
      for (int c = 0; c < kCanvas; ++c) {
        const double e = std::pow((r - cy) / (sh / 2.0 + 2), 2) + std::pow((c - cx) / (sw / 2.0 + 2), 2);
        pi[size_t(r) * kCanvas + c] = e <= 1 ? 255 : e <= 1.5 ? 90 : 0;
        for (int ch = 0; ch < 3; ++ch) synth[(size_t(r) * kCanvas + c) * 3 + ch] = uint8_t(ch == 0 ? 190 : 130);
      }
    // Donor 17 (offsets (0, 1) from c_canon) where placement puts it.
    const int d = 17, r0 = st.window_y0 + st.band_r0 - st.shift_margin - 1, c0 = st.window_x0 + st.band_c0 - st.shift_margin - 1;
    for (int r = 0; r < sh; ++r)
      for (int c = 0; c < sw; ++c)
        for (int ch = 0; ch < 3; ++ch)
          synth[((size_t(r0 + r)) * kCanvas + c0 + c) * 3 + ch] =
              uint8_t(std::clamp(bank.rgb[((size_t(d) * sh + r) * sw + c) * 3 + ch] + noise(rng), 0, 255));
  }
};

le::tessera::ServeConfig benchConfig() {
  le::tessera::ServeConfig c;
  c.kshort = kKshort;
  c.K = kHeadK;
  c.cut = 16;
  c.aperture_tol = 0.25;
  c.hysteresis = 2;
  c.lookahead = 1;
  return c;
}

struct Retrieval {
  Scene scene;
  TeethPass pass;
  explicit Retrieval(int n) : scene(n), pass(scene.bank, headWeights(), benchConfig()) {}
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
  std::vector<float> cand, frame, input, blend, weights;
  std::vector<uint8_t> selector = r.pass.band_mask;
  Head() {
    std::vector<int32_t> set = r.pass.retrieve(r.scene.synth.data(), r.scene.pi.data(), 0, 0);
    const auto bytes = r.pass.gatherWindowsU8(set, 0, 0);
    const size_t F = size_t(kWinW) * kWinH;
    cand.resize(set.size() * 3 * F);
    for (size_t k = 0; k < set.size(); ++k)
      for (size_t p = 0; p < F; ++p)
        for (size_t c = 0; c < 3; ++c) cand[(k * 3 + c) * F + p] = bytes[(k * F + p) * 3 + c] / 255.0f;
    frame.resize(3 * F);
    const auto& g = r.scene.bank.geometry;
    for (int i = 0; i < kWinH; ++i)
      for (int j = 0; j < kWinW; ++j)
        for (int c = 0; c < 3; ++c)
          frame[size_t(c) * F + size_t(i) * kWinW + j] =
              r.scene.synth[((size_t(g.window_y0 + i)) * kCanvas + g.window_x0 + j) * 3 + c] / 255.0f;
    le::tessera::headInput(cand.data(), kHeadK, frame.data(), kWinH, kWinW, &input);
  }
};

Head& head() {
  static Head h;
  return h;
}

void BM_HeadForward(benchmark::State& st) {
  Head& h = head();
  for (auto _ : st) {
    h.r.pass.headForward(h.cand, kHeadK, h.frame, h.selector, &h.blend, &h.weights);
    benchmark::DoNotOptimize(h.blend.data());
  }
}

void BM_Ort_ConvStack(benchmark::State& st) {
  Head& h = head();
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench_teeth_pass");
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(le::pool::threads());
  opts.SetInterOpNumThreads(1);
  opts.SetExecutionMode(ORT_SEQUENTIAL);
  opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  Ort::Session session(env, headFiles().onnx.c_str(), opts);
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t inDims[4] = {kHeadK, 7, kWinH / 2, kWinW / 2}, outDims[4] = {kHeadK, 1, kWinH / 2, kWinW / 2};
  std::vector<float> out(size_t(kHeadK) * (kWinH / 2) * (kWinW / 2));
  Ort::Value x = Ort::Value::CreateTensor<float>(mem, h.input.data(), h.input.size(), inDims, 4);
  Ort::Value y = Ort::Value::CreateTensor<float>(mem, out.data(), out.size(), outDims, 4);
  const char* inNames[] = {"x"};
  const char* outNames[] = {"logits"};
  Ort::RunOptions run;
  for (auto _ : st) {
    session.Run(run, inNames, &x, 1, outNames, &y, 1);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_Retrieve)->Arg(256)->Arg(1024)->UseRealTime();
BENCHMARK(BM_OpenCV_BatchDistance)->Arg(256)->Arg(1024)->UseRealTime();
BENCHMARK(BM_HeadForward)->UseRealTime();
BENCHMARK(BM_Ort_ConvStack)->UseRealTime();

const char* kChildEnv = "LE_BENCH_TEETH_CHILD";

int child(int argc, char** argv) {
#if LE_HAVE_OPENCV
  cv::setNumThreads(le::pool::threads());
#endif
  return le::bench::runWithRatios(argc, argv, [] {
    for (const auto& [name, wall] : le::bench::wallTimes()) std::printf("RESULT %s %.9g\n", name.c_str(), wall);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kChildEnv)) return child(argc, argv);
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = 0;
  std::string passOn;
  for (int i = 1; i < argc; ++i) passOn += std::string(" '") + argv[i] + "'";

  std::map<int, std::map<std::string, double>> t;
  for (int n : {1, 2}) {
    const std::string cmd = std::string(kChildEnv) + "=1 QUILL_CORE_THREADS=" + std::to_string(n) + " '" + self +
                            "' --benchmark_color=false" + passOn;
    std::printf("== %d thread%s\n", n, n == 1 ? "" : "s");
    std::fflush(stdout);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 1;
    char line[1024], name[256];
    double v;
    while (std::fgets(line, sizeof line, p)) {
      const char* result = std::strstr(line, "RESULT ");  // after any colour codes
      if (result && std::sscanf(result, "RESULT %255s %lf", name, &v) == 2)
        t[n][name] = v;
      else
        std::fputs(line, stdout);
    }
    if (pclose(p) != 0) return 1;
  }

  // Wall time in ms.
  auto at = [&](int n, const std::string& name) { return t[n].count(name) ? t[n][name] * 1e-6 : NAN; };
  std::printf("\nteeth pass, window %dx%d, target %s; wall time per frame\n", kWinW, kWinH, le::simd::target());
  for (int n : {1, 2}) {
    for (int donors : {256, 1024}) {
      const std::string a = "/" + std::to_string(donors) + "/real_time";
      const double ours = at(n, "BM_Retrieve" + a), cv = at(n, "BM_OpenCV_BatchDistance" + a);
      std::printf("ratio OpenCV batchDistance NORM_L1 / retrieve, %d donors, %d thread%s: %.2fx (%.3f ms vs %.3f ms)%s\n",
                  donors, n, n == 1 ? "" : "s", cv / ours, cv, ours,
                  donors == 1024 ? (cv / ours >= 5 ? "  target >= 5x: met" : "  target >= 5x: NOT met") : "");
    }
    const double fwd = at(n, "BM_HeadForward/real_time"), ort = at(n, "BM_Ort_ConvStack/real_time");
    std::printf("ratio ONNX Runtime conv stack / headForward (K %d), %d thread%s: %.2fx (%.3f ms vs %.3f ms)%s\n", kHeadK,
                n, n == 1 ? "" : "s", ort / fwd, ort, fwd,
                ort / fwd >= 1.0 ? "  target >= 1.0x: met" : "  target >= 1.0x: NOT met");
  }
  return 0;
}
