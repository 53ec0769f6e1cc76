// Body of one form of the dot-product block; included once per instruction
// set by int8_conv_dot.cpp with LE_DOT_TARGET (the function's target
// attribute), LE_DOT_NAME (its name) and LE_DPBUSD (the vpdpbusd intrinsic
// of that form) defined.
// No include guard: it is meant to be included more than once.

LE_DOT_TARGET void LE_DOT_NAME(const DotBlock& b, int iy0, int ix0, int32_t* acc) {
  // Pixels lie cin4 bytes apart and image rows W·cin4 bytes apart, matching the [H][W][cin4]
  // layout of the image.
  const size_t pixel = static_cast<size_t>(b.cin4);
  const size_t row = static_cast<size_t>(b.W) * pixel;
  // One kernel position holds cinGroups·cout16·4 weight bytes: with 22 groups and 32 output lanes
  // that is 2816 bytes to the next position.
  const size_t positionStride = static_cast<size_t>(b.cinGroups) * b.cout16 * 4;
  // Each pass fills 16 output lanes, so cout16 must be a multiple of 16. In the accumulators'
  // names the first digit is the output column and the second the lower or upper eight lanes.
  for (int o0 = 0; o0 < b.cout16; o0 += 16) {
    __m256i a00 = _mm256_setzero_si256(), a01 = _mm256_setzero_si256();
    __m256i a10 = _mm256_setzero_si256(), a11 = _mm256_setzero_si256();
    __m256i a20 = _mm256_setzero_si256(), a21 = _mm256_setzero_si256();
    __m256i a30 = _mm256_setzero_si256(), a31 = _mm256_setzero_si256();
    for (int r = 0; r < b.kh; ++r) {
      const uint8_t* inRow = b.image + static_cast<size_t>(iy0 + r * b.dilationY) * row;
      for (int u = 0; u < b.kw; ++u) {
        const uint8_t* p0 = inRow + static_cast<size_t>(ix0 + u * b.dilationX) * pixel;
        // The four columns differ only in their start pixel, strideX apart, so they share the
        // weights loaded below.
        const uint8_t* p1 = p0 + static_cast<size_t>(b.strideX) * pixel;
        const uint8_t* p2 = p1 + static_cast<size_t>(b.strideX) * pixel;
        const uint8_t* p3 = p2 + static_cast<size_t>(b.strideX) * pixel;
        const int8_t* w = b.packed + static_cast<size_t>(r * b.kw + u) * positionStride + static_cast<size_t>(o0) * 4;
        for (int g = 0; g < b.cinGroups; ++g) {
          const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
          const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 32));
          int32_t q0, q1, q2, q3;
          // Four input channels of one pixel are read as a single 32-bit value and repeated in all
          // eight lanes; memcpy allows any alignment.
          std::memcpy(&q0, p0 + 4 * g, 4);
          std::memcpy(&q1, p1 + 4 * g, 4);
          std::memcpy(&q2, p2 + 4 * g, 4);
          std::memcpy(&q3, p3 + 4 * g, 4);
          const __m256i b0 = _mm256_set1_epi32(q0), b1 = _mm256_set1_epi32(q1);
          const __m256i b2 = _mm256_set1_epi32(q2), b3 = _mm256_set1_epi32(q3);
          // Per lane, input bytes 1, 2, 3, 4 with weights 1, -1, 2, 0 add 1 - 2 + 6 + 0 = 5.
          a00 = LE_DPBUSD(a00, b0, w0);
          a01 = LE_DPBUSD(a01, b0, w1);
          a10 = LE_DPBUSD(a10, b1, w0);
          a11 = LE_DPBUSD(a11, b1, w1);
          a20 = LE_DPBUSD(a20, b2, w0);
          a21 = LE_DPBUSD(a21, b2, w1);
          a30 = LE_DPBUSD(a30, b3, w0);
          a31 = LE_DPBUSD(a31, b3, w1);
          // The next channel group for the same 16 outputs lies a full cout16 row further, not
          // directly behind the 64 bytes just read.
          w += static_cast<size_t>(b.cout16) * 4;
        }
      }
    }
    // The sums overwrite acc, which needs room for 4·cout16 integers, one row of cout16 per
    // column.
    const size_t stride = static_cast<size_t>(b.cout16);
    int32_t* out = acc + o0;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a00);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), a01);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + stride), a10);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + stride + 8), a11);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * stride), a20);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * stride + 8), a21);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * stride), a30);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * stride + 8), a31);
  }
}
