/*
 * Turns the lip template text into a contour and the contour into masks. fromTemplateJson checks
 * the text step by step, builds the object and attaches the lip map if there is one. For a frame,
 * polygon places the vertices from keypoints, box bounds them with room for the feather,
 * fillScanline marks the inside, and contourF32 turns the distance from it into a falling weight.
 * The delivery methods combine that plane with the compose mask. canvasScratch can keep old values
 * outside the current box, so its readers must stay within that box.
 */
#include "tessera/lip_contour.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "compute/diag.h"
#include "compute/f16.h"
#include "compute/refuse.h"
#include "tessera/json.h"

namespace le::tessera {

namespace {

constexpr const char* kMember = kLipTemplateMember;
constexpr int kRows = 21;
constexpr int kDefaultIdx[4] = {17, 18, 19, 20};
// Vertex coordinates are clamped to this many pixels either way before they
// become integers; the clipped line drawing keeps the work per edge bounded
// by the box whatever the coordinates.
constexpr double kCoordLimit = 268435456.0;  // 2^28

// Rounds halves to even, so 10.5 gives 10 and 11.5 gives 12. The first test is negated so that NaN
// also takes the lower limit; casting NaN to an integer would be undefined. With both ends limited
// to 2^28 an edge spans at most 2^29, and the products in drawLine stay near 2^59, inside 64 bits.
int64_t toPixel(double v) {
  if (!(v >= -kCoordLimit)) return static_cast<int64_t>(-kCoordLimit);
  if (v > kCoordLimit) return static_cast<int64_t>(kCoordLimit);
  return static_cast<int64_t>(detail::roundHalfEven(v));
}

// ceil(a / b) for b > 0.
int64_t ceilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

// A Bresenham line from (xa, ya) to (xb, yb), plotting 255 at the points with
// 0 <= X < w and 0 <= Y < h. Point n of the line is computed directly (the
// error term after n steps has a closed form), so only the visible run is
// walked.
void drawLine(int64_t xa, int64_t ya, int64_t xb, int64_t yb, int64_t w, int64_t h, uint8_t* out) {
  // Going left to right leaves only y with a sign, and makes an edge light the same pixels
  // whichever end comes first.
  if (xb < xa) {
    std::swap(xa, xb);
    std::swap(ya, yb);
  }
  const int64_t dx = xb - xa, dy = std::llabs(yb - ya);
  const int64_t ys = yb < ya ? -1 : 1;
  const auto plot = [&](int64_t x, int64_t y) {
    if (x >= 0 && x < w && y >= 0 && y < h) out[y * w + x] = 255;
  };
  if (dx >= dy) {
    // Here dy is zero too, so the line is one point; the formula below would divide by zero.
    if (dx == 0) return plot(xa, ya);
    const int64_t n0 = std::max<int64_t>(0, -xa), n1 = std::min<int64_t>(dx, w - 1 - xa);
    // The offset is n * dy / dx rounded to nearest with halves going down: dx = 4 and dy = 2 give
    // 0, 0, 1, 1, 2 for n = 0 to 4.
    for (int64_t n = n0; n <= n1; ++n) plot(xa + n, ya + ys * ceilDiv(2 * dy * n - dx, 2 * dx));
  } else {
    int64_t n0 = 0, n1 = dy;
    if (ys > 0) {
      n0 = std::max<int64_t>(0, -ya);
      n1 = std::min<int64_t>(dy, h - 1 - ya);
    } else {
      n0 = std::max<int64_t>(0, ya - (h - 1));
      n1 = std::min<int64_t>(dy, ya);
    }
    for (int64_t n = n0; n <= n1; ++n) plot(xa + ceilDiv(2 * dx * n - dy, 2 * dy), ya + ys * n);
  }
}

}  // namespace

LipContour::LipContour(int canvas_, float featherPx_, const double* uCanon_, int nv_, const int* lipIdx_, int nIdx)
    : canvas(canvas_), featherPx(featherPx_), nv(nv_) {
  // polygon divides by the count and holds the anchors in arrays of kMaxAnchors, so zero or nine
  // anchors would break it.
  if (nIdx < 1 || nIdx > kMaxAnchors) throw std::invalid_argument("lip contour: anchor count outside 1..8");
  for (int i = 0; i < nIdx; ++i)
    if (lipIdx_[i] < 0 || lipIdx_[i] >= kRows) throw std::invalid_argument("lip contour: anchor row outside 0..20");
  uCanon.assign(uCanon_, uCanon_ + 2 * static_cast<size_t>(std::max(nv_, 0)));
  lipIdx.assign(lipIdx_, lipIdx_ + nIdx);
}

LipContour LipContour::fromTemplateJson(const std::string& text, int canvas) {
  json::JVal root;
  try {
    root = json::parse(text);
  } catch (const std::runtime_error& e) {
    refuse(kMember, std::string("is not parseable JSON (") + e.what() + ")");
  }
  if (!root.isObj()) refuse(kMember, "is not a JSON object");

  const json::JVal* format = root.find("format");
  if (!format || !format->isStr()) refuse(kMember, "carries no string `format`");
  if (format->str != "lip-template-v1")
    refuse(kMember, "declares format '" + format->str + "', not 'lip-template-v1' — this runtime cannot read it");

  // A missing edge, or one that is not a string, passes; only a string other than outward is
  // refused.
  const json::JVal* edge = root.find("edge");
  if (edge && edge->isStr() && edge->str != "outward")
    refuse(kMember, "declares edge '" + edge->str +
           "', and the contour feather is OUTWARD — refusing to serve a mask this runtime does not compute");

  const json::JVal* tc = root.find("canvas");
  if (!tc || !tc->isNum()) refuse(kMember, "carries no numeric `canvas`");
  // The stated canvas is cut to a whole number before the comparison, so 128.9 matches 128, while
  // 1e300 fails the int range.
  long long stated = 0;
  if (!json::truncatedIn(tc->num, INT_MIN, INT_MAX, &stated) || stated != canvas)
    refuse(kMember, "was baked on a " + json::truncatedText(tc->num) + " canvas but this bundle composes on " +
           std::to_string(canvas) + " — refusing to deform a polygon onto a canvas it does not name");

  const json::JVal* feather = root.find("feather_px");
  if (!feather || !feather->isNum()) refuse(kMember, "carries no numeric `feather_px`");
  // Negated so that NaN is refused as well; contourF32 later divides by this value.
  if (!(feather->num > 0)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", feather->num);
    refuse(kMember, std::string("declares feather_px ") + buf + ", which is not positive");
  }

  const json::JVal* u = root.find("u_canon");
  if (!u || !u->isArr() || u->arr.empty()) refuse(kMember, "carries no non-empty `u_canon` array");
  std::vector<double> uc;
  uc.reserve(u->arr.size() * 2);
  for (size_t i = 0; i < u->arr.size(); ++i) {
    const json::JVal& row = u->arr[i];
    if (!row.isArr() || row.arr.size() != 2)
      refuse(kMember, "u_canon row " + std::to_string(i) + " is not a 2-vector — this is not an nv x 2 template");
    // The elements are not checked for being numbers: a string reads as 0.
    uc.push_back(row.arr[0].num);
    uc.push_back(row.arr[1].num);
  }
  const int nv = static_cast<int>(u->arr.size());

  std::vector<int> idx(std::begin(kDefaultIdx), std::end(kDefaultIdx));
  if (const json::JVal* li = root.find("lip_idx")) {
    if (!li->isArr() || li->arr.empty()) refuse(kMember, "carries a `lip_idx` that is not a non-empty array");
    if (li->arr.size() > static_cast<size_t>(kMaxAnchors))
      refuse(kMember, "carries a `lip_idx` of " + std::to_string(li->arr.size()) +
             " rows, and a contour anchors on at most 8 kd rows");
    idx.clear();
    // More lenient than the map's list below: fractions are dropped, so -0.5 becomes row 0 and
    // 17.9 row 17, and an element that is no number counts as 0.
    for (const json::JVal& e : li->arr) {
      long long row = 0;
      if (!json::truncatedIn(e.num, 0, kRows - 1, &row))
        refuse(kMember, "lip_idx names keypoint row " + json::truncatedText(e.num) + ", and a kd row is 0..20");
      idx.push_back(static_cast<int>(row));
    }
  }

  LipContour contour(canvas, static_cast<float>(feather->num), uc.data(), nv, idx.data(), static_cast<int>(idx.size()));

  const json::JVal* map = root.find("lip_map");
  if (!map) return contour;
  if (!map->isObj()) refuse(kMember, "lip_map is not a JSON object");

  const json::JVal* schema = map->find("schema");
  if (!schema || !schema->isStr() || schema->str != "lip-map-v1")
    refuse(kMember, "lip_map declares schema '" + (schema && schema->isStr() ? schema->str : std::string("?")) +
           "', not 'lip-map-v1' — this runtime cannot evaluate it");
  const json::JVal* kind = map->find("kind");
  if (!kind || !kind->isStr() || kind->str != "anchor-linear") refuse(kMember, "lip_map kind is not 'anchor-linear'");

  // A map without lip_idx uses rows 17 to 20, not the list the template may have given.
  std::vector<int> mapIdx(std::begin(kDefaultIdx), std::end(kDefaultIdx));
  if (const json::JVal* li = map->find("lip_idx")) {
    if (!li->isArr() || li->arr.empty() || li->arr.size() > static_cast<size_t>(kMaxAnchors))
      refuse(kMember, "lip_map lip_idx is not 1..8 kd rows");
    mapIdx.clear();
    for (const json::JVal& e : li->arr) {
      // The range test comes before the cast and also fails for NaN. Unlike in the template's
      // list, 17.5 is refused rather than cut.
      if (!e.isNum() || !(e.num >= 0 && e.num <= kRows - 1) || e.num != std::floor(e.num))
        refuse(kMember, "lip_map lip_idx names a row outside 0..20");
      mapIdx.push_back(static_cast<int>(e.num));
    }
  }
  const int k = static_cast<int>(mapIdx.size());

  const json::JVal* W = map->find("W");
  const json::JVal* b = map->find("b");
  if (!W || !b || !W->isArr() || !b->isArr()) refuse(kMember, "lip_map carries no W/b arrays");
  const size_t rows = 2 * static_cast<size_t>(nv);
  if (W->arr.size() != rows || b->arr.size() != rows)
    refuse(kMember, "lip_map W/b have " + std::to_string(W->arr.size()) + "/" + std::to_string(b->arr.size()) +
           " rows, not 2*nv=" + std::to_string(rows));
  // The comparison is false for NaN and for both infinities, which the parser lets through as
  // numbers.
  const auto finite = [](const json::JVal& v) { return v.isNum() && std::fabs(v.num) <= DBL_MAX; };
  std::vector<double> w, bias;
  w.reserve(rows * 2 * k);
  bias.reserve(rows);
  for (size_t r = 0; r < rows; ++r) {
    const json::JVal& row = W->arr[r];
    if (!row.isArr() || row.arr.size() != 2 * static_cast<size_t>(k))
      refuse(kMember, "lip_map W row " + std::to_string(r) + " is not " + std::to_string(2 * k) + " wide");
    for (const json::JVal& e : row.arr) {
      if (!finite(e)) refuse(kMember, "lip_map carries a non-finite coefficient");
      w.push_back(e.num);
    }
    if (!finite(b->arr[r])) refuse(kMember, "lip_map carries a non-finite coefficient");
    bias.push_back(b->arr[r].num);
  }

  if (const json::JVal* mc = map->find("canvas")) {
    long long c = 0;
    if (!mc->isNum() || !json::truncatedIn(mc->num, INT_MIN, INT_MAX, &c) || c != canvas)
      refuse(kMember, "lip_map was fitted on another canvas than this bundle composes on");
  }

  contour.attachMap(w.data(), bias.data(), static_cast<int>(rows), 2 * k, mapIdx.data(), k);
  return contour;
}

// Switches the contour from the stretched shape to the linear map. The arrays must hold rows *
// cols, rows and count values, which are copied. lipIdx is replaced too, because the map's columns
// follow its own anchors. The checks come before the first assignment, so a refusal leaves the
// contour as it was.
void LipContour::attachMap(const double* W, const double* b, int rows, int cols, const int* rowsIdx, int count) {
  if (rows != 2 * nv || count < 1 || count > kMaxAnchors || cols != 2 * count)
    refuse(kMember, "lip_map shape does not match the template");
  for (int i = 0; i < count; ++i)
    if (rowsIdx[i] < 0 || rowsIdx[i] >= kRows)
      refuse(kMember, "lip_map shape does not match the template");
  mapW.assign(W, W + static_cast<size_t>(rows) * cols);
  mapB.assign(b, b + rows);
  lipIdx.assign(rowsIdx, rowsIdx + count);
  mapCols = cols;
}

// Takes keypoints from -1..1 to pixels, so 0.25 on a canvas of 128 gives 1.25 * 64 = 80, then
// places the vertices by map or by stretch. A NaN in an anchor coordinate passes into the centroid
// and from there to the vertices, where box catches it.
void LipContour::polygon(const float* kp, double* poly) const {
  const int k = static_cast<int>(lipIdx.size());
  const double scale = canvas * 0.5;
  std::array<double, kMaxAnchors> px{}, py{};
  double cx = 0, cy = 0;
  for (int i = 0; i < k; ++i) {
    px[i] = (static_cast<double>(kp[lipIdx[i] * 3]) + 1.0) * scale;
    py[i] = (static_cast<double>(kp[lipIdx[i] * 3 + 1]) + 1.0) * scale;
    cx += px[i];
    cy += py[i];
  }
  cx /= k;
  cy /= k;
  if (!mapW.empty()) {
    // The map works on anchor offsets from the centroid, x and y in turn, so moving all the
    // anchors together moves the polygon without changing its shape.
    std::array<double, 2 * kMaxAnchors> f{};
    for (int i = 0; i < k; ++i) {
      f[2 * i] = px[i] - cx;
      f[2 * i + 1] = py[i] - cy;
    }
    for (int r = 0; r < 2 * nv; ++r) {
      const double* wr = mapW.data() + static_cast<size_t>(r) * mapCols;
      double acc = mapB[r];
      for (int j = 0; j < mapCols; ++j) acc += wr[j] * f[j];
      poly[r] = (r % 2 == 0 ? cx : cy) + acc;
    }
    return;
  }
  // The scale is the largest distance from the mean, not half the extent: anchors at x = 0, 0, 0
  // and 40 have mean 10 and give sx = 30.
  double sx = 0, sy = 0;
  for (int i = 0; i < k; ++i) {
    sx = std::max(sx, std::fabs(px[i] - cx));
    sy = std::max(sy, std::fabs(py[i] - cy));
  }
  // Anchors that share a column or a row give a zero extent; the floor keeps the scale above zero
  // while the polygon still collapses to practically a line.
  if (sx < 1e-6) sx = 1e-6;
  if (sy < 1e-6) sy = 1e-6;
  for (int v = 0; v < nv; ++v) {
    poly[2 * v] = sx * uCanon[2 * v] + cx;
    poly[2 * v + 1] = sy * uCanon[2 * v + 1] + cy;
  }
}

Box LipContour::box(const double* poly) const {
  if (nv < 1) return {};
  double minx = INFINITY, maxx = -INFINITY, miny = INFINITY, maxy = -INFINITY;
  for (int v = 0; v < nv; ++v) {
    const double x = poly[2 * v], y = poly[2 * v + 1];
    // std::min and std::max as called below would drop a NaN, so it has to be caught here.
    if (std::isnan(x) || std::isnan(y)) return {};
    minx = std::min(minx, x);
    maxx = std::max(maxx, x);
    miny = std::min(miny, y);
    maxy = std::max(maxy, y);
  }
  const double m = static_cast<double>(featherPx) + 2.0;
  Box b;
  b.x0 = detail::roundClamp(std::floor(minx - m), 0, canvas);
  b.y0 = detail::roundClamp(std::floor(miny - m), 0, canvas);
  // The end is exclusive, hence the + 1: vertices from 20 to 40 with feather 4 give m = 6 and the
  // range 14 to 47. Clamping from b.x0 upwards keeps the width from going negative, so a polygon
  // far beyond an edge gets an empty box.
  b.x1 = detail::roundClamp(std::ceil(maxx + m) + 1, b.x0, canvas);
  b.y1 = detail::roundClamp(std::ceil(maxy + m) + 1, b.y0, canvas);
  return b;
}

void LipContour::fillScanline(const double* poly, const Box& b, uint8_t* out) const {
  const int64_t w = b.x1 - b.x0, h = b.y1 - b.y0;
  if (w < 1 || h < 1) return;
  std::fill(out, out + w * h, uint8_t{0});
  if (nv < 1) return;
  std::vector<int64_t> X(nv), Y(nv);
  for (int v = 0; v < nv; ++v) {
    X[v] = toPixel(poly[2 * v]) - b.x0;
    Y[v] = toPixel(poly[2 * v + 1]) - b.y0;
  }
  // Edges in the order (v - 1, v) for v = 1 .. nv - 1, then (nv - 1, 0).
  const auto edge = [&](int e, int& a, int& c) {
    if (e < nv - 1) {
      a = e;
      c = e + 1;
    } else {
      a = nv - 1;
      c = 0;
    }
  };
  // The spans further down leave out horizontal edges and row yhi of the others. The outline
  // covers those, and it is all that a flat or one-point polygon gets.
  for (int e = 0; e < nv; ++e) {
    int a, c;
    edge(e, a, c);
    drawLine(X[a], Y[a], X[c], Y[c], w, h, out);
  }

  // xfix is x at row ylo in units of 1/65536 pixel, and slope is its change per row.
  struct Edge {
    int64_t ylo, yhi, xfix, slope;
  };
  std::vector<Edge> edges;
  edges.reserve(nv);
  int64_t ymin = h, ymax = 0;
  for (int e = 0; e < nv; ++e) {
    int a, c;
    edge(e, a, c);
    if (Y[a] == Y[c]) continue;
    const int lo = Y[a] < Y[c] ? a : c, hi = lo == a ? c : a;
    Edge g;
    g.ylo = Y[lo];
    g.yhi = Y[hi];
    g.xfix = X[lo] * 65536;
    // From (0, 0) to (5, 2) this is 5 * 65536 / 2 = 163840, or 2.5 pixels per row. Horizontal
    // edges were skipped above, so the divisor is not zero.
    g.slope = (X[hi] - X[lo]) * 65536 / (g.yhi - g.ylo);
    ymin = std::min(ymin, g.ylo);
    ymax = std::max(ymax, g.yhi);
    edges.push_back(g);
  }
  std::vector<int64_t> xs;
  for (int64_t y = std::max<int64_t>(0, ymin); y < std::min(h, ymax); ++y) {
    xs.clear();
    // An edge includes row ylo and leaves out row yhi, so where one edge ends and the next carries
    // on downwards from the same vertex, the row is crossed once and not twice.
    for (const Edge& g : edges)
      if (g.ylo <= y && y < g.yhi) xs.push_back(g.xfix + (y - g.ylo) * g.slope);
    if (xs.size() < 2) continue;
    std::sort(xs.begin(), xs.end());
    for (size_t i = 0; i + 1 < xs.size(); i += 2) {
      // The left end rounds up and the right end down, so a span from 2.5 to 7.5 fills 3 to 7.
      const int64_t xl = std::max<int64_t>(0, (xs[i] + 65535) >> 16);
      const int64_t xr = std::min<int64_t>(w - 1, xs[i + 1] >> 16);
      if (xl <= xr) std::fill(out + y * w + xl, out + y * w + xr + 1, uint8_t{255});
    }
  }
}

// Finds the approximate distance of the box pixels to the filled polygon in two sweeps and turns
// it into a weight. The mask and distance scratch use the box width as stride, plane the canvas
// width.
void LipContour::contourF32(const double* poly, const Box& b, float* plane) const {
  if (b.empty()) return;
  const int w = b.x1 - b.x0, h = b.y1 - b.y0;
  const size_t n = static_cast<size_t>(w) * h;
  maskScratch.resize(n);
  distScratch.resize(n);
  fillScanline(poly, b, maskScratch.data());
  const uint8_t* m = maskScratch.data();
  float* d = distScratch.data();
  constexpr float kSide = 0.955f, kDiag = 1.3693f;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t k = static_cast<size_t>(y) * w + x;
      if (m[k]) {
        d[k] = 0.0f;
        continue;
      }
      float v = 1e10f;
      if (y > 0) {
        if (x > 0) v = std::min(v, d[k - w - 1] + kDiag);
        v = std::min(v, d[k - w] + kSide);
        if (x + 1 < w) v = std::min(v, d[k - w + 1] + kDiag);
      }
      if (x > 0) v = std::min(v, d[k - 1] + kSide);
      d[k] = v;
    }
  // The first sweep carries distance down and to the right; this one runs in reverse order and
  // carries it up and to the left. It builds on the first sweep's values and on neighbours it has
  // already finished.
  for (int y = h - 1; y >= 0; --y)
    for (int x = w - 1; x >= 0; --x) {
      const size_t k = static_cast<size_t>(y) * w + x;
      if (m[k]) continue;
      float v = d[k];
      if (y + 1 < h) {
        v = std::min(v, d[k + w] + kSide);
        if (x + 1 < w) v = std::min(v, d[k + w + 1] + kDiag);
        if (x > 0) v = std::min(v, d[k + w - 1] + kDiag);
      }
      if (x + 1 < w) v = std::min(v, d[k + 1] + kSide);
      d[k] = v;
    }
  for (int y = 0; y < h; ++y) {
    float* row = plane + static_cast<size_t>(b.y0 + y) * canvas + b.x0;
    for (int x = 0; x < w; ++x) {
      // A filled pixel gets 1, and a distance of featherPx or more gets 0. With featherPx 4, one
      // side step gives t = 1 - 0.955 / 4 = 0.76125 and a weight of about 0.856.
      const float t = 1.0f - d[static_cast<size_t>(y) * w + x] / featherPx;
      row[x] = t <= 0.0f ? 0.0f : detail::smoothstep(t > 1.0f ? 1.0f : t);
    }
  }
}

void LipContour::contourF32Canvas(const float* kp, float* plane) const {
  std::vector<double> poly(2 * static_cast<size_t>(nv));
  polygon(kp, poly.data());
  const Box b = box(poly.data());
  // contourF32 leaves pixels outside the box alone and returns at once for an empty box, so the
  // zeros must come first.
  std::fill(plane, plane + static_cast<size_t>(canvas) * canvas, 0.0f);
  contourF32(poly.data(), b, plane);
}

void LipContour::deliveredU8(const float* kp, const UnifiedPi& pi, uint8_t* mask) const {
  if (pi.canvas != canvas) throw std::invalid_argument("lip contour: compose mask canvas differs from the contour's");
  std::vector<double> poly(2 * static_cast<size_t>(nv));
  polygon(kp, poly.data());
  const Box b = box(poly.data());
  if (b.empty()) {
    std::fill(mask, mask + static_cast<size_t>(canvas) * canvas, uint8_t{0});
    return;
  }
  // Only newly added elements become zero, so values from an earlier frame can remain outside b.
  // Passing b along says which part of the plane is current.
  canvasScratch.resize(static_cast<size_t>(canvas) * canvas, 0.0f);
  contourF32(poly.data(), b, canvasScratch.data());
  pi.piU8ShrunkBy(kp, canvasScratch.data(), b, mask);
}

// Works on the region clipped to the canvas (r), the contour's box (c) and their overlap (in).
// Within r, bytes beyond the overlap become 0 and the others take the lower of old value and
// contour; bytes outside r keep their values.
bool LipContour::shrinkU8InPlace(const float* kp, const Box& region, uint8_t* mask) const {
  const Box r{std::max(region.x0, 0), std::max(region.y0, 0), std::min(region.x1, canvas), std::min(region.y1, canvas)};
  std::vector<double> poly(2 * static_cast<size_t>(nv));
  polygon(kp, poly.data());
  const Box c = box(poly.data());
  const Box in{std::max(r.x0, c.x0), std::max(r.y0, c.y0), std::min(r.x1, c.x1), std::min(r.y1, c.y1)};
  const auto zero = [&](int y, int x0, int x1) {
    if (x1 > x0) std::fill(mask + static_cast<size_t>(y) * canvas + x0, mask + static_cast<size_t>(y) * canvas + x1, uint8_t{0});
  };
  if (c.empty() || in.empty()) {
    for (int y = r.y0; y < r.y1; ++y) zero(y, r.x0, r.x1);
    return false;
  }
  canvasScratch.resize(static_cast<size_t>(canvas) * canvas, 0.0f);
  contourF32(poly.data(), c, canvasScratch.data());
  bool kept = false;
  for (int y = r.y0; y < r.y1; ++y) {
    if (y < in.y0 || y >= in.y1) {
      zero(y, r.x0, r.x1);
      continue;
    }
    zero(y, r.x0, in.x0);
    zero(y, in.x1, r.x1);
    uint8_t* row = mask + static_cast<size_t>(y) * canvas;
    const float* cr = canvasScratch.data() + static_cast<size_t>(y) * canvas;
    for (int x = in.x0; x < in.x1; ++x) {
      row[x] = std::min(row[x], simd::quantU8Scalar(cr[x]));
      kept = kept || row[x] != 0;
    }
  }
  return kept;
}

bool LipContour::deliveredU8AndShift(const float* kp, const UnifiedPi& pi, double refX, double refY, uint8_t* mask,
                                     int& rowShift, int& colShift) const {
  if (pi.canvas != canvas) throw std::invalid_argument("lip contour: compose mask canvas differs from the contour's");
  const bool shifted = pi.piU8AndShift(kp, refX, refY, mask, rowShift, colShift);
  // A statement of its own, so the cut runs even when there is no shift; written inside the && it
  // would be skipped. The shift has been measured before this, on the uncut compose mask.
  const bool kept = shrinkU8InPlace(kp, pi.supportBox(kp), mask);
  return shifted && kept;
}

void logDeliveryMask(const LipContour* contour) {
  if (contour) {
    std::fprintf(le::diag_stream(),
                 "[borrow] delivery mask: LIP CONTOUR (%d verts, feather %.1f px) — the ellipse is not reachable in "
                 "this session\n",
                 contour->nv, static_cast<double>(contour->featherPx));
    return;
  }
  std::fprintf(stderr,
               "[borrow] !!! delivery mask: ELLIPSE — this bundle carries no %s, so it serves the over-covering "
               "elliptical mask the contour replaces. BACKFILL IT: %s\n",
               kMember, "models/lumeth-2/tools/bake_lip_templates");
}

}  // namespace le::tessera
