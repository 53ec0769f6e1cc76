// Cost of a dispatched kernel entry against a direct call of the same copy,
// and of a pooled range against a serial loop over the same work.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dispatch_pool.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

namespace le::simd {
namespace HWY_NAMESPACE {
HWY_NOINLINE float BenchScale(const float* x, size_t n) {
  float s = 0;
  for (size_t i = 0; i < n; ++i) s += x[i];
  return s;
}
}  // namespace HWY_NAMESPACE
}  // namespace le::simd

#if HWY_ONCE
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "compute/dispatch.h"
#include "compute/pool.h"

namespace le::simd {
LE_SIMD_ENTRY(BenchScale, benchScale, float, (const float* x, size_t n), (x, n))
}  // namespace le::simd

namespace {

std::map<std::string, double> g_ns;

std::vector<float> g_small(4, 1.0f);

void BM_DirectCall(benchmark::State& st) {
  auto fn = &le::simd::N_AVX2::BenchScale;
  benchmark::DoNotOptimize(fn);
  for (auto _ : st) benchmark::DoNotOptimize(fn(g_small.data(), g_small.size()));
}
void BM_DispatchedCall(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(le::simd::benchScale(g_small.data(), g_small.size()));
}

// Work per element heavy enough that the split matters.
void work(float* y, size_t lo, size_t hi) {
  for (size_t i = lo; i < hi; ++i) y[i] = std::sqrt(std::sin(static_cast<float>(i)) + 2.0f);
}

void BM_SerialLoop(benchmark::State& st) {
  std::vector<float> y(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    work(y.data(), 0, y.size());
    benchmark::ClobberMemory();
  }
}
void BM_PooledRange(benchmark::State& st) {
  std::vector<float> y(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    le::pool::parallelRange(y.size(), 64, [&](size_t lo, size_t hi) { work(y.data(), lo, hi); });
    benchmark::ClobberMemory();
  }
  st.counters["threads"] = le::pool::threads();
}

BENCHMARK(BM_DirectCall);
BENCHMARK(BM_DispatchedCall);
BENCHMARK(BM_SerialLoop)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(BM_PooledRange)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

// Collects real time per iteration by benchmark name for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) g_ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [](const std::string& a, const std::string& b) {
    return g_ns.count(a) && g_ns.count(b) && g_ns[b] > 0 ? g_ns[a] / g_ns[b] : NAN;
  };
  std::printf("target %s\n", le::simd::target());
  std::printf("ratio dispatched/direct call time: %.3f\n", ratio("BM_DispatchedCall", "BM_DirectCall"));
  for (const char* n : {"1024", "65536", "1048576"})
    std::printf("ratio pooled/serial time n=%s (%d threads): %.3f\n", n, le::pool::threads(),
                ratio(std::string("BM_PooledRange/") + n, std::string("BM_SerialLoop/") + n));
  benchmark::Shutdown();
  return 0;
}
#endif  // HWY_ONCE
