/*
 * Computes a 2-D convolution of float input with constant int8 weights as an ONNX Runtime custom
 * op. Building a kernel reads the attributes and picks an instruction path; the first Compute
 * packs the weights, once for all later runs. Each run then finds the range of X, quantises X into
 * a pixel-major byte buffer and hands output rows to the pool. A row gathers 32-bit sums per
 * column, takes off the zero-point term and scales back to float. Packing, zero-point sums and
 * accumulation must agree on layout and on which kernel positions count, or the output shifts.
 */
#include "render/int8_conv.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include "compute/pool.h"
#include "render/int8_conv_dot.h"
#include "render/op_support.h"

namespace le {

namespace {

// These two names also go into every refusal that Compute raises.
constexpr const char* kDomain = "com.velmora.int8";
constexpr const char* kOp = "Int8ConvVNNI";

// Above this many products per output value, 32-bit sums of 255·128 terms
// can overflow.
constexpr int64_t kMaxProducts = 65793;

// ---- processor -----------------------------------------------------------------

uint64_t xcr0() {
  // XGETBV faults unless the system has set OSXSAVE, so probe() tests that bit before calling
  // this. ECX = 0 selects XCR0, which comes back split over EDX and EAX.
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

// An instruction set counts only when the processor has it and the system saves its registers; the
// CPUID bits alone do not prove the second.
struct Features {
  bool avxVnni = false;     // AVX2 and AVX-VNNI, YMM state enabled
  bool avx512Vnni = false;  // AVX2, AVX512F, VL and VNNI, ZMM state enabled
};

Features probe() {
  Features f;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool osxsave = c & (1u << 27), avx = c & (1u << 28);
  // Leaf 7 is read only after the maximum leaf shows that it exists. An early return reports no
  // VNNI support, which leads to the plain path.
  if (!osxsave || !avx || __get_cpuid_max(0, nullptr) < 7) return f;
  const uint64_t xcr = xcr0();
  // Bits 1 and 2 of XCR0 are the XMM and YMM state (0x6); 0xe6 adds bits 5 to 7, the mask
  // registers and both parts of the ZMM state.
  const bool ymm = (xcr & 0x6) == 0x6, zmm = (xcr & 0xe6) == 0xe6;
  __cpuid_count(7, 0, a, b, c, d);
  // The subleaf count and the AVX2 and AVX-512 bits are kept here because the next CPUID call
  // overwrites a, b, c and d.
  const unsigned subleaves = a;
  const bool avx2 = b & (1u << 5);
  const bool avx512 = (b & (1u << 16)) && (b & (1u << 31)) && (c & (1u << 11));
  bool vnni = false;
  if (subleaves >= 1) {
    __cpuid_count(7, 1, a, b, c, d);
    vnni = a & (1u << 4);
  }
  f.avxVnni = ymm && avx2 && vnni;
  f.avx512Vnni = zmm && avx2 && avx512;
  return f;
}

// The probe runs once, at first use; initialisation of a function-local static is thread-safe in
// C++.
const Features& features() {
  static const Features f = probe();
  return f;
}

// -1 means no override. The value is read when a kernel is built, so a change does not reach
// kernels that already exist.
std::atomic<int> forcedPath{-1};

// A null result is the signal for Conv::row to use plainQuad on interior columns.
int8conv::DotFn dotFor(int8conv::Path p) {
  switch (p) {
    case int8conv::Path::AvxVnni: return int8conv::dotBlockAvxVnni;
    case int8conv::Path::Avx512Vnni: return int8conv::dotBlockAvx512Vnni;
    default: return nullptr;
  }
}

// ---- range, scale, quantisation ------------------------------------------------------

// Finite values pass, the rest become 0, which the range holds anyway.
inline __m256 finiteOrZero(__m256 v) {
  // Clearing the sign bit gives the magnitude. The ordered comparison is false for NaN and for
  // infinity, so the mask turns both into 0.
  const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
  return _mm256_and_ps(v, _mm256_cmp_ps(magnitude, _mm256_set1_ps(FLT_MAX), _CMP_LE_OQ));
}

inline float finiteOrZero(float v) { return std::fabs(v) <= FLT_MAX ? v : 0.0f; }

// Folds the finite values of x[0, n) into lo and hi.
void foldRange(const float* x, size_t n, float& lo, float& hi) {
  size_t i = 0;
  if (n >= 32) {
    // Starting from 0 rather than from the first value is right because the range must contain 0
    // in any case.
    __m256 mn = _mm256_setzero_ps(), mx = _mm256_setzero_ps();
    for (; i + 32 <= n; i += 32) {
      const __m256 a = finiteOrZero(_mm256_loadu_ps(x + i)), b = finiteOrZero(_mm256_loadu_ps(x + i + 8));
      const __m256 c = finiteOrZero(_mm256_loadu_ps(x + i + 16)), d = finiteOrZero(_mm256_loadu_ps(x + i + 24));
      mn = _mm256_min_ps(mn, _mm256_min_ps(_mm256_min_ps(a, b), _mm256_min_ps(c, d)));
      mx = _mm256_max_ps(mx, _mm256_max_ps(_mm256_max_ps(a, b), _mm256_max_ps(c, d)));
    }
    alignas(32) float l[8], h[8];
    _mm256_store_ps(l, mn);
    _mm256_store_ps(h, mx);
    for (int k = 0; k < 8; ++k) {
      lo = std::min(lo, l[k]);
      hi = std::max(hi, h[k]);
    }
  }
  // Takes the last n % 32 values, or the whole input when n is below 32.
  for (; i < n; ++i) {
    const float v = finiteOrZero(x[i]);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
}

// A stored byte b stands for the real value s · (b - zp), so real 0 is exactly the byte zp.
struct Quant {
  float s;  // scale
  int zp;   // zero point, 0..255
};

// Expects lo <= 0 <= hi, which foldRange ensures when both start at 0. Example: lo = -1 and hi =
// 4.1 give s = 5.1 / 255 = 0.02 and zp = 1 / 0.02 = 50.
Quant quantOf(float lo, float hi) {
  float s = (hi - lo) / 255.0f;
  // An all-zero input has hi == lo and would otherwise divide by zero below; with s = 1 it gets zp
  // = 0.
  if (!(s > 0.0f)) s = 1.0f;
  const float z = std::nearbyint(-lo / s);
  return {s, static_cast<int>(std::clamp(z, 0.0f, 255.0f))};
}

// round(x / s) + zp clamped to [0, 255], ties to even; NaN gives zp, +inf
// 255 and -inf 0, whatever the scale.
inline uint8_t quantise(float x, const Quant& q) {
  // NaN would pass through clamp unchanged, and converting it to an integer is undefined, so it
  // leaves here.
  if (std::isnan(x)) return static_cast<uint8_t>(q.zp);
  if (std::isinf(x)) return x > 0 ? 255 : 0;
  // With s = 0.02 and zp = 50, x = 1 gives 50 + 50 = 100, and x = 10 gives 550, which is clamped
  // to 255.
  const float t = std::nearbyint(x / q.s) + static_cast<float>(q.zp);
  return static_cast<uint8_t>(std::clamp(t, 0.0f, 255.0f));
}

// quantise() on eight values.
inline __m256i quantise8(__m256 v, const Quant& q) {
  const __m256 s = _mm256_set1_ps(q.s), zp = _mm256_set1_ps(static_cast<float>(q.zp));
  const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f);
  __m256 t = _mm256_round_ps(_mm256_div_ps(v, s), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // Clamping comes before the integer conversion, so large quotients never reach it. A NaN turns
  // into 0 here because max returns its second operand, hence the blends afterwards, which test
  // the original v.
  t = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(t, zp), zero), top);
  t = _mm256_blendv_ps(t, zp, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
  t = _mm256_blendv_ps(t, top, _mm256_cmp_ps(v, _mm256_set1_ps(INFINITY), _CMP_EQ_OQ));
  t = _mm256_blendv_ps(t, zero, _mm256_cmp_ps(v, _mm256_set1_ps(-INFINITY), _CMP_EQ_OQ));
  // t already holds whole numbers, so this conversion does not round a second time.
  return _mm256_cvtps_epi32(t);
}

// One channel: x[0, n) quantised into dst[0], dst[stride], ...
void quantiseChannel(const float* x, size_t n, const Quant& q, uint8_t* dst, size_t stride) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    alignas(32) int32_t b[8];
    // AVX2 has no scatter store, so the lanes go through a small array to reach their strided
    // places.
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), quantise8(_mm256_loadu_ps(x + i), q));
    for (int k = 0; k < 8; ++k) dst[(i + k) * stride] = static_cast<uint8_t>(b[k]);
  }
  for (; i < n; ++i) dst[i * stride] = quantise(x[i], q);
}

// Four channels (planes `plane` floats apart): the four bytes of each pixel
// written as one word into dst[0], dst[stride], ...
void quantiseFour(const float* x, size_t plane, size_t n, const Quant& q, uint8_t* dst, size_t stride) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Each lane is at most 255, so channel c fits in byte c of the word and the OR cannot mix
    // channels. Bytes 1, 2, 3, 4 give 0x04030201, stored in little-endian order as 1, 2, 3, 4.
    __m256i w = quantise8(_mm256_loadu_ps(x + i), q);
    for (int c = 1; c < 4; ++c)
      w = _mm256_or_si256(w, _mm256_slli_epi32(quantise8(_mm256_loadu_ps(x + c * plane + i), q), 8 * c));
    alignas(32) uint32_t b[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), w);
    // memcpy because dst is a byte buffer with no alignment promise for words.
    for (int k = 0; k < 8; ++k) std::memcpy(dst + (i + k) * stride, &b[k], 4);
  }
  for (int c = 0; c < 4; ++c)
    for (size_t j = i; j < n; ++j) dst[j * stride + c] = quantise(x[c * plane + j], q);
}

// Pixels [0, n) of one image whose channel planes are `plane` floats apart,
// into the pixel-major buffer dst (cin4 bytes a pixel), in blocks that stay
// in the first-level cache.
void quantisePixels(const float* x, size_t plane, size_t n, int cin, int cin4, const Quant& q, uint8_t* dst) {
  // 64 pixels of four channels are 1 KB of floats. The pixel-major output of a block is revisited
  // for each group of channels, so a short block keeps it close.
  constexpr size_t kBlock = 64;
  for (size_t b0 = 0; b0 < n; b0 += kBlock) {
    const size_t count = std::min(kBlock, n - b0);
    uint8_t* d = dst + b0 * cin4;
    int i = 0;
    // With cin = 6, one group of four and two single channels are written; bytes 6 and 7 of the
    // pixel are not touched and keep the zp that Compute filled in.
    for (; i + 4 <= cin; i += 4) quantiseFour(x + i * plane + b0, plane, count, q, d + i, cin4);
    for (; i < cin; ++i) quantiseChannel(x + i * plane + b0, count, q, d + i, cin4);
  }
}

// ---- convolution ---------------------------------------------------------------------

// What one compute works on; sizes as validated.
struct Conv {
  // Borrowed, like the pointers below. Compute provides them all, so a Conv must not outlive that
  // call.
  const Int8ConvVNNIKernel& kernel;
  const uint8_t* q;  // [N][H][W][cin4]
  const float* rescale;  // s · scale[o]
  const float* bias;
  float* y;
  int zp;
  int H, W, Hout, Wout;
  int64_t strideY, strideX, padTop, padLeft, dilationY, dilationX;
  int A;  // accumulator entries per column: cout16
  // Null on the plain path.
  int8conv::DotFn dot;

  size_t imageBytes() const { return static_cast<size_t>(H) * W * kernel.cin4; }

  // Coordinates are 64-bit because pads, strides and dilations may each be as large as INT_MAX, so
  // a position can lie far outside the image.
  bool inside(int64_t iy, int64_t ix) const { return iy >= 0 && iy < H && ix >= 0 && ix < W; }

  // The four input bytes at p (channels 4g .. 4g + 3) as two vectors of
  // 16-bit pairs for _mm256_madd_epi16: (q0, q1) and (q2, q3) in every lane.
  static void pairsOf(const uint8_t* p, __m256i& lo, __m256i& hi) {
    int32_t word;
    std::memcpy(&word, p, 4);
    const __m256i b = _mm256_set1_epi32(word);
    // A selector byte of 0x80 writes zero. In memory order 0x80018000 is 00 80 01 80, which gives
    // q0, 0, q1, 0: two bytes widened to unsigned 16-bit values.
    lo = _mm256_shuffle_epi8(b, _mm256_set1_epi32(static_cast<int32_t>(0x80018000u)));
    hi = _mm256_shuffle_epi8(b, _mm256_set1_epi32(static_cast<int32_t>(0x80038002u)));
  }

  // acc[o] for o below cout16: the products of every kernel position whose
  // input pixel lies inside, two input channels per 16-bit multiply-add
  // (exact: each product fits in 16 bits, each pair sum in 32).
  template <int Vectors>
  void plainBlock(const uint8_t* image, int64_t iyBase, int64_t ixBase, int o0, int32_t* acc) const {
    const Int8ConvVNNIKernel& k = kernel;
    // The number of int16 values in one pair row: two weights for each of the cout16 outputs.
    const size_t pairStride = 2 * static_cast<size_t>(k.cout16);
    __m256i a[Vectors];
    for (int v = 0; v < Vectors; ++v) a[v] = _mm256_setzero_si256();
    for (int r = 0; r < k.kh; ++r) {
      const int64_t iy = iyBase + r * dilationY;
      for (int u = 0; u < k.kw; ++u) {
        const int64_t ix = ixBase + u * dilationX;
        // A position in the padding stands for real 0 and adds nothing. borderSums leaves out the
        // same positions; if only one of the two skipped them, the zero-point term would be wrong.
        if (!inside(iy, ix)) continue;
        const uint8_t* px = image + (static_cast<size_t>(iy) * W + static_cast<size_t>(ix)) * k.cin4;
        // pairs is laid out as [position][pair][output][2] with 2 · cinGroups pairs a position, so
        // w starts at output o0 of the first pair and moves on by two pair rows per group of four
        // channels.
        const int16_t* w = k.pairs.data() + (static_cast<size_t>(r * k.kw + u) * 2 * k.cinGroups * k.cout16 + o0) * 2;
        for (int g = 0; g < k.cinGroups; ++g, w += 2 * pairStride) {
          __m256i lo, hi;
          pairsOf(px + 4 * g, lo, hi);
          for (int v = 0; v < Vectors; ++v) {
            // One vector holds 16 weights, the pairs of 8 outputs, so Vectors = 4 covers 32
            // outputs and Vectors = 2 covers 16.
            const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16 * v));
            const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + pairStride + 16 * v));
            a[v] = _mm256_add_epi32(a[v], _mm256_add_epi32(_mm256_madd_epi16(lo, w0), _mm256_madd_epi16(hi, w1)));
          }
        }
      }
    }
    // The sums are stored, not added, so acc needs no clearing between rows.
    for (int v = 0; v < Vectors; ++v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + o0 + 8 * v), a[v]);
  }

  // Four interior columns (every kernel position inside), 16 output channels
  // at a time: each weight load serves the four columns.
  void plainQuad(const uint8_t* image, int iyBase, int ixBase, int32_t* acc) const {
    const Int8ConvVNNIKernel& k = kernel;
    // step is the distance in input bytes between neighbouring output columns, strideX pixels.
    const size_t pixel = static_cast<size_t>(k.cin4), step = static_cast<size_t>(strideX) * pixel;
    const size_t pairStride = 2 * static_cast<size_t>(k.cout16);
    for (int o0 = 0; o0 < k.cout16; o0 += 16) {
      __m256i a[4][2];
      for (auto& col : a) col[0] = col[1] = _mm256_setzero_si256();
      for (int r = 0; r < k.kh; ++r) {
        // There is no bounds test here: the caller must pass a block whose kernel positions all
        // lie inside the image.
        const uint8_t* inRow = image + static_cast<size_t>(iyBase + r * dilationY) * W * pixel;
        for (int u = 0; u < k.kw; ++u) {
          const uint8_t* px = inRow + static_cast<size_t>(ixBase + u * dilationX) * pixel;
          const int16_t* w = k.pairs.data() + (static_cast<size_t>(r * k.kw + u) * 2 * k.cinGroups * k.cout16 + o0) * 2;
          for (int g = 0; g < k.cinGroups; ++g, w += 2 * pairStride) {
            // Two vectors for each of the two pair rows: w0x goes with channels 0 and 1 of the
            // group, w1x with channels 2 and 3.
            const __m256i w00 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
            const __m256i w01 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16));
            const __m256i w10 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + pairStride));
            const __m256i w11 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + pairStride + 16));
            for (int t = 0; t < 4; ++t) {
              __m256i lo, hi;
              pairsOf(px + t * step + 4 * g, lo, hi);
              a[t][0] = _mm256_add_epi32(a[t][0], _mm256_add_epi32(_mm256_madd_epi16(lo, w00), _mm256_madd_epi16(hi, w10)));
              a[t][1] = _mm256_add_epi32(a[t][1], _mm256_add_epi32(_mm256_madd_epi16(lo, w01), _mm256_madd_epi16(hi, w11)));
            }
          }
        }
      }
      // Column t goes A entries after column t - 1, the same spacing plainColumn's callers use.
      for (int t = 0; t < 4; ++t) {
        int32_t* out = acc + static_cast<size_t>(t) * A + o0;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a[t][0]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), a[t][1]);
      }
    }
  }

  // cout16 is a multiple of 16, so after the blocks of 32 either nothing or exactly 16 outputs
  // remain: 48 is one block of 32 and one of 16.
  void plainColumn(const uint8_t* image, int64_t iyBase, int64_t ixBase, int32_t* acc) const {
    int o0 = 0;
    for (; o0 + 32 <= kernel.cout16; o0 += 32) plainBlock<4>(image, iyBase, ixBase, o0, acc);
    if (o0 < kernel.cout16) plainBlock<2>(image, iyBase, ixBase, o0, acc);
  }

  // The zero-point weight sums of the kernel positions that lie inside.
  void borderSums(int64_t iyBase, int64_t ixBase, int32_t* sums) const {
    // Only cout entries are written, not cout16, because positionSums has no padding channels.
    const Int8ConvVNNIKernel& k = kernel;
    std::fill(sums, sums + k.cout, 0);
    for (int r = 0; r < k.kh; ++r)
      for (int u = 0; u < k.kw; ++u) {
        if (!inside(iyBase + r * dilationY, ixBase + u * dilationX)) continue;
        const int32_t* p = k.positionSums.data() + static_cast<size_t>(r * k.kw + u) * k.cout;
        for (int o = 0; o < k.cout; ++o) sums[o] += p[o];
      }
  }

  // One output row: acc holds A entries per column, sums Cout per column,
  // sumOf a pointer per column.
  void row(size_t index, int32_t* acc, int32_t* sums, const int32_t** sumOf) const {
    // Rows of all images share one index: with Hout = 10, index 23 is row 3 of image 2.
    const Int8ConvVNNIKernel& k = kernel;
    const size_t n = index / static_cast<size_t>(Hout);
    const int oh = static_cast<int>(index % static_cast<size_t>(Hout));
    const uint8_t* image = q + n * imageBytes();
    const int64_t iyBase = oh * strideY - padTop;
    const bool interiorRow = iyBase >= 0 && iyBase + (k.kh - 1) * dilationY <= H - 1;

    // Interior columns [c0, c1): every kernel column inside the width.
    int c0 = Wout, c1 = Wout;
    if (interiorRow) {
      // The pad divided by the stride, rounded up: the first column whose kernel starts at or
      // right of pixel 0.
      c0 = static_cast<int>(std::min<int64_t>((padLeft + strideX - 1) / strideX, Wout));
      // The largest ow · strideX whose last kernel column is still inside. With W = 10, kw = 3,
      // pad 1 and stride and dilation 1 it is 9 + 1 - 2 = 8, so c1 = 9 and columns 0 and 9 are
      // border.
      const int64_t last = W - 1 + padLeft - (k.kw - 1) * dilationX;
      c1 = last < 0 ? 0 : static_cast<int>(std::min<int64_t>(last / strideX + 1, Wout));
      // An input narrower than the kernel can give c1 < c0; this makes the interior empty instead
      // of negative.
      c1 = std::max(c1, c0);
    }
    auto ixOf = [&](int ow) { return ow * strideX - padLeft; };

    int ow = 0;
    for (; ow < c0; ++ow) plainColumn(image, iyBase, ixOf(ow), acc + static_cast<size_t>(ow) * A);
    // Interior columns four at a time: the dot-product kernel, or the plain
    // one without it. The last block ends at c1; the columns it repeats get
    // the same sums again.
    if (c1 - c0 >= 4) {
      const int8conv::DotBlock b{image, k.packed.data(), W, k.cin4, k.cinGroups, k.cout16, k.kh, k.kw,
                                 static_cast<int>(dilationY), static_cast<int>(strideX), static_cast<int>(dilationX)};
      auto block = [&](int col) {
        int32_t* at = acc + static_cast<size_t>(col) * A;
        if (dot) dot(b, static_cast<int>(iyBase), static_cast<int>(ixOf(col)), at);
        else plainQuad(image, static_cast<int>(iyBase), static_cast<int>(ixOf(col)), at);
      };
      for (; ow + 4 <= c1; ow += 4) block(ow);
      // With c0 = 1 and c1 = 8, a block at 1 covers 1 to 4 and the last one starts at 4 and covers
      // 4 to 7. The test for at least four columns keeps c1 - 4 from falling below c0.
      if (ow < c1) {
        block(c1 - 4);
        ow = c1;
      }
    }
    // Takes the right border, and also an interior of fewer than four columns.
    for (; ow < Wout; ++ow) plainColumn(image, iyBase, ixOf(ow), acc + static_cast<size_t>(ow) * A);

    // The zero-point term per column: the channel sums inside, the sums of
    // the positions that lie inside on the border.
    for (ow = 0; ow < Wout; ++ow) {
      // Interior columns share one array, so only border columns pay for a sum of their own. The
      // choice must use the same c0 and c1 as the accumulation above.
      if (ow >= c0 && ow < c1) {
        sumOf[ow] = k.channelSums.data();
      } else {
        int32_t* own = sums + static_cast<size_t>(ow) * k.cout;
        borderSums(iyBase, ixOf(ow), own);
        sumOf[ow] = own;
      }
    }
    // Points at row oh in the plane of output channel 0 of image n; requantise reaches the other
    // channels by adding whole planes.
    requantise(acc, sumOf, y + n * k.cout * static_cast<size_t>(Hout) * Wout + static_cast<size_t>(oh) * Wout);
  }

  // out[o·Hout·Wout + ow] = float(acc − zp·S) · (s · scale[o]) + bias[o],
  // a product and a sum rounded apart; 8 columns by 8 channels at a time,
  // transposed into the output planes.
  void requantise(const int32_t* acc, const int32_t* const* sumOf, float* out) const {
    const int cout = kernel.cout;
    const size_t plane = static_cast<size_t>(Hout) * Wout;
    auto one = [&](int ow, int o) {
      // The difference equals the sum of (q - zp) · weight. Since |q - zp| <= 255, it stays within
      // the same bound as acc itself, so kMaxProducts covers the subtraction too.
      const float product = static_cast<float>(acc[static_cast<size_t>(ow) * A + o] - zp * sumOf[ow][o]) * rescale[o];
      out[o * plane + ow] = product + bias[o];
    };
    const __m256i zpv = _mm256_set1_epi32(zp);
    int ow = 0;
    for (; ow + 8 <= Wout; ow += 8) {
      int o = 0;
      for (; o + 8 <= cout; o += 8) {
        const __m256 rs = _mm256_loadu_ps(rescale + o), b = _mm256_loadu_ps(bias + o);
        __m256 v[8];
        for (int t = 0; t < 8; ++t) {
          // Loads stop at cout, so the padding outputs between cout and cout16 never reach y.
          const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + static_cast<size_t>(ow + t) * A + o));
          const __m256i z = _mm256_mullo_epi32(zpv, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sumOf[ow + t] + o)));
          v[t] = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(a, z)), rs), b);
        }
        // Before this v[t] holds eight channels of column ow + t; afterwards v[c] holds eight
        // columns of channel o + c, ready for one store per plane.
        transpose8(v);
        for (int c = 0; c < 8; ++c) _mm256_storeu_ps(out + (o + c) * plane + ow, v[c]);
      }
      // Channels beyond the last multiple of 8 go one value at a time with the same formula, as do
      // the columns after the loop.
      for (; o < cout; ++o)
        for (int t = 0; t < 8; ++t) one(ow + t, o);
    }
    for (; ow < Wout; ++ow)
      for (int o = 0; o < cout; ++o) one(ow, o);
  }

  // Works in place in three steps: interleave neighbouring rows, join them into groups of four
  // within each 128-bit half, then pair the low halves (0x20) and the high halves (0x31).
  static void transpose8(__m256* v) {
    const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
    const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
    const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
    const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    v[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    v[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    v[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    v[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    v[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    v[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    v[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    v[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
  }
};

// ---- the domain -------------------------------------------------------------------

Ort::CustomOpDomain& int8Domain() {
  // A throwing initialiser leaves the static unset and releases the half-built
  // domain, so the next registration tries again.
  static Ort::CustomOpDomain domain = [] {
    // Static because the domain keeps only a pointer to the op.
    static const Int8ConvVNNIOp op;
    OrtCustomOpDomain* raw = nullptr;
    Ort::ThrowOnError(customOpApi().CreateCustomOpDomain(kDomain, &raw));
    // The raw handle gets its owner before the next call, so a failure there still releases it.
    Ort::CustomOpDomain d{raw};
    Ort::ThrowOnError(customOpApi().CustomOpDomain_Add(d, &op));
    return d;
  }();
  return domain;
}

}  // namespace

// All session options share one domain object, which lives until the process ends.
void registerInt8ConvVNNI(Ort::SessionOptions& options) {
  Ort::ThrowOnError(customOpApi().AddCustomOpDomain(options, int8Domain()));
}

namespace int8conv {

// AVX-512 VNNI is never picked here, even where supported() reports it; it runs only when forced.
Path detectedPath() { return features().avxVnni ? Path::AvxVnni : Path::Scalar; }

bool supported(Path path) {
  switch (path) {
    case Path::AvxVnni: return features().avxVnni;
    case Path::Avx512Vnni: return features().avx512Vnni;
    default: return true;
  }
}

const char* pathName(Path path) {
  switch (path) {
    case Path::AvxVnni: return "avx-vnni";
    case Path::Avx512Vnni: return "avx512-vnni";
    default: return "scalar";
  }
}

namespace testing {
// Takes effect for kernels built after the call. A path the processor lacks is ignored by the
// constructor, which then keeps the detected one.
void forcePath(Path path) { forcedPath.store(static_cast<int>(path)); }
void resetPath() { forcedPath.store(-1); }
}  // namespace testing

}  // namespace int8conv

// ---- kernel ---------------------------------------------------------------------------

Int8ConvVNNIKernel::Int8ConvVNNIKernel(const OrtApi& api, const OrtKernelInfo* info) {
  readIntsAttribute(api, info, "strides", strides);
  readIntsAttribute(api, info, "pads", pads);
  readIntsAttribute(api, info, "dilations", dilations);
  readIntAttribute(api, info, "group", group);
  // Lists that are absent or too short fall back to the ONNX defaults. Longer lists are accepted,
  // and Compute reads only their leading entries.
  if (strides.size() < 2) strides = {1, 1};
  if (dilations.size() < 2) dilations = {1, 1};
  if (pads.size() < 4) pads = {0, 0, 0, 0};

  path = int8conv::detectedPath();
  const int forced = forcedPath.load();
  if (forced >= 0 && int8conv::supported(static_cast<int8conv::Path>(forced)))
    path = static_cast<int8conv::Path>(forced);
  // Decides whether prepareWeights also fills packed, the layout the dot-product kernels read.
  vnni = path != int8conv::Path::Scalar;

  // The weights are read once, so they must not change between runs.
  try {
    int isConstant = 0;
    Ort::ConstKernelInfo(info).GetTensorConstantInput(1, &isConstant);
    constantFilter = isConstant != 0;
  } catch (const std::exception&) {
    // A failed query counts as not constant. The refusal then comes from Compute rather than from
    // the constructor.
    constantFilter = false;
  }
}

// Runs once per kernel, after Compute has checked the shape, so the narrowing casts keep their
// values. Rounding up gives cin 6 -> cin4 8 with 2 groups, and cout 20 -> cout16 32.
void Int8ConvVNNIKernel::prepareWeights(const int8_t* F, const std::vector<int64_t>& shape) {
  cout = static_cast<int32_t>(shape[0]);
  cin = static_cast<int32_t>(shape[1]);
  kh = static_cast<int32_t>(shape[2]);
  kw = static_cast<int32_t>(shape[3]);
  cin4 = (cin + 3) / 4 * 4;
  cinGroups = cin4 / 4;
  cout16 = (cout + 15) / 16 * 16;
  k = kh * kw * cin;
  const size_t positions = static_cast<size_t>(kh) * kw;

  // Both sums serve the zero-point term: positionSums holds one entry per kernel position and
  // output for border columns, channelSums their total for interior columns.
  channelSums.assign(static_cast<size_t>(cout), 0);
  positionSums.assign(positions * cout, 0);
  for (int o = 0; o < cout; ++o)
    for (size_t j = 0; j < positions; ++j) {
      int32_t sum = 0;
      for (int i = 0; i < cin; ++i) sum += F[(static_cast<size_t>(o) * cin + i) * positions + j];
      positionSums[j * cout + o] = sum;
      channelSums[o] += sum;
    }
  // Pairs of input channels for the plain accumulation, cin4 / 2 per
  // position; the padding channels hold zp in the input and 0 here.
  const size_t pairCount = static_cast<size_t>(cin4) / 2;
  // The zeros set here remain in the padding channels and outputs, so whatever byte the input
  // holds there adds nothing.
  pairs.assign(positions * pairCount * cout16 * 2, 0);
  for (size_t j = 0; j < positions; ++j)
    for (int i = 0; i < cin; ++i)
      for (int o = 0; o < cout; ++o)
        pairs[((j * pairCount + i / 2) * cout16 + o) * 2 + i % 2] = F[(static_cast<size_t>(o) * cin + i) * positions + j];

  // The same weights with four input channels side by side per output, the grouping a VNNI
  // instruction multiplies at once. Channel i = 5 goes to group 1, byte 1.
  if (vnni) {
    packed.assign(positions * cinGroups * cout16 * 4, 0);
    for (size_t j = 0; j < positions; ++j)
      for (int i = 0; i < cin; ++i)
        for (int o = 0; o < cout; ++o)
          packed[((j * cinGroups + i / 4) * cout16 + o) * 4 + i % 4] =
              F[(static_cast<size_t>(o) * cin + i) * positions + j];
  }
}

void Int8ConvVNNIKernel::Compute(OrtKernelContext* context) {
  Ort::KernelContext ctx(context);
  const Ort::ConstValue x = ctx.GetInput(0), f = ctx.GetInput(1), sc = ctx.GetInput(2), bi = ctx.GetInput(3);
  const std::vector<int64_t> xs = x.GetTensorTypeAndShapeInfo().GetShape();
  const std::vector<int64_t> fs = f.GetTensorTypeAndShapeInfo().GetShape();

  // Checks on every run: the node comes from a model file.
  if (!constantFilter)
    refuse(kDomain, kOp, "the filter F (input 1) must be a constant initializer: its weights are read once");
  if (group != 1)
    refuse(kDomain, kOp, "group " + std::to_string(group) + " is not supported; only group 1 is computed");
  // Cut to the entries that are used, so the error messages show exactly the values checked.
  const std::vector<int64_t> st(strides.begin(), strides.begin() + 2), dl(dilations.begin(), dilations.begin() + 2),
      pd(pads.begin(), pads.begin() + 4);
  for (int64_t v : st)
    if (v < 1 || v > INT_MAX) refuse(kDomain, kOp, "strides must lie in 1 .. 2147483647; got " + shapeText(st));
  for (int64_t v : dl)
    if (v < 1 || v > INT_MAX) refuse(kDomain, kOp, "dilations must lie in 1 .. 2147483647; got " + shapeText(dl));
  for (int64_t v : pd)
    if (v < 0 || v > INT_MAX) refuse(kDomain, kOp, "pads must lie in 0 .. 2147483647; got " + shapeText(pd));
  if (xs.size() != 4) refuse(kDomain, kOp, "X must be [N, C, H, W]; got " + shapeText(xs));
  if (fs.size() != 4) refuse(kDomain, kOp, "F must be [Cout, Cin, kH, kW]; got " + shapeText(fs));
  if (fs[2] < 1 || fs[3] < 1) refuse(kDomain, kOp, "F has an empty kernel: " + shapeText(fs));
  for (int64_t v : xs)
    if (v > INT_MAX) refuse(kDomain, kOp, "X " + shapeText(xs) + " is too large");
  if (fs[0] > INT_MAX) refuse(kDomain, kOp, "F " + shapeText(fs) + " is too large");
  // The worst sum at the limit is 65793 · 255 · 128 = 2147483520, just under INT_MAX; one more
  // product could pass it. A 3x3 kernel with 1024 channels has 9216 products and passes, with 8192
  // channels it has 73728 and is refused.
  int64_t products = 0;
  if (__builtin_mul_overflow(fs[1], fs[2], &products) || __builtin_mul_overflow(products, fs[3], &products) ||
      products > kMaxProducts)
    refuse(kDomain, kOp, "kH·kW·Cin of F " + shapeText(fs) + " exceeds 65793, where the 32-bit sums can overflow");
  // Extra channels in X are allowed. They take part in the range below but are neither quantised
  // nor summed.
  if (xs[1] < fs[1])
    refuse(kDomain, kOp,
           "X has " + std::to_string(xs[1]) + " channels, fewer than the " + std::to_string(fs[1]) + " F reads");
  const int64_t Cout = fs[0];
  const size_t scales = sc.GetTensorTypeAndShapeInfo().GetElementCount();
  const size_t biases = bi.GetTensorTypeAndShapeInfo().GetElementCount();
  // One scale per output channel is needed; a single shared scale is accepted only when Cout is at
  // most 1.
  if (scales < static_cast<size_t>(Cout))
    refuse(kDomain, kOp,
           "the weight scales hold " + std::to_string(scales) + " values, fewer than Cout " + std::to_string(Cout));
  if (biases < static_cast<size_t>(Cout))
    refuse(kDomain, kOp,
           "the bias holds " + std::to_string(biases) + " values, fewer than Cout " + std::to_string(Cout));

  // Output size; every term below fits in 64 bits. A kernel larger than the
  // padded input gives no output row (division rounds toward minus infinity).
  const int64_t N = xs[0], C = xs[1], H = xs[2], W = xs[3];
  auto outSize = [](int64_t in, int64_t padA, int64_t padB, int64_t kernel, int64_t dil, int64_t stride) {
    // in = 10, pads 1 and 1, kernel 3, dilation 1 and stride 2 give a span of 9 and a size of 9 /
    // 2 + 1 = 5. The sign is tested first because C++ division truncates toward zero: -1 / 2 + 1
    // would claim one row.
    const int64_t span = in + padA + padB - (kernel - 1) * dil - 1;
    return span < 0 ? int64_t{0} : span / stride + 1;
  };
  const int64_t Hout = outSize(H, pd[0], pd[2], fs[2], dl[0], st[0]);
  const int64_t Wout = outSize(W, pd[1], pd[3], fs[3], dl[1], st[1]);
  if (Hout < 1 || Wout < 1)
    refuse(kDomain, kOp,
           "the output would be " + std::to_string(Hout) + "x" + std::to_string(Wout) + ": the kernel of F " +
               shapeText(fs) + " does not fit the padded input " + shapeText(xs));
  if (Hout > INT_MAX || Wout > INT_MAX) refuse(kDomain, kOp, "the output size is too large");

  Ort::UnownedValue yv = ctx.GetOutput(0, {N, Cout, Hout, Wout});
  // Runs of one kernel can overlap; call_once lets one of them pack while the others wait, and a
  // throw leaves the flag unset for the next run.
  std::call_once(packOnce, [&] { prepareWeights(f.GetTensorData<int8_t>(), fs); });
  // Comes after GetOutput, so an empty result still has its shape.
  if (N == 0 || Cout == 0) return;

  // Range of X, from 0.
  const float* X = x.GetTensorData<float>();
  const size_t T = static_cast<size_t>(N) * C * H * W;
  float lo = 0.0f, hi = 0.0f;
  const int p = pool::parts(T, 4096);
  if (p < 2) {
    foldRange(X, T, lo, hi);
  } else {
    std::vector<float> los(static_cast<size_t>(p), 0.0f), his(static_cast<size_t>(p), 0.0f);
    // Turns the start of a range into its slot: T = 10000 and p = 2 give chunk 5000, and a range
    // starting at 5000 writes slot 1. This relies on parallelRange cutting at the same multiples.
    const size_t chunk = (T + p - 1) / p;
    pool::parallelRange(T, 4096, [&](size_t a, size_t b) {
      float l = 0.0f, h = 0.0f;
      foldRange(X + a, b - a, l, h);
      los[a / chunk] = l;
      his[a / chunk] = h;
    });
    for (int i = 0; i < p; ++i) {
      lo = std::min(lo, los[i]);
      hi = std::max(hi, his[i]);
    }
  }
  const Quant quant = quantOf(lo, hi);

  // Quantised input, pixel-major; channel slots from Cin on hold zp.
  const size_t HW = static_cast<size_t>(H) * W;
  const size_t pixels = static_cast<size_t>(N) * HW;
  // Filling with zp, the byte for real 0, sets the padding channels that quantisePixels does not
  // write.
  std::vector<uint8_t> qbuf(pixels * cin4, static_cast<uint8_t>(quant.zp));
  pool::parallelRange(pixels, 1, [&](size_t a, size_t b) {
    // A range may cross from one image to the next, where the planes start anew. With HW = 100,
    // the range 90 to 130 is 10 pixels of image 0 and then 30 of image 1.
    while (a < b) {
      const size_t n = a / HW, first = a % HW, count = std::min(b - a, HW - first);
      quantisePixels(X + n * C * HW + first, HW, count, cin, cin4, quant, qbuf.data() + a * cin4);
      a += count;
    }
  });

  // Input scale and weight scale are multiplied once per output channel, so each output value
  // needs only one product and one sum.
  std::vector<float> rescale(static_cast<size_t>(cout));
  const float* scale = sc.GetTensorData<float>();
  for (int o = 0; o < cout; ++o) rescale[o] = quant.s * scale[o];

  const int A = cout16;
  const Conv conv{*this,
                  qbuf.data(),
                  rescale.data(),
                  bi.GetTensorData<float>(),
                  yv.GetTensorMutableData<float>(),
                  quant.zp,
                  static_cast<int>(H),
                  static_cast<int>(W),
                  static_cast<int>(Hout),
                  static_cast<int>(Wout),
                  st[0],
                  st[1],
                  pd[0],
                  pd[1],
                  dl[0],
                  dl[1],
                  A,
                  dotFor(path)};
  // Rounded up to whole blocks of four columns: Wout = 10 reserves 12.
  const size_t columns = (static_cast<size_t>(Wout) + 3) / 4 * 4;
  pool::parallelRange(static_cast<size_t>(N) * Hout, 1, [&](size_t a, size_t b) {
    // Each range has its own scratch buffers, reused from row to row; sharing them between workers
    // would mix their sums.
    std::vector<int32_t> acc(columns * A), sums(static_cast<size_t>(Wout) * cout);
    std::vector<const int32_t*> sumOf(static_cast<size_t>(Wout));
    for (size_t r = a; r < b; ++r) conv.row(r, acc.data(), sums.data(), sumOf.data());
  });
}

}  // namespace le
