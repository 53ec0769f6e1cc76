/*
 * Draws a soft mouth mask from face keypoints on a square canvas, as the larger of two ellipses at
 * each pixel: a padded one around the lips and a gate that fades in as the mouth opens. Keypoints
 * pass through spread, ellFrom and ellValue, and the result is quantised to bytes. The settings
 * come from a manifest, and corpusFromManifestJson can replace the padding by whichever of three
 * known sets best reproduces a given centroid. The drawing methods are const and only read the
 * settings and grids, so frames can be drawn in parallel once the object is built.
 */
#include "tessera/unified_pi.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "compute/f16.h"
#include "compute/refuse.h"
#include "tessera/json.h"

namespace le::tessera {

namespace {

constexpr int kRows = 21;  // keypoint rows per frame
// Three floats a row; the code below reads only the first two, x and y.
constexpr int kFloatsPerFrame = kRows * 3;

// One known padding set. padX and padY are added to the half-axes of the lip ellipse and down
// moves its centre, all in grid units where the canvas spans -1 to 1; on a 512 canvas 0.05 is
// about 12.8 pixels.
struct Candidate {
  const char* name;
  float padX, padY, down;
};
constexpr Candidate kCandidates[3] = {
    {"v1", 0.05f, 0.08f, 0.015f},
    {"v2", 0.10f, 0.08f, 0.074f},
    {"v3", 0.14f, 0.08f, 0.074f},
};
constexpr double kMatchLimitPx = 8.0;
constexpr double kAmbiguityMarginPx = 3.0;

[[noreturn]] void lacksKey(const char* key) {
  refuse(std::string("teeth: member JSON lacks key '") + key + "'");
}

std::string fixed2(double v) {
  // snprintf cuts the text to fit, so a huge value loses digits in the message but cannot overrun
  // the buffer.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Box [x0, x1) along one axis for an interval [c - a, c + a] in normalised
// units; x0 and x1 stay inside [0, canvas].
void axisSpan(float c, float a, int canvas, int& lo, int& hi) {
  // Inverse of the grid: coordinate x lies at pixel (x + 1) * (canvas - 1) / 2. The box is widened
  // by at least a pixel at both ends to absorb rounding. With canvas 101, c = 0 and a = 0.25 the
  // ends fall at 37.5 and 62.5, which gives [36, 65).
  const double f = (canvas - 1) * 0.5;
  lo = detail::roundClamp(std::floor((static_cast<double>(c - a) + 1.0) * f) - 1, 0, canvas);
  // Using lo as the lower bound keeps the box from being inverted; a NaN interval gives 0 and 0,
  // an empty box.
  hi = detail::roundClamp(std::ceil((static_cast<double>(c + a) + 1.0) * f) + 2, lo, canvas);
}

}  // namespace

namespace detail {

// Clamps before the cast, since converting a double outside the range of int is undefined.
int roundClamp(double v, int lo, int hi) {
  if (!(v >= lo)) return lo;  // NaN too
  if (v >= hi) return hi;
  return static_cast<int>(roundHalfEven(v));
}

int pickCorpusCandidate(const double distance[3], const char* const names[3], double canonX, double canonY) {
  int order[3] = {0, 1, 2};
  // NaN distances sort last and never match.
  const auto key = [&](int i) { return std::isnan(distance[i]) ? INFINITY : distance[i]; };
  // Raw NaN values would break the strict ordering that the sort needs, hence the key. Stability
  // keeps equal distances in candidate order.
  std::stable_sort(order, order + 3, [&](int a, int b) { return key(a) < key(b); });
  std::string summary;
  for (int i : order) summary += std::string(" ") + names[i] + "=" + fixed2(distance[i]) + "px";
  const double best = distance[order[0]];
  const double second = distance[order[1]];
  // Written as a negation so that NaN, left when no candidate has a usable distance, is refused as
  // well.
  if (!(best <= kMatchLimitPx))
    refuse("teeth-pi: no corpus pi geometry matches this bank's c_canon (" + fixed2(canonX) + "," +
           fixed2(canonY) + ") within " + fixed2(kMatchLimitPx) + "px —" + summary +
           " — the bank's pi frame is unknown and donors will NOT be placed against a frame nobody can name");
  if (second - best < kAmbiguityMarginPx)
    refuse("teeth-pi: corpus pi geometry is AMBIGUOUS (best two within " + fixed2(kAmbiguityMarginPx) + "px) —" +
           summary + " — refusing to guess the bank frame");
  return order[0];
}

}  // namespace detail

// Builds the settings from unified.pi. Missing or unknown geometry throws instead of getting a
// default, because a mask drawn with other geometry would still look plausible.
UnifiedPi UnifiedPi::fromManifestJson(const std::string& manifestJson, int canvas) {
  if (canvas < 1) refuse("teeth-pi: canvas " + std::to_string(canvas) + " is not a positive size");
  const json::JVal root = json::parse(manifestJson);
  const json::JVal* unified = root.find("unified");
  if (!unified)
    refuse(
        "teeth-pi: manifest has no `unified` block — this bundle predates the unified compose and cannot state "
        "the pi geometry it was baked with; refusing to guess one");
  const json::JVal* pi = unified->find("pi");
  if (!pi) lacksKey("pi");

  UnifiedPi u;
  u.canvas = canvas;

  const json::JVal* mode = pi->find("mode");
  if (!mode) lacksKey("mode");
  if (!mode->isStr()) refuse("teeth-pi: unified.pi.mode is not a string");
  if (mode->str != "prop")
    refuse("teeth-pi: unified.pi.mode '" + mode->str +
           "' is a compose-mask geometry this port cannot name — fail loud, never adapt (the stamped-geometry "
           "rule)");
  u.mode = mode->str;

  // Optional, unlike the keys around it: without it the member keeps its initial value. Both a
  // boolean and the one known string are accepted.
  if (const json::JVal* corner = pi->find("corner_recovery")) {
    if (corner->isBool())
      u.cornerRecovery = corner->b;
    else if (corner->isStr() && corner->str == "lip_landmark_half")
      u.cornerRecovery = true;
    else
      refuse(
          "teeth-pi: unknown unified.pi.corner_recovery — a compose-mask geometry a consumer cannot name must "
          "never be guessed");
  }

  const json::JVal* scale = pi->find("prop_gate_scale");
  if (!scale) lacksKey("prop_gate_scale");
  u.propGateScale = static_cast<float>(scale->num);

  const json::JVal* lipIdx = pi->find("lip_idx");
  if (!lipIdx) lacksKey("lip_idx");
  // spread divides by the number of rows, so an empty list is refused here.
  if (!lipIdx->isArr() || lipIdx->arr.empty()) refuse("teeth-pi: unified.pi.lip_idx is not a non-empty array");
  for (const json::JVal& e : lipIdx->arr) {
    long long row = 0;
    // This range check is what keeps the later reads inside a frame: row 20 reads floats 60 and 61
    // of 63.
    if (!json::truncatedIn(e.num, 0, kRows - 1, &row))
      refuse("teeth-pi: unified.pi.lip_idx names keypoint row " + json::truncatedText(e.num) +
             ", and a kd row is 0..20");
    u.lipIdx.push_back(static_cast<int>(row));
  }

  const json::JVal* geom = pi->find("lip_geom_params");
  if (!geom) lacksKey("lip_geom_params");
  if (!geom->isArr() || geom->arr.size() != 3)
    refuse("teeth-pi: unified.pi.lip_geom_params must be [pad_x, pad_y, down]");
  u.padX = static_cast<float>(geom->arr[0].num);
  u.padY = static_cast<float>(geom->arr[1].num);
  u.down = static_cast<float>(geom->arr[2].num);

  // The canvas is compared only if the manifest states it; a manifest without it passes.
  if (const json::JVal* crop = unified->find("crop")) {
    if (const json::JVal* stated = crop->find("canvas")) {
      long long c = 0;
      if (!json::truncatedIn(stated->num, INT_MIN, INT_MAX, &c) || c != canvas)
        refuse("teeth-pi: engine renders at canvas " + std::to_string(canvas) + " but unified.crop.canvas is " +
               json::truncatedText(stated->num));
    }
  }

  // Pixel positions run from -1 to 1 with both ends included, so a canvas of 5 gives -1, -0.5, 0,
  // 0.5, 1. A canvas of 1 would divide zero by zero and gets -1.
  u.gridX.resize(canvas);
  for (int i = 0; i < canvas; ++i)
    u.gridX[i] = canvas == 1 ? -1.0f : static_cast<float>(2.0 * i / (canvas - 1) - 1.0);
  u.gridY = u.gridX;
  return u;
}

UnifiedPi UnifiedPi::corpusFromManifestJson(const std::string& manifestJson, int canvas, const float* track,
                                            int frames, double cCanonX, double cCanonY, std::string* name,
                                            const ParallelFor& parallelFor) {
  if (!track || frames <= 0)
    refuse(
        "teeth-pi: the corpus frame is identified from the bundle's own xs_target and none was supplied — "
        "refusing to fall back to the stamped geometry, which is the GRAPH's compose field");
  // Everything except the three padding values stays as the manifest has it, for the trial copies
  // and for the result.
  const UnifiedPi base = fromManifestJson(manifestJson, canvas);
  double distance[3];
  const char* names[3];
  for (int k = 0; k < 3; ++k) {
    UnifiedPi c = base;
    c.padX = kCandidates[k].padX;
    c.padY = kCandidates[k].padY;
    c.down = kCandidates[k].down;
    double cx = 0, cy = 0;
    // Draws the whole track once per candidate, so this call costs three full passes.
    c.canonicalCentroid(track, frames, cx, cy, parallelFor);
    distance[k] = std::sqrt((cx - cCanonX) * (cx - cCanonX) + (cy - cCanonY) * (cy - cCanonY));
    names[k] = kCandidates[k].name;
  }
  // Throws when no candidate is clearly the best, before name is written.
  const int best = detail::pickCorpusCandidate(distance, names, cCanonX, cCanonY);
  UnifiedPi out = base;
  out.padX = kCandidates[best].padX;
  out.padY = kCandidates[best].padY;
  out.down = kCandidates[best].down;
  if (name) *name = kCandidates[best].name;
  return out;
}

void UnifiedPi::canonicalCentroid(const float* track, int frames, double& cx, double& cy,
                                  const ParallelFor& parallelFor) const {
  const size_t n = frames > 0 ? static_cast<size_t>(frames) : 0;
  // Results are kept per frame and added up afterwards in frame order, so the sum does not depend
  // on how the work was divided. found holds char because vector<bool> packs several flags into
  // one byte, which parallel writers would race on.
  std::vector<double> col(n, 0.0), row(n, 0.0);
  std::vector<char> found(n, 0);
  const std::function<void(int, int)> body = [&](int begin, int end) {
    // Allocated inside the body, so that ranges running at the same time do not share a plane.
    std::vector<uint8_t> plane(static_cast<size_t>(canvas) * canvas);
    for (int f = std::max(begin, 0); f < end && f < frames; ++f) {
      piU8(track + static_cast<size_t>(f) * kFloatsPerFrame, plane.data());
      double c = 0, r = 0;
      if (piU8Centroid(plane.data(), c, r)) {
        col[f] = c;
        row[f] = r;
        found[f] = 1;
      }
    }
  };
  if (n > 0) {
    // Without a parallelFor the same body covers all frames on the calling thread.
    if (parallelFor)
      parallelFor(frames, body);
    else
      body(0, frames);
  }
  double sc = 0, sr = 0;
  size_t count = 0;
  // Each frame with a mask has the same weight whatever its area; frames without one are left out
  // of the mean.
  for (size_t f = 0; f < n; ++f)
    if (found[f]) {
      sc += col[f];
      sr += row[f];
      ++count;
    }
  if (count == 0)
    refuse(
        "teeth-pi: pi is empty on every source frame — cannot derive the canonical centroid this bundle's frame "
        "is identified by");
  cx = sc / static_cast<double>(count);
  cy = sr / static_cast<double>(count);
}

UnifiedPi::Spread UnifiedPi::spread(const float* kp) const {
  Spread s;
  if (lipIdx.empty()) return s;
  float sx = 0, sy = 0;
  for (int r : lipIdx) {
    sx += kp[r * 3];
    sy += kp[r * 3 + 1];
  }
  const float n = static_cast<float>(lipIdx.size());
  s.mx = sx / n;
  s.my = sy / n;
  // The half-extent is the largest distance from the mean, not half the range: x values 0, 0 and
  // 0.3 have mean 0.1 and extent 0.2, so the ellipse reaches the farthest point on either side.
  for (int r : lipIdx) {
    s.hx = std::max(s.hx, std::fabs(kp[r * 3] - s.mx));
    s.hy = std::max(s.hy, std::fabs(kp[r * 3 + 1] - s.my));
  }
  return s;
}

UnifiedPi::EllParams UnifiedPi::ellFrom(const Spread& s, float px, float py, float minAx, float minAy, float scale,
                                        float dn) const {
  float hx = s.hx, hy = s.hy;
  if (px != 0) hx += px;
  if (py != 0) hy += py;
  EllParams e;
  // The minimum applies after padding and before scaling, so a scale below 1 can still go under
  // it.
  e.ax = std::max(minAx, hx);
  e.ay = std::max(minAy, hy);
  if (scale != 1) {
    e.ax *= scale;
    e.ay *= scale;
  }
  // Makes the edge about equally wide for any ellipse size. Half-axes of 0.4 and 0.1 give 0.2 *
  // 256 = 51.2, and ellValue then reaches full strength at 1 - 10 / 51.2, about 0.8 of the radius.
  e.sharp = std::sqrt(e.ax * e.ay) * 256.0f;
  e.cx = s.mx;
  e.cy = s.my + dn;
  return e;
}

float UnifiedPi::ellValue(const EllParams& e, int col, int row) const {
  const float u = (gridX[col] - e.cx) / e.ax;
  const float w = (gridY[row] - e.cy) / e.ay;
  const float v = (1.0f - std::sqrt(u * u + w * w)) * e.sharp / 10.0f;
  if (v <= 0.0f) return 0.0f;
  return detail::smoothstep(v > 1.0f ? 1.0f : v);  // NaN stays NaN and quantises to 0
}

void UnifiedPi::fillEll(const EllParams& e, float weight, float* out) const {
  for (int j = 0; j < canvas; ++j)
    for (int i = 0; i < canvas; ++i) out[static_cast<size_t>(j) * canvas + i] = ellValue(e, i, j) * weight;
}

void UnifiedPi::ellMask(const float* kp, float px, float py, float minAx, float minAy, float scale, float dn,
                        float* out) const {
  fillEll(ellFrom(spread(kp), px, py, minAx, minAy, scale, dn), 1.0f, out);
}

UnifiedPi::EllParams UnifiedPi::lipParams(const float* kp) const {
  const Spread s = spread(kp);
  // The minimum of 0.1 on both half-axes also keeps d at 25.6 or more, so the division by it below
  // is well defined.
  const EllParams e0 = ellFrom(s, padX, padY, 0.1f, 0.1f, 1.0f, down);
  float r = 1.0f;
  if (cornerRecovery) {
    const float d = std::sqrt(e0.ax * e0.ay) * 256.0f;
    float reach = 0;
    for (int row : lipIdx) {
      const float u = (kp[row * 3] - s.mx) / e0.ax;
      const float w = (kp[row * 3 + 1] - e0.cy) / e0.ay;
      reach = std::max(reach, std::sqrt(u * u + w * w));
    }
    // Grows the ellipse until the farthest lip keypoint sits halfway up the edge, and never
    // shrinks it. With d = 50 and reach = 1.1, r is 0.1 + 1.1 = 1.2, and the keypoint's edge value
    // becomes (1.2 - 1.1) * 50 / 10 = 0.5.
    r = std::max(1.0f, 5.0f / d + reach);
  }
  EllParams e = e0;
  e.ax = e0.ax * r;
  e.ay = e0.ay * r;
  e.sharp = std::sqrt(e.ax * e.ay) * 256.0f;
  return e;
}

UnifiedPi::EllParams UnifiedPi::gateParams(const float* kp, float& weight) const {
  const Spread s = spread(kp);
  // The weight is 0 up to a vertical extent of 0.02 and 1 from 0.03 on, so a closed mouth has no
  // gate; 0.025 is the middle of the ramp.
  const float o = (s.hy - 0.02f) / 0.01f;
  weight = o < 0.0f ? 0.0f : detail::smoothstep(o > 1.0f ? 1.0f : o);
  if (lipIdx.empty()) weight = 0.0f;
  return ellFrom(s, 0.0f, 0.0f, 0.004f, 0.004f, propGateScale, 0.0f);
}

void UnifiedPi::lipMask(const float* kp, float* out) const { fillEll(lipParams(kp), 1.0f, out); }

void UnifiedPi::propTeethGate(const float* kp, float* out) const {
  float weight = 0;
  const EllParams g = gateParams(kp, weight);
  fillEll(g, weight, out);
}

Box UnifiedPi::ellBox(const EllParams& e) const {
  Box b;
  // With fewer than two pixels the scale in axisSpan is zero or negative, so the whole canvas is
  // taken.
  if (canvas < 2) {
    b.x1 = b.y1 = std::max(canvas, 0);
    return b;
  }
  // A negative prop_gate_scale gives negative half-axes; the ellipse value
  // depends only on their size, so the box does too.
  axisSpan(e.cx, std::fabs(e.ax), canvas, b.x0, b.x1);
  axisSpan(e.cy, std::fabs(e.ay), canvas, b.y0, b.y1);
  return b;
}

Box UnifiedPi::supportBox(const float* kp) const {
  float weight = 0;
  const Box a = ellBox(lipParams(kp));
  const Box g = ellBox(gateParams(kp, weight));
  // The weight is ignored, so the gate widens the box even when it draws nothing. That may cost
  // some pixels but cannot cut the mask.
  return {std::min(a.x0, g.x0), std::min(a.y0, g.y0), std::max(a.x1, g.x1), std::max(a.y1, g.y1)};
}

void UnifiedPi::piU8(const float* kp, uint8_t* out) const {
  const size_t n = static_cast<size_t>(canvas) * canvas;
  std::vector<float> lip(n), gate(n);
  lipMask(kp, lip.data());
  propTeethGate(kp, gate.data());
  for (size_t i = 0; i < n; ++i) out[i] = simd::quantU8Scalar(std::max(lip[i], gate[i]));
}

void UnifiedPi::piU8Boxed(const float* kp, uint8_t* out) const {
  // Both ellipses are zero outside the support box, so clearing the plane first gives those pixels
  // the value piU8 would compute.
  std::fill(out, out + static_cast<size_t>(canvas) * canvas, uint8_t{0});
  float weight = 0;
  const EllParams lip = lipParams(kp);
  const EllParams gate = gateParams(kp, weight);
  const Box s = supportBox(kp);
  for (int j = s.y0; j < s.y1; ++j)
    for (int i = s.x0; i < s.x1; ++i)
      out[static_cast<size_t>(j) * canvas + i] =
          simd::quantU8Scalar(std::max(ellValue(lip, i, j), ellValue(gate, i, j) * weight));
}

bool UnifiedPi::piU8Centroid(const uint8_t* plane, double& cx, double& cy) const {
  return piU8Centroid(plane, Box{0, 0, canvas, canvas}, cx, cy);
}

bool UnifiedPi::piU8Centroid(const uint8_t* plane, const Box& box, double& cx, double& cy) const {
  // The box is clipped to the canvas, so a caller's box may extend beyond it.
  const int x0 = std::max(box.x0, 0), y0 = std::max(box.y0, 0);
  const int x1 = std::min(box.x1, canvas), y1 = std::min(box.y1, canvas);
  double sc = 0, sr = 0;
  size_t count = 0;
  for (int j = y0; j < y1; ++j)
    for (int i = x0; i < x1; ++i)
      if (plane[static_cast<size_t>(j) * canvas + i] >= 128) {
        sc += i;
        sr += j;
        ++count;
      }
  // The centroid counts pixels of at least 128 equally, without weighting by value. A faint mask
  // can therefore have none, and cx and cy are then left as they were.
  if (count == 0) return false;
  cx = sc / static_cast<double>(count);
  cy = sr / static_cast<double>(count);
  return true;
}

void UnifiedPi::piU8ShrunkBy(const float* kp, const float* contour, const Box& box, uint8_t* out) const {
  std::fill(out, out + static_cast<size_t>(canvas) * canvas, uint8_t{0});
  float weight = 0;
  const EllParams lip = lipParams(kp);
  const EllParams gate = gateParams(kp, weight);
  const Box s = supportBox(kp);
  const int x0 = std::max({box.x0, s.x0, 0}), y0 = std::max({box.y0, s.y0, 0});
  const int x1 = std::min({box.x1, s.x1, canvas}), y1 = std::min({box.y1, s.y1, canvas});
  for (int j = y0; j < y1; ++j)
    for (int i = x0; i < x1; ++i) {
      const size_t k = static_cast<size_t>(j) * canvas + i;
      // A contour of zero or less forces the result to zero, which the fill already wrote, so the
      // ellipses need not be evaluated.
      if (contour[k] <= 0.0f) continue;
      const float compose = std::max(ellValue(lip, i, j), ellValue(gate, i, j) * weight);
      // Taking the minimum means that the contour can lower the mask but not raise it.
      out[k] = simd::quantU8Scalar(std::min(contour[k], compose));
    }
}

bool UnifiedPi::piU8AndShift(const float* kp, double refX, double refY, uint8_t* out, int& rowShift,
                             int& colShift) const {
  const Box s = supportBox(kp);
  piU8Boxed(kp, out);
  double cx = 0, cy = 0;
  // The box holds all nonzero pixels, so searching it gives the same centroid as the full plane.
  // On failure out is already drawn but the shifts are untouched.
  if (!piU8Centroid(out, s, cx, cy)) return false;
  // The shift is the rounded offset from the reference: a centroid row of 22.6 against 20 gives 3.
  // The limits are half the int range, so adding two shifts cannot overflow.
  rowShift = detail::roundClamp(cy - refY, INT_MIN / 2, INT_MAX / 2);
  colShift = detail::roundClamp(cx - refX, INT_MIN / 2, INT_MAX / 2);
  return true;
}

}  // namespace le::tessera
