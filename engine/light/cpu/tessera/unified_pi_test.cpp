/*
 * Checks the compose mask from the manifest text up to the final 8-bit plane. The tests start from
 * one small manifest, edit its text to reach a given branch, and fit masks to synthetic lip
 * keypoints whose centre and spread are known. One group covers parsing and the exact refusal
 * messages, another the ellipses, boxes, centroid and shift, and the last the choice of corpus
 * geometry and the rounding helpers. Output buffers are often filled with a marker value first, so
 * a pixel or result that was left unwritten shows up. Many comparisons are exact on floats, so
 * reordering arithmetic in the mask code can fail them.
 */
#include "tessera/unified_pi.h"

#include "compute/f16.h"
#include "tessera/tessera_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using le::tessera::Box;
using le::tessera::UnifiedPi;
using le::tessera::testing::errorOf;

// Called as lips(centre x, centre y, half-width, half-height) in normalised units; one call gives
// the 63 floats of a frame.
const auto& lips = le::tessera::testing::lipKeypoints;

// `extra` is spliced in straight after the pi value, so it has to begin with its own comma.
std::string manifest(const std::string& pi, const std::string& extra = "") {
  return R"({"format":"le-bundle-v0","unified":{"pi":)" + pi + extra + "}}";
}

// The tests edit this text by searching it: the first "false" is the corner_recovery value, and
// "prop_gate_scale":1.2 is replaced as a run of 21 characters. Changing the spelling or the order
// of keys here breaks those edits.
const std::string kPi =
    R"({"mode":"prop","corner_recovery":false,"prop_gate_scale":1.2,"lip_idx":[17,18,19,20],)"
    R"("lip_geom_params":[0.05,0.08,0.015]})";

// Gives the error text, or an empty string when the manifest is accepted.
std::string refusal(const std::string& text, int canvas = 512) {
  return errorOf([&] { UnifiedPi::fromManifestJson(text, canvas); });
}

TEST(UnifiedPi, ReadsTheUnifiedBlock) {
  // The stated canvas 512.7 is accepted for 512, so its fraction is dropped before the comparison.
  const UnifiedPi u = UnifiedPi::fromManifestJson(manifest(kPi, R"(,"crop":{"canvas":512.7})"), 512);
  EXPECT_EQ(u.canvas, 512);
  EXPECT_EQ(u.mode, "prop");
  EXPECT_FALSE(u.cornerRecovery);
  EXPECT_EQ(u.propGateScale, 1.2f);
  EXPECT_EQ(u.lipIdx, (std::vector<int>{17, 18, 19, 20}));
  EXPECT_EQ(u.padX, 0.05f);
  EXPECT_EQ(u.padY, 0.08f);
  EXPECT_EQ(u.down, 0.015f);
  ASSERT_EQ(u.gridX.size(), 512u);
  EXPECT_EQ(u.gridX.front(), -1.0f);
  EXPECT_EQ(u.gridX.back(), 1.0f);
  EXPECT_EQ(u.gridX, u.gridY);
  // A canvas of one pixel has no step between -1 and 1; its grid is the single value -1.
  EXPECT_EQ(UnifiedPi::fromManifestJson(manifest(kPi), 1).gridX, std::vector<float>{-1.0f});

  const struct {
    std::string value;
    bool on;
  } corners[] = {{"true", true}, {"false", false}, {"\"lip_landmark_half\"", true}};
  // The string value is a named recovery variant and counts as on, just like true.
  for (const auto& c : corners) {
    std::string pi = kPi;
    pi.replace(pi.find("false"), 5, c.value);
    EXPECT_EQ(UnifiedPi::fromManifestJson(manifest(pi), 512).cornerRecovery, c.on) << c.value;
  }
  // Fractions truncate toward zero; a non-number element reads as row 0.
  const UnifiedPi t = UnifiedPi::fromManifestJson(
      manifest(R"({"mode":"prop","prop_gate_scale":"x","lip_idx":[-0.5,17.9,"a"],"lip_geom_params":[1,2,3]})"), 64);
  EXPECT_EQ(t.lipIdx, (std::vector<int>{0, 17, 0}));
  // A gate scale of the wrong type reads as 0 and is not refused, unlike a missing one.
  EXPECT_EQ(t.propGateScale, 0.0f);
  EXPECT_FALSE(t.cornerRecovery);
}

TEST(UnifiedPi, BadBlocksAreRefused) {
  const std::string noUnified =
      "teeth-pi: manifest has no `unified` block — this bundle predates the unified compose and cannot state the "
      "pi geometry it was baked with; refusing to guess one";
  // Cuts one key and its value out of kPi. The value ends at the next comma followed by a quote,
  // so commas between array numbers don't stop it early. For the last key the cut runs to the
  // closing brace, and the comma left in front of that brace is then removed to keep the JSON
  // valid.
  const auto without = [](const std::string& key) {
    std::string pi = kPi;
    const size_t at = pi.find("\"" + key + "\"");
    size_t stop = pi.find(",\"", at + 1);
    if (stop == std::string::npos) stop = pi.size() - 1;
    pi.erase(at, stop - at + (pi[stop] == ',' ? 1 : 0));
    if (pi[pi.size() - 2] == ',') pi.erase(pi.size() - 2, 1);
    return pi;
  };
  // Many rows carry just enough keys to reach the check they are about, which also pins the order
  // of the checks: mode, corner_recovery, prop_gate_scale, lip_idx, lip_geom_params, then the crop
  // canvas. For example, {"mode":3} must complain about the mode and not about the keys it lacks.
  const struct {
    std::string text, message;
  } cases[] = {
      {"", "teeth: JSON truncated"},
      {R"({"format":"le-bundle-v0"})", noUnified},
      {"[1]", noUnified},
      {R"({"unified":5})", "teeth: member JSON lacks key 'pi'"},
      {R"({"unified":{"pi":[]}})", "teeth: member JSON lacks key 'mode'"},
      {manifest(without("mode")), "teeth: member JSON lacks key 'mode'"},
      {manifest(without("prop_gate_scale")), "teeth: member JSON lacks key 'prop_gate_scale'"},
      {manifest(without("lip_idx")), "teeth: member JSON lacks key 'lip_idx'"},
      {manifest(without("lip_geom_params")), "teeth: member JSON lacks key 'lip_geom_params'"},
      {manifest(R"({"mode":3})"), "teeth-pi: unified.pi.mode is not a string"},
      {manifest(R"({"mode":"ellipse"})"),
       "teeth-pi: unified.pi.mode 'ellipse' is a compose-mask geometry this port cannot name — fail loud, never "
       "adapt (the stamped-geometry rule)"},
      {manifest(R"({"mode":"prop","corner_recovery":1})"),
       "teeth-pi: unknown unified.pi.corner_recovery — a compose-mask geometry a consumer cannot name must never "
       "be guessed"},
      {manifest(R"({"mode":"prop","corner_recovery":"full"})"),
       "teeth-pi: unknown unified.pi.corner_recovery — a compose-mask geometry a consumer cannot name must never "
       "be guessed"},
      {manifest(R"({"mode":"prop","prop_gate_scale":1,"lip_idx":[]})"),
       "teeth-pi: unified.pi.lip_idx is not a non-empty array"},
      {manifest(R"({"mode":"prop","prop_gate_scale":1,"lip_idx":17})"),
       "teeth-pi: unified.pi.lip_idx is not a non-empty array"},
      {manifest(R"({"mode":"prop","prop_gate_scale":1,"lip_idx":[17,21]})"),
       "teeth-pi: unified.pi.lip_idx names keypoint row 21, and a kd row is 0..20"},
      {manifest(R"({"mode":"prop","prop_gate_scale":1,"lip_idx":[-1]})"),
       "teeth-pi: unified.pi.lip_idx names keypoint row -1, and a kd row is 0..20"},
      {manifest(R"({"mode":"prop","prop_gate_scale":1,"lip_idx":[1e300]})"),
       "teeth-pi: unified.pi.lip_idx names keypoint row 1e+300, and a kd row is 0..20"},
      {manifest(R"({"mode":"prop","prop_gate_scale":1,"lip_idx":[nan]})"),
       "teeth-pi: unified.pi.lip_idx names keypoint row nan, and a kd row is 0..20"},
      {manifest(R"({"mode":"prop","prop_gate_scale":1,"lip_idx":[17],"lip_geom_params":[1,2,3,4]})"),
       "teeth-pi: unified.pi.lip_geom_params must be [pad_x, pad_y, down]"},
      {manifest(R"({"mode":"prop","prop_gate_scale":1,"lip_idx":[17],"lip_geom_params":{}})"),
       "teeth-pi: unified.pi.lip_geom_params must be [pad_x, pad_y, down]"},
      {manifest(kPi, R"(,"crop":{"canvas":256})"), "teeth-pi: engine renders at canvas 512 but unified.crop.canvas is 256"},
      {manifest(kPi, R"(,"crop":{"canvas":1e30})"),
       "teeth-pi: engine renders at canvas 512 but unified.crop.canvas is 1e+30"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
  // A crop without a canvas, or no crop at all, is accepted.
  EXPECT_EQ(refusal(manifest(kPi, R"(,"crop":{"side":3})")), "");
  EXPECT_EQ(refusal(manifest(kPi)), "");
}

TEST(UnifiedPi, GateOpensWithTheVerticalSpread) {
  const UnifiedPi u = UnifiedPi::fromManifestJson(manifest(kPi), 128);
  // The gate stays shut up to a half-height of 0.02, is half open at 0.025 and fully open from
  // 0.03. Rows on the ramp get a tolerance because their float division is inexact.
  const struct {
    float hh, weight, tolerance;
  } cases[] = {{0.0f, 0, 0}, {0.015f, 0, 0}, {0.02f, 0, 0}, {0.025f, 0.5f, 1e-4f}, {0.03f, 1, 1e-5f}, {0.05f, 1, 0}};
  for (const auto& c : cases) {
    const std::vector<float> kp = lips(0.0f, 0.0f, 0.2f, c.hh);
    float w = -1;
    const UnifiedPi::EllParams g = u.gateParams(kp.data(), w);
    EXPECT_NEAR(w, c.weight, c.tolerance) << c.hh;
    EXPECT_EQ(g.ax, 0.2f * 1.2f);
    // The floor of 0.004 applies before the scale, so a closed mouth gives 0.004 * 1.2 = 0.0048.
    EXPECT_EQ(g.ay, std::max(0.004f, c.hh) * 1.2f);
    // Sharpness is the geometric mean of the half-axes times twice the canvas. For a half-height
    // of 0.05 that is sqrt(0.24 * 0.06) * 256 = 0.12 * 256 = 30.72.
    EXPECT_EQ(g.sharp, std::sqrt(g.ax * g.ay) * 256.0f);
  }
  // With the gate closed the mask is the lip ellipse alone.
  const std::vector<float> kp = lips(0.1f, 0.0f, 0.2f, 0.02f);
  std::vector<float> lip(128 * 128);
  std::vector<uint8_t> pi(128 * 128);
  u.lipMask(kp.data(), lip.data());
  u.piU8(kp.data(), pi.data());
  // Byte equality means a shut gate may not add even one grey level to the lip ellipse.
  for (size_t i = 0; i < pi.size(); ++i) ASSERT_EQ(pi[i], le::simd::quantU8Scalar(lip[i])) << i;
}

TEST(UnifiedPi, EllipsesAndBoxes) {
  const UnifiedPi u = UnifiedPi::fromManifestJson(manifest(kPi), 256);
  const std::vector<float> kp = lips(0.05f, 0.2f, 0.18f, 0.06f);
  const UnifiedPi::EllParams e = u.lipParams(kp.data());
  EXPECT_FLOAT_EQ(e.cx, 0.05f);
  EXPECT_FLOAT_EQ(e.cy, 0.2f + 0.015f);
  EXPECT_FLOAT_EQ(e.ax, 0.18f + 0.05f);
  EXPECT_FLOAT_EQ(e.ay, 0.06f + 0.08f);
  // Smallest half-axes hold for a collapsed mouth.
  const std::vector<float> dot = lips(0, 0, 0, 0);
  // The padding alone would give a half-width of 0.05, so the floor of 0.1 takes over.
  EXPECT_EQ(u.lipParams(dot.data()).ax, 0.1f);
  float w = 0;
  // The gate's floor is scaled as well, whereas the lip ellipse's floor is used as it is.
  EXPECT_EQ(u.gateParams(dot.data(), w).ax, 0.004f * 1.2f);

  // The ellipse is 1 well inside, 0 outside, and vanishes outside its box.
  std::vector<float> plane(256 * 256);
  u.lipMask(kp.data(), plane.data());
  const Box b = u.ellBox(e);
  EXPECT_FALSE(b.empty());
  // Maps -1..1 to pixels 0..255, hence the factor 255 / 2 = 127.5. The centre (0.05, 0.215) lands
  // on column 134 and row 155.
  const int ci = static_cast<int>(std::lround((e.cx + 1) * 127.5)), cj = static_cast<int>(std::lround((e.cy + 1) * 127.5));
  EXPECT_EQ(plane[cj * 256 + ci], 1.0f);
  // The value must be exactly 0 here, not just small: a mask computed only inside its box can
  // equal the whole-canvas one only if nothing is lost outside.
  for (int j = 0; j < 256; ++j)
    for (int i = 0; i < 256; ++i)
      if (i < b.x0 || i >= b.x1 || j < b.y0 || j >= b.y1) {
        ASSERT_EQ(plane[j * 256 + i], 0.0f) << i << "," << j;
      }

  // Boxed and whole-canvas masks agree, also for a negative gate scale (the
  // gate ellipse keeps its size); corner recovery only grows the ellipse.
  const std::vector<float> open = lips(0.05f, 0.2f, 0.18f, 0.2f);
  // A variant that begins with a quote replaces the gate scale; the others replace the
  // corner_recovery value.
  for (const std::string& variant : {std::string("false"), std::string("true"), std::string("\"prop_gate_scale\":-2.5")}) {
    std::string pi = kPi;
    if (variant[0] == '"')
      pi.replace(pi.find("\"prop_gate_scale\":1.2"), 21, variant);
    else
      pi.replace(pi.find("false"), 5, variant);
    const UnifiedPi c = UnifiedPi::fromManifestJson(manifest(pi), 256);
    // The marker 7 exposes a boxed call that leaves pixels outside its box unwritten, since the
    // whole-canvas mask has zeros there.
    std::vector<uint8_t> whole(256 * 256, 7), boxed(256 * 256, 7);
    c.piU8(open.data(), whole.data());
    c.piU8Boxed(open.data(), boxed.data());
    EXPECT_EQ(whole, boxed) << variant;
    float w = 0;
    c.gateParams(open.data(), w);
    // A half-height of 0.2 is far above the ramp, so the gate is fully open, and the sign of the
    // scale has no say in the weight.
    EXPECT_EQ(w, 1.0f);
  }
  std::string pi = kPi;
  pi.replace(pi.find("false"), 5, "true");
  const UnifiedPi c = UnifiedPi::fromManifestJson(manifest(pi), 256);
  // Lip rows on the corners of a rectangle lie outside the padded ellipse;
  // recovery grows it until each has about five pixels to spare.
  std::vector<float> box(63, 0.0f);
  const float corners[4][2] = {{-0.3f, -0.2f}, {0.3f, -0.2f}, {-0.3f, 0.2f}, {0.3f, 0.2f}};
  // Rows 17 to 20 are the ones kPi lists in lip_idx; the other rows stay at zero and must not
  // affect the fit.
  for (int i = 0; i < 4; ++i) {
    box[(17 + i) * 3] = corners[i][0];
    box[(17 + i) * 3 + 1] = corners[i][1];
  }
  const UnifiedPi::EllParams plain = u.lipParams(box.data());
  const UnifiedPi::EllParams grown = c.lipParams(box.data());
  // The ellipse is shifted down, so the lower corners are the nearer ones (0.185 from the centre
  // line against 0.215 for the upper). If a lower corner is already outside, all four are. With
  // half-axes of 0.35 and 0.28 its distance is about 1.08.
  EXPECT_GT(std::hypot(0.3f / plain.ax, (0.2f - plain.cy) / plain.ay), 1.0f);
  EXPECT_GT(grown.ax, plain.ax);
  // Both half-axes grow by one common factor, so recovery keeps the ellipse's proportions.
  EXPECT_EQ(grown.ax / plain.ax, grown.ay / plain.ay);
  for (const auto& k : corners)
    EXPECT_LT(std::hypot((k[0] - grown.cx) / grown.ax, (k[1] - grown.cy) / grown.ay), 1.0f);
}

TEST(UnifiedPi, OffCanvasKeypointsGiveEmptyMasks) {
  const UnifiedPi u = UnifiedPi::fromManifestJson(manifest(kPi), 64);
  // The list goes from just off the canvas to values that do not fit an int at all. NaN matters
  // separately, because it fails every ordered comparison and can slip past a simple range test.
  for (const float x : {5.0f, -7.0f, 1e30f, NAN, INFINITY}) {
    const std::vector<float> kp = lips(x, x, 0.2f, 0.05f);
    std::vector<uint8_t> pi(64 * 64, 9);
    // The shift outputs must keep these markers when the call returns false, while the plane is
    // still cleared from 9 to 0.
    int dy = 123, dx = 456;
    EXPECT_FALSE(u.piU8AndShift(kp.data(), 10, 10, pi.data(), dy, dx)) << x;
    EXPECT_EQ(dy, 123);
    EXPECT_EQ(dx, 456);
    for (uint8_t v : pi) ASSERT_EQ(v, 0) << x;
    const Box s = u.supportBox(kp.data());
    // The box has to stay within the canvas even for NaN or infinite centres, as it bounds loops
    // over the plane.
    EXPECT_TRUE(s.x0 >= 0 && s.y0 >= 0 && s.x1 <= 64 && s.y1 <= 64) << x;
  }
}

TEST(UnifiedPi, ShiftRoundsHalvesToEven) {
  const UnifiedPi u = UnifiedPi::fromManifestJson(manifest(kPi), 128);
  const std::vector<float> kp = lips(0.03f, 0.1f, 0.2f, 0.05f);
  std::vector<uint8_t> pi(128 * 128);
  double cx = 0, cy = 0;
  u.piU8Boxed(kp.data(), pi.data());
  // Measures the unshifted centroid first, so each row below can place its reference a known
  // distance away.
  ASSERT_TRUE(u.piU8Centroid(pi.data(), u.supportBox(kp.data()), cx, cy));
  const struct {
    double off;
    int shift;
  } cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-1.5, -2}, {0.49, 0}, {0.51, 1}, {-3.0, -3}};
  for (const auto& c : cases) {
    int dy = 99, dx = 99;
    // The shift is the centroid minus the reference, so a reference 1.5 pixels before the centroid
    // asks for 1.5 and gets 2, and 2.5 also gets 2. At this size both subtractions are exact in
    // double, so the halves stay true halves.
    ASSERT_TRUE(u.piU8AndShift(kp.data(), cx - c.off, cy - c.off, pi.data(), dy, dx));
    EXPECT_EQ(dy, c.shift) << c.off;
    EXPECT_EQ(dx, c.shift) << c.off;
  }
}

TEST(UnifiedPi, ShrunkByTheContour) {
  const UnifiedPi u = UnifiedPi::fromManifestJson(manifest(kPi), 64);
  const std::vector<float> kp = lips(0.0f, 0.0f, 0.3f, 0.05f);
  std::vector<uint8_t> full(64 * 64), cut(64 * 64, 5);
  u.piU8(kp.data(), full.data());
  std::vector<float> contour(64 * 64, 0.0f);
  // The contour covers rows 20 to 39, at full strength on the left half and a quarter on the
  // right.
  for (int j = 20; j < 40; ++j)
    for (int i = 0; i < 64; ++i) contour[j * 64 + i] = i < 32 ? 1.0f : 0.25f;
  // The box starts below the contour's first rows, so rows 20 to 24 test the box and rows from 40
  // on test the contour.
  const Box region{10, 25, 64, 64};
  u.piU8ShrunkBy(kp.data(), contour.data(), region, cut.data());
  for (int j = 0; j < 64; ++j)
    for (int i = 0; i < 64; ++i) {
      const uint8_t got = cut[j * 64 + i];
      if (i < 10 || j < 25 || j >= 40) {
        ASSERT_EQ(got, 0) << i << "," << j;
      } else if (i < 32) {
        ASSERT_EQ(got, full[j * 64 + i]) << i << "," << j;
      } else {
        // The two masks combine by minimum, not by product: a pixel of 200 becomes 64 here, where
        // a product would give about 50.
        ASSERT_EQ(got, std::min<int>(full[j * 64 + i], 64)) << i << "," << j;  // 0.25 quantises to 64
      }
    }
}

TEST(UnifiedPiCorpus, DistanceChoice) {
  const char* names[3] = {"v1", "v2", "v3"};
  // The gap to the runner-up may be exactly 3: {2, 5, 20} is accepted while {2, 4.5, 20} is
  // refused. The 8 px limit comes first, so {8.5, 12, 20} reports no match although its gap is
  // wide enough. NaN distances must end in a refusal too, not in an arbitrary index.
  const struct {
    double d[3];
    int pick;
    std::string message;
  } cases[] = {
      {{2.0, 6.0, 9.0}, 0, ""},
      {{9.0, 6.0, 2.0}, 2, ""},
      {{2.0, 5.0, 20.0}, 0, ""},
      {{5.0, 2.0, 5.0}, 1, ""},
      {{2.0, 4.5, 20.0}, -1,
       "teeth-pi: corpus pi geometry is AMBIGUOUS (best two within 3.00px) — v1=2.00px v2=4.50px v3=20.00px — "
       "refusing to guess the bank frame"},
      {{3.0, 3.0, 3.0}, -1,
       "teeth-pi: corpus pi geometry is AMBIGUOUS (best two within 3.00px) — v1=3.00px v2=3.00px v3=3.00px — "
       "refusing to guess the bank frame"},
      {{8.5, 12.0, 20.0}, -1,
       "teeth-pi: no corpus pi geometry matches this bank's c_canon (250.00,301.50) within 8.00px — v1=8.50px "
       "v2=12.00px v3=20.00px — the bank's pi frame is unknown and donors will NOT be placed against a frame "
       "nobody can name"},
      {{NAN, NAN, NAN}, -1,
       "teeth-pi: no corpus pi geometry matches this bank's c_canon (250.00,301.50) within 8.00px — v1=nanpx "
       "v2=nanpx v3=nanpx — the bank's pi frame is unknown and donors will NOT be placed against a frame nobody "
       "can name"},
  };
  for (const auto& c : cases) {
    std::string message;
    // Stays -1 when the call throws, which is what the refusal rows expect.
    int pick = -1;
    try {
      pick = le::tessera::detail::pickCorpusCandidate(c.d, names, 250.0, 301.5);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(pick, c.pick) << c.d[0] << " " << c.d[1] << " " << c.d[2];
    EXPECT_EQ(message, c.message);
  }
}

// Three frames of a closed mouth (gate shut) so each candidate's centroid is
// its own lip ellipse's.
std::vector<float> track() {
  std::vector<float> t;
  // The centres differ from frame to frame, so the mean centroid is not simply that of any one
  // frame.
  for (const float x : {0.0f, 0.02f, -0.01f}) {
    const std::vector<float> kp = lips(x, 0.3f, 0.2f, 0.01f);
    t.insert(t.end(), kp.begin(), kp.end());
  }
  return t;
}

// Mean mask centroid (column, row) over the first `frames` frames of a track.
std::pair<double, double> centroidOf(const UnifiedPi& u, const std::vector<float>& t, int frames,
                                     const le::tessera::ParallelFor& parallelFor = nullptr) {
  double cx = 0, cy = 0;
  u.canonicalCentroid(t.data(), frames, cx, cy, parallelFor);
  return {cx, cy};
}

// Rebuilds a candidate by hand from its pad and down values; the vertical pad of 0.08 is the same
// for those tried here.
UnifiedPi withCandidate(const UnifiedPi& base, float padX, float down) {
  UnifiedPi c = base;
  c.padX = padX;
  c.padY = 0.08f;
  c.down = down;
  return c;
}

TEST(UnifiedPiCorpus, ChoosesTheMatchingGeometry) {
  const std::string m = manifest(kPi);
  const UnifiedPi base = UnifiedPi::fromManifestJson(m, 256);
  const std::vector<float> t = track();
  // On a canvas of 256 the two down values put the centroids (0.074 - 0.015) * 127.5, or about 7.5
  // pixels, apart.
  const auto [cx1, cy1] = centroidOf(withCandidate(base, 0.05f, 0.015f), t, 3);
  const auto [cx2, cy2] = centroidOf(withCandidate(base, 0.10f, 0.074f), t, 3);

  std::string name;
  // The target is moved 1 pixel off v1 towards v2. That leaves about 6.5 pixels to v2, so v1 wins
  // by more than the 3 pixels required.
  const UnifiedPi v1 = UnifiedPi::corpusFromManifestJson(m, 256, t.data(), 3, cx1, cy1 + 1.0, &name, nullptr);
  EXPECT_EQ(name, "v1");
  EXPECT_EQ(v1.padX, 0.05f);
  EXPECT_EQ(v1.down, 0.015f);
  // Only the pad and down come from the candidate; the gate scale is still the manifest's.
  EXPECT_EQ(v1.propGateScale, 1.2f);

  // v2 and v3 differ only in width, so their centroids nearly coincide.
  try {
    UnifiedPi::corpusFromManifestJson(m, 256, t.data(), 3, cx2, cy2, &name, nullptr);
    ADD_FAILURE() << "expected an ambiguity refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("AMBIGUOUS"), std::string::npos) << e.what();
  }
  // A parallel-for that runs single frames on their own threads gives the same bits.
  const le::tessera::ParallelFor split = [](int n, const std::function<void(int, int)>& body) {
    std::vector<std::thread> threads;
    for (int i = n - 1; i >= 0; --i) threads.emplace_back([&body, i] { body(i, i + 1); });
    for (auto& th : threads) th.join();
  };
  EXPECT_EQ(centroidOf(base, t, 3, split), centroidOf(base, t, 3));
}

TEST(UnifiedPiCorpus, Refusals) {
  const std::string m = manifest(kPi);
  const std::vector<float> t = track();
  // A centre at 4 is well beyond the canvas edge at 1, so this frame's mask is empty.
  const std::vector<float> off = lips(4.0f, 4.0f, 0.2f, 0.05f);
  const struct {
    const float* track;
    int frames;
    std::string message;
  } cases[] = {
      {nullptr, 3,
       "teeth-pi: the corpus frame is identified from the bundle's own xs_target and none was supplied — refusing "
       "to fall back to the stamped geometry, which is the GRAPH's compose field"},
      {t.data(), 0,
       "teeth-pi: the corpus frame is identified from the bundle's own xs_target and none was supplied — refusing "
       "to fall back to the stamped geometry, which is the GRAPH's compose field"},
      {off.data(), 1,
       "teeth-pi: pi is empty on every source frame — cannot derive the canonical centroid this bundle's frame is "
       "identified by"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] { UnifiedPi::corpusFromManifestJson(m, 256, c.track, c.frames, 128, 128, nullptr, nullptr); }),
              c.message);
  // Frames with an empty mask are left out of the mean.
  std::vector<float> mixed = off;
  mixed.insert(mixed.end(), t.begin(), t.begin() + 63);
  const UnifiedPi base = UnifiedPi::fromManifestJson(m, 256);
  // Two frames, of which one is empty, must give the mean of the other alone: the divisor is the
  // number of frames with a mask, not the frame count.
  EXPECT_EQ(centroidOf(base, mixed, 2), centroidOf(base, t, 1));
}

TEST(TesseraRounding, QuantisationAndHalves) {
  using le::tessera::detail::roundHalfEven;
  // 0.5 scales to 127.5 and becomes 128, and 0.25 scales to 63.75 and becomes 64. Values outside
  // 0..1 are clamped, and NaN becomes 0.
  const struct {
    float v;
    int q;
  } quant[] = {{0.0f, 0},      {-1.0f, 0},  {NAN, 0},      {-INFINITY, 0}, {1e-10f, 0}, {0.5f, 128},
               {1.0f, 255},    {2.0f, 255}, {INFINITY, 255}, {1.0f / 255, 1}, {0.25f, 64}};
  for (const auto& c : quant) EXPECT_EQ(le::simd::quantU8Scalar(c.v), c.q) << c.v;
  // Negative halves go through floor first: -1.5 has floor -2, which is even and kept, while -0.5
  // has floor -1, which is odd, so the result is 0.
  const struct {
    double v, r;
  } halves[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {10.5, 10}, {11.5, 12}, {-0.5, 0}, {-1.5, -2}, {-2.5, -2}, {3.4999, 3}};
  for (const auto& c : halves) EXPECT_EQ(roundHalfEven(c.v), c.r) << c.v;
  EXPECT_EQ(le::tessera::detail::roundClamp(NAN, -4, 9), -4);
  // 1e300 does not fit an int, so the limit has to apply before the conversion.
  EXPECT_EQ(le::tessera::detail::roundClamp(1e300, -4, 9), 9);
  EXPECT_EQ(le::tessera::detail::roundClamp(-1e300, -4, 9), -4);
}

}  // namespace
