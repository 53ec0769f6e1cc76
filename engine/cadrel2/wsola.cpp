#include "wsola.h"

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

#include "c2/c2_kernels.h"
#include "kernels.h"

namespace c2 {

namespace {

// Bounds that keep every position and product far inside int64 and double.
constexpr int64_t kMaxGeometry = int64_t{1} << 24;
constexpr int64_t kMaxSamples = int64_t{1} << 40;
static_assert(C2_WSOLA_MAX_OUT <= kMaxSamples);

// A block is its cross-fade followed by the rest of its hop, so the overlap
// may not exceed the hop (segment - overlap).
bool geometryOk(const WsolaGeometry& g) {
  return g.overlap >= 1 && g.segment - g.overlap >= g.overlap && g.search >= 1 && g.segment <= kMaxGeometry &&
         g.search <= kMaxGeometry;
}

// The codes of the input with `pad` zeros on either side: position p of the
// input (which may be negative or past the end) is element p + pad.
class PaddedCodes {
 public:
  template <class T>
  PaddedCodes(const T* x, int64_t n, int64_t pad) : n_(n), pad_(pad), codes_(static_cast<size_t>(n + 2 * pad)) {
    for (int64_t i = 0; i < n; ++i) codes_[static_cast<size_t>(pad + i)] = toCode(static_cast<double>(x[i]));
  }
  // The code at input position p, 0 outside the input.
  float at(int64_t p) const { return p >= 0 && p < n_ ? codes_[static_cast<size_t>(p + pad_)] : 0.0f; }
  // Element r of the padded buffer, or nullptr when [r, r + count) leaves it.
  const float* row(int64_t r, int64_t count) const {
    return r >= 0 && r + count <= static_cast<int64_t>(codes_.size()) ? codes_.data() + r : nullptr;
  }

 private:
  int64_t n_, pad_;
  std::vector<float> codes_;
};

}  // namespace

template <class T>
int wsolaStretch(const T* x, int64_t n, double factor, WsolaGeometry g, float* out, int64_t nOut) {
  if (n < 0 || nOut < 0 || (n > 0 && !x) || (nOut > 0 && !out) || n > kMaxSamples || !geometryOk(g))
    return C2_ERR_ARGUMENT;
  const int64_t ov = g.overlap, hop = g.segment - g.overlap, half = (g.search - 1) / 2;
  // The output is at most 2 x hop + 1 times as long as the input, as the
  // input is at most that many times as long as the output.
  const double most = static_cast<double>(2 * hop + 1);
  if (std::isnan(factor) || !(factor >= 1.0 / most) || factor > most) return C2_ERR_FACTOR;
  // An output past the ceiling is refused before anything is allocated for it.
  if (nOut > C2_WSOLA_MAX_OUT) return C2_ERR_ARGUMENT;
  const double want = std::floor(static_cast<double>(n) / factor + 0.5);
  if (!(want <= static_cast<double>(kMaxSamples)) || static_cast<int64_t>(want) != nOut) return C2_ERR_LENGTH;
  if (nOut == 0) return C2_OK;
  try {
    const int64_t pad = half + g.segment + 1;
    const PaddedCodes buf(x, n, pad);
    const double skip = factor * static_cast<double>(hop);
    const int64_t count = 2 * half + 1;

    // Cross-fade weights: w[k] = k * (1/ov) and u[k] = 1 - w[k], each
    // rounded to single precision.
    const float inv = 1.0f / static_cast<float>(ov);
    std::vector<float> w(static_cast<size_t>(ov)), u(static_cast<size_t>(ov));
    for (int64_t k = 0; k < ov; ++k) {
      w[k] = static_cast<float>(k) * inv;
      u[k] = 1.0f - w[k];
    }
    std::vector<double> tail(static_cast<size_t>(ov)), ssd(static_cast<size_t>(count));
    std::vector<float> block(static_cast<size_t>(hop));

    // Codes gather block by block and become samples in out at the end, so
    // a failure leaves out untouched.
    std::vector<float> codes(static_cast<size_t>(nOut));
    int64_t prev = 0;
    for (int64_t q = 0; q * hop < nOut; ++q) {
      const int64_t o0 = q * hop, len = std::min(nOut - o0, hop);
      int64_t from = 0;  // input position of the block's first sample
      if (q > 0) {
        for (int64_t i = 0; i < ov; ++i) tail[i] = buf.at(prev + hop + i);
        const double pos = std::floor(static_cast<double>(q) * skip + 0.5);
        if (!(std::fabs(pos) <= static_cast<double>(kMaxSamples))) return C2_ERR_FACTOR;
        const int64_t nom = static_cast<int64_t>(pos);
        const float* rows = buf.row(nom - half + pad, count + ov - 1);
        if (!rows) return C2_ERR_FACTOR;
        simd::windowSsd(rows, tail.data(), static_cast<size_t>(ov), static_cast<size_t>(count), ssd.data());
        const int64_t best = std::min_element(ssd.begin(), ssd.end()) - ssd.begin();
        from = nom - half + best;
        for (int64_t k = 0; k < ov; ++k) {
          const float a = static_cast<float>(tail[k]) * u[k];
          const float b = buf.at(from + k) * w[k];
          block[k] = a + b;
        }
        for (int64_t k = ov; k < hop; ++k) block[k] = buf.at(from + k);
        prev = from;
      } else {
        for (int64_t k = 0; k < hop; ++k) block[k] = buf.at(k);
      }
      std::copy_n(block.begin(), len, codes.begin() + o0);
    }
    for (int64_t i = 0; i < nOut; ++i) out[i] = fromCode(codes[i]);
  } catch (const std::bad_alloc&) {
    return C2_ERR_MEMORY;
  }
  return C2_OK;
}

template int wsolaStretch<float>(const float*, int64_t, double, WsolaGeometry, float*, int64_t);
template int wsolaStretch<double>(const double*, int64_t, double, WsolaGeometry, float*, int64_t);

}  // namespace c2
