// The blend head: per-pixel weights of K candidate windows against the
// synthesised window from three 3x3 convolutions at half resolution,
// bilinear upsampling and a softmax across the candidates; and the average
// pooling it shares with retrieval.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "compute/conv3x3.h"
#include "compute/pool.h"
#include "tessera/blend_head.h"
#include "tessera/teeth_pass.h"

namespace le::tessera {

namespace head {

namespace {

// The even and the odd elements of 16 floats.
inline void deinterleave(const float* p, __m256* even, __m256* odd) {
  const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
  *even = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
  *odd = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
}

// One output row of 2 x 2 pooling: ((((0 + a) + b) + c) + d) * scale.
void pool2Row(const float* r0, const float* r1, size_t ow, float scale, float* out) {
  size_t x = 0;
  const __m256 zero = _mm256_setzero_ps(), k = _mm256_set1_ps(scale);
  for (; x + 8 <= ow; x += 8) {
    __m256 e0, o0, e1, o1;
    deinterleave(r0 + 2 * x, &e0, &o0);
    deinterleave(r1 + 2 * x, &e1, &o1);
    const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(zero, e0), o0), e1), o1);
    _mm256_storeu_ps(out + x, _mm256_mul_ps(s, k));
  }
  for (; x < ow; ++x) out[x] = ((((0.0f + r0[2 * x]) + r0[2 * x + 1]) + r1[2 * x]) + r1[2 * x + 1]) * scale;
}

// max(v, 0): v when v > 0, else +0 (a NaN and -0 included). MAXPS returns
// its second operand unless the first is greater, which is exactly that.
void rectify(float* v, size_t n) {
  const __m256 zero = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(v + i, _mm256_max_ps(_mm256_loadu_ps(v + i), zero));
  for (; i < n; ++i) v[i] = v[i] > 0.0f ? v[i] : 0.0f;
}

}  // namespace

void boxDownsampleInto(const float* src, int channels, int height, int width, int step, float* out) {
  const size_t oh = static_cast<size_t>(height / step), ow = static_cast<size_t>(width / step);
  const float scale = 1.0f / static_cast<float>(step * step);
  for (size_t c = 0; c < static_cast<size_t>(channels); ++c) {
    const float* plane = src + c * static_cast<size_t>(height) * static_cast<size_t>(width);
    float* o = out + c * oh * ow;
    for (size_t y = 0; y < oh; ++y) {
      float* orow = o + y * ow;
      const float* rows = plane + y * static_cast<size_t>(step) * static_cast<size_t>(width);
      if (step == 2) {
        pool2Row(rows, rows + width, ow, scale, orow);
        continue;
      }
      for (size_t x = 0; x < ow; ++x) {
        float s = 0;
        for (int dy = 0; dy < step; ++dy) {
          const float* row = rows + static_cast<size_t>(dy) * static_cast<size_t>(width) + x * static_cast<size_t>(step);
          for (int dx = 0; dx < step; ++dx) s += row[dx];
        }
        orow[x] = s * scale;
      }
    }
  }
}

void candidateInput(const Dims& d, const float* candidates, const float* synthHalf, size_t k, float* input) {
  float* in = input + k * kInputChannels * d.P;
  boxDownsampleInto(candidates + k * 3 * d.F, 3, d.H, d.W, 2, in);
  std::memcpy(in + 3 * d.P, synthHalf, 3 * d.P * sizeof(float));
  const float *c0 = in, *c1 = in + d.P, *c2 = in + 2 * d.P;
  const float *s0 = synthHalf, *s1 = s0 + d.P, *s2 = s0 + 2 * d.P;
  float* diff = in + 6 * d.P;
  size_t p = 0;
  const __m256 sign = _mm256_set1_ps(-0.0f), zero = _mm256_setzero_ps(), three = _mm256_set1_ps(3.0f);
  auto absDiff = [&](const float* c, const float* s) {
    return _mm256_andnot_ps(sign, _mm256_sub_ps(_mm256_loadu_ps(c + p), _mm256_loadu_ps(s + p)));
  };
  for (; p + 8 <= d.P; p += 8) {
    const __m256 t = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(zero, absDiff(c0, s0)), absDiff(c1, s1)), absDiff(c2, s2));
    _mm256_storeu_ps(diff + p, _mm256_div_ps(t, three));
  }
  for (; p < d.P; ++p)
    diff[p] = (((0.0f + std::fabs(c0[p] - s0[p])) + std::fabs(c1[p] - s1[p])) + std::fabs(c2[p] - s2[p])) / 3.0f;
}

void convItems(const Dims& d, const float* in, int N, int C_in, const std::vector<float>& weight,
               const std::vector<float>& bias, int C_out, bool relu, float* out, int lo, int hi) {
  simd::conv3x3Range(in, N, C_in, d.h, d.w, weight.data(), bias.data(), C_out, out, lo, hi);
  if (!relu) return;
  rectify(out + static_cast<size_t>(lo) * d.P, static_cast<size_t>(hi - lo) * d.P);
}

Taps::Taps(int n) : i0(static_cast<size_t>(2 * n)), i1(i0.size()), f(i0.size()) {
  for (int i = 0; i < 2 * n; ++i) {
    float s = (static_cast<float>(i) + 0.5f) * 0.5f - 0.5f;
    if (s < 0.0f) s = 0.0f;
    const int a = static_cast<int>(std::floor(s));
    i0[static_cast<size_t>(i)] = a;
    i1[static_cast<size_t>(i)] = std::min(a + 1, n - 1);
    f[static_cast<size_t>(i)] = s - static_cast<float>(a);
  }
}

void upsampleCols(const float* row, const Taps& tx, float* out) {
  for (size_t j = 0; j < tx.f.size(); ++j) {
    const float a = row[tx.i0[j]], b = row[tx.i1[j]];
    out[j] = (b - a) * tx.f[j] + a;
  }
}

void upsampleBetween(const float* top, const float* bottom, float fy, size_t n, float* out) {
  size_t j = 0;
  const __m256 f = _mm256_set1_ps(fy);
  for (; j + 8 <= n; j += 8) {
    const __m256 t = _mm256_loadu_ps(top + j);
    _mm256_storeu_ps(out + j, _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(bottom + j), t), f), t));
  }
  for (; j < n; ++j) out[j] = (bottom[j] - top[j]) * fy + top[j];
}

}  // namespace head

using namespace head;

namespace {

constexpr size_t kPixelGrain = 256;

// Per-thread scratch of the head's intermediate tensors: grown on demand,
// never zero-filled (every element is written before it is read) and kept
// for the thread's next call, so a frame costs no page faults.
struct HeadScratch {
  std::vector<float> synthHalf, input, a, b, logits, across;
  static float* grow(std::vector<float>& v, size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
  }
};

HeadScratch& headScratch() {
  thread_local HeadScratch s;
  return s;
}

// Softmax across K planes (F floats apart) of n pixels' upsampled logits in
// place, then the blend of the candidates (3 planes each, F apart) into out
// where the selector is set and the synthesised window elsewhere. Inlined
// with n = kPixelGrain, the loops have a fixed length and vectorise.
[[gnu::always_inline]] inline void softmaxBlend(float* __restrict wt, size_t F, size_t K,
                                                const float* __restrict cand, const float* __restrict synth,
                                                const uint8_t* __restrict sel, float* __restrict out, size_t n) {
  alignas(64) float m[kPixelGrain], S[kPixelGrain], acc[kPixelGrain];
  for (size_t q = 0; q < n; ++q) m[q] = -1e30f;
  for (size_t k = 0; k < K; ++k) {
    const float* u = wt + k * F;
    for (size_t q = 0; q < n; ++q) m[q] = u[q] > m[q] ? u[q] : m[q];  // a NaN leaves m
  }
  for (size_t q = 0; q < n; ++q) S[q] = 0.0f;
  for (size_t k = 0; k < K; ++k) {
    float* e = wt + k * F;
    for (size_t q = 0; q < n; ++q) e[q] = expf(e[q] - m[q]);
    for (size_t q = 0; q < n; ++q) S[q] = S[q] + e[q];
  }
  for (size_t k = 0; k < K; ++k) {
    float* e = wt + k * F;
    for (size_t q = 0; q < n; ++q) e[q] = e[q] / S[q];
  }
  for (size_t c = 0; c < 3; ++c) {
    for (size_t q = 0; q < n; ++q) acc[q] = 0.0f;
    for (size_t k = 0; k < K; ++k) {
      const float* e = wt + k * F;
      const float* x = cand + (k * 3 + c) * F;
      for (size_t q = 0; q < n; ++q) acc[q] = acc[q] + e[q] * x[q];
    }
    const float* sy = synth + c * F;
    float* o = out + c * F;
    const size_t full = n / 8 * 8;
    for (size_t q = 0; q < full; q += 8) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sel + q));
      const __m256 unset = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_cvtepu8_epi32(bytes), _mm256_setzero_si256()));
      _mm256_storeu_ps(o + q, _mm256_blendv_ps(_mm256_load_ps(acc + q), _mm256_loadu_ps(sy + q), unset));
    }
    for (size_t q = full; q < n; ++q) o[q] = sel[q] != 0 ? acc[q] : sy[q];
  }
}

// Pixels [b0, b0 + n) of the window: every candidate's upsampled logits
// (into the weight planes) from its rows upsampled along x (K planes of h
// rows of W), then softmaxBlend.
void pixelBlock(const Dims& d, const float* across, size_t K, const Taps& ty, const float* cand, const float* synth,
                const uint8_t* sel, float* wt, float* out, size_t b0, size_t n) {
  const size_t W = static_cast<size_t>(d.W), plane = static_cast<size_t>(d.h) * W;
  for (size_t k = 0; k < K; ++k)
    for (size_t q = b0; q < b0 + n;) {
      const size_t i = q / W, j = q % W, j1 = std::min(W, j + (b0 + n - q));
      const float* rows = across + k * plane;
      upsampleBetween(rows + static_cast<size_t>(ty.i0[i]) * W + j, rows + static_cast<size_t>(ty.i1[i]) * W + j,
                      ty.f[i], j1 - j, wt + k * d.F + q);
      q += j1 - j;
    }
  if (n == kPixelGrain)
    softmaxBlend(wt + b0, d.F, K, cand + b0, synth + b0, sel + b0, out + b0, kPixelGrain);
  else
    softmaxBlend(wt + b0, d.F, K, cand + b0, synth + b0, sel + b0, out + b0, n);
}

// A step of the head: `items` work items that any part may claim; `done`
// counts the finished ones, and the next step starts when all are.
struct Step {
  size_t items = 0;
  std::atomic<size_t> next{0}, done{0};

  template <class F>
  void run(F&& item) {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < items;) {
      item(i);
      done.fetch_add(1, std::memory_order_acq_rel);
    }
    // Spin briefly, then yield, until the items other parts claimed are done.
    for (int spins = 0; done.load(std::memory_order_acquire) < items; ++spins) {
      if (spins < 256)
        _mm_pause();
      else
        std::this_thread::yield();
    }
  }
};

}  // namespace

void boxDownsample(const float* src, int channels, int height, int width, int step, std::vector<float>* out) {
  out->resize(static_cast<size_t>(channels) * static_cast<size_t>(height / step) * static_cast<size_t>(width / step));
  boxDownsampleInto(src, channels, height, width, step, out->data());
}

void TeethPass::headForward(const std::vector<float>& candidates, int K, const std::vector<float>& synth,
                            const std::vector<uint8_t>& selector, std::vector<float>* blend,
                            std::vector<float>* weights) const {
  const Dims d(win_h, win_w);
  const size_t nK = static_cast<size_t>(K);
  HeadScratch& s = headScratch();
  float* synthHalf = HeadScratch::grow(s.synthHalf, 3 * d.P);
  float* input = HeadScratch::grow(s.input, nK * kInputChannels * d.P);
  float* a = HeadScratch::grow(s.a, nK * kHidden * d.P);
  float* b = HeadScratch::grow(s.b, nK * kHidden * d.P);
  float* logits = HeadScratch::grow(s.logits, nK * d.P);
  float* across = HeadScratch::grow(s.across, nK * static_cast<size_t>(d.h) * static_cast<size_t>(d.W));
  weights->assign((nK + 1) * d.F, 0.0f);
  blend->resize(3 * d.F);
  boxDownsampleInto(synth.data(), 3, d.H, d.W, 2, synthHalf);
  const Taps ty(d.h), tx(d.w);
  float* wt = weights->data();
  float* out = blend->data();

  // The steps run in one parallel range, so the pool wakes its workers once
  // per call: each part claims work items of a step while any are left, then
  // waits (spinning) until every item of the step is done. A part that
  // starts late finds the work taken; every item is computed the same way
  // whichever part takes it.
  // A convolution claim is one image's output channels (the kernel copies
  // an image's input once per call).
  Step inputs, conv1, conv2, conv3, pixels;
  inputs.items = conv1.items = conv2.items = conv3.items = nK;
  pixels.items = (d.F + kPixelGrain - 1) / kPixelGrain;
  const size_t parts = static_cast<size_t>(pool::parts(std::max(nK, pixels.items), 1));
  pool::parallelRange(parts, 1, [&](size_t, size_t) noexcept {
    inputs.run([&](size_t k) { candidateInput(d, candidates.data(), synthHalf, k, input); });
    conv1.run([&](size_t k) {
      const int lo = static_cast<int>(k) * kHidden;
      convItems(d, input, K, kInputChannels, head.cand0_weight, head.cand0_bias, kHidden, true, a, lo, lo + kHidden);
    });
    conv2.run([&](size_t k) {
      const int lo = static_cast<int>(k) * kHidden;
      convItems(d, a, K, kHidden, head.cand2_weight, head.cand2_bias, kHidden, true, b, lo, lo + kHidden);
    });
    conv3.run([&](size_t k) {  // and the upsampling along x
      convItems(d, b, K, kHidden, head.cand4_weight, head.cand4_bias, 1, false, logits, static_cast<int>(k),
                static_cast<int>(k) + 1);
      for (size_t y = 0; y < static_cast<size_t>(d.h); ++y)
        upsampleCols(logits + k * d.P + y * static_cast<size_t>(d.w), tx,
                     across + (k * static_cast<size_t>(d.h) + y) * static_cast<size_t>(d.W));
    });
    pixels.run([&](size_t i) {
      const size_t b0 = i * kPixelGrain;
      pixelBlock(d, across, nK, ty, candidates.data(), synth.data(), selector.data(), wt, out, b0,
                 std::min(kPixelGrain, d.F - b0));
    });
  });
}

}  // namespace le::tessera
