// Retrieval distance terms over three fp16 planes: per position the mean
// absolute channel difference (each step rounded through fp16), weighted, and
// summed one position at a time in increasing order, so the result does not
// depend on the vector width.
#pragma once

#include <cstddef>
#include <cstdint>

namespace le::simd {

// Pooled term: planes k of a and b start at k * n; fp16 weights; every
// weighted term is rounded through fp16.
float retrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w, size_t n);
// Exact term over positions [lo, hi) of planes planeStride apart, float
// weights; positions whose weight is zero contribute nothing.
float retrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* w, size_t planeStride,
                             size_t lo, size_t hi);
// retrieveTermExactRange(a, b, w, n, 0, n).
float retrieveTermExact(const uint16_t* a, const uint16_t* b, const float* w, size_t n);

}  // namespace le::simd
