/*
 * Tests how the four member files of a bundle are found, loaded and used. tesseraCarriage settles
 * a file name and path for each slot, requireTesseraMembers refuses an incomplete set, and
 * loadTesseraMembers makes the same refusal before it parses and checks the contents. The later
 * tests cover the geometry stamp's checks and integer form, and the frame reorder driven by
 * track_order. Refusals are compared with their literal text, so rewording a message means
 * changing it here too. Tests on prepared bundles need LE_FIXTURE_DIR; the others write temporary
 * directories or build their input in memory.
 */
#include "tessera/tessera_members.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "bundle/test_support.h"
#include "tessera/json.h"

namespace {

using le::TesseraAttachInputs;
using le::TesseraCarriage;
using le::tessera::GeometryStamp;
using le::testing::errorOf;
using le::testing::TempDir;
using le::testing::writeFile;

// The order matters: entry i is the default file for slot i of tesseraSlotKeys(), that is
// bank_track, bank_sidecar, head_weights, head_config. The tests index both lists with the same i.
const char* const kDefaults[] = {"tessera_bank.v1.mp4", "tessera_bank.v1.json", "tessera_head.v1.pt",
                                 "tessera_head.v1.json"};
// Shared tail of the missing-member messages. It starts with the full stop because it is appended
// straight after the count, or after the clause about the declared block.
const std::string kPredicate =
    ". ONE predicate (owner ruling 2026-09-06): all four members present = ARMED on every plane; any missing = "
    "REFUSED on every plane. The borrow is a SWITCH, not a gradient — there is no rendering mode that proceeds "
    "without them (lumeth-2 IS borrowed teeth). Re-stage the bundle with the bank builder.";

std::string fixtureDir(const std::string& rel) {
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  // An unset or empty variable throws, so the fixture tests fail instead of passing without having
  // read anything.
  if (!dir || !*dir) throw std::runtime_error("LE_FIXTURE_DIR is not set");
  return std::string(dir) + "/tessera/" + rel;
}

// A bundle directory with a manifest and the named member files.
void writeBundle(const std::string& dir, const std::string& manifest, const std::vector<std::string>& files) {
  writeFile(dir + "/manifest.json", manifest);
  // One byte is enough because the carriage tests depend only on which files are present. The
  // content is not valid JSON either, so a carriage check that began to parse the sidecar would
  // show up here.
  for (const auto& f : files) writeFile(dir + "/" + f, "x");
}

const std::vector<std::string> kAllDefaults(std::begin(kDefaults), std::end(kDefaults));

// A manifest with no tessera block still arms the bundle when the default files are present:
// complete is about files, declared is about the block, and the two are independent.
TEST(TesseraCarriage, DefaultMembersArmWithoutABlock) {
  TempDir t;
  writeBundle(t.path(), R"({"format":"le-bundle-v0"})", kAllDefaults);
  const TesseraCarriage c = le::tesseraCarriage(t.path());
  EXPECT_TRUE(c.complete);
  EXPECT_FALSE(c.declared);
  EXPECT_TRUE(c.missing.empty());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(c.members[i], kDefaults[i]);
    // path() is looked up by slot key, while members is indexed by position; both have to lead to
    // the same file.
    EXPECT_EQ(c.path(le::tesseraSlotKeys()[i]), t / kDefaults[i]);
  }
  EXPECT_NO_THROW(le::requireTesseraMembers(c));
  EXPECT_EQ(le::tesseraSlotCount(), 4);
  EXPECT_EQ(std::string(le::tesseraSlotKeys()[3]), "head_config");
}

// The message is assembled from parts: each missing slot with the file name looked for, the number
// present out of four, a clause about the declared block only if there is one, and the common
// tail.
TEST(TesseraCarriage, RefusalNamesTheMissingSlotsAndTheirFiles) {
  struct Case {
    const char* what;
    std::string manifest;
    std::vector<std::string> files;
    std::string message;
    std::vector<std::string> missing;
  };
  // In the first case all default files exist, yet bank_track counts as missing because the
  // declared alt.mp4 replaces the default and does not fall back to it. The empty head_config name
  // does fall back, which leaves 3 of 4 present. The second case stages entries 1 and 2 only, so
  // slots 0 and 3 are reported, in slot order.
  const Case cases[] = {
      {"declared alt.mp4 absent",
       R"({"tessera":{"members":{"bank_track":"alt.mp4","head_config":""}}})",
       kAllDefaults,
       "missing teeth member(s): bank_track (alt.mp4) — carries 3 of 4 and declares a manifest.tessera block the "
       "members do not keep" + kPredicate,
       {"bank_track"}},
      {"two missing, no block",
       R"({"format":"le-bundle-v0"})",
       {kDefaults[1], kDefaults[2]},
       "missing teeth member(s): bank_track (tessera_bank.v1.mp4), head_config (tessera_head.v1.json) — carries 2 of "
       "4" + kPredicate,
       {"bank_track", "head_config"}},
      {"all missing, no manifest",
       "",
       {},
       "missing teeth member(s): bank_track (tessera_bank.v1.mp4), bank_sidecar (tessera_bank.v1.json), "
       "head_weights (tessera_head.v1.pt), head_config (tessera_head.v1.json) — carries 0 of 4" + kPredicate,
       {"bank_track", "bank_sidecar", "head_weights", "head_config"}},
  };
  for (const Case& k : cases) {
    TempDir t;
    // An empty manifest string means that no manifest file is written at all, not that an empty
    // one is.
    if (!k.manifest.empty()) writeFile(t / "manifest.json", k.manifest);
    for (const auto& f : k.files) writeFile(t / f, "x");
    const TesseraCarriage c = le::tesseraCarriage(t.path());
    EXPECT_FALSE(c.complete) << k.what;
    EXPECT_EQ(c.missing, k.missing) << k.what;
    // The exception is caught here by its own type because it carries the list of missing slots as
    // well as the text, and errorOf hands back only the text.
    try {
      le::requireTesseraMembers(c);
      ADD_FAILURE() << k.what << ": no refusal";
    } catch (const le::MissingTesseraMember& e) {
      EXPECT_EQ(e.what(), k.message) << k.what;
      EXPECT_EQ(e.missing, k.missing) << k.what;
    }
    // The loader refuses the same way, before reading any member.
    EXPECT_EQ(errorOf([&] { le::loadTesseraMembers(t.path()); }), k.message) << k.what;
  }
}

// A declared name that is absolute, climbs out of the directory or holds a NUL byte is treated as
// missing even though a real file could be opened through it. The path is left empty, while
// members keeps the name as declared so that the message can show it.
TEST(TesseraCarriage, NamesThatLeaveTheBundleAreMissing) {
  TempDir t;
  // The bundle sits one level down, so that its parent can hold the outside file and still be
  // removed with the temporary directory.
  const std::string bundle = t / "b";
  writeFile(t / "x", "outside");  // a real ../x next to the bundle
  const struct {
    std::string name;  // raw JSON string contents
    // The text expected in the message. It equals the name except for the NUL, which is shown as a
    // backslash and a zero; a raw NUL would end the text early for anyone reading what() as a C
    // string.
    std::string shown;
  } cases[] = {{"../x", "../x"}, {t / "x", t / "x"}, {std::string("a\0b", 3), "a\\0b"}, {"d/../../x", "d/../../x"}};
  writeFile(bundle + "/a", "x");    // what "a\0b" would open as a C string
  writeFile(bundle + "/d/f", "x");  // so that d/../../x resolves to the real ../x
  for (const auto& k : cases) {
    // The name is pasted into the JSON unescaped, so the NUL case puts a real zero byte in the
    // manifest. All default files are staged too, which shows that a rejected name is not replaced
    // by the default.
    writeBundle(bundle, R"({"tessera":{"members":{"bank_track":")" + k.name + R"("}}})", kAllDefaults);
    const TesseraCarriage c = le::tesseraCarriage(bundle);
    EXPECT_EQ(c.members[0], k.name);
    EXPECT_EQ(c.paths[0], "") << k.shown;
    EXPECT_EQ(c.missing, std::vector<std::string>{"bank_track"}) << k.shown;
    const std::string msg = errorOf([&] { le::requireTesseraMembers(c); });
    // rfind with position 0 can match only at the start, so this is a prefix test; it yields npos
    // otherwise.
    EXPECT_EQ(msg.rfind("missing teeth member(s): bank_track (" + k.shown + ") — carries 3 of 4 and declares", 0), 0u)
        << msg;
  }
}

// Manifests that are odd but not refused at this stage: whatever cannot be used is ignored and the
// default names apply, so each case ends up complete.
TEST(TesseraCarriage, ManifestOddities) {
  TempDir t;
  // A block counts as declared only if it is an object at the top level. Names that are empty, a
  // number or null leave it declared but unused. An array does not count, nor does a block nested
  // under another key. With a duplicate key the first value, 3, decides, so alt.mp4 in the second
  // is not looked for.
  const struct {
    const char* manifest;
    bool declared;
  } cases[] = {
      {R"({"tessera":{"members":{"bank_track":"","bank_sidecar":7,"head_weights":null}}})", true},
      {R"({"tessera":[1,2],"x":{"tessera":{}}})", false},
      {R"({"tessera":3,"tessera":{"members":{"bank_track":"alt.mp4"}}})", false},  // only the first counts
      {R"({"tessera":{"members":{"bank_track":"alt.mp4")", false},                // malformed: nothing declared
      {"   ", false},
  };
  for (const auto& k : cases) {
    writeBundle(t.path(), k.manifest, kAllDefaults);
    const TesseraCarriage c = le::tesseraCarriage(t.path());
    EXPECT_EQ(c.declared, k.declared) << k.manifest;
    EXPECT_TRUE(c.complete) << k.manifest;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.members[i], kDefaults[i]) << k.manifest;
  }
  // meta.json serves when there is no manifest.json.
  TempDir m;
  // Only meta.json is written here, so all members are missing; declared is still true because it
  // does not depend on them.
  writeFile(m / "meta.json", R"({"tessera":{}})");
  EXPECT_TRUE(le::tesseraCarriage(m.path()).declared);

  // Slot keys are matched exactly: a trailing space or a capital letter is an error, not an empty
  // path.
  const TesseraCarriage c = le::tesseraCarriage(t.path());
  EXPECT_EQ(errorOf([&] { c.path("bank_track "); }), "teeth: no such member slot 'bank_track '");
  EXPECT_EQ(errorOf([&] { c.path("Bank_track"); }), "teeth: no such member slot 'Bank_track'");
}

// ------------------------------------------------------------------ loader

// Every bundle under fixtures/tessera/cases differs from the base bundle by
// one mutation (tests/fixtures/tessera.py); "" means it loads.
TEST(TesseraMembers, LoaderCasesGiveTheirExactMessage) {
  const std::string S = "tessera_bank.v1.json";
  const std::string stamp =
      "{canvas_w=32, canvas_h=32, window_x0=8, window_y0=18, window_w=16, window_h=8, pad=4, band_r0=2, band_r1=6, "
      "band_c0=2, band_c1=14, shift_margin=2}";
  // The disagree case expects the manifest's stamp to differ from the sidecar's in one field. The
  // 11 is the length of window_x0=8.
  std::string shifted = stamp;
  shifted.replace(shifted.find("window_x0=8"), 11, "window_x0=9");
  // The limit of 67108864 pixels is 8192 times 8192; the refused 16004 by 16004 patch would be
  // 256128016 pixels. The donor cap is inclusive: 1024 loads and 1025 is refused. Several messages
  // contain the fixture path, so the table itself already needs LE_FIXTURE_DIR.
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"n_donors_1024", ""},
      {"n_donors_3_9", ""},
      {"pix_fmt_only", ""},
      {"manifest_overrides", ""},
      {"manifest_wrong_kinds", ""},
      {"no_block", ""},
      {"meta_json", ""},
      {"n_donors_1025",
       S + " carries n_donors=1025, over the owner's cap of 1024 (ruling 2026-08-28). This reader REFUSES rather than "
           "capping: the selector is the bank's BUILD-time cap selector, and a second one here would change which "
           "donors reach the mouth while every count-based check stayed green. Rebuild the bank."},
      {"n_donors_0", S + " says n_donors=0"},
      {"n_donors_nan", "teeth: " + S + " 'n_donors' = nan is not a finite 32-bit integer"},
      {"n_donors_missing", "teeth: " + S + " lacks numeric 'n_donors'"},
      {"format_v2", S + " declares format 'tessera_bank.v2', not 'tessera_bank.v1' — this reader does not know that "
                        "generation and will not guess at its keys."},
      {"no_geometry", S + " carries no `geometry` stamp"},
      {"geometry_lacks_pad", "teeth: " + S + ".geometry lacks numeric 'pad'"},
      {"geometry_huge", "teeth: " + S + ".geometry 'window_w' = 1e+300 is not a finite 32-bit integer"},
      {"geometry_inf", "teeth: " + S + ".geometry 'pad' = inf is not a finite 32-bit integer"},
      {"flat_patch", "teeth stamp yields a non-positive stored patch (12x0)"},
      {"patch_8192", ""},
      {"patch_16004", "teeth stamp yields a stored patch (16004x16004) of more than the 67108864 pixels a frame may "
                      "hold — refusing"},
      {"order_outside", S + " track_order[1]=3 is outside [0,3)"},
      {"order_nan", S + " track_order[1]=nan is outside [0,3)"},
      {"order_repeat", S + " track_order is not a permutation (reference 2 appears twice) — the inverse permutation "
                           "would leave a reference slot never written and the pass would blend uninitialised "
                           "memory into a real mouth."},
      {"order_string", S + " track_order is not a permutation (reference 0 appears twice) — the inverse permutation "
                           "would leave a reference slot never written and the pass would blend uninitialised "
                           "memory into a real mouth."},
      {"count_mismatch", S + " says n_donors=8 but carries track_order=8, cent=8, aperture=7 — a count mismatch "
                             "silently mis-orders the donors."},
      {"arrays_missing", S + " lacks one of track_order/cent/aperture/c_canon as an array"},
      {"canon_triple", S + " c_canon is not a pair"},
      {"cent_not_pair", S + " cent[7] is not an (x,y) pair"},
      {"disagree", "teeth geometry DISAGREES between the manifest and the bank sidecar — manifest " + shifted +
                       " vs " + S + " " + stamp +
                       "; refusing to place a window on a rectangle the two halves of the bundle do not agree on."},
      {"no_pix_fmt", fixtureDir("cases/no_pix_fmt") + ": neither manifest.tessera.bank_pix_fmt nor " + S +
                         ".codec.pix_fmt states the reference track's pixel format. A decoder handed no format "
                         "negotiates one, and the one it settles on is 4:2:0 — lossy chroma on reference pixels IS "
                         "the borrow degrading. Refusing rather than letting it guess."},
      {"sidecar_not_json", "teeth: " + S + " is not readable JSON: teeth: JSON truncated"},
      {"manifest_not_json",
       "teeth: " + fixtureDir("cases/manifest_not_json") + "/manifest.json is not readable JSON: teeth: JSON truncated"},
      {"no_manifest", fixtureDir("cases/no_manifest") +
                          " carries no manifest.json or meta.json — the compose descriptor (unified.pi) the pass "
                          "places its window by lives there, and placing a borrow window without it is guessing."},
  };
  for (const auto& k : cases) {
    const std::string dir = fixtureDir(std::string("cases/") + k.name);
    // Stops at a fixture directory that is not there; otherwise the loader's complaint about an
    // absent bundle would look like a wrong message.
    ASSERT_TRUE(le::testing::exists(dir)) << dir;
    EXPECT_EQ(errorOf([&] { le::loadTesseraMembers(dir); }), k.message) << k.name;
  }

  // What the loading cases read.
  EXPECT_EQ(le::loadTesseraMembers(fixtureDir("cases/n_donors_1024")).n_donors, 1024);
  // The donor count and the length of track_order must agree after loading, because
  // reorderTrackToDonor refuses a bank where they differ.
  const TesseraAttachInputs three = le::loadTesseraMembers(fixtureDir("cases/n_donors_3_9"));
  EXPECT_EQ(three.n_donors, 3);
  EXPECT_EQ(three.track_order.size(), 3u);
  // The codec may stay empty, whereas a bundle that states no pixel format is refused, as the
  // no_pix_fmt case shows.
  const TesseraAttachInputs pix = le::loadTesseraMembers(fixtureDir("cases/pix_fmt_only"));
  EXPECT_EQ(pix.bank_codec, "");
  EXPECT_EQ(pix.bank_pix_fmt, "rgb24");
  // All four values differ from those expected in the loop below, so a manifest value that was
  // ignored would be noticed.
  const TesseraAttachInputs over = le::loadTesseraMembers(fixtureDir("cases/manifest_overrides"));
  EXPECT_EQ(over.bank_codec, "hevc");
  EXPECT_EQ(over.bank_pix_fmt, "gbrp");
  EXPECT_EQ(over.bank_container, "mov");
  EXPECT_EQ(over.bank_packing, "rgb24_planes");
  // A block with values of the wrong kind must load exactly like a bundle without a block.
  for (const char* name : {"manifest_wrong_kinds", "no_block"}) {
    const TesseraAttachInputs in = le::loadTesseraMembers(fixtureDir(std::string("cases/") + name));
    EXPECT_EQ(in.bank_codec, "h264") << name;
    EXPECT_EQ(in.bank_pix_fmt, "rgb24") << name;
    EXPECT_EQ(in.bank_container, "mp4") << name;
    EXPECT_EQ(in.bank_packing, "rgb24_frames") << name;
  }
}

// Checks the loaded fields against the files themselves, so regenerating the fixture does not
// break the per-donor comparisons as long as it keeps eight donors.
TEST(TesseraMembers, LoadsTheGeneratedBundle) {
  const std::string dir = fixtureDir("bundle");
  const TesseraAttachInputs in = le::loadTesseraMembers(dir);
  const std::string sidecarText = le::testing::readFile(dir + "/tessera_bank.v1.json");
  const auto side = le::tessera::json::parse(sidecarText);

  // An assertion, since the loops below index the loaded arrays and must not run past a shorter
  // one.
  ASSERT_EQ(in.n_donors, 8);
  const auto& order = side.find("track_order")->arr;
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(in.track_order[i], static_cast<int32_t>(order[i].num));
  const auto& cent = side.find("cent")->arr;
  // Centroids are flattened to x, y pairs: donor d has x at 2d and y at 2d + 1, so donor 3 is at 6
  // and 7 and eight donors give 16 values.
  ASSERT_EQ(in.cent.size(), 16u);
  for (size_t d = 0; d < 8; ++d) {
    EXPECT_EQ(in.cent[2 * d], cent[d].arr[0].num);
    EXPECT_EQ(in.cent[2 * d + 1], cent[d].arr[1].num);
    EXPECT_EQ(in.aperture[d], side.find("aperture")->arr[d].num);
  }
  // The expected point is also the middle of the stamped window: 8 + 16 / 2 = 16 and 18 + 8 / 2 =
  // 22.
  EXPECT_EQ(in.c_canon[0], 16.0);
  EXPECT_EQ(in.c_canon[1], 22.0);
  EXPECT_EQ(le::tessera::stampToString(in.geometry),
            "{canvas_w=32, canvas_h=32, window_x0=8, window_y0=18, window_w=16, window_h=8, pad=4, band_r0=2, "
            "band_r1=6, band_c0=2, band_c1=14, shift_margin=2}");
  EXPECT_NO_THROW(in.geometry.validate());
  // These two fix the frame size used by the reorder, three bytes a pixel: 16 * 8 * 3 = 384 bytes
  // for each donor here.
  EXPECT_EQ(in.band_w, 16);
  EXPECT_EQ(in.band_h, 8);
  // The head files and the manifest are handed on byte for byte, so they are compared whole and
  // not by parsed value.
  EXPECT_EQ(std::string(in.head_pt.begin(), in.head_pt.end()), le::testing::readFile(dir + "/tessera_head.v1.pt"));
  EXPECT_EQ(in.head_json, le::testing::readFile(dir + "/tessera_head.v1.json"));
  EXPECT_EQ(in.manifest_json, le::testing::readFile(dir + "/manifest.json"));
  EXPECT_EQ(in.bank_track_path, dir + "/tessera_bank.v1.mp4");
  EXPECT_EQ(in.bank_codec, "h264");
  EXPECT_EQ(in.bank_pix_fmt, "rgb24");
}

// ------------------------------------------------------------------ stamp

GeometryStamp stampOf(std::initializer_list<int32_t> v) {
  // The list must hold all twelve fields in the order of stampToString, because stampFromInts gets
  // a bare pointer and cannot tell that one is short.
  std::vector<int32_t> f(v);
  return le::tessera::stampFromInts(f.data());
}

// validate collects each broken rule in one message instead of stopping at the first; an empty
// message means that it accepted the stamp.
TEST(GeometryStamp, ValidateNamesEveryViolatedRule) {
  // In the second stamp the zero width breaks the window rule and both column rules, and the zero
  // pad breaks a fourth. In the third the band rows 10 to 10 are empty, which counts as escaping.
  // In the fourth a shift_margin of 7 with a pad of 4 puts the first stored row at 2 - 7 + 4 = -1,
  // outside the patch; the columns start at 2 as well and fail the same way.
  const struct {
    GeometryStamp s;
    std::string message;
  } cases[] = {
      {stampOf({32, 32, 8, 18, 16, 8, 4, 2, 6, 2, 14, 2}), ""},
      {stampOf({512, 512, 10, 20, 0, 60, 0, 10, 40, 5, 95, 0}),
       "teeth: GeometryStamp incoherent: window dims must be positive; band cols escape window; pad/shift_margin "
       "must be positive; stored band cols escape patch;"},
      {stampOf({512, 512, 10, 20, 100, 60, 4, 10, 10, 5, 95, 0}), "teeth: GeometryStamp incoherent: band rows escape window;"},
      {stampOf({32, 32, 8, 18, 16, 8, 4, 2, 6, 2, 14, 7}),
       "teeth: GeometryStamp incoherent: stored band rows escape patch; stored band cols escape patch;"},
      // Sums that wrap in 32 bits: the window ends past the canvas, the
      // stored band past the patch.
      {stampOf({INT_MAX, 32, INT_MAX - 10, 0, 100, 8, 4, 2, 6, 2, 14, 2}),
       "teeth: GeometryStamp incoherent: window x-range escapes canvas;"},
      {stampOf({32, 32, 8, INT_MAX - 4, 16, 8, 4, 2, 6, 2, 14, 2}),
       "teeth: GeometryStamp incoherent: window y-range escapes canvas;"},
      {stampOf({32, 32, 8, 18, 16, 8, INT_MAX, 2, 6, 2, 14, 2}), ""},
      {stampOf({32, 32, 8, 18, 16, 8, INT_MAX, 2, 6, 2, 14, INT_MIN}),
       "teeth: GeometryStamp incoherent: pad/shift_margin must be positive;"},
  };
  for (const auto& k : cases) EXPECT_EQ(errorOf([&] { k.s.validate(); }), k.message) << le::tessera::stampToString(k.s);
}

TEST(GeometryStamp, IntsRoundTripInFieldOrder) {
  // Twelve different values, so that two swapped fields cannot go unnoticed.
  const int32_t v[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const GeometryStamp s = le::tessera::stampFromInts(v);
  // The round trip alone would still pass if both conversions swapped the same two fields, so the
  // first, a middle and the last field are also checked by name.
  EXPECT_EQ(s.canvas_w, 1);
  EXPECT_EQ(s.pad, 7);
  EXPECT_EQ(s.shift_margin, 12);
  int32_t back[12] = {};
  le::tessera::stampToInts(s, back);
  EXPECT_TRUE(std::equal(v, v + 12, back));
  EXPECT_EQ(std::string(le::tessera::stampFieldNames()[11]), "shift_margin");
}

// ------------------------------------------------------------------ reorder

TesseraAttachInputs bankOf(std::vector<int32_t> order, int32_t w, int32_t h) {
  TesseraAttachInputs in;
  // The size has to be read before the next line moves the vector away.
  in.n_donors = static_cast<int32_t>(order.size());
  in.track_order = std::move(order);
  in.band_w = w;
  in.band_h = h;
  return in;
}

TEST(ReorderTrackToDonor, SendsEachTrackFrameToItsDonorSlot) {
  // Track frame t goes to slot order[t]: frame 0 to slot 2, frame 1 to slot 0, frame 2 to slot 1.
  // This order is not its own inverse, so copying in the opposite direction would give a different
  // result.
  const TesseraAttachInputs in = bankOf({2, 0, 1}, 2, 1);  // 6 bytes a frame
  std::vector<uint8_t> src(18), dst(18, 0);
  // Each byte encodes its origin as ten times the frame plus the offset within it, so 13 is byte 3
  // of frame 1.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(10 * (i / 6) + i % 6);
  le::reorderTrackToDonor(in, src.data(), dst.data());
  const std::vector<uint8_t> want = {10, 11, 12, 13, 14, 15, 20, 21, 22, 23, 24, 25, 0, 1, 2, 3, 4, 5};
  EXPECT_EQ(dst, want);
}

// All checks have to come before the first copy. In the order 1, 1, 0 the repeat shows only at the
// second entry, and a check made while copying would already have written a frame.
TEST(ReorderTrackToDonor, RefusesBeforeWritingAnything) {
  const struct {
    TesseraAttachInputs in;
    bool nullDst;
    std::string message;
  } cases[] = {
      {bankOf({0, 1}, 2, 1), true, "teeth: null band buffer"},
      {[] { auto b = bankOf({0, 1}, 2, 1); b.n_donors = 3; return b; }(), false,
       "teeth: track_order does not match n_donors"},
      {bankOf({0, 1}, 0, 1), false, "teeth: zero reference stride"},
      {bankOf({0, 1}, 2, -1), false, "teeth: zero reference stride"},
      {bankOf({0, 1, 3}, 2, 1), false, "teeth: track_order[2]=3 is outside [0,3)"},
      {bankOf({0, -1, 2}, 2, 1), false, "teeth: track_order[1]=-1 is outside [0,3)"},
      {bankOf({1, 1, 0}, 2, 1), false, "teeth: track_order is not a permutation (reference 1 appears twice)"},
  };
  for (const auto& k : cases) {
    // The source and destination hold different bytes, so even one copied byte would break the
    // comparison below.
    std::vector<uint8_t> src(64, 7), dst(64, 0xEE);
    EXPECT_EQ(errorOf([&] { le::reorderTrackToDonor(k.in, src.data(), k.nullDst ? nullptr : dst.data()); }),
              k.message);
    EXPECT_EQ(dst, std::vector<uint8_t>(64, 0xEE)) << k.message;
  }
}

}  // namespace
