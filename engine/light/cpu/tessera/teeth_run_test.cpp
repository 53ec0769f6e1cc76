// le_tessera_run_shift / le_tessera_run over the generated scene: results,
// refusals, the error buffer, and the road from a bundle's bank track.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "compute/f16.h"
#include "le/le_tessera.h"
#include "tessera/bank_track.h"
#include "tessera/teeth_test_util.h"

namespace {

using le::tessera::testing::loadTeethScene;
using le::tessera::testing::readBytes;
using le::tessera::testing::readFile;
using le::tessera::testing::TeethScene;
using le::tessera::testing::teethFixture;

// Drives the whole-sequence teeth entry points over one generated scene and checks status,
// patches, no-patch flags and error text. Each test builds a Call, which starts as a valid run on
// copies of the scene's arrays, changes a few fields, runs call() and reads the outputs. Outputs
// are prefilled with marker values, so a test can tell a written slot from one left alone. Where
// the blend must equal a single donor, the bytes are compared with the scene's own placement rule,
// and the last test feeds a bank decoded from a bundle through the same Call.
const TeethScene& scene() {
  static const TeethScene s = loadTeethScene();
  return s;
}

// Parameters go by position, so headJson(8, 4, 0, 0, 0) keeps kshort and K and sets cut,
// hysteresis and lookahead to 0. aperture_tol stays 0.25.
std::string headJson(int kshort = 8, int K = 4, int cut = 6, int hysteresis = 2, int lookahead = 1) {
  return "{\"retrieval\": {\"kshort\": " + std::to_string(kshort) + ", \"aperture_tol\": 0.25, \"cut\": " +
         std::to_string(cut) + ", \"K\": " + std::to_string(K) + "}, \"temporal\": {\"hysteresis\": " +
         std::to_string(hysteresis) + ", \"lookahead\": " + std::to_string(lookahead) + "}}";
}

// A slot counts as untouched only if all its bytes still hold this value, so a real patch may
// contain some 0xA5 bytes.
constexpr uint8_t kSentinel = 0xA5;

// Empties v so that its data() is NULL.
template <class T>
void drop(std::vector<T>& v) {
  // clear() would normally keep the allocation and a non-null data(), and the NULL checks under
  // test would not fire.
  std::vector<T>().swap(v);
}

// One call's arguments, each replaceable, and its outputs.
struct Call {
  // Must stay the first member: the initialisers below read s, and members are initialised in
  // declaration order. They copy from it, so a test's edits never reach the shared scene.
  const TeethScene& s = scene();
  std::vector<uint8_t> track = s.bank;
  int n_donors = s.n_donors;
  std::vector<double> cent = s.cent, aperture = s.aperture;
  double c_canon[2] = {s.c_canon[0], s.c_canon[1]};
  std::vector<int32_t> stamp = stampInts(s);
  std::vector<uint8_t> head = s.headPt("random");
  // Because -1 is the marker, a test that wants a negative length has to use another value, such
  // as -5.
  int head_len = -1;  // -1: head.size()
  std::string json = headJson();
  const char* json_ptr = nullptr;  // null: json.c_str()
  bool null_json = false;
  std::vector<uint8_t> synth = s.synth, pi = s.pi;
  std::vector<int32_t> hints;  // empty: none
  int n_frames = s.n_frames;
  // Sized from the scene's frame count and window, not from this Call's n_frames. A test may lower
  // n_frames, but raising it would let the run write past the end.
  std::vector<uint8_t> patches = std::vector<uint8_t>(size_t(s.n_frames) * s.patchBytes(), kSentinel);
  // The run writes 0 or 1, so a 7 left here shows that the slot was never stored.
  std::vector<int32_t> no_patch = std::vector<int32_t>(size_t(s.n_frames), 7);
  std::string err = std::string(256, 'x');
  int err_len = 256;
  // Forces the shift entry with a NULL hints pointer; non-empty hints select that entry by
  // themselves.
  bool with_hints = false;

  static std::vector<int32_t> stampInts(const TeethScene& s) {
    std::vector<int32_t> v(12);
    // Tests edit these ints by index: 0 and 1 are the canvas sides, 2 the window's left column, 4
    // its width, 6 pad and 11 shift_margin.
    le::tessera::stampToInts(s.stamp, v.data());
    return v;
  }

  // Pointers and lengths are read here and not at construction, so edits made in between take
  // effect, including vectors that were resized or dropped.
  int call() {
    const char* j = null_json ? nullptr : json.c_str();
    const int len = head_len == -1 ? int(head.size()) : head_len;
    if (with_hints || !hints.empty())
      return le_tessera_run_shift(track.data(), n_donors, cent.data(), c_canon, aperture.data(), stamp.data(),
                                  head.data(), len, j, synth.data(), pi.data(), hints.empty() ? nullptr : hints.data(),
                                  n_frames, patches.data(), no_patch.data(), err.data(), err_len);
    return le_tessera_run(track.data(), n_donors, cent.data(), c_canon, aperture.data(), stamp.data(), head.data(),
                          len, j, synth.data(), pi.data(), n_frames, patches.data(), no_patch.data(), err.data(),
                          err_len);
  }
  // Converting through c_str() cuts at the first NUL, which drops the 'x' filler behind a written
  // message.
  std::string message() const { return err.c_str(); }
  const uint8_t* patch(int i) const { return patches.data() + size_t(i) * s.patchBytes(); }
  bool untouched(int i) const {
    for (size_t k = 0; k < s.patchBytes(); ++k)
      if (patch(i)[k] != kSentinel) return false;
    return true;
  }
};

TEST(TeethRun, WholeSequence) {
  Call r;
  ASSERT_EQ(r.call(), 0) << r.message();
  EXPECT_EQ(r.err, std::string(256, 'x'));  // untouched on success
  for (int i = 0; i < r.s.n_frames; ++i) {
    EXPECT_EQ(r.no_patch[size_t(i)], 0) << i;
    EXPECT_FALSE(r.untouched(i)) << i;
  }
  // Hints of -10000 are no hints: the same patches as without hints.
  Call h;
  // The second value of each pair stays 123 while the first becomes -10000, which shows that the
  // first value alone marks a frame as having no hint.
  h.hints.assign(2 * size_t(h.n_frames), 123);
  for (int i = 0; i < h.n_frames; ++i) h.hints[2 * size_t(i)] = -10000;
  ASSERT_EQ(h.call(), 0) << h.message();
  EXPECT_EQ(h.patches, r.patches);
  // hints NULL through the shift entry is le_tessera_run.
  Call n;
  n.with_hints = true;
  ASSERT_EQ(n.call(), 0);
  EXPECT_EQ(n.patches, r.patches);
}

// A frame that gets no shift is not a failure: the call still returns 0, flags that frame with 1
// and leaves its patch bytes alone, and later frames stay at their own index.
TEST(TeethRun, FramesWithoutAShiftKeepTheirSlots) {
  Call r;
  const size_t px = r.s.canvasPixels();
  // pi has one byte per pixel, so frame 3 covers bytes 3 * px up to 4 * px.
  std::fill_n(r.pi.begin() + 3 * std::ptrdiff_t(px), px, 0);  // frame 3: empty pi, no hint
  r.hints.assign(2 * size_t(r.n_frames), 0);
  for (int i = 0; i < r.n_frames; ++i) {
    // One past pad is the smallest positive hint out of range.
    r.hints[2 * size_t(i)] = i == 6 ? r.s.stamp.pad + 1 : -10000;  // frame 6: a hint beyond pad
  }
  // Only -10000 means no hint, so this value does reach the pass. It has no positive counterpart
  // in an int, which makes it the extreme case for arithmetic on hints.
  r.hints[2 * 8] = INT_MIN;  // frame 8: a hint of INT_MIN
  r.hints[2 * 8 + 1] = 0;
  ASSERT_EQ(r.call(), 0) << r.message();
  Call plain;
  ASSERT_EQ(plain.call(), 0);
  for (int i = 0; i < r.n_frames; ++i) {
    SCOPED_TRACE(i);
    const bool none = i == 3 || i == 6 || i == 8;
    EXPECT_EQ(r.no_patch[size_t(i)], none ? 1 : 0);
    EXPECT_EQ(r.untouched(i), none);
  }
  // Frames far from the faults are unaffected (the mask and hysteresis carry
  // only to the next frame or two).
  EXPECT_TRUE(std::equal(r.patch(0), r.patch(0) + r.s.patchBytes(), plain.patch(0)));
}

TEST(TeethRun, Counts) {
  {
    Call r;  // n_frames 0: nothing written
    // Zero frames emitted equals zero asked for, so the call succeeds.
    r.n_frames = 0;
    EXPECT_EQ(r.call(), 0);
    EXPECT_EQ(r.no_patch, std::vector<int32_t>(size_t(r.s.n_frames), 7));
    EXPECT_TRUE(r.untouched(0));
    EXPECT_EQ(r.err, std::string(256, 'x'));
  }
  {
    Call r;  // n_frames 1: the flush emits it
    r.n_frames = 1;
    EXPECT_EQ(r.call(), 0);
    EXPECT_EQ(r.no_patch[0], 0);
    EXPECT_EQ(r.no_patch[1], 7);
    EXPECT_FALSE(r.untouched(0));
    EXPECT_TRUE(r.untouched(1));
  }
  {
    Call r;  // a negative count, with no frames given
    // The frame pointers are required only when n_frames is above 0, so the dropped synth is not
    // what gets refused. The loop does not run, and the final count check compares 0 with -3.
    r.n_frames = -3;
    drop(r.synth);
    r.pi.clear();
    EXPECT_EQ(r.call(), 1);
    EXPECT_EQ(r.message(), "teeth: emitted 0 of -3 frames");
  }
}

TEST(TeethRun, ErrorBuffer) {
  Call r;
  r.n_donors = 0;
  // Ten bytes hold nine characters and the terminator: "teeth: n_" and NUL. Byte 10 lies beyond
  // err_len and must keep its 'x'.
  r.err_len = 10;
  EXPECT_EQ(r.call(), 1);
  EXPECT_EQ(r.err.substr(0, 10), std::string("teeth: n_") + '\0');
  EXPECT_EQ(r.err[10], 'x');
  Call z;
  z.n_donors = 0;
  // With no room even for a terminator nothing may be written, yet the status still reports the
  // failure.
  z.err_len = 0;
  EXPECT_EQ(z.call(), 1);
  EXPECT_EQ(z.err, std::string(256, 'x'));
  Call n;
  n.n_donors = 0;
  // A NULL buffer with a positive length must also be accepted; the status is then the only
  // report.
  EXPECT_EQ(le_tessera_run(n.track.data(), 0, n.cent.data(), n.c_canon, n.aperture.data(), n.stamp.data(),
                           n.head.data(), int(n.head.size()), n.json.c_str(), n.synth.data(), n.pi.data(), 1,
                           n.patches.data(), n.no_patch.data(), nullptr, 100),
            1);
}

TEST(TeethRun, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Call&)> edit;
    std::string want;
  };
  const std::string window = "teeth: mouth window 31x16 has an odd side; the blend head works at exactly half "
                             "resolution — refusing";
  // Each edit breaks an otherwise valid call, and the run stops at its first refusal, so these
  // texts also depend on the order of the checks in runSequence. The whole message is compared,
  // not a part of it.
  const Case cases[] = {
      {"n_donors 0", [](Call& r) { r.n_donors = 0; }, "teeth: n_donors = 0; the bank needs at least one donor"},
      {"n_donors -2", [](Call& r) { r.n_donors = -2; }, "teeth: n_donors = -2; the bank needs at least one donor"},
      {"head_pt_len -1", [](Call& r) { r.head_len = -5; }, "teeth: head_pt_len = -5 is negative"},
      {"NULL head_json", [](Call& r) { r.null_json = true; }, "teeth: head_json is NULL"},
      {"NULL track", [](Call& r) { drop(r.track); }, "teeth: track is NULL"},
      {"NULL cent", [](Call& r) { drop(r.cent); }, "teeth: cent is NULL"},
      {"NULL synth", [](Call& r) { drop(r.synth); }, "teeth: synth is NULL"},
      {"NULL outputs", [](Call& r) { drop(r.no_patch); }, "teeth: out_no_patch is NULL"},
      {"NULL stamp", [](Call& r) { drop(r.stamp); }, "teeth: stamp is NULL"},
      {"no head weights", [](Call& r) { drop(r.head); }, "teeth: head .pt is not a zip"},
      {"head config", [](Call& r) { r.json = "{\"retrieval\": {}}"; },
       "teeth: tessera_head.v1 config lacks the retrieval/temporal blocks of the v1 schema — refusing to serve "
       "defaults (W3-01)"},
      {"kshort 0", [](Call& r) { r.json = headJson(0); }, "teeth: head config 'kshort' = 0 is below 1 — refusing"},
      {"K 0", [](Call& r) { r.json = headJson(8, 0); }, "teeth: head config 'K' = 0 is below 1 — refusing"},
      {"K 65", [](Call& r) { r.json = headJson(8, 65); }, "teeth: head config 'K' = 65 is above the cap of 64 — refusing"},
      {"hysteresis -1", [](Call& r) { r.json = headJson(8, 4, 6, -1); },
       "teeth: head config 'hysteresis' = -1 is below 0 — refusing"},
      {"odd window", [](Call& r) { r.stamp[4] = 31; }, window},
      {"incoherent stamp", [](Call& r) { r.stamp[6] = 0; },
       "teeth: GeometryStamp incoherent: pad/shift_margin must be positive;"},
      {"nan cent", [](Call& r) { r.cent[0] = NAN; }, "teeth: bank cent of donor 0 has x = nan, not a finite number — refusing"},
      {"canvas too large to address",
       [](Call& r) {
         // The product of the sides is about 4.6e18 and still fits in 64 bits; times 3 it is about
         // 1.38e19, above the limit of about 9.2e18.
         r.stamp[0] = r.stamp[1] = INT32_MAX;
       },
       "teeth: 10 frames of 2147483647x2147483647 are too large to address — refusing"},
      {"bank too large to address",
       [](Call& r) {
         // A stored patch reaching a margin of 2^30 - 8 around the band.
         r.stamp[6] = 1 << 30;        // pad
         // Twice this margin is 2^31 - 16, so both patch sides come out near 2^31. Their product
         // is near 2^62, and the 40 donors push it past 64 bits.
         r.stamp[11] = (1 << 30) - 8; // shift_margin
       },
       "teeth: a bank of 40 donors of 2147483656x2147483640 patches is too large to address — refusing"},
      {"edge window", [](Call& r) {
         // Only frame 2 has a hint, (0, 2). The window at the right edge covers columns 32 to 63
         // of 64, so a shift of 2 reads [34,66). That is within pad 4, but the padded rect is
         // clipped at the canvas edge to [28,64), hence the refusal.
         r.hints.assign(2 * size_t(r.n_frames), -10000);
         r.hints[2 * 2] = 0;
         r.hints[2 * 2 + 1] = 2;
         r.stamp[2] = r.s.stamp.canvas_w - r.s.stamp.window_w;  // window at the right edge
       },
       "teeth: retrieve would read synth rows [36,52) cols [34,66) outside the window +/- pad rect rows [32,56) "
       "cols [28,64) — the only bytes the stream quantises for this body; refusing rather than reading stale bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call r;
    c.edit(r);
    EXPECT_EQ(r.call(), 1);
    EXPECT_EQ(r.message(), c.want);
  }
}

// Under pi 255 in the band every patch byte is the donor's own (K copies of
// one donor, or K = 1): the patch shows which donor the frame got.
void expectDonorShown(const Call& r, int frame, int donor) {
  const TeethScene& s = r.s;
  // These are the shifts stored with the scene, not ones reported by the run, so a wrongly found
  // shift shows up as a byte mismatch.
  const int dy = s.shifts[2 * size_t(frame)], dx = s.shifts[2 * size_t(frame) + 1];
  // placedByte gives -1 where the donor's patch does not reach; the max turns that into the 0
  // expected there. A failed ASSERT leaves only the lambda, so the walk goes on to the next pixel.
  const size_t seen = le::tessera::testing::forEachFullBandPixel(s, frame, [&](int i, int j) {
    for (int c = 0; c < 3; ++c)
      ASSERT_EQ(r.patch(frame)[(size_t(i) * s.stamp.window_w + j) * 3 + c],
                std::max(le::tessera::testing::placedByte(s, donor, dy, dx, i, j, c), 0))
          << i << "," << j;
  });
  // Without a minimum count, a mask with few or no 255 pixels would let the comparison pass having
  // checked almost nothing.
  EXPECT_GT(seen, 100u);
}

TEST(TeethRun, CutZeroGivesKCopiesOfTheBestDonor) {
  Call r;
  r.head = r.s.headPt("equal");
  // K stays 4, so the blend still has four entries, and its bytes can match one donor exactly only
  // if all four show that donor.
  r.json = headJson(8, 4, 0, 0, 0);
  ASSERT_EQ(r.call(), 0) << r.message();
  for (int i = 0; i < r.s.n_frames; ++i) {
    SCOPED_TRACE(i);
    expectDonorShown(r, i, r.s.donors[size_t(i)]);
  }
}

// NaN weights must not fail the call: the band comes out as 0 bytes in each frame, while pixels
// below the band with mask 0 still carry the synth bytes.
TEST(TeethRun, NanHeadWeightsGiveZeroBytesInTheCover) {
  Call r;
  r.head = r.s.headPt("nan_bias");
  ASSERT_EQ(r.call(), 0) << r.message();
  const auto& st = r.s.stamp;
  for (int f = 0; f < r.s.n_frames; ++f)
    for (int i = 0; i < st.window_h; ++i)
      for (int j = 0; j < st.window_w; ++j) {
        // Turns window coordinates into a canvas pixel index. The mask uses it directly, the frame
        // uses it times 3 plus the channel.
        const size_t at = size_t(st.window_y0 + i) * st.canvas_w + size_t(st.window_x0 + j);
        const bool band = i >= st.band_r0 && i < st.band_r1 && j >= st.band_c0 && j < st.band_c1;
        for (int c = 0; c < 3; ++c) {
          const uint8_t p = r.patch(f)[(size_t(i) * st.window_w + j) * 3 + c];
          if (band) {
            ASSERT_EQ(p, 0) << f << ": " << i << "," << j;
          } else if (i >= st.band_r1 && r.s.mask(f)[at] == 0) {
            ASSERT_EQ(p, r.s.frame(f)[at * 3 + c]);
          }
        }
      }
}

// The bank decoded from the bundle's track (the C++ road) gives the same
// patches as the donor-order bytes it was made from, and with K = 1 every
// frame shows the donor its mouth was made from.
TEST(TeethRun, FromTheBundlesBankTrack) {
  const std::string dir = teethFixture("bundle");
  char err[512] = {};
  le_tessera_members* m = le_tessera_members_open(dir.c_str(), err, sizeof err);
  ASSERT_NE(m, nullptr) << err;
  const int n = le_tessera_members_n_donors(m);
  ASSERT_EQ(n, scene().n_donors);
  const auto side = le::tessera::json::parse(readFile(dir + "/tessera_bank.v1.json"));
  std::vector<int32_t> order;
  // The track's stored order is handed to the decoder, which returns the patches in donor order.
  for (const auto& v : side.find("track_order")->arr) order.push_back(int32_t(v.num));
  const std::string mp4 = readFile(le_tessera_members_bank_track_path(m));
  const std::vector<uint8_t> bank =
      le::tessera::decodeBankTrack(reinterpret_cast<const uint8_t*>(mp4.data()), mp4.size(), n,
                                   le_tessera_members_band_h(m), le_tessera_members_band_w(m), order);
  // Checked before any run, so a later difference in patches cannot come from the decoding.
  ASSERT_EQ(bank, scene().bank);

  Call fromTrack;
  fromTrack.track = bank;
  fromTrack.n_donors = n;
  // Two values per donor for cent, one per donor for aperture.
  fromTrack.cent.assign(le_tessera_members_cent(m), le_tessera_members_cent(m) + 2 * n);
  fromTrack.aperture.assign(le_tessera_members_aperture(m), le_tessera_members_aperture(m) + n);
  std::memcpy(fromTrack.c_canon, le_tessera_members_c_canon(m), sizeof fromTrack.c_canon);
  fromTrack.stamp.assign(le_tessera_members_stamp(m), le_tessera_members_stamp(m) + 12);
  fromTrack.head.assign(le_tessera_members_head_pt(m), le_tessera_members_head_pt(m) + le_tessera_members_head_pt_len(m));
  fromTrack.json = le_tessera_members_head_json(m);
  // The accessors return pointers into the handle, so everything needed from it has to be copied
  // before this close.
  le_tessera_members_close(m);
  ASSERT_EQ(fromTrack.call(), 0) << fromTrack.message();

  Call fromBytes;
  // Both calls need the bundle's head config; the default from headJson() has K = 4, and the
  // single-donor check below relies on K = 1.
  fromBytes.json = fromTrack.json;
  ASSERT_EQ(fromBytes.call(), 0);
  EXPECT_EQ(fromTrack.patches, fromBytes.patches);
  for (int i = 0; i < fromTrack.s.n_frames; ++i) {
    SCOPED_TRACE(i);
    expectDonorShown(fromTrack, i, fromTrack.s.donors[size_t(i)]);
  }
}

}  // namespace
