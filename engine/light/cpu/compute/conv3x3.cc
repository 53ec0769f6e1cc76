// 3x3 convolution kernel, one copy per processor target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compute/conv3x3.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "compute/conv3x3.h"

HWY_BEFORE_NAMESPACE();
namespace le::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace {

// Padded copy of one input image: C_in planes of H rows of PW floats, input
// column x at padded column x + 1, zeros around. One per thread and target;
// it keeps its capacity between calls.
std::vector<float>& Scratch() {
  thread_local std::vector<float> scratch;
  return scratch;
}

// K output channels (sharing every input load) of one output plane each,
// NV vectors of columns at a time. w points at the first channel's weights
// (C_in x 3 x 3), and the channels' planes lie `plane` floats apart.
template <int K, int NV>
void Planes(const float* pad, int C_in, int H, int W, size_t PW, const float* w, const float* bias, float* out,
            size_t plane) {
  const hn::ScalableTag<float> df;
  const int L = static_cast<int>(hn::Lanes(df));
  const size_t padPlane = static_cast<size_t>(H) * PW;
  const size_t wk = static_cast<size_t>(C_in) * 9;
  for (int y = 0; y < H; ++y) {
    const int ky0 = y == 0 ? 1 : 0;
    const int ky1 = y == H - 1 ? 1 : 2;
    for (int x = 0; x < W; x += NV * L) {
      // Fully unrolled, so the accumulators stay in registers.
      hn::VFromD<decltype(df)> acc[K][NV];
#pragma GCC unroll 16
      for (int k = 0; k < K; ++k)
#pragma GCC unroll 16
        for (int v = 0; v < NV; ++v) acc[k][v] = hn::Zero(df);
      for (int ky = ky0; ky <= ky1; ++ky) {
        const float* row = pad + static_cast<size_t>(y + ky - 1) * PW + x;
        for (int kx = 0; kx < 3; ++kx) {
          const float* src = row + kx;
          const float* wt = w + ky * 3 + kx;
          for (int ci = 0; ci < C_in; ++ci, src += padPlane, wt += 9) {
            hn::VFromD<decltype(df)> in[NV];
#pragma GCC unroll 16
            for (int v = 0; v < NV; ++v) in[v] = hn::LoadU(df, src + v * L);
#pragma GCC unroll 16
            for (int k = 0; k < K; ++k) {
              const auto wv = hn::Set(df, wt[k * wk]);
#pragma GCC unroll 16
              for (int v = 0; v < NV; ++v) acc[k][v] = hn::Add(acc[k][v], hn::Mul(wv, in[v]));
            }
          }
        }
      }
#pragma GCC unroll 16
      for (int k = 0; k < K; ++k) {
        float* dst = out + k * plane + static_cast<size_t>(y) * W;
        const auto b = hn::Set(df, bias[k]);
#pragma GCC unroll 16
        for (int v = 0; v < NV; ++v) {
          const int xv = x + v * L;
          if (xv >= W) break;
          const auto r = hn::Add(b, acc[k][v]);
          if (xv + L <= W) {
            hn::StoreU(r, df, dst + xv);
          } else {
            // Row end: only the columns the plane owns.
            HWY_ALIGN float tail[hn::MaxLanes(df)];
            hn::Store(r, df, tail);
            std::memcpy(dst + xv, tail, static_cast<size_t>(W - xv) * sizeof(float));
          }
        }
      }
    }
  }
}

// Output channels computed together. With 32 vector registers the AVX3
// targets keep eight channels' accumulators (16 vectors) in registers, which
// halves the input loads per product; the others keep four.
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
constexpr int kWideChannels = 8;
#else
constexpr int kWideChannels = 4;
#endif

}  // namespace

void Conv3x3Range(const float* in, int /*N*/, int C_in, int H, int W, const float* weights, const float* bias,
                  int C_out, float* out, int lo, int hi) {
  if (lo >= hi) return;
  const hn::ScalableTag<float> df;
  // Column block: four vectors.
  const size_t B = 4 * hn::Lanes(df);
  const size_t PW = (static_cast<size_t>(W) + B - 1) / B * B + 2;
  const size_t plane = static_cast<size_t>(H) * static_cast<size_t>(W);
  std::vector<float>& pad = Scratch();
  int loaded = -1;
  for (int w = lo; w < hi;) {
    const int n = w / C_out;
    const int co = w % C_out;
    if (n != loaded) {
      pad.assign(static_cast<size_t>(C_in) * H * PW, 0.0f);
      const float* src = in + static_cast<size_t>(n) * C_in * plane;
      for (size_t r = 0; r < static_cast<size_t>(C_in) * H; ++r)
        std::memcpy(pad.data() + r * PW + 1, src + r * W, static_cast<size_t>(W) * sizeof(float));
      loaded = n;
    }
    const float* wco = weights + static_cast<size_t>(co) * C_in * 9;
    float* dst = out + static_cast<size_t>(w) * plane;
    const int left = std::min(hi - w, C_out - co);
    if (kWideChannels > 4 && left >= kWideChannels) {
      Planes<kWideChannels, 2>(pad.data(), C_in, H, W, PW, wco, bias + co, dst, plane);
      w += kWideChannels;
    } else if (left >= 4) {
      Planes<4, 2>(pad.data(), C_in, H, W, PW, wco, bias + co, dst, plane);
      w += 4;
    } else {
      Planes<1, 4>(pad.data(), C_in, H, W, PW, wco, bias + co, dst, plane);
      w += 1;
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace le::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "compute/dispatch.h"

namespace le::simd {

#define LE_CONV_PARAMS                                                                                     \
  (const float* in, int N, int C_in, int H, int W, const float* weights, const float* bias, int C_out, \
   float* out, int lo, int hi)
#define LE_CONV_ARGS (in, N, C_in, H, W, weights, bias, C_out, out, lo, hi)
LE_SIMD_ENTRY(Conv3x3Range, conv3x3Range, void, LE_CONV_PARAMS, LE_CONV_ARGS)
#undef LE_CONV_PARAMS
#undef LE_CONV_ARGS

}  // namespace le::simd
#endif  // HWY_ONCE
