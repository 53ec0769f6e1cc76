// The streaming teeth borrow over the generated teeth scene: float crops made
// from the scene's frames and keypoints whose compose mask centres on each
// frame's designed mouth; its results against the whole-sequence run on the
// same bytes, the read rectangle, the canvas refusals and both write-backs.
#include "tessera/stream_borrow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compute/f16.h"
#include "compute/test_process.h"
#include "le/le_tessera.h"
#include "tessera/teeth_test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using le::testing::EnvScope;
using le::tessera::BankData;
using le::tessera::FrameResult;
using le::tessera::GeometryStamp;
using le::tessera::StreamBorrow;
using le::tessera::UnifiedPi;
using le::tessera::testing::loadTeethScene;
using le::tessera::testing::TeethScene;

// Loaded once and shared by the tests as a const object; a test that needs a changed bank or mask
// alters its own Parts.
const TeethScene& scene() {
  static const TeethScene s = loadTeethScene();
  return s;
}

// Equal to the third lip_geom_params value in unifiedManifest. keypoints takes it off the row so
// that the mask centre lands on the designed row; the two numbers have to change together.
constexpr float kDown = 0.015f;

// The lip_idx entries name the four keypoints that keypoints fills in. The canvas is a parameter
// so that ConstructionRefusals can make a mask for 48 while the scene composes on 64.
std::string unifiedManifest(int canvas) {
  return "{\"unified\": {\"pi\": {\"mode\": \"prop\", \"corner_recovery\": false, \"prop_gate_scale\": 1.2, "
         "\"lip_idx\": [17, 18, 19, 20], \"lip_geom_params\": [0.05, 0.08, 0.015]}, \"crop\": {\"canvas\": " +
         std::to_string(canvas) + "}}}";
}

// The eight u_canon points and the feather of 3.0 come back in the delivery mask log line that the
// first test compares, so a change here changes that text too.
std::string lipTemplate(int canvas) {
  return "{\"format\": \"lip-template-v1\", \"edge\": \"outward\", \"canvas\": " + std::to_string(canvas) +
         ", \"feather_px\": 3.0, \"u_canon\": [[-1, 0], [-0.7, -0.7], [0, -1], [0.7, -0.7], [1, 0], [0.7, 0.7], "
         "[0, 1], [-0.7, 0.7]], \"lip_idx\": [17, 18, 19, 20]}";
}

// Keypoints whose lip ellipse (the gate stays closed) centres on canvas pixel
// c_canon + shift: the compose mask's shift is the frame's designed one.
std::vector<float> keypoints(const TeethScene& s, int frame) {
  const int side = s.stamp.canvas_w;
  // Maps pixel 0 to -1 and pixel side - 1 to 1. On a 64 canvas pixel 63 gives 2 * 63 / 63 - 1 = 1,
  // and the middle, 31.5, gives 0.
  const auto norm = [side](double px) { return static_cast<float>(2.0 * px / (side - 1) - 1.0); };
  // shifts holds row, column pairs per frame while c_canon holds column, row, so the column takes
  // c_canon[0] with the odd entry and the row takes c_canon[1] with the even one.
  const float mx = norm(s.c_canon[0] + s.shifts[2 * size_t(frame) + 1]);
  const float my = norm(s.c_canon[1] + s.shifts[2 * size_t(frame)]) - kDown;
  // 21 points of three floats. The points other than 17 to 20 stay at zero, as does the third
  // float of those four.
  std::vector<float> kp(63, 0.0f);
  // Left, right, upper and lower lip point, placed evenly around (mx, my) so that their mean is
  // the wanted centre. The 0.03 between upper and lower is small against the width of 0.6.
  const float rows[4][2] = {{mx - 0.3f, my}, {mx + 0.3f, my}, {mx, my - 0.015f}, {mx, my + 0.015f}};
  for (int r = 0; r < 4; ++r) {
    kp[size_t(17 + r) * 3] = rows[r][0];
    kp[size_t(17 + r) * 3 + 1] = rows[r][1];
  }
  return kp;
}

// The frame as three float planes that quantise back to its bytes, each
// value moved off its level by up to 0.45 of a step.
std::vector<float> cropOf(const TeethScene& s, int frame, unsigned seed = 1) {
  const size_t n = s.canvasPixels();
  std::vector<float> planes(3 * n);
  // Seeded by the frame, so asking twice for the same frame gives the same crop. Tests that run
  // two borrows and compare their results depend on that.
  std::mt19937 rng(seed + static_cast<unsigned>(frame));
  std::uniform_real_distribution<float> off(-0.45f, 0.45f);
  for (size_t i = 0; i < n; ++i)
    for (size_t c = 0; c < 3; ++c) {
      const int b = s.frame(frame)[i * 3 + c];
      // The end bytes get exact values because an offset could push them out of [0, 1]. Between
      // them the offset stays under half a step: byte 100 moved by 0.45 is 100.45 / 255, which
      // still rounds to 100.
      planes[c * n + i] = (b == 0 ? 0.0f : b == 255 ? 1.0f : (static_cast<float>(b) + off(rng)) / 255.0f);
    }
  return planes;
}

// A full set of constructor arguments that fit together, held by value so that a refusal case can
// spoil one of them without touching the scene or another case. The mask canvas of 64 has to match
// the scene's compose canvas.
struct Parts {
  BankData bank = scene().bankData();
  le::tessera::HeadWeights head = le::tessera::loadHeadPt(scene().headPt("random"));
  le::tessera::ServeConfig cfg = le::tessera::ServeConfig::fromHeadMemberJson(scene().headJson());
  UnifiedPi pi = UnifiedPi::fromManifestJson(unifiedManifest(64), 64);
};

// The default Parts is a temporary that is gone once the call returns, which works because
// StreamBorrow keeps its own copies.
std::unique_ptr<StreamBorrow> borrow(bool contour, const Parts& p = Parts()) {
  return std::make_unique<StreamBorrow>(p.bank, p.head, p.cfg, p.pi, contour ? lipTemplate(64) : "");
}

// Every result of pushing the scene's frames (from crops) and flushing.
std::vector<FrameResult> runBorrow(StreamBorrow& b, const std::function<std::vector<float>(int)>& crop) {
  // The first push returns nothing and the flush returns the last frame, so n frames give n
  // results and entry f belongs to frame f.
  std::vector<FrameResult> out;
  for (int f = 0; f < scene().n_frames; ++f) {
    FrameResult r;
    // The temporary vectors from crop and keypoints live until push returns; the pointers must not
    // be used after that.
    if (b.push(crop(f).data(), keypoints(scene(), f).data(), &r)) out.push_back(r);
  }
  FrameResult r;
  if (b.flush(&r)) out.push_back(r);
  return out;
}

TEST(StreamBorrow, ResultsEqualTheWholeSequenceRunOnTheSameBytes) {
  const TeethScene& s = scene();
  for (const bool contour : {false, true}) {
    SCOPED_TRACE(contour ? "lip contour" : "compose mask alone");
    ::testing::internal::CaptureStderr();
    // The borrow is made while stderr is captured because the constructor writes the delivery mask
    // line. StartsWith needs that line to be the first thing written there.
    auto b = borrow(contour);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, StartsWith(contour ? "[borrow] delivery mask: LIP CONTOUR (8 verts, feather 3.0 px)"
                                        : "[borrow] !!! delivery mask: ELLIPSE"));
    const auto results = runBorrow(*b, [&](int f) { return cropOf(s, f); });
    ASSERT_EQ(results.size(), size_t(s.n_frames));

    // The reference: the frames' own bytes, the masks and shifts of their
    // keypoints, through le_tessera_run_shift.
    const size_t px = s.canvasPixels();
    // One mask per frame, laid end to end: frame f starts at px * f. The hints likewise keep two
    // entries per frame.
    std::vector<uint8_t> pi(px * s.n_frames);
    std::vector<int32_t> hints(2 * size_t(s.n_frames));
    const UnifiedPi u = UnifiedPi::fromManifestJson(unifiedManifest(64), 64);
    const auto lip = le::tessera::LipContour::fromTemplateJson(lipTemplate(64), 64);
    for (int f = 0; f < s.n_frames; ++f) {
      const auto kp = keypoints(s, f);
      int dy = 0, dx = 0;
      const bool shifted = contour ? lip.deliveredU8AndShift(kp.data(), u, s.c_canon[0], s.c_canon[1],
                                                             pi.data() + px * f, dy, dx)
                                   : u.piU8AndShift(kp.data(), s.c_canon[0], s.c_canon[1], pi.data() + px * f, dy, dx);
      ASSERT_TRUE(shifted) << f;
      // The keypoints put the mask where the frame's mouth was made.
      EXPECT_EQ(dy, s.shifts[2 * size_t(f)]) << f;
      // Exact equality with the designed shift matters, as a mask beside the mouth could still
      // make both runs agree with each other.
      EXPECT_EQ(dx, s.shifts[2 * size_t(f) + 1]) << f;
      // Row before column, the order in which pushSynth fills its hint.
      hints[2 * size_t(f)] = dy;
      hints[2 * size_t(f) + 1] = dx;
    }
    int32_t stamp[12];
    le::tessera::stampToInts(s.stamp, stamp);
    const auto head = s.headPt("random");
    const std::string json = s.headJson();
    std::vector<uint8_t> patches(s.patchBytes() * s.n_frames);
    // Filled with 7 so that a 0 found later must have been written by the run and is not left over
    // from the allocation.
    std::vector<int32_t> noPatch(s.n_frames, 7);
    char err[512] = {};
    // This run takes the scene's bytes directly, whereas the borrow had to recover them from crops
    // moved off their levels. Equal patches therefore cover the quantising as well as the
    // streaming.
    ASSERT_EQ(le_tessera_run_shift(s.bank.data(), s.n_donors, s.cent.data(), s.c_canon, s.aperture.data(), stamp,
                                   head.data(), int(head.size()), json.c_str(), s.synth.data(), pi.data(),
                                   hints.data(), s.n_frames, patches.data(), noPatch.data(), err, sizeof err),
              0)
        << err;
    for (int f = 0; f < s.n_frames; ++f) {
      SCOPED_TRACE(f);
      const FrameResult& r = results[size_t(f)];
      ASSERT_EQ(noPatch[size_t(f)], 0);
      ASSERT_FALSE(r.no_patch) << r.reason;
      EXPECT_EQ(r.patch, std::vector<uint8_t>(patches.begin() + s.patchBytes() * f,
                                              patches.begin() + s.patchBytes() * (f + 1)));
    }
    // Both counters follow the pushes. The flush that produced the last result must not add to
    // them.
    EXPECT_EQ(b->frame_counter, s.n_frames);
    EXPECT_EQ(b->pass.synth_w_frames, uint64_t(s.n_frames));
  }
}

TEST(StreamBorrow, EmitsOneFrameLate) {
  const TeethScene& s = scene();
  auto b = borrow(true);
  EXPECT_STREQ(b->backend(), "cpu");
  double untouched = 7.5;
  EXPECT_FALSE(b->hostSplit(&untouched));
  EXPECT_EQ(untouched, 7.5);

  FrameResult r;
  // Marks the result so that a push that returns false can be seen to leave out untouched.
  r.reason = "sentinel";
  r.candidates = 99;
  EXPECT_FALSE(b->push(cropOf(s, 0).data(), keypoints(s, 0).data(), &r));
  EXPECT_EQ(r.reason, "sentinel");
  EXPECT_EQ(r.candidates, 99);
  // The second push hands back the result of frame 0; frame 1 is now the held one.
  EXPECT_TRUE(b->push(cropOf(s, 1).data(), keypoints(s, 1).data(), &r));
  EXPECT_FALSE(r.no_patch);
  EXPECT_EQ(r.patch.size(), s.patchBytes());
  FrameResult last;
  EXPECT_TRUE(b->flush(&last));
  EXPECT_FALSE(last.no_patch);
  // Different patches show that flush computed frame 1 and did not repeat the result of frame 0.
  EXPECT_NE(last.patch, r.patch);
  // Nothing is held after the first flush, so a second one reports false.
  EXPECT_FALSE(b->flush(&last));
  // A stream goes on after a flush and keeps its frame counter.
  EXPECT_EQ(b->frame_counter, 2);
  // The flush emptied the hold, so this push is again a first one without a result, though its
  // frame number goes on from 2.
  EXPECT_FALSE(b->push(cropOf(s, 2).data(), keypoints(s, 2).data(), &r));
  EXPECT_EQ(b->frame_counter, 3);
}

TEST(StreamBorrow, ReadRectangleOnOrOffGivesTheSameResults) {
  const TeethScene& s = scene();
  const int side = s.stamp.canvas_w;
  // Relies on an environment where LE_TESS_CPU_ROI does not begin with '0'; otherwise the
  // rectangle would be off here too.
  auto on = borrow(true);
  int r0, r1, c0, c1;
  on->pass.cpuReadRect(&r0, &r1, &c0, &c1);
  EXPECT_EQ(on->roi_r0, r0);
  EXPECT_EQ(on->roi_r1, r1);
  EXPECT_EQ(on->roi_c0, c0);
  EXPECT_EQ(on->roi_c1, c1);
  std::unique_ptr<StreamBorrow> off;
  {
    // The variable is read in the constructor, so the scope has to cover the construction and
    // nothing after it.
    EnvScope roi({{"LE_TESS_CPU_ROI", "0"}});
    off = borrow(true);
  }
  EXPECT_EQ(off->roi_r1, 0);

  // The crops the whole-canvas borrow gets differ outside the rectangle:
  // other values, out of range ones and NaN.
  const size_t n = s.canvasPixels();
  const auto scrambled = [&](int f) {
    std::vector<float> c = cropOf(s, f);
    for (size_t i = 0; i < n; ++i) {
      const int y = int(i) / side, x = int(i) % side;
      // Pixels inside the rectangle keep the crop's values, so the two borrows differ just in what
      // the pass is expected not to read.
      if (y >= r0 && y < r1 && x >= c0 && x < c1) continue;
      // About a fifth of the values are NaN. The rest run from 0 / 6 - 0.5 = -0.5 to 12 / 6 - 0.5
      // = 1.5, past both ends of the valid range.
      for (size_t p = 0; p < 3; ++p)
        c[p * n + i] = (i + p) % 5 == 0 ? std::numeric_limits<float>::quiet_NaN() : float((i * 7 + p) % 13) / 6 - 0.5f;
    }
    return c;
  };
  const auto a = runBorrow(*on, [&](int f) { return cropOf(s, f); });
  // If the pass read one pixel outside its rectangle, the scrambled values could reach a patch and
  // the comparison below would fail.
  const auto b = runBorrow(*off, scrambled);
  ASSERT_EQ(a.size(), b.size());
  for (size_t f = 0; f < a.size(); ++f) {
    EXPECT_EQ(a[f].no_patch, b[f].no_patch) << f;
    EXPECT_EQ(a[f].patch, b[f].patch) << f;
  }
  // Only the rectangle was quantised with it on; all of it with it off.
  const std::vector<float> lastCrop = scrambled(s.n_frames - 1);
  for (size_t i = 0; i < n; ++i) {
    const int y = int(i) / side, x = int(i) % side;
    const bool inside = y >= r0 && y < r1 && x >= c0 && x < c1;
    for (size_t p = 0; p < 3; ++p) {
      if (!inside) {
        // These bytes still have the zero that the constructor gave them; push never wrote there.
        ASSERT_EQ(on->synth[i * 3 + p], 0) << i;
      }
      // Going through the scalar quantiser also compares NaN and out of range values, which have
      // to give the same byte on both routes.
      ASSERT_EQ(off->synth[i * 3 + p], le::simd::quantU8Scalar(lastCrop[p * n + i])) << i;
    }
  }
}

TEST(StreamBorrow, RgbaFramesGiveTheSameResultsAsTheirCrops) {
  const TeethScene& s = scene();
  auto planar = borrow(false);
  auto rgba = borrow(false);
  const auto a = runBorrow(*planar, [&](int f) { return cropOf(s, f); });
  std::vector<FrameResult> b;
  // Written out because runBorrow feeds float crops through push. The frame bytes go in unchanged
  // here, while the planar borrow quantises its crops back to the same bytes.
  for (int f = 0; f < s.n_frames; ++f) {
    std::vector<uint8_t> px(s.canvasPixels() * 4);
    for (size_t i = 0; i < s.canvasPixels(); ++i) {
      std::memcpy(&px[i * 4], s.frame(f) + i * 3, 3);
      // Differs from frame to frame, so an alpha byte that slipped into synth would be likely to
      // show in the patches.
      px[i * 4 + 3] = uint8_t(f * 13);  // alpha plays no part
    }
    FrameResult r;
    if (rgba->pushRgba(px.data(), keypoints(s, f).data(), &r)) b.push_back(r);
  }
  FrameResult r;
  // Asserted, since without the held frame's result the two lists would differ in length.
  ASSERT_TRUE(rgba->flush(&r));
  b.push_back(r);
  ASSERT_EQ(a.size(), b.size());
  for (size_t f = 0; f < a.size(); ++f) EXPECT_EQ(a[f].patch, b[f].patch) << f;
}

TEST(StreamBorrow, ConstructionRefusals) {
  struct Case {
    // A case spoils one part of a fresh Parts or passes a lip template that does not fit, and text
    // is the beginning of the expected message.
    const char* name;
    std::function<void(Parts&)> change;
    std::string lip;
    std::string text;
  };
  // The pass is built before the canvas checks, so it has to accept the 64x72 stamp for the first
  // text to appear. The 48 mask is consistent in itself and is refused only against the bank. The
  // last text stops before the sizes, which depend on the scene.
  const std::vector<Case> cases = {
      {"non-square canvas", [](Parts& p) { p.bank.geometry.canvas_h = 72; }, "",
       "teeth stream: non-square compose canvas 64x72 — quill_core renders a square crop"},
      {"compose mask of another canvas", [](Parts& p) { p.pi = UnifiedPi::fromManifestJson(unifiedManifest(48), 48); },
       "",
       "teeth stream: manifest pi canvas 48 != bank compose canvas 64 — refusing to compose a mouth on a canvas the "
       "stamp does not name"},
      {"lip template of another canvas", [](Parts&) {}, lipTemplate(48),
       "lip_template.v1.json: was baked on a 48 canvas but this bundle composes on 64 — refusing to deform a polygon "
       "onto a canvas it does not name"},
      {"the pass's own", [](Parts& p) { p.bank.rgb.pop_back(); }, "", "teeth: reference track is "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parts p;
    c.change(p);
    // Another exception type is not caught here and fails the test, so the refusals have to be
    // std::runtime_error.
    try {
      StreamBorrow b(p.bank, p.head, p.cfg, p.pi, c.lip);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), StartsWith(c.text));
    }
  }
}

// ---- write-back ---------------------------------------------------------------------------

GeometryStamp windowAt(int x0, int y0, int w, int h) {
  // Only the window fields are replaced. The write-backs take the frame side as an argument and do
  // not look at the stamp's canvas.
  GeometryStamp st = scene().stamp;
  st.window_x0 = x0;
  st.window_y0 = y0;
  st.window_w = w;
  st.window_h = h;
  return st;
}

// A side x side crop of values in and out of range, NaN included.
std::vector<float> awkwardCrop(int side) {
  std::vector<float> c(3 * size_t(side) * side);
  // The levels run from -20 to 279 in steps of 1/255, with 0.0013, about a third of a step, added
  // so that they fall between bytes. One value in 17 is NaN.
  for (size_t i = 0; i < c.size(); ++i)
    c[i] = i % 17 == 0 ? std::numeric_limits<float>::quiet_NaN() : float(int(i * 37 % 300) - 20) / 255.0f + 0.0013f;
  return c;
}

// Compares bits because NaN is not equal to itself: with == an untouched crop that holds NaN would
// count as changed.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(StreamBorrowWriteBack, RefusalsAndNoPatchLeaveTheFrameAlone) {
  const int side = 64;
  const std::vector<float> before = awkwardCrop(side);
  FrameResult none;
  none.no_patch = true;
  none.reason = "empty-pi";
  std::vector<float> f = before;
  // The window is valid but the patch is empty, so the size check would throw if it came before
  // the no_patch return.
  StreamBorrow::writeWindowDelta(f.data(), side, none, windowAt(16, 36, 32, 16));
  EXPECT_TRUE(sameBits(f, before));

  struct Case {
    const char* name;
    GeometryStamp stamp;
    size_t patchBytes;
    int side;
    std::string text;
  };
  // The two patch cases miss 32 * 16 * 3 = 1536 by one byte below and three above. In the smaller
  // frame 16 + 32 = 48 passes the side of 40. The corner near the int limit would wrap to a
  // negative right edge in 32-bit arithmetic and look as if it lay inside.
  const std::vector<Case> cases = {
      {"short patch", windowAt(16, 36, 32, 16), 32 * 16 * 3 - 1, side,
       "teeth stream: window 1535 bytes does not match the stamp window 16x32 — refusing to write back"},
      {"long patch", windowAt(16, 36, 32, 16), 32 * 16 * 3 + 3, side,
       "teeth stream: window 1539 bytes does not match the stamp window 16x32 — refusing to write back"},
      {"window past the right edge", windowAt(40, 36, 32, 16), 32 * 16 * 3, side,
       "teeth stream: stamp window 32x16 at (40,36) does not lie inside the 64x64 frame — refusing to write back"},
      {"window past the bottom", windowAt(16, 50, 32, 16), 32 * 16 * 3, side,
       "teeth stream: stamp window 32x16 at (16,50) does not lie inside the 64x64 frame — refusing to write back"},
      {"negative corner", windowAt(-2, 36, 32, 16), 32 * 16 * 3, side,
       "teeth stream: stamp window 32x16 at (-2,36) does not lie inside the 64x64 frame — refusing to write back"},
      {"smaller frame", windowAt(16, 36, 32, 16), 32 * 16 * 3, 40,
       "teeth stream: stamp window 32x16 at (16,36) does not lie inside the 40x40 frame — refusing to write back"},
      {"corner near the int limit", windowAt(2147483647 - 8, 36, 32, 16), 32 * 16 * 3, side,
       "teeth stream: stamp window 32x16 at (2147483639,36) does not lie inside the 64x64 frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameResult r;
    r.patch.assign(c.patchBytes, 200);
    std::vector<float> planar = before;
    try {
      StreamBorrow::writeWindowDelta(planar.data(), c.side, r, c.stamp);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), StartsWith(c.text));
    }
    EXPECT_TRUE(sameBits(planar, before));
    // Filled with 9, alpha included, so a refusal that came after the opaque pass would show as
    // 255 in the alpha bytes.
    std::vector<uint8_t> rgba(size_t(side) * side * 4, 9);
    const std::vector<uint8_t> rgbaBefore = rgba;
    EXPECT_THROW(StreamBorrow::writeWindowDeltaRgba(rgba.data(), c.side, r, c.stamp), std::runtime_error);
    EXPECT_EQ(rgba, rgbaBefore);
  }
}

TEST(StreamBorrowWriteBack, WindowLandsOnThePatchAndKeepsItsDetail) {
  // A window of 256 columns (every patch byte) by 64 rows of crop values
  // between byte levels (up to 0.45 of a step off), and NaN, below 0 and
  // above 1 in its first columns.
  const int side = 300, w = 256, h = 64, x0 = 20, y0 = 200;
  const GeometryStamp st = windowAt(x0, y0, w, h);
  const size_t plane = size_t(side) * side;
  std::vector<float> crop(3 * plane);
  for (size_t i = 0; i < crop.size(); ++i) {
    // 7 and 256 share no factor, so 256 values in a row go through every level once.
    const int level = int(i * 7 % 256);
    const float off = float(int(i % 7) - 3) * 0.15f;  // up to 0.45 of a step either way
    crop[i] = (float(level) + off) / 255.0f;
  }
  for (size_t c = 0; c < 3; ++c)
    for (int i = 0; i < h; ++i) {
      // Overwrites the first three columns of each window row, in all three planes, with values
      // that the formula above does not make.
      float* row = crop.data() + c * plane + size_t(y0 + i) * side + x0;
      row[0] = std::numeric_limits<float>::quiet_NaN();
      row[1] = -0.2f;
      row[2] = 1.3f;
    }
  FrameResult r;
  r.patch.resize(size_t(w) * h * 3);
  // A row of 256 columns holds every byte once per channel. The 85 sets the channels apart and i
  // moves the pattern from row to row, so a mixed-up channel or row gives wrong bytes.
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j)
      for (int c = 0; c < 3; ++c) r.patch[(size_t(i) * w + j) * 3 + c] = uint8_t((j + 85 * c + i) % 256);
  std::vector<float> out = crop;
  StreamBorrow::writeWindowDelta(out.data(), side, r, st);
  for (size_t c = 0; c < 3; ++c)
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        const size_t at = c * plane + size_t(y) * side + x;
        const bool inside = x >= x0 && x < x0 + w && y >= y0 && y < y0 + h;
        if (!inside) {
          // A bit comparison, so that a value outside the window may not even be rewritten through
          // the arithmetic.
          ASSERT_EQ(std::memcmp(&out[at], &crop[at], sizeof(float)), 0) << x << "," << y;
          continue;
        }
        const uint8_t want = r.patch[(size_t(y - y0) * w + (x - x0)) * 3 + c];
        // The input decides what can be asked of the output. An input of 1.3 counts as byte 255
        // and keeps its surplus of 0.3 above the patch level, so a value outside [0, 1] is held to
        // the range alone and not to the patch byte.
        const float v = crop[at];
        ASSERT_GE(out[at], 0.0f);
        ASSERT_LE(out[at], 1.0f);
        if (std::isnan(v)) {
          ASSERT_EQ(out[at], 0.0f);
        } else if (v >= 0.0f && v <= 1.0f) {
          // A value in range lands on the patch's level ...
          ASSERT_EQ(le::simd::quantU8Scalar(out[at]), want) << x << "," << y << " from " << v;
          // ... and keeps its detail where the patch is its own byte.
          if (le::simd::quantU8Scalar(v) == want) {
            // Exact, not near: the two levels cancel to 0 and the input comes through unchanged.
            ASSERT_EQ(out[at], v);
          }
        }
      }

  // A value of 1.3 where the patch keeps 255 comes back as 1.0.
  std::vector<float> bright(3 * plane, 1.3f);
  FrameResult white;
  white.patch.assign(size_t(w) * h * 3, 255);
  StreamBorrow::writeWindowDelta(bright.data(), side, white, st);
  // The first window pixel of plane 0 and the last one of plane 2 are checked, then the pixel just
  // above the window, which has to keep its 1.3.
  EXPECT_EQ(bright[size_t(y0) * side + x0], 1.0f);
  EXPECT_EQ(bright[2 * plane + size_t(y0 + h - 1) * side + x0 + w - 1], 1.0f);
  EXPECT_EQ(bright[size_t(y0 - 1) * side + x0], 1.3f);
}

TEST(StreamBorrowWriteBack, PatchLevelIsTheByteTimesTheFloatNearestOneOver255) {
  // Over a window of zeros every value becomes its patch byte's level k x c,
  // c = 1.0f / 255 rounded once: a product, not the quotient k / 255, which
  // differs from it in the last bit for 126 of the 256 bytes.
  const float c = 1.0f / 255.0f;
  uint32_t cBits;
  std::memcpy(&cBits, &c, sizeof cBits);
  // Ties the constant used here to the bits that the table in stream_borrow.cpp is built from.
  ASSERT_EQ(cBits, 0x3B808081u);
  int quotientDiffers = 0;
  for (int k = 0; k < 256; ++k) quotientDiffers += float(k) * c != float(k) / 255.0f;
  // Shows that the check below can tell product from quotient; if they agreed for every byte,
  // either table would pass.
  ASSERT_EQ(quotientDiffers, 126);

  const int side = 256, w = 256, h = 2;
  const GeometryStamp st = windowAt(0, 10, w, h);
  FrameResult r;
  r.patch.resize(size_t(w) * h * 3);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j)
      for (int ch = 0; ch < 3; ++ch) r.patch[(size_t(i) * w + j) * 3 + ch] = uint8_t((j + 85 * ch + 128 * i) % 256);
  const size_t plane = size_t(side) * side;
  // A zero quantises to byte 0, whose level is 0, so the output is (L[k] - 0) + 0: the table entry
  // itself.
  std::vector<float> out(3 * plane, 0.0f);
  StreamBorrow::writeWindowDelta(out.data(), side, r, st);
  for (int ch = 0; ch < 3; ++ch)
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j) {
        const int k = r.patch[(size_t(i) * w + j) * 3 + ch];
        const float got = out[size_t(ch) * plane + size_t(st.window_y0 + i) * side + j];
        const float want = float(k) * c;
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "byte " << k << ": " << got << " != " << want;
      }
}

TEST(StreamBorrowWriteBack, RgbaWindowBecomesThePatchAndEveryPixelOpaque) {
  // Every pair of frame byte (row) and patch byte (column).
  const int side = 256;
  // The window is the whole frame, which gives 256 * 256 = 65536 pairs per channel.
  const GeometryStamp st = windowAt(0, 0, 256, 256);
  std::vector<uint8_t> rgba(size_t(side) * side * 4);
  FrameResult r;
  r.patch.resize(size_t(side) * side * 3);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      for (int c = 0; c < 3; ++c) {
        rgba[(size_t(y) * side + x) * 4 + c] = uint8_t(y);
        // The 60 per channel makes the three patch bytes of a pixel differ, so swapped channels
        // would be noticed.
        r.patch[(size_t(y) * side + x) * 3 + c] = uint8_t((x + 60 * c) % 256);
      }
      rgba[(size_t(y) * side + x) * 4 + 3] = uint8_t(x);
    }
  StreamBorrow::writeWindowDeltaRgba(rgba.data(), side, r, st);
  for (size_t i = 0; i < size_t(side) * side; ++i) {
    ASSERT_EQ(rgba[i * 4 + 3], 255) << i;
    // Exact bytes for every pair: the way through float levels and back may not be off by one
    // anywhere.
    for (size_t c = 0; c < 3; ++c) ASSERT_EQ(rgba[i * 4 + c], r.patch[i * 3 + c]) << i;
  }

  // Without a patch only the alpha changes; a window beside the frame is
  // then never looked at.
  std::vector<uint8_t> px(64 * 64 * 4, 17);
  FrameResult none;
  none.no_patch = true;
  // A window at (100,100) cannot lie inside a 64x64 frame, so this call would throw if the stamp
  // were checked for a result without a patch.
  StreamBorrow::writeWindowDeltaRgba(px.data(), 64, none, windowAt(100, 100, 32, 16));
  for (size_t i = 0; i < px.size(); ++i) ASSERT_EQ(px[i], i % 4 == 3 ? 255 : 17) << i;
}

}  // namespace
