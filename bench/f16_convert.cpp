// fp16 conversion of whole arrays: the dispatched kernels against a plain
// F16C loop and against memcpy. Bandwidth counts bytes read plus written;
// memcpy copies the float array (so it reads and writes 4 bytes a value).
#include <benchmark/benchmark.h>
#include <hwy/targets.h>
#include <immintrin.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compute/dispatch.h"
#include "compute/f16.h"
#include "ratio.h"

namespace {

// Measures conversion speed in both directions over three array sizes, with a plain loop and a
// memory copy as yardsticks. The benchmarks fetch their buffers from arrays(), which keeps one set
// per size, so competitors work on the same memory. main then combines the times by name into
// speed and bandwidth ratios.
struct Arrays {
  std::vector<float> f, f2;
  std::vector<uint16_t> h;
  explicit Arrays(size_t n) : f(n), f2(n), h(n) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-100.0f, 100.0f);
    for (auto& x : f) x = u(rng);
    // Fills the half-precision side at once, so the widening benchmarks have real values to read
    // even when a filter leaves the narrowing ones out.
    le::simd::f32ToF16(f.data(), h.data(), n);
  }
};

Arrays& arrays(size_t n) {
  // Holding pointers keeps returned references valid when the vector grows for a new size.
  static std::vector<std::unique_ptr<Arrays>> all;
  for (auto& a : all)
    if (a->f.size() == n) return *a;
  all.push_back(std::make_unique<Arrays>(n));
  return *all.back();
}

void setBytes(benchmark::State& st, size_t perIteration) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * perIteration));
}

void BM_Kernel_F32ToF16(benchmark::State& st) {
  auto& a = arrays(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    le::simd::f32ToF16(a.f.data(), a.h.data(), a.f.size());
    benchmark::ClobberMemory();
  }
  // A value costs 4 bytes read and 2 written; widening has the same sum the other way round.
  setBytes(st, a.f.size() * 6);
}

void BM_F16C_F32ToF16(benchmark::State& st) {
  auto& a = arrays(static_cast<size_t>(st.range(0)));
  const size_t n = a.f.size();
  for (auto _ : st) {
    // Handles whole groups of eight and leaves a remainder untouched; the registered sizes are
    // powers of two from 4096 up, so none remains.
    for (size_t i = 0; i + 8 <= n; i += 8)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(a.h.data() + i),
                       _mm256_cvtps_ph(_mm256_loadu_ps(a.f.data() + i), _MM_FROUND_TO_NEAREST_INT));
    benchmark::ClobberMemory();
  }
  setBytes(st, n * 6);
}

void BM_Kernel_F16ToF32(benchmark::State& st) {
  auto& a = arrays(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    le::simd::f16ToF32(a.h.data(), a.f2.data(), a.h.size());
    benchmark::ClobberMemory();
  }
  setBytes(st, a.h.size() * 6);
}

// The AVX2 copy of the widening, whatever target this processor would choose.
void BM_Kernel_F16ToF32_AVX2(benchmark::State& st) {
  auto& a = arrays(static_cast<size_t>(st.range(0)));
  // HWY_AVX2 is a single bit, and counting its trailing zeros turns it into a position, from which
  // the slot number follows by adding one.
  le::simd::testing::forceSlot(__builtin_ctzll(HWY_AVX2) + 1);
  for (auto _ : st) {
    le::simd::f16ToF32(a.h.data(), a.f2.data(), a.h.size());
    benchmark::ClobberMemory();
  }
  // Without the reset, benchmarks that run later would stay on the forced copy.
  le::simd::testing::resetChoice();
  setBytes(st, a.h.size() * 6);
}

void BM_F16C_F16ToF32(benchmark::State& st) {
  auto& a = arrays(static_cast<size_t>(st.range(0)));
  const size_t n = a.h.size();
  for (auto _ : st) {
    for (size_t i = 0; i + 8 <= n; i += 8)
      _mm256_storeu_ps(a.f2.data() + i,
                       _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a.h.data() + i))));
    benchmark::ClobberMemory();
  }
  setBytes(st, n * 6);
}

void BM_Memcpy(benchmark::State& st) {
  auto& a = arrays(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    std::memcpy(a.f2.data(), a.f.data(), a.f.size() * sizeof(float));
    benchmark::ClobberMemory();
  }
  // Here 4 bytes are read and 4 written per value.
  setBytes(st, a.f.size() * 8);
}

// As floats these are 16 KiB, 1 MiB and 64 MiB. Registration and main both walk this list, so the
// names looked up match those registered.
const std::vector<int64_t> kSizes = {1 << 12, 1 << 18, 1 << 24};

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : kSizes) b->Arg(n);
}

BENCHMARK(BM_Kernel_F32ToF16)->Apply(sizes);
BENCHMARK(BM_F16C_F32ToF16)->Apply(sizes);
BENCHMARK(BM_Kernel_F16ToF32)->Apply(sizes);
BENCHMARK(BM_Kernel_F16ToF32_AVX2)->Apply(sizes);
BENCHMARK(BM_F16C_F16ToF32)->Apply(sizes);
BENCHMARK(BM_Memcpy)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  return le::bench::runWithRatios(argc, argv, [] {
    using le::bench::timeRatio;
    std::printf("target %s\n", le::simd::target());
    for (int64_t n : kSizes) {
      const std::string s = "/" + std::to_string(n);
      for (const char* dir : {"F32ToF16", "F16ToF32"}) {
        const std::string k = std::string("BM_Kernel_") + dir + s;
        // Bytes moved: conversion 6 a value, memcpy 8 a value.
        const double bw = timeRatio("BM_Memcpy" + s, k) * 6.0 / 8.0;
        // If memcpy takes 8 ms and the conversion 6 ms, the time ratio is 1.33 and the bandwidth
        // ratio 1.33 * 6 / 8 = 1.00.
        std::printf("ratio %s n=%lld: speed vs plain F16C loop %.2fx, bandwidth vs memcpy %.2fx\n", dir,
                    static_cast<long long>(n), timeRatio(std::string("BM_F16C_") + dir + s, k), bw);
      }
      // Where the chosen target is AVX2 itself, both sides run the same copy and the figure should
      // be close to 1.
      std::printf("ratio F16ToF32 n=%lld: %s copy speed vs the AVX2 copy %.2fx\n", static_cast<long long>(n),
                  le::simd::target(), timeRatio("BM_Kernel_F16ToF32_AVX2" + s, "BM_Kernel_F16ToF32" + s));
    }
  });
}
