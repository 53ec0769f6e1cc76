// Scalar reference of the renderer kernels for the tests and the fuzz
// target: the renderer's whole-array NumPy form written out pass by pass
// over plain arrays, each pass one float32 operation per element.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace l2u::reference {

// Maps interleaved x, y pairs from [-1, 1] to positions on a 512-pixel side: -1 gives -0.5, 0
// gives 255.5 and 1 gives 511.5.
inline void warpPositions(const float* grid, size_t n, float* xs, float* ys) {
  for (size_t i = 0; i < n; ++i) xs[i] = grid[2 * i] + 1.0f;
  for (size_t i = 0; i < n; ++i) ys[i] = grid[2 * i + 1] + 1.0f;
  for (float* v : {xs, ys}) {
    for (size_t i = 0; i < n; ++i) v[i] *= 512.0f;
    for (size_t i = 0; i < n; ++i) v[i] -= 1.0f;
    for (size_t i = 0; i < n; ++i) v[i] *= 0.5f;
  }
}

// The weight per axis is f * (1 - f) / 2, with f the fractional part of the position: 2.25 gives
// 0.25 * 0.75 / 2 = 0.09375. At whole positions both weights are 0 and channels 0 to 2 pass
// through.
inline void warpCorrect(const float* xs, const float* ys, const float* s0, const float* s1, const float* s2, size_t n,
                        float* out) {
  std::vector<float> ax(n), ay(n), axy(n), tmp(n);
  for (auto [a, s] : {std::pair{&ax, xs}, std::pair{&ay, ys}}) {
    for (size_t i = 0; i < n; ++i) (*a)[i] = std::floor(s[i]);
    for (size_t i = 0; i < n; ++i) (*a)[i] = s[i] - (*a)[i];
    for (size_t i = 0; i < n; ++i) (*a)[i] = (*a)[i] * (1.0f - (*a)[i]);
    for (size_t i = 0; i < n; ++i) (*a)[i] *= 0.5f;
  }
  for (size_t i = 0; i < n; ++i) axy[i] = ax[i] * ay[i];
  const float* sm[3] = {s0, s1, s2};
  // Twelve channels lie across three buffers of 4 floats per pixel; channel 7 is s1[4 * i + 3].
  auto ch = [&](size_t k, size_t i) { return sm[k / 4][4 * i + k % 4]; };
  for (size_t c = 0; c < 3; ++c) {
    float* o = out + c * n;
    // The product is stored before it is subtracted, so it is rounded to float32 by itself; a
    // single expression could be contracted into a fused multiply-add with other last bits.
    for (size_t i = 0; i < n; ++i) tmp[i] = ax[i] * ch(3 + c, i);
    for (size_t i = 0; i < n; ++i) o[i] = ch(c, i) - tmp[i];
    for (size_t i = 0; i < n; ++i) tmp[i] = ay[i] * ch(6 + c, i);
    for (size_t i = 0; i < n; ++i) o[i] -= tmp[i];
    for (size_t i = 0; i < n; ++i) tmp[i] = axy[i] * ch(9 + c, i);
    for (size_t i = 0; i < n; ++i) o[i] += tmp[i];
  }
}

// The box is r0, r1, c0, c1 with exclusive ends, all zero when nothing hits; X and Y hold its
// positions row by row.
struct Index {
  int64_t box[4] = {0, 0, 0, 0};
  std::vector<float> X, Y;
};

// Coefficients as l2u_composite_index takes them: x axis, then y axis.
inline Index compositeIndex(const float* grid, size_t rows, size_t cols, float sx, float tx, float fw, float sy,
                            float ty, float fh) {
  const size_t n = rows * cols;
  std::vector<float> ix(n), iy(n);
  for (size_t i = 0; i < n; ++i) ix[i] = grid[2 * i] * sx;
  for (size_t i = 0; i < n; ++i) ix[i] += tx;
  for (size_t i = 0; i < n; ++i) iy[i] = grid[2 * i + 1] * sy;
  for (size_t i = 0; i < n; ++i) iy[i] += ty;
  for (auto [v, f] : {std::pair{&ix, fw}, std::pair{&iy, fh}}) {
    // Subtracting and re-adding 1 is not a no-op in float32: 1e-9 becomes 0. Dropping the pair
    // would change results.
    for (float& e : *v) e -= 1.0f;
    for (float& e : *v) e += 1.0f;
    for (float& e : *v) e *= f;
    for (float& e : *v) e *= 0.5f;
    for (float& e : *v) e -= 0.5f;
  }
  std::vector<bool> rowHit(rows), colHit(cols);
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) {
      const size_t i = r * cols + c;
      // Both bounds are exclusive, so -0.5 hits and -1 does not; NaN fails the comparisons and
      // never hits.
      if (ix[i] > -1.0f && ix[i] < fw && iy[i] > -1.0f && iy[i] < fh) rowHit[r] = colHit[c] = true;
    }
  Index out;
  auto span = [](const std::vector<bool>& hit, int64_t* lo, int64_t* hi) {
    for (size_t k = 0; k < hit.size(); ++k)
      if (hit[k]) {
        // *hi is at least 1 after the first hit, so 0 means none yet: hits at 2 and 5 give 2 and
        // 6.
        if (*hi == 0) *lo = static_cast<int64_t>(k);
        *hi = static_cast<int64_t>(k) + 1;
      }
  };
  span(rowHit, &out.box[0], &out.box[1]);
  // Rows and columns are marked together, so no row hit means no column hit either.
  if (out.box[1] == 0) return out;
  span(colHit, &out.box[2], &out.box[3]);
  for (size_t r = static_cast<size_t>(out.box[0]); r < static_cast<size_t>(out.box[1]); ++r)
    for (size_t c = static_cast<size_t>(out.box[2]); c < static_cast<size_t>(out.box[3]); ++c) {
      // Every position in the box is kept, including those that missed themselves.
      out.X.push_back(ix[r * cols + c]);
      out.Y.push_back(iy[r * cols + c]);
    }
  return out;
}

// o is planar over the whole frame, while m and the interleaved wv cover only the box.
inline void compositeBlend(float* o, size_t rows, size_t cols, const int64_t box[4], const float* m, const float* wv) {
  const size_t h = static_cast<size_t>(box[1] - box[0]), w = static_cast<size_t>(box[3] - box[2]);
  std::vector<float> a(h * w), b(h * w);
  for (size_t c = 0; c < 3; ++c) {
    for (size_t k = 0; k < h * w; ++k) a[k] = m[k] * wv[3 * k + c];
    for (size_t k = 0; k < h * w; ++k) b[k] = 1.0f - m[k];
    for (size_t k = 0; k < h * w; ++k) {
      // With box rows from 10, columns from 20 and w = 4, k = 6 lands on row 11, column 22.
      float& dst = o[c * rows * cols + (static_cast<size_t>(box[0]) + k / w) * cols + static_cast<size_t>(box[2]) + k % w];
      b[k] = b[k] * dst;
    }
    for (size_t k = 0; k < h * w; ++k)
      o[c * rows * cols + (static_cast<size_t>(box[0]) + k / w) * cols + static_cast<size_t>(box[2]) + k % w] =
          a[k] + b[k];
  }
}

// NumPy's clip keeps NaN; its cast of NaN to uint8 gives 0 on this platform.
inline void quantize(const float* o, size_t frames, size_t pixels, uint8_t* out) {
  for (size_t f = 0; f < frames; ++f)
    for (size_t c = 0; c < 3; ++c)
      for (size_t i = 0; i < pixels; ++i) {
        float q = o[(3 * f + c) * pixels + i];
        // Written out so that NaN reaches the last step unchanged.
        if (!std::isnan(q)) q = q < -1.0f ? -1.0f : q > 1.0f ? 1.0f : q;
        q += 1.0f;
        q *= 127.5f;
        // Ties go to even in the default rounding mode, so an input of 0 becomes 127.5 and then
        // 128.
        q = std::nearbyint(q);
        // NaN is handled apart because casting it to an integer is undefined in C++; the output is
        // interleaved, unlike the planar input.
        out[(f * pixels + i) * 3 + c] = std::isnan(q) ? 0 : static_cast<uint8_t>(q);
      }
}

}  // namespace l2u::reference
