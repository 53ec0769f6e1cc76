// Retrieval distance kernels, one copy per processor target.
#undef HWY_TARGET_INCLUDE
// Computes weighted sums of the mean absolute difference between two sets of three fp16 planes.
// Highway's foreach_target includes the file named here again for the targets it builds, while the
// part under HWY_ONCE is compiled a single time. Each kernel takes full vectors through MeanVec
// and the leftover positions through meanScalar. Both round at the same steps, and AddLanesInOrder
// adds lanes in position order, so the place where vectors end does not change the sum.
#define HWY_TARGET_INCLUDE "compute/retrieve.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cmath>

#include "compute/f16-inl.h"
#include "compute/f16.h"
#include "compute/retrieve.h"

HWY_BEFORE_NAMESPACE();
namespace le::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace {

// half(s / 3) with s = |half(a0 - b0)| + |half(a1 - b1)| + |half(a2 - b2)|.
float meanScalar(const uint16_t* a, const uint16_t* b, size_t stride, size_t j) {
  float s = 0.0f;
  for (size_t k = 0; k < 3; ++k) {
    const float d = widenF16Scalar(a[k * stride + j]) - widenF16Scalar(b[k * stride + j]);
    s = s + std::fabs(roundF16Scalar(d));
  }
  return roundF16Scalar(s / 3.0f);
}

// Must keep the same operations and rounding points as meanScalar, or results would depend on
// which positions fall in the tail. It loads a full vector from each plane, so j plus the lane
// count must stay within the readable positions.
template <class DF>
HWY_INLINE hn::VFromD<DF> MeanVec(DF df, const uint16_t* a, const uint16_t* b, size_t stride, size_t j) {
  const hn::Rebind<uint16_t, DF> d16;
  auto s = hn::Zero(df);
  for (size_t k = 0; k < 3; ++k) {
    const auto d = hn::Sub(WidenF16(df, hn::LoadU(d16, a + k * stride + j)),
                           WidenF16(df, hn::LoadU(d16, b + k * stride + j)));
    s = hn::Add(s, hn::Abs(RoundF16(df, d)));
  }
  return RoundF16(df, hn::Div(s, hn::Set(df, 3.0f)));
}

// Adds the lanes of t to total one by one, lane 0 first.
template <class DF>
HWY_INLINE float AddLanesInOrder(DF df, hn::VFromD<DF> t, float total) {
  // Sized by the compile-time upper bound because Lanes may be known only at run time; Store needs
  // the alignment.
  HWY_ALIGN float lanes[hn::MaxLanes(df)];
  hn::Store(t, df, lanes);
  for (size_t k = 0; k < hn::Lanes(df); ++k) total += lanes[k];
  return total;
}

}  // namespace

float RetrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<uint16_t, decltype(df)> d16;
  const size_t W = hn::Lanes(df);
  float total = 0.0f;
  size_t j = 0;
  for (; j + W <= n; j += W) {
    const auto m = MeanVec(df, a, b, n, j);
    // The product is rounded to fp16 before it is summed: a mean of 0.58349609375 times 3 is
    // 1.75048828125 and counts as 1.75. A zero weight is not skipped, so an infinite mean times 0
    // yields NaN.
    total = AddLanesInOrder(df, RoundF16(df, hn::Mul(m, WidenF16(df, hn::LoadU(d16, w + j)))), total);
  }
  for (; j < n; ++j) total += roundF16Scalar(meanScalar(a, b, n, j) * widenF16Scalar(w[j]));
  return total;
}

float RetrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* w, size_t planeStride,
                             size_t lo, size_t hi) {
  const hn::ScalableTag<float> df;
  const size_t W = hn::Lanes(df);
  float total = 0.0f;
  size_t j = lo;
  // Testing j < hi first keeps the unsigned hi - j from wrapping when lo is above hi; such a range
  // is empty and returns +0.
  for (; j < hi && hi - j >= W; j += W) {
    const auto wv = hn::LoadU(df, w + j);
    const auto t = hn::Mul(wv, MeanVec(df, a, b, planeStride, j));
    // A zero weight drops the position whatever its planes hold; adding +0
    // to a total that started at +0 leaves it unchanged.
    total = AddLanesInOrder(df, hn::IfThenZeroElse(hn::Eq(wv, hn::Zero(df)), t), total);
  }
  for (; j < hi; ++j) {
    // Matches the vector mask: -0 also compares equal to zero and is dropped, while a NaN weight
    // does not and reaches the total.
    if (w[j] == 0.0f) continue;
    total += w[j] * meanScalar(a, b, planeStride, j);
  }
  return total;
}

float RetrieveTermExact(const uint16_t* a, const uint16_t* b, const float* w, size_t n) {
  return RetrieveTermExactRange(a, b, w, n, 0, n);
}

}  // namespace HWY_NAMESPACE
}  // namespace le::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "compute/dispatch.h"

namespace le::simd {

LE_SIMD_ENTRY(RetrieveTermPooled, retrieveTermPooled, float,
              (const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n), (a, b, w, n))

#define LE_RANGE_PARAMS \
  (const uint16_t* a, const uint16_t* b, const float* w, size_t planeStride, size_t lo, size_t hi)
LE_SIMD_ENTRY(RetrieveTermExactRange, retrieveTermExactRange, float, LE_RANGE_PARAMS,
              (a, b, w, planeStride, lo, hi))
#undef LE_RANGE_PARAMS

LE_SIMD_ENTRY(RetrieveTermExact, retrieveTermExact, float,
              (const uint16_t* a, const uint16_t* b, const float* w, size_t n), (a, b, w, n))

}  // namespace le::simd
#endif  // HWY_ONCE
