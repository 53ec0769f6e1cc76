/*
 * Exercises the lip contour from template text to delivered bytes. The first tests feed small JSON
 * templates to fromTemplateJson and compare refusal texts or the fields read. The next ones
 * compare polygon with hand-worked vertices, the fill with a slower reference and the feather with
 * single pixels. The last ones combine contour and compose mask and capture the log lines. Many
 * output buffers start from odd values such as 7 or -5, so that bytes left unwritten, or written
 * outside the box, show up.
 */
#include "tessera/lip_contour.h"

#include "compute/f16.h"
#include "tessera/tessera_test_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using le::tessera::Box;
using le::tessera::LipContour;
using le::tessera::UnifiedPi;
using le::tessera::testing::errorOf;

// As used here, the arguments are the centre x and y and the half width and half height of the
// anchors, in keypoint units: lips(0, 0.25, 0.25, 0.125) spans pixels 48 to 80 across and 72 to 88
// down on a canvas of 128.
const auto& lips = le::tessera::testing::lipKeypoints;

// Eight vertices that reach 1 in each direction, so the stretched polygon touches the anchors'
// extents. They also fix the lip map at 2 * 8 = 16 rows.
const std::string kOctagon = "[[-1,0],[-0.7,-0.7],[0,-1],[0.7,-0.7],[1,0],[0.7,0.7],[0,1],[-0.7,0.7]]";

// Builds a template that is accepted as it stands. The extra text goes in just before the closing
// brace and so must start with a comma.
std::string tmpl(const std::string& extra = "", const std::string& canvas = "128") {
  return R"({"format":"lip-template-v1","edge":"outward","canvas":)" + canvas +
         R"(,"feather_px":4.0,"u_canon":)" + kOctagon + extra + "}";
}

std::string refusal(const std::string& text, int canvas = 128) {
  return errorOf([&] { LipContour::fromTemplateJson(text, canvas); });
}

// A text need only be right up to the member under test, since the first failed check decides the
// message. Changing the order of checks in the reader can therefore change these results.
TEST(LipContour, TemplateRefusals) {
  const std::string p = "lip_template.v1.json: ";
  const std::string map = R"(,"lip_map":{"schema":"lip-map-v1","kind":"anchor-linear")";
  const std::string zeros16 = "[0,0,0,0,0,0,0,0]";
  // W with a given first row and 15 more rows of 8 zeros.
  const auto wWith = [&](const std::string& first) {
    // Gives 16 rows, two per octagon vertex, where a valid row is 8 wide for x and y of the four
    // default anchors. Only row 0 varies, so its width or values alone decide the outcome.
    std::string w = "[" + first;
    for (int r = 1; r < 16; ++r) w += "," + zeros16;
    return w + "]";
  };
  const std::string w16 = wWith(zeros16);
  const std::string b16 = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  // The parser accepts nan, -inf and 1e999 as numbers, so such texts reach the template checks
  // rather than failing as JSON. Row -1.5 is reported as -1 because the message shows the value
  // with its fraction cut off.
  const struct {
    std::string text, message;
  } cases[] = {
      {"", "is not parseable JSON (teeth: JSON truncated)"},
      {"[]", "is not a JSON object"},
      {R"({"canvas":128})", "carries no string `format`"},
      {R"({"format":"lip-template-v2"})",
       "declares format 'lip-template-v2', not 'lip-template-v1' — this runtime cannot read it"},
      {R"({"format":"lip-template-v1","edge":"inward"})",
       "declares edge 'inward', and the contour feather is OUTWARD — refusing to serve a mask this runtime does "
       "not compute"},
      {R"({"format":"lip-template-v1","canvas":"128"})", "carries no numeric `canvas`"},
      {R"({"format":"lip-template-v1","canvas":256})",
       "was baked on a 256 canvas but this bundle composes on 128 — refusing to deform a polygon onto a canvas it "
       "does not name"},
      {R"({"format":"lip-template-v1","canvas":1e300})",
       "was baked on a 1e+300 canvas but this bundle composes on 128 — refusing to deform a polygon onto a canvas "
       "it does not name"},
      {R"({"format":"lip-template-v1","canvas":128})", "carries no numeric `feather_px`"},
      {R"({"format":"lip-template-v1","canvas":128,"feather_px":0})",
       "declares feather_px 0.000000, which is not positive"},
      {R"({"format":"lip-template-v1","canvas":128,"feather_px":nan})",
       "declares feather_px nan, which is not positive"},
      {R"({"format":"lip-template-v1","canvas":128,"feather_px":2})", "carries no non-empty `u_canon` array"},
      {R"({"format":"lip-template-v1","canvas":128,"feather_px":2,"u_canon":[]})",
       "carries no non-empty `u_canon` array"},
      {R"({"format":"lip-template-v1","canvas":128,"feather_px":2,"u_canon":[[0,1],[0,1,2]]})",
       "u_canon row 1 is not a 2-vector — this is not an nv x 2 template"},
      {tmpl(R"(,"lip_idx":[])"), "carries a `lip_idx` that is not a non-empty array"},
      {tmpl(R"(,"lip_idx":17)"), "carries a `lip_idx` that is not a non-empty array"},
      {tmpl(R"(,"lip_idx":[17,21])"), "lip_idx names keypoint row 21, and a kd row is 0..20"},
      {tmpl(R"(,"lip_idx":[-1.5])"), "lip_idx names keypoint row -1, and a kd row is 0..20"},
      {tmpl(R"(,"lip_idx":[-inf])"), "lip_idx names keypoint row -inf, and a kd row is 0..20"},
      {tmpl(R"(,"lip_idx":[1,2,3,4,5,6,7,8,9])"),
       "carries a `lip_idx` of 9 rows, and a contour anchors on at most 8 kd rows"},
      {tmpl(R"(,"lip_map":[])"), "lip_map is not a JSON object"},
      {tmpl(R"(,"lip_map":{"schema":"lip-map-v2"})"),
       "lip_map declares schema 'lip-map-v2', not 'lip-map-v1' — this runtime cannot evaluate it"},
      {tmpl(R"(,"lip_map":{"schema":1})"),
       "lip_map declares schema '?', not 'lip-map-v1' — this runtime cannot evaluate it"},
      {tmpl(R"(,"lip_map":{"schema":"lip-map-v1","kind":"affine"})"), "lip_map kind is not 'anchor-linear'"},
      {tmpl(map + R"(,"lip_idx":[17.5]})"), "lip_map lip_idx names a row outside 0..20"},
      {tmpl(map + R"(,"lip_idx":[21]})"), "lip_map lip_idx names a row outside 0..20"},
      {tmpl(map + R"(,"lip_idx":["17"]})"), "lip_map lip_idx names a row outside 0..20"},
      {tmpl(map + R"(,"lip_idx":[1,2,3,4,5,6,7,8,9]})"), "lip_map lip_idx is not 1..8 kd rows"},
      {tmpl(map + R"(,"lip_idx":[]})"), "lip_map lip_idx is not 1..8 kd rows"},
      {tmpl(map + R"(,"W":[]})"), "lip_map carries no W/b arrays"},
      {tmpl(map + R"(,"W":[],"b":{}})"), "lip_map carries no W/b arrays"},
      {tmpl(map + R"(,"W":[],"b":[1]})"), "lip_map W/b have 0/1 rows, not 2*nv=16"},
      {tmpl(map + R"(,"W":[[0,0,0,0,0,0,0,0,0]],"b":[1]})"), "lip_map W/b have 1/1 rows, not 2*nv=16"},
      {tmpl(map + R"(,"W":)" + w16.substr(0, w16.size() - 1) + ",[0]]" + R"(,"b":)" + b16.substr(0, b16.size() - 1) + ",0]}"),
       "lip_map W/b have 17/17 rows, not 2*nv=16"},
      {tmpl(map + R"(,"W":)" + wWith("[0]") + R"(,"b":)" + b16 + "}"),
       "lip_map W row 0 is not 8 wide"},
      {tmpl(map + R"(,"W":)" + wWith("[0,0,0,0,0,0,0,1e999]") + R"(,"b":)" + b16 + "}"),
       "lip_map carries a non-finite coefficient"},
      {tmpl(map + R"(,"W":)" + wWith(R"([0,0,0,0,0,0,0,"x"])") + R"(,"b":)" + b16 + "}"),
       "lip_map carries a non-finite coefficient"},
      {tmpl(map + R"(,"W":)" + w16 + R"(,"b":[nan,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})"),
       "lip_map carries a non-finite coefficient"},
      {tmpl(map + R"(,"W":)" + w16 + R"(,"b":)" + b16 + R"(,"canvas":256})"),
       "lip_map was fitted on another canvas than this bundle composes on"},
      {tmpl(map + R"(,"W":)" + w16 + R"(,"b":)" + b16 + R"(,"canvas":"128"})"),
       "lip_map was fitted on another canvas than this bundle composes on"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), p + c.message) << c.text;
  // Accepted forms.
  EXPECT_EQ(refusal(tmpl(map + R"(,"W":)" + w16 + R"(,"b":)" + b16 + R"(,"canvas":128.5})")), "");
  // An edge that is no string is passed over, 128.9 is cut to 128, and a single vertex is enough
  // for a template.
  EXPECT_EQ(refusal(R"({"format":"lip-template-v1","edge":3,"canvas":128.9,"feather_px":1,"u_canon":[[0,0]]})"), "");
  EXPECT_EQ(refusal(R"({"format":"lip-template-v1","canvas":128,"feather_px":1,"u_canon":[[0,0]]})"), "");
}

TEST(LipContour, ReadsTheTemplate) {
  // Values are read loosely: the string in u_canon becomes 0, and in lip_idx -0.5 becomes row 0,
  // 17.9 row 17 and the string row 0. Leading blanks and the trailing word do not matter.
  const LipContour c = LipContour::fromTemplateJson(
      R"(  {"format":"lip-template-v1","canvas":128,"feather_px":2.5,"u_canon":[[0.5,-0.5],["s",3]],"lip_idx":[-0.5,17.9,"x"]} tail)",
      128);
  EXPECT_EQ(c.canvas, 128);
  EXPECT_EQ(c.featherPx, 2.5f);
  EXPECT_EQ(c.nv, 2);
  EXPECT_EQ(c.uCanon, (std::vector<double>{0.5, -0.5, 0, 3}));
  EXPECT_EQ(c.lipIdx, (std::vector<int>{0, 17, 0}));
  EXPECT_TRUE(c.mapW.empty());
  EXPECT_EQ(c.mapCols, 0);
  EXPECT_EQ(LipContour::fromTemplateJson(tmpl(), 128).lipIdx, (std::vector<int>{17, 18, 19, 20}));
}

TEST(LipContour, TemplatePolygonUsesAnchorHalfExtents) {
  const LipContour c = LipContour::fromTemplateJson(tmpl(), 128);
  const std::vector<float> kp = lips(0.0f, 0.25f, 0.25f, 0.125f);
  std::vector<double> poly(16);
  c.polygon(kp.data(), poly.data());
  // Anchors at pixels x 48..80 (centre 64), y 72..88 (centre 80): half-extents 16 and 8.
  EXPECT_DOUBLE_EQ(poly[0], 64 - 16);
  EXPECT_DOUBLE_EQ(poly[1], 80);
  EXPECT_DOUBLE_EQ(poly[4], 64);
  EXPECT_DOUBLE_EQ(poly[5], 80 - 8);
  // Vertex 1 has u = -0.7, so its x is 64 - 11.2 = 52.8.
  EXPECT_DOUBLE_EQ(poly[2], 0.7 * -16 + 64);
  // Anchors sharing one column collapse the polygon onto it.
  const std::vector<float> line = lips(0.0f, 0.0f, 0.0f, 0.2f);
  // A half width of 0 leaves the scale at its floor of 1e-6, hence the tolerance. The polygon is
  // now a line in column 64 from y = 51.2 to 76.8; its outline still fills that column, so the
  // pixel at row 64 is 1.
  c.polygon(line.data(), poly.data());
  for (int v = 0; v < 8; ++v) EXPECT_NEAR(poly[2 * v], 64, 1e-6);
  std::vector<float> plane(128 * 128, -1.0f);
  c.contourF32Canvas(line.data(), plane.data());
  EXPECT_EQ(plane[64 * 128 + 64], 1.0f);
}

TEST(LipContour, MapPolygonIsAnchorLinear) {
  // Two vertices, anchors 5 and 6: vertex 0 = centroid + b + W f.
  const std::string text =
      R"({"format":"lip-template-v1","canvas":100,"feather_px":1,"u_canon":[[9,9],[9,9]],)"
      R"("lip_map":{"schema":"lip-map-v1","kind":"anchor-linear","lip_idx":[5,6],)"
      R"("W":[[1,0,0,0],[0,0,0,2],[0,0,0,0],[0.5,0.5,0.5,0.5]],"b":[1,2,3,4]}})";
  // The 9s in u_canon would show at once if the stretch were used in place of the map. The rows of
  // W pick the x offset of anchor 5, twice the y offset of anchor 6, nothing, and half the sum of
  // all four offsets.
  const LipContour c = LipContour::fromTemplateJson(text, 100);
  EXPECT_EQ(c.lipIdx, (std::vector<int>{5, 6}));
  EXPECT_EQ(c.mapCols, 4);
  EXPECT_EQ(c.mapB, (std::vector<double>{1, 2, 3, 4}));
  std::vector<float> kp(63, 0.0f);
  kp[5 * 3] = -0.2f;  // pixel x = 40
  kp[5 * 3 + 1] = 0.1f;
  kp[6 * 3] = 0.2f;  // pixel x = 60
  kp[6 * 3 + 1] = -0.1f;
  std::vector<double> poly(4);
  c.polygon(kp.data(), poly.data());
  // 0.2f is not exactly 0.2, so the expected pixels are worked out from the same float widened to
  // double.
  const double px0 = (double(-0.2f) + 1) * 50, px1 = (double(0.2f) + 1) * 50;
  const double py0 = (double(0.1f) + 1) * 50, py1 = (double(-0.1f) + 1) * 50;
  const double cx = (px0 + px1) / 2, cy = (py0 + py1) / 2;
  const double f[4] = {px0 - cx, py0 - cy, px1 - cx, py1 - cy};
  EXPECT_DOUBLE_EQ(poly[0], cx + (1 + f[0]));
  EXPECT_DOUBLE_EQ(poly[1], cy + (2 + 2 * f[3]));
  EXPECT_DOUBLE_EQ(poly[2], cx + 3);
  EXPECT_DOUBLE_EQ(poly[3], cy + (((4 + 0.5 * f[0]) + 0.5 * f[1]) + 0.5 * f[2]) + 0.5 * f[3]);
  // A shape that does not fit the template is refused by attachMap.
  LipContour d = c;
  const double w[4] = {0, 0, 0, 0}, b[2] = {0, 0};
  const int rows[2] = {1, 2};
  EXPECT_THROW(d.attachMap(w, b, 2, 4, rows, 2), std::runtime_error);
}

// The fill as first written: every Bresenham point walked, then the spans.
std::vector<uint8_t> referenceFill(const std::vector<double>& poly, const Box& b) {
  const int64_t w = b.x1 - b.x0, h = b.y1 - b.y0;
  std::vector<uint8_t> out(w * h, 0);
  const int nv = static_cast<int>(poly.size() / 2);
  std::vector<int64_t> X(nv), Y(nv);
  for (int v = 0; v < nv; ++v) {
    // nearbyint follows the current rounding mode, by default halves to even as in the code under
    // test. No limit is needed, since the random coordinates stay between -150 and 250.
    X[v] = static_cast<int64_t>(std::nearbyint(poly[2 * v])) - b.x0;
    Y[v] = static_cast<int64_t>(std::nearbyint(poly[2 * v + 1])) - b.y0;
  }
  std::vector<std::pair<int, int>> edges;
  for (int v = 1; v < nv; ++v) edges.push_back({v - 1, v});
  edges.push_back({nv - 1, 0});
  for (auto [a, c] : edges) {
    int64_t x0 = X[a], y0 = Y[a], x1 = X[c], y1 = Y[c];
    if (x1 < x0) {
      std::swap(x0, x1);
      std::swap(y0, y1);
    }
    const int64_t dx = x1 - x0, dy = std::llabs(y1 - y0), ys = y1 < y0 ? -1 : 1;
    int64_t x = x0, y = y0;
    const auto plot = [&] {
      if (x >= 0 && x < w && y >= 0 && y < h) out[y * w + x] = 255;
    };
    if (dx >= dy) {
      // A negative error term moves y before the next point. With dx = 4 and dy = 2 it runs 0, -4,
      // 0, -4, 0 and the y offsets are 0, 0, 1, 1, 2, the same as from drawLine's closed form.
      int64_t err = dx - 2 * dy;
      for (int64_t i = 0; i <= dx; ++i) {
        plot();
        ++x;
        if (err < 0) {
          y += ys;
          err += 2 * dx - 2 * dy;
        } else {
          err -= 2 * dy;
        }
      }
    } else {
      int64_t err = dy - 2 * dx;
      for (int64_t i = 0; i <= dy; ++i) {
        plot();
        y += ys;
        if (err < 0) {
          ++x;
          err += 2 * dy - 2 * dx;
        } else {
          err -= 2 * dx;
        }
      }
    }
  }
  struct E {
    int64_t ylo, yhi, xfix, slope;
  };
  std::vector<E> et;
  int64_t ymin = h, ymax = 0;
  for (auto [a, c] : edges) {
    if (Y[a] == Y[c]) continue;
    const int lo = Y[a] < Y[c] ? a : c, hi = lo == a ? c : a;
    et.push_back({Y[lo], Y[hi], X[lo] << 16, ((X[hi] - X[lo]) << 16) / (Y[hi] - Y[lo])});
    ymin = std::min(ymin, Y[lo]);
    ymax = std::max(ymax, Y[hi]);
  }
  for (int64_t y = std::max<int64_t>(0, ymin); y < std::min(h, ymax); ++y) {
    std::vector<int64_t> xs;
    for (const E& e : et)
      if (e.ylo <= y && y < e.yhi) xs.push_back(e.xfix + (y - e.ylo) * e.slope);
    std::sort(xs.begin(), xs.end());
    for (size_t i = 0; i + 1 < xs.size(); i += 2) {
      // Both ends are fixed point with 16 fraction bits: adding 65535 before the shift rounds the
      // left end up, and the plain shift rounds the right end down.
      int64_t xl = (xs[i] + 65535) >> 16, xr = xs[i + 1] >> 16;
      xl = std::max<int64_t>(xl, 0);
      xr = std::min<int64_t>(xr, w - 1);
      for (int64_t x = xl; x <= xr; ++x) out[y * w + x] = 255;
    }
  }
  return out;
}

TEST(LipContour, ScanlineFillMatchesTheReferenceWalk) {
  // The fixed seed lets a failing trial be repeated. Coordinates reach 150 beyond either side of
  // the canvas of 100, so edges get cut on all four sides, and counts of one or two vertices give
  // points and lines.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coord(-150.0, 250.0);
  std::uniform_int_distribution<int> count(1, 9);
  for (int trial = 0; trial < 400; ++trial) {
    const int nv = count(rng);
    // The canonical shape plays no part, as the vertices are passed in directly; only nv matters
    // here.
    const std::vector<double> u(2 * nv, 0.0);
    const int idx[1] = {0};
    const LipContour c(100, 3.0f, u.data(), nv, idx, 1);
    std::vector<double> poly(2 * nv);
    for (double& p : poly) p = coord(rng);
    // The polygon's own box, a box that starts away from 0 and may cut the polygon, and the full
    // canvas.
    const Box boxes[] = {c.box(poly.data()), Box{10, 20, 70, 90}, Box{0, 0, 100, 100}};
    for (const Box& b : boxes) {
      if (b.empty()) continue;
      std::vector<uint8_t> got((b.x1 - b.x0) * (b.y1 - b.y0), 7);
      c.fillScanline(poly.data(), b, got.data());
      ASSERT_EQ(got, referenceFill(poly, b)) << "trial " << trial;
    }
  }
  // Vertices round halves to even before filling: 10.5 -> 10 and 11.5 -> 12.
  const std::vector<double> u = {0, 0, 0, 0};
  const int idx[1] = {0};
  const LipContour c(40, 1.0f, u.data(), 2, idx, 1);
  // Both edges are horizontal and add no spans, so the three lit pixels come from the outline
  // alone.
  const double seg[4] = {10.5, 5.0, 11.5, 5.0};
  const Box b{0, 0, 40, 40};
  std::vector<uint8_t> out(1600);
  c.fillScanline(seg, b, out.data());
  std::vector<int> lit;
  for (int x = 0; x < 40; ++x)
    if (out[5 * 40 + x]) lit.push_back(x);
  EXPECT_EQ(lit, (std::vector<int>{10, 11, 12}));
}

TEST(LipContour, FeatherFallsOutward) {
  const std::vector<double> u = {-1, -1, 1, -1, 1, 1, -1, 1};
  const int idx[4] = {17, 18, 19, 20};
  const LipContour c(64, 4.0f, u.data(), 4, idx, 4);
  // The vertices are given in pixels, a square from 20 to 40, so the distances can be counted by
  // hand.
  const double poly[8] = {20, 20, 40, 20, 40, 40, 20, 40};
  const Box b = c.box(poly);
  EXPECT_EQ(b.x0, 14);  // floor(20 - 6)
  EXPECT_EQ(b.x1, 47);  // ceil(40 + 6) + 1
  std::vector<float> plane(64 * 64, -5.0f);
  c.contourF32(poly, b, plane.data());
  EXPECT_EQ(plane[30 * 64 + 30], 1.0f);
  EXPECT_EQ(plane[20 * 64 + 20], 1.0f);
  // Column 41 is one side step from the filled edge at 40: t = 0.76125, and smoothstep gives about
  // 0.856.
  const float t = 1.0f - 0.955f / 4.0f;
  EXPECT_EQ(plane[30 * 64 + 41], t * t * (3.0f - 2.0f * t));
  EXPECT_EQ(plane[30 * 64 + 45], 0.0f);             // 5 * 0.955 > 4
  EXPECT_EQ(plane[30 * 64 + 13], -5.0f);            // outside the box: untouched
  EXPECT_LT(plane[19 * 64 + 19], plane[30 * 64 + 41]);  // the diagonal step is longer
}

TEST(LipContour, OffCanvasPolygonGivesZeros) {
  const LipContour c = LipContour::fromTemplateJson(tmpl(), 128);
  const UnifiedPi pi = UnifiedPi::fromManifestJson(
      R"({"unified":{"pi":{"mode":"prop","prop_gate_scale":1,"lip_idx":[17,18,19,20],"lip_geom_params":[0.05,0.08,0.015]}}})",
      128);
  // A centre of 3 lands at pixel (3 + 1) * 64 = 256 and -3 at -128, both beyond the feather's
  // reach. NaN has to end in the same empty box.
  for (const float x : {3.0f, -3.0f, 1e30f, NAN}) {
    const std::vector<float> kp = lips(x, x, 0.2f, 0.05f);
    std::vector<double> poly(16);
    c.polygon(kp.data(), poly.data());
    EXPECT_TRUE(c.box(poly.data()).empty()) << x;
    std::vector<float> plane(128 * 128, 0.5f);
    c.contourF32Canvas(kp.data(), plane.data());
    EXPECT_EQ(*std::max_element(plane.begin(), plane.end()), 0.0f) << x;
    std::vector<uint8_t> mask(128 * 128, 200);
    c.deliveredU8(kp.data(), pi, mask.data());
    EXPECT_EQ(*std::max_element(mask.begin(), mask.end()), 0) << x;
    std::fill(mask.begin(), mask.end(), 200);
    // With no contour on the canvas the whole region is cleared, while bytes beyond it keep their
    // 200.
    EXPECT_FALSE(c.shrinkU8InPlace(kp.data(), Box{10, 20, 30, 40}, mask.data()));
    for (int y = 0; y < 128; ++y)
      for (int i = 0; i < 128; ++i)
        ASSERT_EQ(mask[y * 128 + i], (i >= 10 && i < 30 && y >= 20 && y < 40) ? 0 : 200) << x;
  }
}

TEST(LipContour, DeliveredMasks) {
  const LipContour c = LipContour::fromTemplateJson(tmpl(), 128);
  const UnifiedPi pi = UnifiedPi::fromManifestJson(
      R"({"unified":{"pi":{"mode":"prop","prop_gate_scale":1.1,"lip_idx":[17,18,19,20],"lip_geom_params":[0.05,0.08,0.015]}}})",
      128);
  const std::vector<float> kp = lips(0.05f, 0.3f, 0.25f, 0.06f);
  // The masks a and b start from different values, so they agree only if both calls replace what
  // was there.
  std::vector<uint8_t> a(128 * 128, 3), b(128 * 128, 4), compose(128 * 128);
  c.deliveredU8(kp.data(), pi, a.data());
  int dy = 0, dx = 0;
  ASSERT_TRUE(c.deliveredU8AndShift(kp.data(), pi, 60.0, 80.0, b.data(), dy, dx));
  EXPECT_EQ(a, b);
  // The expected mask is put together from its parts: the lower of compose byte and quantised
  // contour, pixel by pixel.
  pi.piU8(kp.data(), compose.data());
  std::vector<float> contour(128 * 128);
  c.contourF32Canvas(kp.data(), contour.data());
  int cut = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i], std::min(compose[i], le::simd::quantU8Scalar(contour[i]))) << i;
    cut += a[i] < compose[i];
  }
  EXPECT_GT(cut, 0);  // the contour is tighter than the ellipse somewhere
  int sy = 0, sx = 0;
  std::vector<uint8_t> plain(128 * 128);
  // The shift equals that of the uncut compose mask, so cutting to the contour does not move it.
  ASSERT_TRUE(pi.piU8AndShift(kp.data(), 60.0, 80.0, plain.data(), sy, sx));
  EXPECT_EQ(dy, sy);
  EXPECT_EQ(dx, sx);

  // No compose-mask pixel of 128 or more (its row 0 is off the canvas while
  // the contour's anchors are on it): false, shifts untouched.
  std::vector<float> apart = kp;
  // Row 0 goes to pixel (5 + 1) * 64 = 384. The compose mask here names row 0 alone, while the
  // contour still uses rows 17 to 20.
  apart[0] = apart[1] = 5.0f;
  const UnifiedPi away = UnifiedPi::fromManifestJson(
      R"({"unified":{"pi":{"mode":"prop","prop_gate_scale":1,"lip_idx":[0],"lip_geom_params":[0.05,0.08,0]}}})", 128);
  dy = dx = 77;
  EXPECT_FALSE(c.deliveredU8AndShift(apart.data(), away, 0, 0, b.data(), dy, dx));
  EXPECT_EQ(dy, 77);
  EXPECT_EQ(dx, 77);
}

TEST(LipContour, DeliveryMaskLines) {
  const LipContour c = LipContour::fromTemplateJson(tmpl(), 128);
  const std::string contourLine =
      "[borrow] delivery mask: LIP CONTOUR (8 verts, feather 4.0 px) — the ellipse is not reachable in this session\n";
  const std::string ellipseLine =
      "[borrow] !!! delivery mask: ELLIPSE — this bundle carries no lip_template.v1.json, so it serves the "
      "over-covering elliptical mask the contour replaces. BACKFILL IT: models/lumeth-2/tools/bake_lip_templates\n";
  // The value matters, not just the presence: quiet set to 0 silences nothing, and debug set to 0
  // does not undo quiet.
  const struct {
    const char* quiet;
    const char* debug;
    bool shown;
  } cases[] = {{nullptr, nullptr, true}, {"1", nullptr, false}, {"1", "1", true}, {"0", nullptr, true}, {"1", "0", false}};
  for (const auto& k : cases) {
    // The environment changes between calls in one process, so the stream choice has to be made
    // anew each time and not remembered.
    k.quiet ? setenv("VELMORA_ENGINE_QUIET", k.quiet, 1) : unsetenv("VELMORA_ENGINE_QUIET");
    k.debug ? setenv("VELMORA_DEBUG", k.debug, 1) : unsetenv("VELMORA_DEBUG");
    // The contour line is expected in this capture too, so diag_stream must lead to standard error
    // when it is not quiet.
    testing::internal::CaptureStderr();
    le::tessera::logDeliveryMask(&c);
    le::tessera::logDeliveryMask(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, (k.shown ? contourLine : "") + ellipseLine) << (k.quiet ? k.quiet : "-");
  }
  // Environment variables outlive the test and could silence later ones in the same process.
  unsetenv("VELMORA_ENGINE_QUIET");
  unsetenv("VELMORA_DEBUG");
}

}  // namespace
