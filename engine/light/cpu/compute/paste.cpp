#include "compute/paste.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "compute/paste_row.h"
#include "compute/pool.h"

namespace le {

namespace {

constexpr size_t kRowGrain = 64;
// Frame rows blended per claim in composite.
constexpr size_t kPasteBlock = 8;
// Bands of the sharpen pass: at most kMaxSide / kRowGrain.
constexpr int kMaxParts = 16;
constexpr int kMaxSide = 1024;
// ksize must stay below 2·side + 2 (the mirror padding), so at most 2049.
constexpr int kMaxKsize = 2 * kMaxSide + 1;

// Mirrors an index about the edge pixel once: -1 -> 1, side -> side - 2.
inline int reflect(int i, int side) {
  if (i < 0) return -i;
  if (i >= side) return 2 * (side - 1) - i;
  return i;
}

// A fixed-point term rounded to nearest even, if it fits an int32.
bool toFixed(double v, int64_t& out) {
  const double r = std::nearbyint(v);
  if (!(r >= std::numeric_limits<int32_t>::min() && r <= std::numeric_limits<int32_t>::max()))
    return false;
  out = static_cast<int64_t>(r);
  return true;
}

bool fitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// The row term of frame row Y (offset +16 included), if it and its sums with
// the outermost column terms fit an int32; the column terms are monotonic in
// X, so every sample position of the row then fits too.
bool rowTerm(int Y, double perY, double offset, int64_t colFirst, int64_t colLast, int& out) {
  int64_t r;
  if (!toFixed((Y * perY + offset) * 1024.0, r)) return false;
  r += 16;
  if (!fitsInt32(r) || !fitsInt32(r + colFirst) || !fitsInt32(r + colLast)) return false;
  out = static_cast<int>(r);
  return true;
}

__m256 clamp255(__m256 v) {
  // v < 0 gives 0, v > 255 gives 255, anything else (NaN included) stays.
  v = _mm256_blendv_ps(v, _mm256_setzero_ps(), _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ));
  const __m256 k255 = _mm256_set1_ps(255.0f);
  return _mm256_blendv_ps(v, k255, _mm256_cmp_ps(v, k255, _CMP_GT_OQ));
}

inline float clamp255(float v) { return v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v); }

// out[x] = Σ_t k[t]·src[t][x] for x < n, summed in tap order from 0. Four
// vectors of outputs advance together so their additions overlap.
void filterRow(const float* const* src, const float* k, int taps, int n, float* out) {
  int x = 0;
  for (; x + 32 <= n; x += 32) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int t = 0; t < taps; ++t) {
      const float* p = src[t] + x;
      const __m256 w = _mm256_set1_ps(k[t]);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(w, _mm256_loadu_ps(p)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(w, _mm256_loadu_ps(p + 8)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(w, _mm256_loadu_ps(p + 16)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(w, _mm256_loadu_ps(p + 24)));
    }
    _mm256_storeu_ps(out + x, a0);
    _mm256_storeu_ps(out + x + 8, a1);
    _mm256_storeu_ps(out + x + 16, a2);
    _mm256_storeu_ps(out + x + 24, a3);
  }
  for (; x + 8 <= n; x += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (int t = 0; t < taps; ++t)
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(k[t]), _mm256_loadu_ps(src[t] + x)));
    _mm256_storeu_ps(out + x, acc);
  }
  for (; x < n; ++x) {
    float acc = 0.0f;
    for (int t = 0; t < taps; ++t) acc += k[t] * src[t][x];
    out[x] = acc;
  }
}

// out[i] = gain · in[i] for i < n.
void scaleRow(const float* in, float gain, int n, float* out) {
  const __m256 g = _mm256_set1_ps(gain);
  int i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, _mm256_mul_ps(g, _mm256_loadu_ps(in + i)));
  for (; i < n; ++i) out[i] = gain * in[i];
}

std::vector<float> gaussianKernel(int ksize, float sigma) {
  std::vector<double> w(static_cast<size_t>(ksize));
  double sum = 0;
  const int centre = (ksize - 1) / 2;
  for (int i = 0; i < ksize; ++i) {
    const double d = i - centre;
    w[i] = std::exp(-(d * d) / (2.0 * static_cast<double>(sigma) * sigma));
    sum += w[i];
  }
  std::vector<float> k(static_cast<size_t>(ksize));
  for (int i = 0; i < ksize; ++i) k[i] = static_cast<float>(w[i] / sum);
  return k;
}

// Lanczos (a = 4) weights of the 32 phases; tap j applies to source pixel
// i - 3 + j for a sample at i + p/32, and each phase sums to 1.
std::vector<float> lanczosTable() {
  constexpr double pi = 3.14159265358979323846;
  constexpr double r = 0.7071067811865476;
  const double A[8] = {1, -r, 0, r, -1, r, 0, -r};
  const double B[8] = {0, -r, 1, -r, 0, r, -1, r};
  std::vector<float> table(32 * 8, 0.0f);
  table[3] = 1.0f;
  for (int p = 1; p < 32; ++p) {
    const double t = p / 32.0;
    const double y = -(t + 3) * pi / 4;
    const double S = std::sin(y), C = std::cos(y);
    double raw[8], sum = 0;
    for (int j = 0; j < 8; ++j) {
      const double q = (t + 3 - j) * pi / 4;
      raw[j] = (A[j] * S + B[j] * C) / (q * q);
      sum += raw[j];
    }
    for (int j = 0; j < 8; ++j) table[p * 8 + j] = static_cast<float>(raw[j] / sum);
  }
  return table;
}

std::vector<float> bilinearTable() {
  std::vector<float> table(32 * 2);
  for (int p = 0; p < 32; ++p) {
    const double t = p / 32.0;
    table[p * 2] = static_cast<float>(1 - t);
    table[p * 2 + 1] = static_cast<float>(t);
  }
  return table;
}

// Keys cubic with a = -0.75; taps apply to source pixels i - 1 .. i + 2.
std::vector<float> bicubicTable() {
  std::vector<float> table(32 * 4);
  for (int p = 0; p < 32; ++p) {
    const double t = p / 32.0, t1 = t + 1, u = 1 - t;
    const float w0 = static_cast<float>(((-0.75 * t1 + 3.75) * t1 - 6) * t1 + 3);
    const float w1 = static_cast<float>((1.25 * t - 2.25) * t * t + 1);
    const float w2 = static_cast<float>((1.25 * u - 2.25) * u * u + 1);
    float* w = &table[p * 4];
    w[0] = w0;
    w[1] = w1;
    w[2] = w2;
    w[3] = 1.0f - w0 - w1 - w2;
  }
  return table;
}

void logOnce(int side, int ksize, int W, int H) {
  static std::once_flag once;
  std::call_once(once, [&] {
    std::fprintf(stderr, "[le-paste] executor=%s (side=%d, ksize=%d, threads=%d) \u2014 %dx%d frame\n", "cpu",
                 side, ksize, le::pool::threads(), W, H);
  });
}

}  // namespace

Paste::Paste(std::vector<uint8_t> mask, int side, const Unsharp& unsharp)
    : side_(side), ksize_(unsharp.ksize), padded_(0), amount_(unsharp.amount), mask_(std::move(mask)) {
  const uint64_t area = side > 0 ? static_cast<uint64_t>(side) * static_cast<uint64_t>(side) : 0;
  if (mask_.size() != area) throw std::runtime_error("paste: mask size");
  if (ksize_ % 2 == 0) throw std::runtime_error("paste: ksize must be odd");
  if (ksize_ < 1) throw std::runtime_error("paste: ksize must be positive");
  // The unsharp padding mirrors once about the crop edge.
  if (side_ <= ksize_ / 2)
    throw std::runtime_error("paste: side " + std::to_string(side_) + " must exceed ksize/2 for ksize " +
                             std::to_string(ksize_));
  if (!std::isfinite(amount_) || std::isnan(unsharp.sigma) || unsharp.sigma == 0.0f)
    throw std::runtime_error("paste: unsharp amount must be finite and sigma non-zero");

  if (const char* fast = std::getenv("LE_PASTE_FAST")) {
    const long v = std::strtol(fast, nullptr, 10);
    fastMode_ = v >= 0 && v <= 2 ? static_cast<int>(v) : 0;
  }
  if (const char* ks = std::getenv("LE_PASTE_KSIZE")) {
    const long v = std::strtol(ks, nullptr, 10);
    if (v > 2 && v % 2 == 1 && v <= ksize_) ksize_ = static_cast<int>(v);
  }
  padded_ = side_ + ksize_ - 1;

  gaussian_ = gaussianKernel(ksize_, unsharp.sigma);
  lanczos_ = lanczosTable();
  bilinear_ = bilinearTable();
  bicubic_ = bicubicTable();
  const size_t n = static_cast<size_t>(area);
  for (auto& p : planes_) p.assign(n, 0.0f);
  horizontal_.assign(static_cast<size_t>(padded_) * static_cast<size_t>(side_), 0.0f);
  crop4_.assign(n * 4, 0.0f);
}

Paste::~Paste() = default;

bool Paste::place(const float* M, int W, int H, Placement& pl) {
  const float a = M[0], b = M[1], c = M[2], d = M[3], e = M[4], f = M[5];
  for (int i = 0; i < 6; ++i)
    if (!std::isfinite(M[i])) return false;
  const double det = static_cast<double>(e) * a - static_cast<double>(b) * d;
  if (det == 0) return false;

  float minX = 1e30f, maxX = -1e30f, minY = 1e30f, maxY = -1e30f;
  const float lo = -4.0f, hi = static_cast<float>(side_ + 3);
  const float corners[4][2] = {{lo, lo}, {hi, lo}, {lo, hi}, {hi, hi}};
  for (const auto& k : corners) {
    const float X = a * k[0] + b * k[1] + c;
    const float Y = d * k[0] + e * k[1] + f;
    if (X < minX) minX = X;  // NaN compares false and is ignored
    if (X > maxX) maxX = X;
    if (Y < minY) minY = Y;
    if (Y > maxY) maxY = Y;
  }
  // Clamped in double, so no out-of-range value reaches an int.
  const double fx0 = std::max(0.0, std::floor(static_cast<double>(minX)));
  const double fx1 = std::min(static_cast<double>(W) - 1, std::ceil(static_cast<double>(maxX)));
  const double fy0 = std::max(0.0, std::floor(static_cast<double>(minY)));
  const double fy1 = std::min(static_cast<double>(H) - 1, std::ceil(static_cast<double>(maxY)));
  if (fx1 < fx0 || fy1 < fy0) return false;
  pl.x0 = static_cast<int>(fx0);
  pl.x1 = static_cast<int>(fx1);
  pl.y0 = static_cast<int>(fy0);
  pl.y1 = static_cast<int>(fy1);

  const double inv = 1.0 / det;
  const double uPerX = inv * e, vPerX = -d * inv;
  pl.uPerY = -b * inv;
  pl.vPerY = a * inv;
  pl.uOffset = -(c * (e * inv) + f * (-b * inv));
  pl.vOffset = -(c * (-d * inv) + f * (a * inv));

  // A transform so degenerate that a sample position leaves the int32 fixed
  // point is treated like a zero determinant.
  int64_t u0, u1, v0, v1;
  if (!toFixed(pl.x0 * uPerX * 1024.0, u0) || !toFixed(pl.x1 * uPerX * 1024.0, u1) ||
      !toFixed(pl.x0 * vPerX * 1024.0, v0) || !toFixed(pl.x1 * vPerX * 1024.0, v1))
    return false;
  int r;
  for (int Y : {pl.y0, pl.y1})
    if (!rowTerm(Y, pl.uPerY, pl.uOffset, u0, u1, r) || !rowTerm(Y, pl.vPerY, pl.vOffset, v0, v1, r))
      return false;

  const size_t width = static_cast<size_t>(pl.x1 - pl.x0) + 1;
  if (colU_.size() < width) {
    colU_.resize(width);
    colV_.resize(width);
  }
  for (int X = pl.x0; X <= pl.x1; ++X) {
    colU_[X - pl.x0] = static_cast<int>(std::nearbyint(X * uPerX * 1024.0));
    colV_[X - pl.x0] = static_cast<int>(std::nearbyint(X * vPerX * 1024.0));
  }
  return true;
}

// fillPlanes and unsharpPlane on the three planes for crop rows lo..hi-1,
// fused: the band blurs the padded rows it needs (ksize - 1 more than its
// own) into a ring of ksize rows per plane, sharpens, and leaves the result
// interleaved for the row filters.
void Paste::sharpenBand(const float* planes, float gain, size_t lo, size_t hi) {
  const size_t n = static_cast<size_t>(side_) * side_;
  const size_t ks = static_cast<size_t>(ksize_), width = static_cast<size_t>(side_);
  thread_local std::vector<float> ringStore;
  if (ringStore.size() < 3 * ks * width) ringStore.resize(3 * ks * width);
  auto slot = [&](int c, size_t r) { return ringStore.data() + (c * ks + r % ks) * width; };
  for (size_t r = lo; r + 1 < lo + ks; ++r)
    for (int c = 0; c < 3; ++c) blurPaddedRow(planes + c * n, gain, r, slot(c, r));
  const float* rows[kMaxKsize];
  float sharp[3][kMaxSide];
  for (size_t y = lo; y < hi; ++y) {
    for (int c = 0; c < 3; ++c) {
      blurPaddedRow(planes + c * n, gain, y + ks - 1, slot(c, y + ks - 1));
      for (size_t t = 0; t < ks; ++t) rows[t] = slot(c, y + t);
      sharpenRow(planes + c * n, gain, rows, y, sharp[c]);
    }
    interleaveRow(sharp[0], sharp[1], sharp[2], crop4_.data() + y * width * 4);
  }
}

namespace {

// Waits, spinning briefly and then yielding, until `count` reaches `target`
// or `failed` is set.
void awaitCount(const std::atomic<int>& count, int target, const std::atomic<bool>& failed) {
  for (int spins = 0; count.load(std::memory_order_acquire) < target; ++spins) {
    if (failed.load(std::memory_order_relaxed)) return;
    if (spins < 256) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace

void Paste::composite(const float* planes, float gain, const float* M, uint8_t* rgb, int W, int H) {
  Placement pl;
  if (!place(M, W, H, pl)) return;
  logOnce(side_, ksize_, W, H);
  checkSide();
  // One parallel range does both passes, so the pool wakes its workers once
  // per frame. Each part takes bands of crop rows to sharpen while any are
  // left (a worker that wakes late finds its band done by another), waits at
  // a spinning barrier for every band (frame rows read crop rows of their
  // neighbours), then blends frame rows in blocks: first the blocks below its
  // own band, then whatever blocks the other parts have not taken yet, so a
  // part that runs slowly holds the others up for one block at most. The
  // bytes are the same whichever part computes them.
  const size_t width = static_cast<size_t>(side_);
  const int parts = std::min(le::pool::parts(width, kRowGrain), kMaxParts);
  const size_t band = (width + parts - 1) / parts;
  const size_t frameRows = static_cast<size_t>(pl.y1 - pl.y0) + 1;
  const size_t blocks = (frameRows + kPasteBlock - 1) / kPasteBlock;
  std::array<std::atomic<size_t>, kMaxParts> next;
  std::array<size_t, kMaxParts + 1> first;
  for (int k = 0; k <= parts; ++k) first[k] = blocks * k / parts;
  for (int k = 0; k < parts; ++k) next[k].store(first[k], std::memory_order_relaxed);
  std::atomic<int> claimed{0}, sharpened{0};
  std::atomic<bool> failed{false};
  le::pool::parallelRange(static_cast<size_t>(parts), 1, [&](size_t lo, size_t) {
    int home = -1;
    for (int k; (k = claimed.fetch_add(1, std::memory_order_relaxed)) < parts;) {
      if (home < 0) home = k;
      try {
        sharpenBand(planes, gain, k * band, std::min(width, (k + 1) * band));
      } catch (...) {
        failed.store(true);
        throw;
      }
      sharpened.fetch_add(1, std::memory_order_acq_rel);
    }
    awaitCount(sharpened, parts, failed);
    if (failed.load()) return;
    if (home < 0) home = static_cast<int>(lo) % parts;
    for (int j = 0; j < parts; ++j) {
      const int k = (home + j) % parts;
      for (size_t b; (b = next[k].fetch_add(1, std::memory_order_relaxed)) < first[k + 1];) {
        const int from = pl.y0 + static_cast<int>(b * kPasteBlock);
        const int to = std::min(pl.y1, from + static_cast<int>(kPasteBlock) - 1);
        for (int Y = from; Y <= to; ++Y)
          pasteRow(rgb, W, pl.x0, pl.x1, Y, pl.uPerY, pl.vPerY, pl.uOffset, pl.vOffset);
      }
    }
  });
}

void Paste::fillPlanes(const float* planes, float gain) {
  const size_t n = static_cast<size_t>(side_) * side_;
  le::pool::parallelRange(static_cast<size_t>(side_), kRowGrain, [&](size_t lo, size_t hi) {
    for (int c = 0; c < 3; ++c)
      for (size_t y = lo; y < hi; ++y) scaleRow(planes + c * n + y * side_, gain, side_, planes_[c].data() + y * side_);
  });
}

void Paste::checkSide() const {
  if (side_ > kMaxSide) throw std::runtime_error("paste: side > 1024");
}

void Paste::unsharpPlane(float* plane) {
  checkSide();
  const size_t width = static_cast<size_t>(side_);
  float* horizontal = horizontal_.data();
  le::pool::parallelRange(static_cast<size_t>(padded_), kRowGrain, [&](size_t lo, size_t hi) {
    for (size_t r = lo; r < hi; ++r) blurPaddedRow(plane, 1.0f, r, horizontal + r * width);
  });
  // Each row reads only its own pixels besides the blurred rows, so the
  // result can overwrite the plane.
  le::pool::parallelRange(width, kRowGrain, [&](size_t lo, size_t hi) {
    const float* rows[kMaxKsize];
    for (size_t y = lo; y < hi; ++y) {
      for (int t = 0; t < ksize_; ++t) rows[t] = horizontal + (y + t) * width;
      sharpenRow(plane, 1.0f, rows, y, plane + y * width);
    }
  });
}

// Padded row r of gain·plane, mirrored once about the crop edge, blurred
// horizontally at the crop's columns into out (side floats).
void Paste::blurPaddedRow(const float* plane, float gain, size_t r, float* out) const {
  const int h = ksize_ / 2, P = padded_, side = side_;
  float row[kMaxSide + kMaxKsize];
  const float* taps[kMaxKsize];
  const float* src = plane + static_cast<size_t>(reflect(static_cast<int>(r) - h, side)) * side;
  for (int i = 0; i < h; ++i) {
    row[i] = gain * src[reflect(i - h, side)];
    row[P - 1 - i] = gain * src[reflect(side - 1 + h - i, side)];
  }
  scaleRow(src, gain, side, row + h);
  for (int t = 0; t < ksize_; ++t) taps[t] = row + t;
  filterRow(taps, gaussian_.data(), ksize_, side, out);
}

// Row y of the unsharp-masked gain·plane from its ksize horizontally blurred
// rows: out = in·(amount + 1) - blur·amount, clamped to [0, 255].
void Paste::sharpenRow(const float* plane, float gain, const float* const* rows, size_t y, float* out) const {
  const int side = side_;
  float blur[kMaxSide];
  filterRow(rows, gaussian_.data(), ksize_, side, blur);
  const float* in = plane + y * side;
  const float keep = amount_ + 1.0f, amount = amount_;
  const __m256 g = _mm256_set1_ps(gain), vKeep = _mm256_set1_ps(keep), vAmount = _mm256_set1_ps(amount);
  int x = 0;
  for (; x + 8 <= side; x += 8) {
    const __m256 v = _mm256_mul_ps(g, _mm256_loadu_ps(in + x));
    _mm256_storeu_ps(out + x, clamp255(_mm256_sub_ps(_mm256_mul_ps(v, vKeep),
                                                     _mm256_mul_ps(_mm256_loadu_ps(blur + x), vAmount))));
  }
  for (; x < side; ++x) out[x] = clamp255((gain * in[x]) * keep - blur[x] * amount);
}

// Three channel rows to side pixels of (c0, c1, c2, 0).
void Paste::interleaveRow(const float* c0, const float* c1, const float* c2, float* out) const {
  int x = 0;
  for (; x + 4 <= side_; x += 4) {
    __m128 a = _mm_loadu_ps(c0 + x), b = _mm_loadu_ps(c1 + x), c = _mm_loadu_ps(c2 + x), z = _mm_setzero_ps();
    _MM_TRANSPOSE4_PS(a, b, c, z);
    _mm_storeu_ps(out + 4 * x, a);
    _mm_storeu_ps(out + 4 * x + 4, b);
    _mm_storeu_ps(out + 4 * x + 8, c);
    _mm_storeu_ps(out + 4 * x + 12, z);
  }
  for (; x < side_; ++x) _mm_storeu_ps(out + 4 * x, _mm_setr_ps(c0[x], c1[x], c2[x], 0.0f));
}

void Paste::compositeTail(uint8_t* rgb, int W, int x0, int x1, int y0, int y1, double uPerY,
                          double vPerY, double uOffset, double vOffset) {
  if (x1 < x0 || y1 < y0) return;
  if (x0 < 0 || y0 < 0 || static_cast<size_t>(x1 - x0) >= colU_.size())
    throw std::runtime_error("paste: compositeTail needs the column maps of a composite over its columns");
  le::pool::parallelRange(static_cast<size_t>(side_), kRowGrain, [&](size_t lo, size_t hi) {
    for (size_t y = lo; y < hi; ++y) {
      const size_t at = y * side_;
      interleaveRow(planes_[0].data() + at, planes_[1].data() + at, planes_[2].data() + at,
                    crop4_.data() + at * 4);
    }
  });
  pasteRows(rgb, W, x0, x1, y0, y1, uPerY, vPerY, uOffset, vOffset);
}

// Frame rows y0..y1 from the interleaved crop, with the filter of the mode.
void Paste::pasteRows(uint8_t* rgb, int W, int x0, int x1, int y0, int y1, double uPerY, double vPerY,
                      double uOffset, double vOffset) {
  if (x1 < x0 || y1 < y0) return;
  le::pool::parallelRange(static_cast<size_t>(y1 - y0) + 1, kRowGrain, [&](size_t lo, size_t hi) {
    for (size_t r = lo; r < hi; ++r)
      pasteRow(rgb, W, x0, x1, y0 + static_cast<int>(r), uPerY, vPerY, uOffset, vOffset);
  });
}

// Frame row Y: pixels x0..x1 from the interleaved crop.
void Paste::pasteRow(uint8_t* rgb, int W, int x0, int x1, int Y, double uPerY, double vPerY, double uOffset,
                     double vOffset) const {
  const int last = x1 - x0;
  int rowU, rowV;
  if (!rowTerm(Y, uPerY, uOffset, colU_[0], colU_[last], rowU) ||
      !rowTerm(Y, vPerY, vOffset, colV_[0], colV_[last], rowV))
    return;
  const float* crop4 = crop4_.data();
  uint8_t* outRow = rgb + static_cast<size_t>(Y) * static_cast<size_t>(W) * 3;
  if (fastMode_ == 0)
    le::simd::pasteLanczos8Row(crop4, side_, mask_.data(), lanczos_.data(), bilinear_.data(), colU_.data(),
                               colV_.data(), rowU, rowV, x0, x1, outRow);
  else if (fastMode_ == 1)
    pasteFastRow<4>(crop4, bicubic_.data(), rowU, rowV, x0, x1, outRow);
  else
    pasteFastRow<2>(crop4, bilinear_.data(), rowU, rowV, x0, x1, outRow);
}

namespace {

// N x N separable sample of the interleaved crop (4: bicubic, 2: bilinear);
// tap j applies to crop pixel i - (N/2 - 1) + j, and taps outside the crop
// count 0 (kInside: none is).
template <int N, bool kInside>
__m128 sampleFast(const float* crop4, int side, const paste_pixel::Tap& t, const float* wx, const float* wy) {
  constexpr int back = N / 2 - 1;
  __m128 s = _mm_setzero_ps();
#pragma GCC unroll 4
  for (int r = 0; r < N; ++r) {
    const int row = t.iy - back + r;
    if (!kInside && (row < 0 || row >= side)) continue;
    const float* p = crop4 + static_cast<size_t>(row) * side * 4;
    __m128 h = _mm_setzero_ps();
#pragma GCC unroll 4
    for (int j = 0; j < N; ++j) {
      const int col = t.ix - back + j;
      if (!kInside && (col < 0 || col >= side)) continue;
      h = _mm_add_ps(h, _mm_mul_ps(_mm_set1_ps(wx[j]), _mm_loadu_ps(p + static_cast<size_t>(col) * 4)));
    }
    s = _mm_add_ps(s, _mm_mul_ps(h, _mm_set1_ps(wy[r])));
  }
  return s;
}

}  // namespace

// One frame row with the bicubic (N = 4) or bilinear (N = 2) filter.
template <int N>
void Paste::pasteFastRow(const float* crop4, const float* table, int rowU, int rowV, int x0, int x1,
                         uint8_t* outRow) const {
  constexpr int back = N / 2 - 1;
  const int side = side_;
  for (int X = x0; X <= x1; ++X) {
    paste_pixel::Tap t;
    if (!paste_pixel::locate(rowU + colU_[X - x0], rowV + colV_[X - x0], side, t)) continue;
    const int level = paste_pixel::maskLevel(mask_.data(), side, t);
    if (level == 0) continue;
    const float* wx = table + t.px * N;
    const float* wy = table + t.py * N;
    const bool inside = t.ix >= back && t.iy >= back && t.ix - back + N <= side && t.iy - back + N <= side;
    const __m128 s = inside ? sampleFast<N, true>(crop4, side, t, wx, wy) : sampleFast<N, false>(crop4, side, t, wx, wy);
    paste_pixel::blendPixel(outRow + static_cast<size_t>(X) * 3, X < x1, level, s);
  }
}

bool Paste::compositeGpuRgba(const float*, float, const float*, uint8_t*, int, int, void*, int, bool) {
  return false;
}

}  // namespace le
