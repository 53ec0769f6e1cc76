// Teeth pass retrieval: donor placement, the pooled donor index, the read
// rectangle, the frame's shift and teeth mask, the coarse and exact scores
// and the selection of the ranked donor list.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "compute/f16.h"
#include "compute/pool.h"
#include "compute/retrieve.h"
#include "tessera/teeth_pass.h"

namespace le::tessera {

namespace {

// Indices 0..n-1 ordered by v ascending, stable (equal values keep index
// order; a NaN sorts after every number).
std::vector<int32_t> ascendingOrder(const std::vector<float>& v, size_t n) {
  // Only the first n values of v take part, so v may be longer than n.
  std::vector<int32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<int32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&v](int32_t a, int32_t b) {
    const float x = v[static_cast<size_t>(a)], y = v[static_cast<size_t>(b)];
    // Without the NaN test a NaN would compare equal to every number, which breaks the strict weak
    // ordering that std::stable_sort requires.
    return x < y || (!std::isnan(x) && std::isnan(y));
  });
  return order;
}

// Per-thread scratch of the exact terms: the terms and their products.
struct ExactScratch {
  std::vector<float> terms, products;
  // Grows but never shrinks, and old contents stay. Callers must use their own count rather than
  // the vector size, and overwrite what they read.
  void reserve(size_t n) {
    if (terms.size() < n) {
      terms.resize(n);
      products.resize(n);
    }
  }
};

ExactScratch& exactScratch() {
  // One instance per thread lets pool workers score different donors at once without sharing
  // buffers. The next call on the same thread overwrites the contents.
  thread_local ExactScratch s;
  return s;
}

// Rounds a float to what half precision can hold by narrowing it and widening it back.
float halfRound(float v) { return simd::widenF16Scalar(simd::narrowF16Scalar(v)); }

}  // namespace

// Absolute difference of two byte levels scaled to 0..1, stored at a * 256 + b. Both levels and
// their difference are rounded to half. Levels 0 and 255 give 1.0 at index 255. The table is built
// once, on first use, and the pointer stays valid afterwards.
const float* TeethPass::dTable() {
  static const std::vector<float> table = [] {
    float v[256];
    for (int k = 0; k < 256; ++k) v[k] = halfRound(static_cast<float>(k) / 255.0f);
    std::vector<float> t(65536);
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) t[static_cast<size_t>(a) * 256 + b] = std::fabs(halfRound(v[b] - v[a]));
    return t;
  }();
  return table.data();
}

// Finds the offset that turns a window cell (r, c) into a stored patch cell (r + dr, c + dc), plus
// the half-open window range the patch covers. The donor's own offset less the requested shift
// saturates at +/- pad instead of failing.
TeethPass::Cover TeethPass::placement(int donor, int64_t dy, int64_t dx) const {
  const int64_t pad = stamp.pad;
  const int64_t cy = std::clamp<int64_t>(pad + offset_y[static_cast<size_t>(donor)] - dy, 0, 2 * pad);
  const int64_t cx = std::clamp<int64_t>(pad + offset_x[static_cast<size_t>(donor)] - dx, 0, 2 * pad);
  Cover c;
  // With a clamped displacement of 3, band_r0 10 and shift_margin 4, dr is 3 - 6 = -3, so window
  // row 3 reads stored row 0. If stored_h is 20 and win_h is 30, the covered rows are 3..23, end
  // exclusive.
  c.dr = cy - pad - (int64_t{stamp.band_r0} - stamp.shift_margin);
  c.dc = cx - pad - (int64_t{stamp.band_c0} - stamp.shift_margin);
  // Covered: 0 <= r + dr < stored_h and 0 <= c + dc < stored_w.
  auto span = [](int64_t d, int64_t stored, int32_t n, int* lo, int* hi) {
    const int64_t a = std::clamp<int64_t>(-d, 0, n);
    // Using a as the lower bound keeps the end from falling before the start. With d = 25 and
    // stored = 20 the raw end is -5, which becomes 0 and leaves an empty range.
    const int64_t b = std::clamp<int64_t>(stored - d, a, n);
    *lo = static_cast<int>(a);
    *hi = static_cast<int>(b);
  };
  span(c.dr, stored_h, win_h, &c.r0, &c.r1);
  span(c.dc, stored_w, win_w, &c.c0, &c.c1);
  // A donor placed wholly beside or above the window covers nothing: no row
  // or column range, so no caller forms an address outside its patch.
  if (c.r0 == c.r1 || c.c0 == c.c1) c.r0 = c.r1 = c.c0 = c.c1 = 0;
  return c;
}

// Patches lie one after another as interleaved RGB rows. With 2 x 4 patches, donor 1, row 1,
// column 2 starts at byte ((1 * 2 + 1) * 4 + 2) * 3 = 42. Nothing is bounds-checked, so callers
// stay inside the Cover ranges.
const uint8_t* TeethPass::storedPixel(int donor, int64_t sr, int64_t sc) const {
  return rgb.data() + ((static_cast<size_t>(donor) * static_cast<size_t>(stored_h) + static_cast<size_t>(sr)) *
                           static_cast<size_t>(stored_w) +
                       static_cast<size_t>(sc)) *
                          3;
}

// Fills rows r0..r1 of the unshifted donor window as three planes of F halves. out always
// addresses the whole window, even for a partial range, and rows outside the range are left
// untouched.
void TeethPass::canonicalWindowF16Rows(int donor, uint16_t* out, int r0, int r1) const {
  const size_t F = static_cast<size_t>(win_h) * win_w;
  r0 = std::max(r0, 0);
  r1 = std::min(r1, win_h);
  // Zeroing comes first because the conversion below writes only covered cells; the rest must read
  // as black.
  for (int c = 0; c < 3; ++c)
    for (int r = r0; r < r1; ++r) std::fill_n(out + c * F + static_cast<size_t>(r) * win_w, win_w, uint16_t{0});
  const Cover cov = placement(donor, 0, 0);
  if (cov.c1 <= cov.c0) return;
  for (int r = std::max(r0, cov.r0); r < std::min(r1, cov.r1); ++r)
    simd::rgb8ToPlanarF16(storedPixel(donor, r + cov.dr, cov.c0 + cov.dc),
                          out + static_cast<size_t>(r) * win_w + cov.c0, F, static_cast<size_t>(cov.c1 - cov.c0));
}

void TeethPass::canonicalWindowF16(int donor, uint16_t* out) const { canonicalWindowF16Rows(donor, out, 0, win_h); }

// Returns one interleaved RGB window per list entry, in list order, so a repeated donor gets its
// own copy. Unlike the canonical windows, these apply the shift. Cells the patch does not cover
// stay 0.
std::vector<uint8_t> TeethPass::gatherWindowsU8(const std::vector<int32_t>& donors, int dy, int dx) const {
  const size_t windowBytes = static_cast<size_t>(win_h) * win_w * 3;
  std::vector<uint8_t> out(donors.size() * windowBytes, 0);
  for (size_t k = 0; k < donors.size(); ++k) {
    const Cover cov = placement(donors[k], dy, dx);
    for (int r = cov.r0; r < cov.r1; ++r)
      std::copy_n(storedPixel(donors[k], r + cov.dr, cov.c0 + cov.dc), static_cast<size_t>(cov.c1 - cov.c0) * 3,
                  out.data() + k * windowBytes + (static_cast<size_t>(r) * win_w + cov.c0) * 3);
  }
  return out;
}

void TeethPass::buildIndex() {
  const size_t F = static_cast<size_t>(win_h) * win_w;
  const size_t P = static_cast<size_t>(pool_h) * pool_w;
  // Sizing the index before the parallel loop lets each task write its own donor's 3 * P slice
  // without locking. coarseScores relies on the same d * 3 * P layout.
  pooled_index.assign(static_cast<size_t>(n_donors) * 3 * P, 0);
  pool::parallelRange(static_cast<size_t>(n_donors), 1, [&](size_t lo, size_t hi) {
    // Scratch is allocated once per chunk of donors and reused inside it, so no two tasks share
    // it.
    std::vector<uint16_t> half(3 * F);
    std::vector<float> planes(3 * F), pooled;
    for (size_t d = lo; d < hi; ++d) {
      canonicalWindowF16(static_cast<int>(d), half.data());
      simd::f16ToF32(half.data(), planes.data(), half.size());
      boxDownsample(planes.data(), 3, win_h, win_w, 4, &pooled);
      simd::f32ToF16(pooled.data(), pooled_index.data() + d * 3 * P, 3 * P);
    }
  });
}

// Gives the window grown by pad on every side and clipped to the canvas, with exclusive ends. For
// window_y0 5, window_h 40, pad 8 and canvas_h 50, the rows are 0..50.
void TeethPass::cpuReadRect(int* r0, int* r1, int* c0, int* c1) const {
  const int64_t pad = stamp.pad;
  *r0 = static_cast<int>(std::max<int64_t>(0, int64_t{stamp.window_y0} - pad));
  *r1 = static_cast<int>(std::min<int64_t>(stamp.canvas_h, int64_t{stamp.window_y0} + stamp.window_h + pad));
  *c0 = static_cast<int>(std::max<int64_t>(0, int64_t{stamp.window_x0} - pad));
  *c1 = static_cast<int>(std::min<int64_t>(stamp.canvas_w, int64_t{stamp.window_x0} + stamp.window_w + pad));
}

// Passes only when the whole win_h x win_w block fits in the rectangle; touching the exclusive end
// is allowed. Otherwise it throws.
void TeethPass::checkSynthRead(int64_t row0, int64_t col0, const char* what) const {
  int r0, r1, c0, c1;
  cpuReadRect(&r0, &r1, &c0, &c1);
  if (r0 <= row0 && row0 + win_h <= r1 && c0 <= col0 && col0 + win_w <= c1) return;
  throw std::logic_error("teeth: " + std::string(what) + " would read synth rows [" + std::to_string(row0) + "," +
                         std::to_string(row0 + win_h) + ") cols [" + std::to_string(col0) + "," +
                         std::to_string(col0 + win_w) + ") outside the window +/- pad rect rows [" +
                         std::to_string(r0) + "," + std::to_string(r1) + ") cols [" + std::to_string(c0) + "," +
                         std::to_string(c1) +
                         ") — the only bytes the stream quantises for this body; refusing rather than reading stale "
                         "bytes");
}

// A hint takes priority, and pi is then not read. Otherwise the shift is the centroid of the mouth
// pixels minus the canonical centre. On failure reason is set and dy and dx are left unwritten.
bool TeethPass::deriveShift(const uint8_t* pi, const int32_t* hint, int* dy, int* dx, std::string* reason) const {
  // Shifts are compared with pad before they become ints, so neither an
  // INT_MIN hint nor a far centroid converts out of range.
  double sy, sx;
  if (hint) {
    sy = hint[0];
    sx = hint[1];
  } else {
    double count = 0, rows = 0, cols = 0;
    const size_t W = static_cast<size_t>(stamp.canvas_w);
    for (size_t r = 0; r < static_cast<size_t>(stamp.canvas_h); ++r) {
      const uint8_t* row = pi + r * W;
      for (size_t c = 0; c < W; ++c)
        if (row[c] >= 128) {
          count += 1;
          rows += static_cast<double>(r);
          cols += static_cast<double>(c);
        }
    }
    if (count == 0) {
      *reason = "empty-pi";
      return false;
    }
    // c_canon holds x first and y second, hence index 1 for rows. A centroid row of 101.5 against
    // 98.2 gives 3.3, which rounds to a shift of 3.
    sy = std::nearbyint(rows / count - c_canon[1]);
    sx = std::nearbyint(cols / count - c_canon[0]);
  }
  // The negated comparisons also reject a NaN shift, which a plain "greater than pad" test would
  // let through. A shift of exactly pad is accepted.
  if (!(std::fabs(sy) <= stamp.pad) || !(std::fabs(sx) <= stamp.pad)) {
    *reason = "shift-out-of-range";
    return false;
  }
  *dy = static_cast<int>(sy);
  *dx = static_cast<int>(sx);
  return true;
}

// Fills work with everything the scoring steps read from the frame. It also advances prev_mask, so
// calling it twice for one frame changes the mask history, and calls on one object must not
// overlap.
void TeethPass::retrievePrepare(const uint8_t* synth, const uint8_t* pi, int dy, int dx, RetrieveWork* work) {
  const int64_t row0 = int64_t{stamp.window_y0} + dy, col0 = int64_t{stamp.window_x0} + dx;
  // This must precede the narrowing and the unsigned address arithmetic below, since it
  // establishes that row0 and col0 are non-negative and the block lies on the canvas.
  checkSynthRead(row0, col0, "retrieve");
  work->row0 = static_cast<int32_t>(row0);
  work->col0 = static_cast<int32_t>(col0);

  const size_t F = static_cast<size_t>(win_h) * win_w;
  const size_t W = static_cast<size_t>(stamp.canvas_w);
  const float lumaMin = static_cast<float>(cfg.luma_min), grMax = static_cast<float>(cfg.gr_max);
  std::vector<float>& mask = work->mask;
  mask.assign(F, 0.0f);
  std::vector<float> planes(3 * F);
  std::vector<uint8_t> mouth(F);  // pi / 255 > 0.5
  for (int i = 0; i < win_h; ++i)
    for (int j = 0; j < win_w; ++j) {
      const size_t at = (static_cast<size_t>(work->row0) + i) * W + static_cast<size_t>(work->col0) + j;
      const uint8_t* px = synth + at * 3;
      const float R = px[0], G = px[1], B = px[2];
      const size_t k = static_cast<size_t>(i) * win_w + j;
      // Selects the same pixels as the >= 128 test in deriveShift: 128 / 255 is about 0.502 and
      // 127 / 255 about 0.498.
      mouth[k] = static_cast<float>(pi[at]) / 255.0f > 0.5f;
      // The channels are still 0..255 here, so luma_min and gr_max are in byte units. R 200, G
      // 190, B 170 gives a luma of about 190.7 and a green-red gap of 10.
      const float luma = (R * 0.299f + G * 0.587f) + B * 0.114f;
      mask[k] = mouth[k] && luma >= lumaMin && std::fabs(G - R) < grMax ? 1.0f : 0.0f;
      planes[k] = R / 255.0f;
      planes[F + k] = G / 255.0f;
      planes[2 * F + k] = B / 255.0f;
    }
  float s = 0;
  for (float m : mask) s += m;
  // With too few tooth-like pixels, the whole mouth region becomes the mask. The entries are still
  // 0 or 1 at this point, so s is a pixel count.
  if (s < static_cast<float>(cfg.min_teeth_pixels))
    for (size_t k = 0; k < F; ++k) mask[k] = mouth[k] ? 1.0f : 0.0f;
  if (has_prev_mask) {
    const float decay = static_cast<float>(cfg.mask_decay);
    // A pixel that drops out fades instead of vanishing: with a decay of 0.8 its weight goes 1,
    // 0.8, 0.64 over successive calls. Weights can therefore be fractional from here on.
    for (size_t k = 0; k < F; ++k) mask[k] = std::max(decay * prev_mask[k], mask[k]);
  }
  // Stored after the max, so the next call decays the accumulated trail and not just this frame's
  // detection.
  prev_mask = mask;
  has_prev_mask = true;

  float sum = 0;
  for (float m : mask) sum += m;
  // The floor of 1 keeps the division in exactScores defined when the mask is empty.
  work->mask_sum = sum < 1.0f ? 1.0f : sum;

  work->row_lo = 0;
  work->row_hi = win_h;
  // Narrows the rows to those with a non-zero weight: rows 12 and 30 as first and last give
  // 12..31, end exclusive. An all-zero mask keeps the full window set above.
  int first = -1, last = -1;
  for (int i = 0; i < win_h; ++i)
    for (int j = 0; j < win_w; ++j)
      if (!(mask[static_cast<size_t>(i) * win_w + j] == 0.0f)) {
        if (first < 0) first = i;
        last = i;
        break;
      }
  if (first >= 0) {
    work->row_lo = first;
    work->row_hi = last + 1;
  }

  const size_t P = static_cast<size_t>(pool_h) * pool_w;
  std::vector<float> pooled;
  // The factor of 4 and the conversion to half must match buildIndex, because coarseScores
  // compares the two cell by cell.
  boxDownsample(planes.data(), 3, win_h, win_w, 4, &pooled);
  work->pooled_window.resize(3 * P);
  simd::f32ToF16(pooled.data(), work->pooled_window.data(), 3 * P);
  boxDownsample(mask.data(), 1, win_h, win_w, 4, &pooled);
  work->pooled_mask.resize(P);
  simd::f32ToF16(pooled.data(), work->pooled_mask.data(), P);
  float pooledSum = 0;
  // Summing the stored halves, not the floats before rounding, makes the divisor agree with the
  // weights the coarse term receives.
  for (uint16_t h : work->pooled_mask) pooledSum += simd::widenF16Scalar(h);
  work->pooled_mask_sum = std::max(0.0001f, pooledSum);
}

// One score per donor, lower ranking first. The divisor is the same for every donor, so it sets
// the scale of the scores.
std::vector<float> TeethPass::coarseScores(const RetrieveWork& work) const {
  const size_t P = static_cast<size_t>(pool_h) * pool_w;
  std::vector<float> coarse(static_cast<size_t>(n_donors));
  pool::parallelRange(coarse.size(), 1, [&](size_t lo, size_t hi) {
    for (size_t d = lo; d < hi; ++d) {
      const float T = simd::retrieveTermPooled(pooled_index.data() + d * 3 * P, work.pooled_window.data(),
                                               work.pooled_mask.data(), P);
      coarse[d] = halfRound(T) / work.pooled_mask_sum;
    }
  });
  return coarse;
}

// Packs the non-zero mask cells in row-major order, so the donor loop skips the rest. It must run
// after retrievePrepare and before exactScores on the same frame whenever exact_list is set.
void TeethPass::buildMaskList(const uint8_t* synth, const RetrieveWork& work) {
  MaskList& l = mask_list;
  for (auto* v : {&l.rows, &l.cols}) v->clear();
  for (auto* v : {&l.r8, &l.g8, &l.b8}) v->clear();
  l.weights.clear();
  const size_t W = static_cast<size_t>(stamp.canvas_w);
  for (int i = work.row_lo; i < work.row_hi; ++i)
    for (int j = 0; j < win_w; ++j) {
      const float m = work.mask[static_cast<size_t>(i) * win_w + j];
      if (m == 0.0f) continue;
      const uint8_t* px = synth + ((static_cast<size_t>(work.row0) + i) * W + static_cast<size_t>(work.col0) + j) * 3;
      l.rows.push_back(i);
      l.cols.push_back(j);
      // Premultiplying by 256 makes each value a row start in dTable, so the donor byte is simply
      // added. Red 200 against donor red 190 reads entry 51200 + 190 = 51390.
      l.r8.push_back(uint32_t{px[0]} * 256);
      l.g8.push_back(uint32_t{px[1]} * 256);
      l.b8.push_back(uint32_t{px[2]} * 256);
      l.weights.push_back(m);
    }
  mask_list_count = l.weights.size();
  // Only the weights are padded with zeros to a multiple of 64, so 70 cells become 128. The other
  // lists keep mask_list_count entries and must not be indexed beyond it.
  l.weights.resize((mask_list_count + 63) / 64 * 64, 0.0f);
}

// Sums, over the listed cells, the mean channel difference times the mask weight. The list is only
// read here, so several donors can be scored in parallel.
float TeethPass::exactTermFromList(int donor) const {
  static const uint8_t kBlack[3] = {0, 0, 0};
  const float* D = dTable();
  const size_t n = mask_list_count, padded = mask_list.weights.size();
  ExactScratch& s = exactScratch();
  s.reserve(padded);
  const Cover cov = placement(donor, 0, 0);
  for (size_t i = 0; i < n; ++i) {
    const int r = mask_list.rows[i], c = mask_list.cols[i];
    // Uncovered cells are compared with black, matching the zeros that canonicalWindowF16Rows
    // leaves in the pooled index.
    const uint8_t* px = cov.covers(r, c) ? storedPixel(donor, r + cov.dr, c + cov.dc) : kBlack;
    s.terms[i] = (D[mask_list.r8[i] + px[0]] + D[mask_list.g8[i] + px[1]] + D[mask_list.b8[i] + px[2]]) / 3.0f;
  }
  // The scratch may still hold terms from an earlier donor, and the multiply below runs over the
  // padded length.
  std::fill(s.terms.begin() + static_cast<std::ptrdiff_t>(n), s.terms.begin() + static_cast<std::ptrdiff_t>(padded),
            0.0f);
  simd::roundF16Mul(s.terms.data(), mask_list.weights.data(), s.products.data(), padded);
  float total = 0;
  for (size_t i = 0; i < n; ++i) total += s.products[i];
  return total;
}

// Computes the same sum directly from the frame, one row at a time. mask is indexed from the
// window's first row, not from rowLo, and rowLo..rowHi must include every row with a non-zero
// weight.
float TeethPass::exactTermFromBand(int donor, const uint8_t* synth, int row0, int col0, int canvasW,
                                   const float* mask, int rowLo, int rowHi) const {
  static const uint8_t kBlack[3] = {0, 0, 0};
  const float* D = dTable();
  ExactScratch& s = exactScratch();
  s.reserve(static_cast<size_t>(win_w));
  const Cover cov = placement(donor, 0, 0);
  float total = 0;
  for (int i = rowLo; i < rowHi; ++i) {
    const uint8_t* row = synth + ((static_cast<size_t>(row0) + i) * static_cast<size_t>(canvasW) + col0) * 3;
    for (int j = 0; j < win_w; ++j) {
      const uint8_t* sp = row + static_cast<size_t>(j) * 3;
      const uint8_t* px = cov.covers(i, j) ? storedPixel(donor, i + cov.dr, j + cov.dc) : kBlack;
      s.terms[static_cast<size_t>(j)] =
          (D[sp[0] * 256u + px[0]] + D[sp[1] * 256u + px[1]] + D[sp[2] * 256u + px[2]]) / 3.0f;
    }
    const float* m = mask + static_cast<size_t>(i) * win_w;
    simd::roundF16Mul(s.terms.data(), m, s.products.data(), static_cast<size_t>(win_w));
    // Skipping zero weights adds the same cells in the same row-major order as exactTermFromList;
    // float sums depend on that order.
    for (int j = 0; j < win_w; ++j)
      if (!(m[j] == 0.0f)) total += s.products[static_cast<size_t>(j)];
  }
  return total;
}

// Only the kshort donors with the lowest coarse scores are scored exactly. The others keep 0.0,
// which means "not scored" and not a perfect match, so readers must go through the shortlist.
std::vector<float> TeethPass::exactScores(const RetrieveWork& work, const std::vector<float>& coarse,
                                          const uint8_t* synth) const {
  const std::vector<int32_t> order = ascendingOrder(coarse, coarse.size());
  const size_t S = std::min<size_t>(static_cast<size_t>(std::max(cfg.kshort, 0)), order.size());
  std::vector<float> exact(coarse.size(), 0.0f);
  pool::parallelRange(S, 1, [&](size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) {
      const int d = order[k];
      const float E = exact_list ? exactTermFromList(d)
                                 : exactTermFromBand(d, synth, work.row0, work.col0, stamp.canvas_w,
                                                     work.mask.data(), work.row_lo, work.row_hi);
      // order holds each donor once, so no two tasks write the same element.
      exact[static_cast<size_t>(d)] = E / work.mask_sum;
    }
  });
  return exact;
}

std::vector<int32_t> TeethPass::retrieveSelect(const std::vector<float>& coarse,
                                               const std::vector<float>& exact) const {
  // Repeats the sort and the limit from exactScores. Both must stay identical, or unscored zeros
  // would enter the ranking and win.
  const std::vector<int32_t> order = ascendingOrder(coarse, coarse.size());
  const size_t S = std::min<size_t>(static_cast<size_t>(std::max(cfg.kshort, 0)), order.size());
  if (S == 0) throw std::logic_error("teeth: retrieval has no donor to select");
  std::vector<float> top(S);
  for (size_t k = 0; k < S; ++k) top[k] = exact[static_cast<size_t>(order[k])];
  // rank holds positions within the shortlist, not donor ids, hence the double lookup
  // order[rank[k]]. Equal exact scores keep their coarse order.
  const std::vector<int32_t> rank = ascendingOrder(top, S);

  const int32_t best = order[static_cast<size_t>(rank[0])];
  const double a = aperture[static_cast<size_t>(best)];
  // The tolerance is relative to the best donor's aperture: 0.4 with aperture_tol 0.2 allows a
  // difference of 0.08, so 0.45 passes and 0.5 does not. The small floor stops a zero aperture
  // from collapsing it to nothing.
  const double tol = std::max(0.000001, a) * cfg.aperture_tol;
  const size_t K = static_cast<size_t>(std::max(cfg.K, 0));
  // Only the first cut ranked donors are considered, even if fewer than K of them pass the
  // aperture test.
  const size_t walk = std::min<size_t>(S, static_cast<size_t>(std::max(cfg.cut, 0)));
  std::vector<int32_t> out;
  for (size_t k = 0; k < walk && out.size() < K; ++k) {
    const int32_t d = order[static_cast<size_t>(rank[k])];
    if (std::fabs(aperture[static_cast<size_t>(d)] - a) <= tol) out.push_back(d);
  }
  // The best donor stands in when nothing was accepted, so the result has at least one entry even
  // for K = 0. Short lists repeat their last donor: 7, 3 with K = 4 becomes 7, 3, 3, 3.
  if (out.empty()) out.push_back(best);
  while (out.size() < K) out.push_back(out.back());
  return out;
}

// Runs one frame through the stages in their required order. pooled_index must already hold the
// donors, and dy and dx must keep the window inside the rectangle that checkSynthRead enforces.
std::vector<int32_t> TeethPass::retrieve(const uint8_t* synth, const uint8_t* pi, int dy, int dx) {
  RetrieveWork work;
  retrievePrepare(synth, pi, dy, dx, &work);
  const std::vector<float> coarse = coarseScores(work);
  if (exact_list) buildMaskList(synth, work);
  const std::vector<float> exact = exactScores(work, coarse, synth);
  return retrieveSelect(coarse, exact);
}

}  // namespace le::tessera
