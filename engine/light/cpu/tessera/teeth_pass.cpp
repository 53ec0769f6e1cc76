// Teeth pass construction and sequencing: push retrieves each frame as it
// arrives and emits the frame before it, which sees its successor's donors;
// emit chooses the candidates (hysteresis, lookahead), builds the cover,
// runs the blend head and composes the patch under the compose mask.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "compute/f16.h"
#include "compute/pool.h"
#include "compute/refuse.h"
#include "tessera/teeth_pass.h"

namespace le::tessera {

namespace {

// byte / 255 as a float division, for every byte.
const float* byteUnit() {
  // Built once on first use and kept for the life of the program, so the returned pointer stays
  // valid and pool workers can share the table without locking.
  static const auto table = [] {
    std::vector<float> t(256);
    for (int k = 0; k < 256; ++k) t[static_cast<size_t>(k)] = static_cast<float>(k) / 255.0f;
    return t;
  }();
  return table.data();
}

// A count from the head config the pass cannot serve.
void checkCount(const char* key, int value, int lo, int hi) {
  // Both bounds are inclusive: with K limited to 1..64, 64 passes and 65 is refused.
  if (value < lo)
    refuse("teeth: head config '" + std::string(key) + "' = " + std::to_string(value) + " is below " +
           std::to_string(lo) + " — refusing");
  if (value > hi)
    refuse("teeth: head config '" + std::string(key) + "' = " + std::to_string(value) + " is above the cap of " +
           std::to_string(hi) + " — refusing");
}

// Seventeen significant digits identify a double exactly, so the refusal shows the very value that
// failed; infinities and NaN print as text.
std::string numberText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// rint(cent - canon) as an int32, refusing what is not finite or leaves int32.
int32_t donorOffset(const std::vector<double>& cent, size_t at, const double* canon, int axis, int donor) {
  const char* name = axis == 0 ? "x" : "y";
  if (!std::isfinite(cent[at]))
    refuse("teeth: bank cent of donor " + std::to_string(donor) + " has " + name + " = " + numberText(cent[at]) +
           ", not a finite number — refusing");
  // Under the default rounding mode, halves go to the even integer: a cent of 12.5 against a canon
  // of 10.0 gives 2.5 and so 2, while 13.5 gives 3.5 and so 4.
  const double off = std::nearbyint(cent[at] - canon[axis]);
  // Tested as a double because casting an out-of-range value to int32 is undefined. The negated
  // form also catches a difference that overflowed to infinity although both inputs were finite.
  if (!(off >= -2147483648.0 && off <= 2147483647.0))
    refuse("teeth: bank offset of donor " + std::to_string(donor) + " in " + name + " (cent - c_canon = " +
           numberText(cent[at] - canon[axis]) + ") is outside 32-bit range — refusing");
  return static_cast<int32_t>(off);
}

bool contains(const std::vector<int32_t>& v, int32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

TeethPass::TeethPass(const BankData& bank, const HeadWeights& headWeights, const ServeConfig& config)
    : stamp(bank.geometry), cfg(config), head(headWeights), n_donors(bank.n_donors) {
  // The stamp is validated before any size is derived from it; the checks and allocations below
  // build on its window and band.
  stamp.validate();
  if (stamp.window_w % 2 != 0 || stamp.window_h % 2 != 0)
    refuse("teeth: mouth window " + std::to_string(stamp.window_w) + "x" + std::to_string(stamp.window_h) +
           " has an odd side; the blend head works at exactly half resolution — refusing");
  if (n_donors < 1) refuse("teeth: the bank holds " + std::to_string(n_donors) + " donors; retrieval needs at least 1");

  stored_h = stamp.bandH();
  stored_w = stamp.bandW();
  // The product is built one factor at a time in 64 bits, and the first overflow stops the chain.
  // need is then no longer the true size, which is why the message prints fixed text instead. For
  // example, 10 donors of 100 x 200 need 600000 bytes.
  int64_t need = 0;
  const bool overflow = __builtin_mul_overflow(int64_t{n_donors}, stored_h, &need) ||
                        __builtin_mul_overflow(need, stored_w, &need) || __builtin_mul_overflow(need, int64_t{3}, &need);
  if (overflow || bank.rgb.size() != static_cast<uint64_t>(need))
    refuse("teeth: reference track is " + std::to_string(bank.rgb.size()) + " bytes, the stamp requires " +
           (overflow ? std::string("more than 9223372036854775807") : std::to_string(need)) +
           " (n * stored_h * stored_w * 3) — a decoder that delivered a different pixel format would land here");
  if (bank.aperture.size() != static_cast<size_t>(n_donors) || bank.cent.size() != 2 * static_cast<size_t>(n_donors))
    refuse("teeth: bank sidecar arrays disagree with n_donors");

  checkCount("kshort", cfg.kshort, 1, 0x7fffffff);
  checkCount("K", cfg.K, 1, kMaxCandidates);
  checkCount("hysteresis", cfg.hysteresis, 0, 0x7fffffff);
  checkCount("lookahead", cfg.lookahead, 0, 0x7fffffff);
  for (int axis = 0; axis < 2; ++axis)
    if (!std::isfinite(bank.c_canon[axis]))
      refuse("teeth: bank c_canon " + std::string(axis == 0 ? "x" : "y") + " = " + numberText(bank.c_canon[axis]) +
             ", not a finite number — refusing");

  rgb = bank.rgb;
  aperture = bank.aperture;
  c_canon[0] = bank.c_canon[0];
  c_canon[1] = bank.c_canon[1];
  offset_y.resize(static_cast<size_t>(n_donors));
  offset_x.resize(static_cast<size_t>(n_donors));
  // cent holds x, y pairs, so donor 3 reads entries 6 and 7.
  for (int d = 0; d < n_donors; ++d) {
    const size_t at = 2 * static_cast<size_t>(d);
    offset_x[static_cast<size_t>(d)] = donorOffset(bank.cent, at, c_canon, 0, d);
    offset_y[static_cast<size_t>(d)] = donorOffset(bank.cent, at + 1, c_canon, 1, d);
  }
  win_h = stamp.window_h;
  win_w = stamp.window_w;
  // Integer division counts whole 4 x 4 blocks only: a window 98 rows high pools to 24 rows, and
  // its last 2 rows belong to no cell.
  pool_h = win_h / 4;
  pool_w = win_w / 4;
  // Read once per construction, so later changes to the variable do not affect this pass. Unset
  // means list mode; a value starting with '0' selects the other exact score.
  const char* mode = std::getenv("LE_TESS_EXACT_LIST");
  exact_list = !mode || mode[0] != '0';
  // The band rectangle is half-open in both directions. This mask never depends on the frame, so
  // it is built once and coverMask starts from a copy of it.
  band_mask.assign(static_cast<size_t>(win_h) * win_w, 0);
  for (int r = stamp.band_r0; r < stamp.band_r1; ++r)
    std::fill_n(band_mask.begin() + static_cast<std::ptrdiff_t>(r) * win_w + stamp.band_c0,
                stamp.band_c1 - stamp.band_c0, uint8_t{1});
  // Takes no arguments and works from the members, so it comes after the donor bytes, offsets and
  // pool sizes are set.
  buildIndex();
}

TeethPass::~TeethPass() = default;

// Output runs one call behind input: push(7) returns false and leaves out untouched, push(8) emits
// frame 7 using the donors of 8, and flush then emits 8.
bool TeethPass::push(int frame, const uint8_t* synth, const uint8_t* pi, const int32_t* hint, FrameResult* out) {
  const size_t pixels = static_cast<size_t>(stamp.canvas_w) * static_cast<size_t>(stamp.canvas_h);
  Pending p;
  p.frame = frame;
  p.synth.assign(synth, synth + pixels * 3);
  p.pi.assign(pi, pi + pixels);
  int dy = 0, dx = 0;
  // A failed shift does not drop the frame. It is queued with its reason, so it still yields a
  // result in its turn, one without a patch.
  p.ok = deriveShift(pi, hint, &dy, &dx, &p.reason);
  p.dy = dy;
  p.dx = dx;
  // Retrieval runs before any change to pending, so an exception here loses only the new frame.
  if (p.ok) p.donors = retrieve(synth, pi, p.dy, p.dx);
  bool emitted = false;
  if (has_pending) {
    // The donor pointer refers into the local p, so emit has to finish before p is moved into
    // pending.
    emit(pending, p.ok ? &p.donors : nullptr, out);
    emitted = true;
  }
  pending = std::move(p);
  has_pending = true;
  return emitted;
}

// The last frame has no successor, so its candidates come from the kept donors and its own list.
// The flag is cleared only after emit returns; if emit throws, the frame stays held.
bool TeethPass::flush(FrameResult* out) {
  if (!has_pending) return false;
  emit(pending, nullptr, out);
  has_pending = false;
  return true;
}

void TeethPass::emit(const Pending& p, const std::vector<int32_t>* next_donors, FrameResult* out) {
  out->patch.clear();
  out->no_patch = false;
  out->reason.clear();
  // keep and last_frame are left alone here, which breaks the hysteresis chain: if 7 is patched
  // and 8 fails, frame 9 finds last_frame at 7 rather than 8 and ignores the kept donors.
  if (!p.ok) {
    out->no_patch = true;
    out->reason = p.reason;
    out->candidates = 0;
    return;
  }
  const std::vector<int32_t> set = candidateSet(p, next_donors);
  const size_t M = set.size();
  // The frame's pixels are read at the unshifted window corner; the shift moves only the donors.
  // This check must precede frameWindow, which indexes synth without bounds tests.
  checkSynthRead(stamp.window_y0, stamp.window_x0, "emit");
  std::vector<Cover> covers(M);
  // covers[k] belongs to set[k], and the window and weight planes below use the same k, so the
  // order of set must not change from here on.
  for (size_t k = 0; k < M; ++k) covers[k] = placement(set[k], p.dy, p.dx);
  const std::vector<float> cand = candidateWindows(set, covers);
  const std::vector<uint8_t> cover = coverMask(p, covers);
  const std::vector<float> frame = frameWindow(p);
  std::vector<float> blend, weights;
  headForward(cand, static_cast<int>(M), frame, cover, &blend, &weights);
  recordSynthWeight(weights, M, cover, out);
  // Has to follow candidateSet, which still needs the memory left by the previous frame.
  keepHeaviest(set, weights, p.frame);
  composePatch(p, frame, blend, out);
  out->candidates = static_cast<int32_t>(M);
}

// Example with K 4 and lookahead 2: keep {5, 2}, next {9, 2}, own {2, 7, 9, 1}. Own donors already
// in next drop out, leaving {7, 1}; the joined list is 5, 2, 9, 7, 1, and the cut removes 1.
std::vector<int32_t> TeethPass::candidateSet(const Pending& p, const std::vector<int32_t>* next_donors) const {
  const size_t K = static_cast<size_t>(cfg.K);
  const std::vector<int32_t> cur(p.donors.begin(), p.donors.begin() + static_cast<std::ptrdiff_t>(
                                                                          std::min(K, p.donors.size())));
  std::vector<int32_t> nxt;
  if (next_donors && cfg.lookahead_union)
    nxt.assign(next_donors->begin(),
               next_donors->begin() +
                   static_cast<std::ptrdiff_t>(std::min(static_cast<size_t>(cfg.lookahead), next_donors->size())));
  std::vector<int32_t> rest;
  for (int32_t d : cur)
    if (!contains(nxt, d)) rest.push_back(d);
  std::vector<int32_t> set;
  // Compared in 64 bits so that subtracting 1 cannot overflow at the smallest frame number. Any
  // gap or repeat in the numbering discards the memory.
  if (keep.empty() || int64_t{last_frame} != int64_t{p.frame} - 1) {
    set = nxt;
    set.insert(set.end(), rest.begin(), rest.end());
  } else {
    set = keep;
    // nxt and rest are already disjoint, so testing each against keep alone is enough to stop a
    // donor entering twice through different lists.
    for (int32_t d : nxt)
      if (!contains(keep, d)) set.push_back(d);
    for (int32_t d : rest)
      if (!contains(keep, d)) set.push_back(d);
  }
  // The cut falls on the tail, so this frame's own donors are the first to go when the kept and
  // next donors fill K.
  if (set.size() > K) set.resize(K);
  return set;
}

// Counts pixels, so callers multiply by 3 for RGB. On a canvas 640 wide with the window corner at
// row 300, column 200, pixel (2, 5) is 302 * 640 + 205 = 193485.
size_t TeethPass::canvasIndex(int i, int j) const {
  return (static_cast<size_t>(stamp.window_y0) + static_cast<size_t>(i)) * static_cast<size_t>(stamp.canvas_w) +
         static_cast<size_t>(stamp.window_x0) + static_cast<size_t>(j);
}

std::vector<float> TeethPass::candidateWindows(const std::vector<int32_t>& set,
                                               const std::vector<Cover>& covers) const {
  const float* unit = byteUnit();
  const size_t F = static_cast<size_t>(win_h) * win_w;
  // The zero fill supplies the value of uncovered pixels, since the loops below visit only the
  // covered rectangle.
  std::vector<float> cand(set.size() * 3 * F, 0.0f);
  // Each candidate writes its own block of 3 * F floats, so workers never overlap and the split
  // does not affect the result.
  pool::parallelRange(set.size(), 1, [&](size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) {
      const Cover& cov = covers[k];
      float* planes = cand.data() + k * 3 * F;
      for (int r = cov.r0; r < cov.r1; ++r) {
        // Looked up once per row; within a row the stored pixels are contiguous, so src just steps
        // 3 bytes per column.
        const uint8_t* src = storedPixel(set[k], r + cov.dr, cov.c0 + cov.dc);
        for (int c = cov.c0; c < cov.c1; ++c, src += 3) {
          const size_t at = static_cast<size_t>(r) * win_w + c;
          planes[at] = unit[src[0]];
          planes[F + at] = unit[src[1]];
          planes[2 * F + at] = unit[src[2]];
        }
      }
    }
  });
  return cand;
}

// Band pixels count whatever the compose mask or the placements say. Above the band, only the
// band's columns are considered; rows below it stay 0.
std::vector<uint8_t> TeethPass::coverMask(const Pending& p, const std::vector<Cover>& covers) const {
  std::vector<uint8_t> cover = band_mask;
  for (int i = 0; i < stamp.band_r0; ++i)
    for (int j = stamp.band_c0; j < stamp.band_c1; ++j) {
      if (p.pi[canvasIndex(i, j)] == 0) continue;
      bool all = true;
      // One candidate missing the pixel excludes it. If two donors start at rows 10 and 14 and the
      // band at 20, rows 14 to 19 can join the cover but 10 to 13 cannot.
      for (size_t k = 0; k < covers.size() && all; ++k) all = covers[k].covers(i, j);
      if (all) cover[static_cast<size_t>(i) * win_w + j] = 1;
    }
  return cover;
}

std::vector<float> TeethPass::frameWindow(const Pending& p) const {
  const float* unit = byteUnit();
  const size_t F = static_cast<size_t>(win_h) * win_w;
  std::vector<float> frame(3 * F, 0.0f);
  pool::parallelRange(static_cast<size_t>(win_h), 8, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i)
      for (int j = 0; j < win_w; ++j) {
        const uint8_t* px = p.synth.data() + canvasIndex(static_cast<int>(i), j) * 3;
        const size_t at = i * static_cast<size_t>(win_w) + static_cast<size_t>(j);
        frame[at] = unit[px[0]];
        frame[F + at] = unit[px[1]];
        frame[2 * F + at] = unit[px[2]];
      }
  });
  return frame;
}

void TeethPass::recordSynthWeight(const std::vector<float>& weights, size_t M, const std::vector<uint8_t>& cover,
                                  FrameResult* out) {
  const size_t F = static_cast<size_t>(win_h) * win_w;
  uint64_t count = 0;
  double sum = 0, peak = 0;
  // The head returns M + 1 planes; the first M belong to the candidates and the last to the frame.
  const float* self = weights.data() + M * F;
  for (size_t q = 0; q < F; ++q)
    if (cover[q] != 0) {
      const double w = self[q];
      ++count;
      sum += w;
      if (w > peak) peak = w;
    }
  // Returning here avoids dividing by zero and keeps a frame without cover out of the running
  // totals.
  if (count == 0) return;
  out->synth_w_mean = static_cast<float>(sum / static_cast<double>(count));
  out->synth_w_max = static_cast<float>(peak);
  synth_w_frames += 1;
  synth_w_pixels += count;
  // Adds the frame's mean, not its pixel sum, so dividing by synth_w_frames weighs frames equally:
  // means of 0.2 and 0.4 average to 0.3 whatever their cover sizes.
  synth_w_mean_sum += sum / static_cast<double>(count);
  if (peak > synth_w_peak) synth_w_peak = peak;
}

void TeethPass::keepHeaviest(const std::vector<int32_t>& set, const std::vector<float>& weights, int32_t frame) {
  const size_t M = set.size(), F = static_cast<size_t>(win_h) * win_w;
  std::vector<float> score(M);
  pool::parallelRange(M, 1, [&](size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) {
      // One worker sums a whole plane in pixel order. Splitting the sum would change the float
      // rounding and could change which donors are kept.
      float s = 0;
      for (size_t q = 0; q < F; ++q) s += weights[k * F + q];
      // Negated so that an ascending sort puts the heaviest first.
      score[k] = -s;
    }
  });
  std::vector<size_t> order(M);
  for (size_t k = 0; k < M; ++k) order[k] = k;
  // Ties keep their order in set: totals 3, 7, 7 sort as 1, 2, 0. NaN scores go last; with a plain
  // less-than they would break the strict ordering that the sort requires.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return score[a] < score[b] || (!std::isnan(score[a]) && std::isnan(score[b]));
  });
  keep.clear();
  // A hysteresis of 0 leaves keep empty, and one above M keeps the whole set.
  for (size_t k = 0; k < std::min(static_cast<size_t>(cfg.hysteresis), M); ++k) keep.push_back(set[order[k]]);
  last_frame = frame;
}

void TeethPass::composePatch(const Pending& p, const std::vector<float>& frame, const std::vector<float>& blend,
                             FrameResult* out) const {
  const float* unit = byteUnit();
  const size_t F = static_cast<size_t>(win_h) * win_w;
  out->patch.assign(F * 3, 0);
  pool::parallelRange(static_cast<size_t>(win_h), 4, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i)
      for (int j = 0; j < win_w; ++j) {
        // The mask is a soft weight, not a switch. A byte of 51 gives 0.2, so a frame value of 0.5
        // and a blend of 1.0 mix to 0.8 * 0.5 + 0.2 * 1.0 = 0.6.
        const float b = unit[p.pi[canvasIndex(static_cast<int>(i), j)]];
        const size_t at = i * static_cast<size_t>(win_w) + static_cast<size_t>(j);
        for (size_t c = 0; c < 3; ++c) {
          // Inputs are planar and the patch is interleaved, hence c * F + at on one side and at *
          // 3 + c on the other.
          const float v = (1.0f - b) * frame[c * F + at] + b * blend[c * F + at];
          out->patch[at * 3 + c] = simd::quantU8Scalar(v);
        }
      }
  });
}

}  // namespace le::tessera
