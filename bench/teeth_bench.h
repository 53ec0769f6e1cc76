// Shared by the teeth benchmarks: the blend head's weights and its conv stack
// as ONNX (written by tests/fixtures/tessera.py), the ONNX Runtime session of
// that stack (the outside baseline), and the program's re-run of itself at 1
// and 2 pool threads (the pool's size is fixed per process).
#pragma once

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "compute/pool.h"
#include "ratio.h"
#include "tessera/blend_head_testing.h"
#include "tessera/head_members.h"
#include "tessera/teeth_pass.h"

namespace le::bench::teeth {

namespace fs = std::filesystem;

// The head's weights and its conv stack as ONNX, in a temporary folder.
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
    const std::string cmd = "cd '" + root.string() + "' && " + pythonPath() +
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

inline const HeadFiles& headFiles() {
  static const HeadFiles f;
  return f;
}

inline std::vector<uint8_t> headPtBytes() {
  std::FILE* f = std::fopen(headFiles().pt.c_str(), "rb");
  std::vector<uint8_t> bytes(static_cast<size_t>(fs::file_size(headFiles().pt)));
  if (!f || std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::exit(1);
  std::fclose(f);
  return bytes;
}

inline tessera::HeadWeights headWeights() { return tessera::loadHeadPt(headPtBytes()); }

constexpr int kWinW = 128, kWinH = 64, kKshort = 32, kHeadK = 8;

// A canvas x canvas frame with a 128x64 mouth window at (x0, y0), n donors
// with distinct teeth and a frame whose mouth is donor 17's plus noise under
// an elliptic compose mask.
struct Scene {
  tessera::BankData bank;
  std::vector<uint8_t> synth, pi;
  int canvas = 0;
  Scene(int n, int canvasSide, int x0, int y0) : canvas(canvasSide) {
    auto& st = bank.geometry;
    st = {canvas, canvas, x0, y0, kWinW, kWinH, 8, 16, 48, 16, 112, 4};
    const int sh = int(st.bandH()), sw = int(st.bandW());
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-6, 6);
    bank.n_donors = n;
    bank.rgb.resize(size_t(n) * sh * sw * 3);
    for (int d = 0; d < n; ++d)
      for (int r = 0; r < sh; ++r)
        for (int c = 0; c < sw; ++c) {
          const bool teeth = r >= 4 && r < sh - 4 && c >= 4 && c < sw - 4 && (c + d) % (5 + d % 4) != 0;
          const int base[3] = {teeth ? 140 + d % 100 : 40, teeth ? 130 + (d * 7) % 90 : 15,
                               teeth ? 120 + (d * 13) % 120 : 15};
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
    synth.assign(size_t(canvas) * canvas * 3, 0);
    pi.assign(size_t(canvas) * canvas, 0);
    for (int r = 0; r < canvas; ++r)
      for (int c = 0; c < canvas; ++c) {
        const double e = std::pow((r - cy) / (sh / 2.0 + 2), 2) + std::pow((c - cx) / (sw / 2.0 + 2), 2);
        pi[size_t(r) * canvas + c] = e <= 1 ? 255 : e <= 1.5 ? 90 : 0;
        for (int ch = 0; ch < 3; ++ch) synth[(size_t(r) * canvas + c) * 3 + ch] = uint8_t(ch == 0 ? 190 : 130);
      }
    // Donor 17 (offsets (0, 1) from c_canon) where placement puts it.
    const int d = 17, r0 = st.window_y0 + st.band_r0 - st.shift_margin - 1,
              c0 = st.window_x0 + st.band_c0 - st.shift_margin - 1;
    for (int r = 0; r < sh; ++r)
      for (int c = 0; c < sw; ++c)
        for (int ch = 0; ch < 3; ++ch)
          synth[((size_t(r0 + r)) * canvas + c0 + c) * 3 + ch] =
              uint8_t(std::clamp(bank.rgb[((size_t(d) * sh + r) * sw + c) * 3 + ch] + noise(rng), 0, 255));
  }
};

inline tessera::ServeConfig serveConfig() {
  tessera::ServeConfig c;
  c.kshort = kKshort;
  c.K = kHeadK;
  c.cut = 16;
  c.aperture_tol = 0.25;
  c.hysteresis = 2;
  c.lookahead = 1;
  return c;
}

// headForward's inputs for the scene's frame: the windows of the first K
// donors the pass ranks for it, the frame's window, and the head input (K x
// 7 x 32 x 64) they make.
struct HeadInputs {
  std::vector<float> cand, frame, input;
  HeadInputs(tessera::TeethPass& pass, const Scene& s, int K) {
    std::vector<int32_t> set = pass.retrieve(s.synth.data(), s.pi.data(), 0, 0);
    set.resize(size_t(K), set.empty() ? 0 : set.back());
    const auto bytes = pass.gatherWindowsU8(set, 0, 0);
    const size_t F = size_t(kWinW) * kWinH;
    cand.resize(set.size() * 3 * F);
    for (size_t k = 0; k < set.size(); ++k)
      for (size_t p = 0; p < F; ++p)
        for (size_t c = 0; c < 3; ++c) cand[(k * 3 + c) * F + p] = bytes[(k * F + p) * 3 + c] / 255.0f;
    frame.resize(3 * F);
    const auto& g = s.bank.geometry;
    for (int i = 0; i < kWinH; ++i)
      for (int j = 0; j < kWinW; ++j)
        for (int c = 0; c < 3; ++c)
          frame[size_t(c) * F + size_t(i) * kWinW + j] =
              s.synth[((size_t(g.window_y0 + i)) * s.canvas + g.window_x0 + j) * 3 + c] / 255.0f;
    tessera::headInput(cand.data(), K, frame.data(), kWinH, kWinW, &input);
  }
};

// Times ONNX Runtime running the head's conv stack (Conv-Relu-Conv-Relu-Conv,
// the same weights) on K x 7 x h x w inputs, with the pool's thread count.
inline void ortConvStack(benchmark::State& st, const std::vector<float>& input, int K, int h, int w) {
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench_teeth");
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(pool::threads());
  opts.SetInterOpNumThreads(1);
  opts.SetExecutionMode(ORT_SEQUENTIAL);
  opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  Ort::Session session(env, headFiles().onnx.c_str(), opts);
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t inDims[4] = {K, 7, h, w}, outDims[4] = {K, 1, h, w};
  std::vector<float> in = input, out(size_t(K) * size_t(h) * size_t(w));
  Ort::Value x = Ort::Value::CreateTensor<float>(mem, in.data(), in.size(), inDims, 4);
  Ort::Value y = Ort::Value::CreateTensor<float>(mem, out.data(), out.size(), outDims, 4);
  const char* inNames[] = {"x"};
  const char* outNames[] = {"logits"};
  Ort::RunOptions run;
  for (auto _ : st) {
    session.Run(run, inNames, &x, 1, outNames, &y, 1);
    benchmark::ClobberMemory();
  }
}

// Wall time in ns per iteration by benchmark name, per pool size.
using Timings = std::map<int, std::map<std::string, double>>;

// main(): with childEnv set, runs childSetup and the benchmarks (this
// process is a child); otherwise runs itself with QUILL_CORE_THREADS 1 and 2,
// passing the command line on, and hands the children's wall times to report.
inline int runAtOneAndTwoThreads(int argc, char** argv, const char* childEnv, const std::function<void()>& childSetup,
                                 const std::function<void(const Timings&)>& report) {
  if (std::getenv(childEnv)) {
    childSetup();
    return runWithRatios(argc, argv, [] {
      for (const auto& [name, wall] : wallTimes()) std::printf("RESULT %s %.9g\n", name.c_str(), wall);
    });
  }
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = 0;
  std::string passOn;
  for (int i = 1; i < argc; ++i) passOn += std::string(" '") + argv[i] + "'";
  Timings t;
  for (int n : {1, 2}) {
    const std::string cmd = std::string(childEnv) + "=1 QUILL_CORE_THREADS=" + std::to_string(n) + " '" + self +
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
  report(t);
  return 0;
}

// A timing in ms, NaN when missing.
inline double ms(const Timings& t, int threads, const std::string& name) {
  const auto a = t.find(threads);
  if (a == t.end()) return NAN;
  const auto b = a->second.find(name);
  return b == a->second.end() ? NAN : b->second * 1e-6;
}

}  // namespace le::bench::teeth
