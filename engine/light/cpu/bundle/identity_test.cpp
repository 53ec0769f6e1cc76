/*
 * Builds small bundle directories on disk, varies or damages their members, and checks what
 * Identity, loadDrive and DriverCursor serve or refuse; halfToFloat is checked on its own. A
 * Bundle describes itself twice: the struct m, which tests pass to the code directly, and
 * manifest.json in the directory, from which keys such as P_hevc are picked up. A test must change
 * the one its case depends on. Member contents are a computed pattern or fixture media, and the
 * media's expected frames come from the le::driver openers. Many refusals are compared as whole
 * strings, so rewording one in the library means changing it here too.
 */
#include "bundle/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bundle/ff_source.h"
#include "bundle/test_support.h"
#include "compute/f16.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The fixture videos have these dimensions too: the openers below are given 6 frames of 64x36 for
// driver.mp4 and 6 of 32x32 for prior_444.mov. Changing a constant therefore needs new fixtures.
constexpr int kNT = 6, kCrop = 32, kW = 64, kH = 36;

// Without LE_FIXTURE_DIR the path is relative, so the tests then have to run from the directory
// that holds fixtures.
std::string media(const std::string& name) {
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  return std::string(dir ? dir : "fixtures") + "/media/" + name;
}

// Byte i is (i * 7 + seed) modulo 256, so a test can work out the expected byte at an offset
// without keeping the data. With seed 1, offset 40 holds 281 - 256 = 25.
void writeBytes(const fs::path& p, size_t n, uint8_t seed) {
  fs::create_directories(p.parent_path());
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // the code under test opens the file.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// Writes the elements as they lie in memory, with no header, so the file size is exactly the
// element count times sizeof(T). The size checks under test depend on that.
template <class T>
void writeArray(const fs::path& p, const std::vector<T>& v) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// A bundle directory assembled per test; members are added by name.
struct Bundle {
  le::testing::TempDir tmp;
  fs::path dir;
  // Filled in by hand, not loaded from the directory. Changing it leaves manifest.json as it was,
  // and the other way round.
  le::Manifest m;
  // JSON text placed straight after the NT value, so it has to begin with a comma when it is not
  // empty.
  std::string extraKeys;

  explicit Bundle(const std::string& name) {
    dir = fs::path(tmp.path()) / name;
    fs::create_directories(dir);
    m.dir = dir.string();
    m.NT = kNT;
    m.crop = kCrop;
    // An equal stamp and canvas make both scale factors 1, so the transforms stay as written
    // unless a test changes one of the two.
    m.W = m.mSrcW = kW;
    m.H = m.mSrcH = kH;
    m.frames = 3;
    writeManifest();
  }
  void writeManifest() {
    std::ofstream(dir / "manifest.json") << "{\"format\": \"le-bundle-v0\", \"NT\": " << kNT << extraKeys << "}";
  }
  // Replaces the earlier extra keys instead of adding to them; a test that needs two keys passes
  // both in one string.
  void keys(const std::string& k) {
    extraKeys = k;
    writeManifest();
  }
  // Writes the members at the exact sizes Identity expects. With both flags false the bundle has
  // no warp prior of its own, and Identity refuses it unless the manifest names a playable one.
  void identity(bool withP, bool withFs) {
    // One frame is 65536 values of 2 bytes, the stride of pooled64(i). Each member gets its own
    // seed, so reading the wrong file gives other bytes.
    writeBytes(dir / "pooled64.f16", size_t(kNT) * 131072, 1);
    // 6 bytes per pixel are 3 planes of 2-byte values: 32 * 32 * 6 = 6144 bytes a frame, 36864 for
    // the six.
    if (withP) writeBytes(dir / "P.f16", size_t(kNT) * kCrop * kCrop * 6, 2);
    if (withFs) writeBytes(dir / "fs_red.f16", size_t(kNT) * 524288, 3);
    std::vector<float> M(kNT * 6);
    // Value k of frame f has index f * 6 + k. Tests repeat this float expression to get the same
    // bits, so a change here has to be made there as well.
    for (size_t i = 0; i < M.size(); ++i) M[i] = 0.1f * i + 1.0f / 3.0f;
    writeArray(dir / "M.f32", M);
  }
  // Works for one file and, through the recursive option, for a folder of JPEGs. fs::copy throws
  // when the destination file already exists, so a test has to remove that file first.
  void copy(const std::string& fixture, const std::string& member) {
    fs::create_directories((dir / member).parent_path());
    fs::copy(media(fixture), dir / member, fs::copy_options::recursive);
  }
};

using le::testing::errorOf;

TEST(Identity, MappedPriorAndFeatures) {
  Bundle b("mapped");
  b.identity(true, true);
  le::Identity id(b.m);
  EXPECT_TRUE(id.priorPath.empty());
  EXPECT_EQ(id.priorBackend(), "mmap P.f16");
  EXPECT_EQ(id.pooled64Map.bytes, size_t(kNT) * 131072);
  EXPECT_EQ(id.fsRedMap.bytes, size_t(kNT) * 524288);
  // Frame 2 of P.f16 starts 2 * 3 * crop * crop values in.
  const size_t off = 2 * 3 * kCrop * kCrop * 2;
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(id.P(2))[0], static_cast<uint8_t>(off * 7 + 2));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(id.pooled64(1))[0], static_cast<uint8_t>(131072 * 7 + 1));
  // Mapped pages are not counted as resident prior memory; the streamed test below expects a
  // figure above zero.
  EXPECT_EQ(id.priorResidentBytes(), 0u);
  id.walkP(3);  // nothing to walk
}

// fs_red.f16 alone is enough to construct an Identity. Its prior is then reported as "none", and
// walkP has to return without a cursor to pull from.
TEST(Identity, FeaturesWithoutPriorAndRescaledTransforms) {
  Bundle b("fsonly");
  b.identity(false, true);
  b.m.mSrcW = 1920;
  b.m.mSrcH = 1080;
  b.m.W = 1280;
  b.m.H = 720;
  le::Identity id(b.m);
  EXPECT_EQ(id.priorBackend(), "none");
  EXPECT_EQ(id.pMap.data, nullptr);
  id.walkP(1);
  for (int k = 0; k < 6; ++k) {
    // Frame 1 covers indexes 6 to 11 of M.f32.
    const float raw = 0.1f * (6 + k) + 1.0f / 3.0f;  // frame 1
    const double s = k < 3 ? 1280.0 / 1920 : 720.0 / 1080;
    // The product is formed in double and rounded to float once. Multiplying in float could differ
    // in the last bit, and EXPECT_EQ would notice.
    EXPECT_EQ(id.M(1)[k], static_cast<float>(static_cast<double>(raw) * s)) << k;
  }
  // Same stamp and canvas: bit for bit unchanged.
  Bundle same("same");
  same.identity(false, true);
  le::Identity id2(same.m);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(id2.M(5)[k], 0.1f * (30 + k) + 1.0f / 3.0f);
}

// Four threads share one Identity whose prior is decoded from a video. Each has to get the right
// frame for its index while the others move the same cursor.
TEST(Identity, StreamedHevcPriorOpensOnceUnderConcurrentUse) {
  Bundle b("hevc");
  b.identity(false, false);
  b.copy("prior_444.mov", "prior.mov");
  b.keys(", \"P_hevc\": \"prior.mov\"");
  le::Identity id(b.m);
  EXPECT_EQ(id.priorPath, (b.dir / "prior.mov").string());

  // A second, independent decode read from start to end gives the expected frames.
  auto src = le::driver::openPriorHevc(media("prior_444.mov"), kNT, kCrop);
  std::vector<std::vector<uint16_t>> want(kNT, std::vector<uint16_t>(kCrop * kCrop * 3));
  for (auto& f : want) ASSERT_TRUE(src->read(reinterpret_cast<uint8_t*>(f.data())));

  // Starts after the Identity is built and the reference is read, so the captured banner can come
  // only from the cursor that the first P or walkP call opens.
  testing::internal::CaptureStderr();
  std::vector<std::thread> ts;
  // One counter per thread, so the threads write to separate elements and need no lock.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int rep = 0; rep < 10; ++rep) {
        const int i = (t + rep) % kNT;
        const uint16_t* p = id.P(i);
        // Runs between P and the comparison on purpose: the buffer P returned has to stay intact
        // until this thread calls P again, even when the cursor moves on.
        id.walkP((i + 1) % kNT);
        ok[t] += std::equal(want[i].begin(), want[i].end(), p);
      }
    });
  for (auto& t : ts) t.join();
  const std::string err = testing::internal::GetCapturedStderr();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(ok[t], 10) << t;
  // First and last occurrence agree when the banner appears at most once. The next check proves
  // that it appears at all.
  EXPECT_EQ(err.find("identity source ready"), err.rfind("identity source ready"));
  EXPECT_THAT(err, HasSubstr("velmora: identity source ready — 6 frames 32x32, played straight from prior.mov ("));
  EXPECT_THAT(id.priorBackend(), ::testing::StartsWith("hevc444/libavcodec "));
  EXPECT_GT(id.priorResidentBytes(), size_t(14) * kCrop * kCrop * 6);
}

// Each case breaks one thing and compares the complete message. The three size cases are off by a
// single byte, two too long and one too short, so a check for a minimum size would not pass.
TEST(Identity, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Bundle&)> setup;
    // A function and not a string, because several messages contain the bundle's path, which is
    // known only once the Bundle exists.
    std::function<std::string(const Bundle&)> text;
  } cases[] = {
      {"neither",
       [](Bundle& b) { b.identity(false, false); },
       [](const Bundle&) {
         return std::string(
             "this bundle carries neither P.f16 nor fs_red.f16, and its manifest names no P_hevc member to play one "
             "from — the renderer has no warp prior and le::Identity would hand it a null pointer. REFUSING to create "
             "a session.");
       }},
      {"prgb",
       [](Bundle& b) {
         b.identity(false, false);
         writeBytes(b.dir / "prior_rgb.f16", 10, 0);
         b.keys(", \"P_rgb\": \"prior_rgb.f16\"");
       },
       [](const Bundle&) {
         return std::string(
             "this bundle's manifest names its raw warp prior 'prior_rgb.f16' (P_rgb) but le::Identity maps the "
             "welded name P.f16 and would find nothing — it maps NOTHING silently and Identity::P(si) is then an "
             "offset from a null pointer. REFUSING rather than rendering off a prior nothing will read.");
       }},
      {"phevc_missing",
       [](Bundle& b) {
         b.identity(false, false);
         b.keys(", \"P_hevc\": \"gone.mov\"");
       },
       [](const Bundle& b) {
         return "this bundle's manifest names P_hevc 'gone.mov' and the file is not there (" +
                (b.dir / "gone.mov").string() + ") — the renderer has no warp prior. REFUSING to create a session.";
       }},
      {"pooled_long",
       [](Bundle& b) {
         b.identity(true, false);
         writeBytes(b.dir / "pooled64.f16", size_t(kNT) * 131072 + 1, 1);
       },
       [](const Bundle& b) { return "size mismatch " + (b.dir / "pooled64.f16").string(); }},
      {"p_short",
       [](Bundle& b) {
         b.identity(true, false);
         writeBytes(b.dir / "P.f16", size_t(kNT) * kCrop * kCrop * 6 - 1, 1);
       },
       [](const Bundle& b) { return "size mismatch " + (b.dir / "P.f16").string(); }},
      {"m_long",
       [](Bundle& b) {
         b.identity(true, false);
         writeBytes(b.dir / "M.f32", kNT * 24 + 1, 1);
       },
       [](const Bundle& b) { return "size mismatch " + (b.dir / "M.f32").string(); }},
      {"no_pooled",
       [](Bundle& b) {
         b.identity(true, false);
         fs::remove(b.dir / "pooled64.f16");
       },
       [](const Bundle& b) { return "cannot open " + (b.dir / "pooled64.f16").string(); }},
      {"no_stamp",
       [](Bundle& b) {
         b.identity(true, false);
         // Row 0 is scaled by W / mSrcW, so a zero stamp has to be refused before the division.
         b.m.mSrcW = 0;
       },
       [](const Bundle&) {
         return std::string(
             "le::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) — refusing to paste M without "
             "knowing the space it was authored in");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle b(c.name);
    c.setup(b);
    EXPECT_EQ(errorOf([&] { le::Identity id(b.m); }), c.text(b));
  }
}

// A member name that climbs out of the bundle has to be refused because of the name itself. The
// second check rules out the refusal given for a missing prior.
TEST(Identity, ManifestNamedMembersStayInsideTheBundle) {
  for (const char* key : {"P_hevc", "P_rgb"}) {
    SCOPED_TRACE(key);
    Bundle b(std::string("unsafe_") + key);
    b.identity(false, false);
    b.keys(std::string(", \"") + key + "\": \"../../etc/passwd\"");
    const std::string err = errorOf([&] { le::Identity id(b.m); });
    EXPECT_THAT(err, HasSubstr("../../etc/passwd"));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("REFUSING to create")));
  }
}

// Distance is counted forwards around the loop. In a loop of 100, 10 to 60 is 50 ahead and pulls,
// 10 to 61 is 51 and does not, 10 to 5 wraps to 95 and does not, and 99 to 0 is just 1. For an odd
// length the half rounds down: of 7 frames, 3 ahead pulls and 4 does not. An unknown position or
// an empty loop pulls.
TEST(Identity, WalkPullsOnlyWithinHalfALoopAhead) {
  struct Case {
    int position, i, nt;
    bool pulls;
  } cases[] = {{10, 60, 100, true}, {10, 61, 100, false}, {10, 5, 100, false}, {10, 10, 100, true},
               {-1, 50, 100, true}, {3, 1, 0, true},       {99, 0, 100, true},  {0, 3, 7, true},
               {0, 4, 7, false}};
  for (const auto& c : cases)
    EXPECT_EQ(le::detail::priorWalkPulls(c.position, c.i, c.nt), c.pulls) << c.position << "->" << c.i;
}

TEST(Drive, LoadsExactArraysAndChecksIndexes) {
  Bundle b("drive");
  b.m.frames = 3;
  std::vector<float> xs(3 * 63), xd(3 * 63);
  // The two arrays differ in scale and sign, so loading one in place of the other would show.
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = i * 0.5f, xd[i] = -float(i);
  writeArray(b.dir / "drive/xs.f32", xs);
  writeArray(b.dir / "drive/xd.f32", xd);
  writeArray(b.dir / "drive/si.i32", std::vector<int32_t>{0, 5, 2});
  le::Drive d = le::loadDrive(b.m);
  EXPECT_EQ(d.frames, 3);
  EXPECT_EQ(d.xs, xs);
  EXPECT_EQ(d.xd, xd);
  EXPECT_EQ(d.si, (std::vector<int32_t>{0, 5, 2}));

  // The valid range is half open: kNT, which is 6, is the first index past the identity's frames.
  // Negative indexes are refused with the same text.
  writeArray(b.dir / "drive/si.i32", std::vector<int32_t>{0, kNT, 2});
  EXPECT_EQ(errorOf([&] { le::loadDrive(b.m); }), "drive: si out of range");
  writeArray(b.dir / "drive/si.i32", std::vector<int32_t>{0, -1, 2});
  EXPECT_EQ(errorOf([&] { le::loadDrive(b.m); }), "drive: si out of range");
  // Two indexes for three frames: the size is wrong although both values are in range.
  writeArray(b.dir / "drive/si.i32", std::vector<int32_t>{0, 1});
  EXPECT_EQ(errorOf([&] { le::loadDrive(b.m); }), "size mismatch " + (b.dir / "drive/si.i32").string());

  // A drive of no frames with empty members loads as empty arrays and is not an error.
  b.m.frames = 0;
  for (const char* f : {"drive/xs.f32", "drive/xd.f32", "drive/si.i32"}) writeArray(b.dir / f, std::vector<float>{});
  d = le::loadDrive(b.m);
  EXPECT_TRUE(d.xs.empty() && d.xd.empty() && d.si.empty());
}

TEST(HalfToFloat, ExactForEveryPattern) {
  // All 65536 bit patterns plus 5 more, which wrap round to 0 to 4. The odd total of 65541 leaves
  // a remainder for any conversion that works in even-sized blocks.
  std::vector<uint16_t> all(65536 + 5);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  std::vector<float> out(all.size(), -1.0f);
  le::halfToFloat(all.data(), out.data(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const float want = le::simd::widenF16Scalar(all[i]);
    // Compared as bits, because a NaN never equals itself and 0 equals -0 as floats.
    uint32_t got, exp;
    std::memcpy(&got, &out[i], 4);
    std::memcpy(&exp, &want, 4);
    // The processor quiets a signalling NaN; sign and payload stay.
    if (std::isnan(want)) exp |= 0x00400000u;
    ASSERT_EQ(got, exp) << i;
  }
  // With a count of zero the destination must not be touched, so null is allowed.
  le::halfToFloat(all.data(), nullptr, 0);
}

// Runs the parts together as a renderer would: the drive gives an identity frame index, and that
// index selects the driver frame, the prior and the transform.
TEST(Identity, GeneratedBundleServesFramesAndPriorRowsByIndex) {
  Bundle b("whole");
  b.identity(false, false);
  b.copy("driver.mp4", "target_frames.mp4");
  b.copy("prior_444.mov", "P_hevc.mov");
  writeArray(b.dir / "drive/xs.f32", std::vector<float>(3 * 63, 0.5f));
  writeArray(b.dir / "drive/xd.f32", std::vector<float>(3 * 63, -0.5f));
  writeArray(b.dir / "drive/si.i32", std::vector<int32_t>{4, 0, 5});
  // Overwrites the short manifest with a full one that loadManifest reads. Calling keys() after
  // this would bring the short one back.
  std::ofstream(b.dir / "manifest.json")
      << R"({"format": "le-bundle-v0", "agent": "t", "NT": 6, "W": 64, "H": 36, "crop": 32,
             "amount": 1.3, "sigma": 2.0, "ksize": 13, "frames": 3,
             "M_src_w": 128, "M_src_h": 72, "P_hevc": "P_hevc.mov"})";
  const le::Manifest m = le::loadManifest(b.dir.string(), 0);
  le::Identity id(m);
  const le::Drive d = le::loadDrive(m);
  auto driver = le::DriverCursor::open(m, 2, 11);

  auto ref = le::driver::openMp4(media("driver.mp4"), kNT, kW, kH);
  std::vector<std::vector<uint8_t>> frames(kNT, std::vector<uint8_t>(ref->frameBytes()));
  for (auto& f : frames) ASSERT_TRUE(ref->read(f.data()));
  auto prior = le::driver::openPriorHevc(media("prior_444.mov"), kNT, kCrop);
  std::vector<std::vector<uint16_t>> rows(kNT, std::vector<uint16_t>(kCrop * kCrop * 3));
  for (auto& r : rows) ASSERT_TRUE(prior->read(reinterpret_cast<uint8_t*>(r.data())));

  std::vector<uint8_t> f(driver->frameBytes);
  // Two passes give the indexes 4, 0, 5, 4, 0, 5. They skip frames and also step back from 5 to 4
  // where the drive loops, so serving frames in plain sequence would fail.
  for (int k = 0; k < 2 * d.frames; ++k) {
    const int si = d.si[k % d.frames];
    id.walkP(si);
    EXPECT_EQ(driver->pullAt(si, f.data()), si);
    EXPECT_EQ(f, frames[si]) << si;
    const uint16_t* p = id.P(si);
    EXPECT_TRUE(std::equal(rows[si].begin(), rows[si].end(), p)) << si;
    // The stamp is 128x72 and the canvas 64x36, so each transform value is halved.
    EXPECT_FLOAT_EQ(id.M(si)[2], (0.1f * (si * 6 + 2) + 1.0f / 3.0f) * 0.5f);
  }
  EXPECT_GT(id.priorSeeks(), 0u);
}

// ------------------------------------------------------------ hostile files

// A complete bundle (identity with P.f16, drive, driver video as MP4 or as a
// JPEG folder) whose manifest loadManifest accepts.
void completeBundle(Bundle& b, bool jpegDriver) {
  b.identity(true, false);
  writeArray(b.dir / "drive/xs.f32", std::vector<float>(3 * 63, 0.5f));
  writeArray(b.dir / "drive/xd.f32", std::vector<float>(3 * 63, -0.5f));
  writeArray(b.dir / "drive/si.i32", std::vector<int32_t>{4, 0, 5});
  writeBytes(b.dir / "lip_template.v1.json", 2, '{');
  if (jpegDriver) b.copy("target_frames", "target_frames");
  else b.copy("driver.mp4", "target_frames.mp4");
  std::ofstream(b.dir / "manifest.json")
      << R"({"format": "le-bundle-v0", "agent": "t", "NT": 6, "W": 64, "H": 36, "crop": 32,
             "amount": 1.3, "sigma": 2.0, "ksize": 13, "frames": 3, "M_src_w": 64, "M_src_h": 36})";
}

// A FIFO (or a folder) in place of any member is refused by name at once;
// before, a FIFO without a writer blocked the open for ever.
TEST(HostileMembers, SpecialFilesAreRefusedWithoutBlocking) {
  struct Case {
    const char* member;
    bool fifo;  // else a directory
    bool jpegDriver;
    const char* prefix;  // before "cannot open <path>: ..."
    std::function<void(Bundle&)> open;
    bool image = false;  // image files fail with their own "decode failed: <path>"
  };
  const auto manifest = [](Bundle& b) { le::loadManifest(b.dir.string(), 0); };
  const auto identity = [](Bundle& b) { le::Identity id(b.m); };
  // Opening alone is not enough for the JPEG case: a folder is read one frame per pull, so the bad
  // image is met when frame 0 is pulled.
  const auto driver = [](Bundle& b) {
    auto cursor = le::DriverCursor::open(b.m, 2, 11);
    std::vector<uint8_t> f(cursor->frameBytes);
    cursor->pull(f.data());
  };
  const Case cases[] = {
      {"manifest.json", true, false, "", manifest},
      {"lip_template.v1.json", true, false, "", manifest},
      {"pooled64.f16", true, false, "", identity},
      {"P.f16", true, false, "", identity},
      {"M.f32", true, false, "", identity},
      {"M.f32", false, false, "", identity},
      {"drive/xs.f32", true, false, "", [](Bundle& b) { le::loadDrive(b.m); }},
      {"drive/si.i32", false, false, "", [](Bundle& b) { le::loadDrive(b.m); }},
      {"target_frames.mp4", true, false, "le_driver: ", driver},
      // Image files keep their own text.
      {"target_frames/frame_000000.jpg", true, true, "le_driver: ", driver, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    Bundle b("special");
    completeBundle(b, c.jpegDriver);
    const fs::path p = b.dir / c.member;
    // mkfifo fails on an existing path, so the regular member has to go first.
    fs::remove(p);
    if (c.fifo) ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
    else fs::create_directory(p);
    // decodeRGB replaces the reason for a failed open with its own text, so the image case names
    // the path without saying what kind of file it is.
    const std::string refusal = c.image ? "decode failed: " + p.string()
                                        : "cannot open " + p.string() + ": it is " +
                                              (c.fifo ? "a FIFO" : "a directory") + ", not a regular file";
    EXPECT_EQ(le::testing::errorWithin(20, [&] { c.open(b); }), c.prefix + refusal);
  }
}

// Sizes are compared before anything is allocated or mapped, and every size
// product is checked: a manifest's numbers cannot wrap a size around or make
// the library allocate what the members do not hold.
TEST(HostileMembers, ManifestNumbersNeverOutgrowTheMembers) {
  {
    // NT 3 x crop x crop x 6 is 290948384 modulo 2^64: a sparse P.f16 of that
    // size was mapped, and P(1) pointed far outside it.
    Bundle b("huge_crop");
    b.m.NT = 3;
    b.m.crop = 1012333500;
    // These two members have the right sizes for NT 3, so the refusal cannot come from them.
    writeBytes(b.dir / "pooled64.f16", size_t(3) * 131072, 1);
    writeArray(b.dir / "M.f32", std::vector<float>(3 * 6, 1.0f));
    // resize_file needs an existing file, so an empty one is created and closed first.
    std::ofstream(b.dir / "P.f16").close();
    fs::resize_file(b.dir / "P.f16", 290948384);
    EXPECT_EQ(errorOf([&] { le::Identity id(b.m); }),
              "le::Identity: crop 1012333500 makes a frame of more than 67108864 pixels — refusing");
  }
  // Drive members of 504 bytes under manifests declaring millions of frames:
  // refused by size at once (2e9 frames escaped as std::bad_alloc).
  for (int frames : {10000000, 2000000000}) {
    SCOPED_TRACE(frames);
    Bundle b("many_frames");
    b.m.frames = frames;
    // 504 bytes are two frames of 63 floats, far below the 2,520,000,000 bytes that 10000000
    // frames would need in xs.f32 alone.
    for (const char* f : {"drive/xs.f32", "drive/xd.f32", "drive/si.i32"}) writeBytes(b.dir / f, 504, 0);
    std::string text;
    // Turns an exception that errorOf does not catch into an ordinary failure that carries the
    // frame count.
    EXPECT_NO_THROW(text = errorOf([&] { le::loadDrive(b.m); }));
    // All three members are too short, and the message names xs.f32, whose size is compared first.
    EXPECT_EQ(text, "size mismatch " + (b.dir / "drive/xs.f32").string());
  }
}

// ------------------------------------------------------------- driver choice

TEST(DriverChoice, ChosenOutputMemberWinsAndMustExist) {
  Bundle b("driver_out");
  b.copy("target_frames", "target_frames");
  // A named output member wins over the populated target_frames folder. While the file is missing
  // the open is refused; it does not fall back to the JPEGs.
  b.m.driverMp4 = "driver_720.mp4";
  EXPECT_EQ(errorOf([&] { le::DriverCursor::open(b.m, 2, 11); }),
            "this bundle carries neither a populated target_frames/ nor driver_720.mp4 (" +
                (b.dir / "driver_720.mp4").string() +
                ") — there is no driver video to play. REFUSING to create a session.");
  b.copy("driver.mp4", "driver_720.mp4");
  EXPECT_EQ(le::DriverCursor::mp4MemberPath(b.m), (b.dir / "driver_720.mp4").string());
  testing::internal::CaptureStderr();
  auto cur = le::DriverCursor::open(b.m, 2, 11);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[le-driver] driver_720.mp4 decoded IN PLACE (mp4/libavcodec "));
  EXPECT_THAT(err, HasSubstr(" h264, 6 frames 64x36, look-ahead 2, history 11) — no frame of the driver is "
                             "expanded ahead of the paste\n"));
  std::vector<uint8_t> f(cur->frameBytes);
  // Two loops, so the step from frame 5 back to 0 is covered as well.
  for (int i = 0; i < 2 * kNT; ++i) EXPECT_EQ(cur->pullAt(i % kNT, f.data()), i % kNT);
}

// With both forms present the JPEG folder is played unless the variable is exactly "1"; "1 " and
// "10" do not count.
TEST(DriverChoice, JpegDirectoryUnlessMp4IsPreferred) {
  Bundle b("driver_pref");
  b.copy("target_frames", "target_frames");
  b.copy("driver.mp4", "target_frames.mp4");
  struct Case {
    const char* prefer;
    bool mp4;
  } cases[] = {{nullptr, false}, {"1", true}, {"1 ", false}, {"10", false}, {"0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefer ? c.prefer : "(unset)");
    // setenv cannot take a null value, so the null case removes the variable instead.
    if (c.prefer) setenv("LE_DRIVER_PREFER_MP4", c.prefer, 1);
    else unsetenv("LE_DRIVER_PREFER_MP4");
    // An empty path means that the JPEG folder is the driver that will be played.
    EXPECT_EQ(le::DriverCursor::mp4MemberPath(b.m), c.mp4 ? (b.dir / "target_frames.mp4").string() : "");
    testing::internal::CaptureStderr();
    // Asks for look-ahead 0 and history -1; the MP4 banner below shows them raised to 1 and 0.
    auto cur = le::DriverCursor::open(b.m, 0, -1);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.mp4) {
      EXPECT_THAT(err, HasSubstr("[le-driver] LE_DRIVER_PREFER_MP4=1 — target_frames/ is populated and NOT used; "
                                 "target_frames.mp4 is the member this consumer reads\n"));
      EXPECT_THAT(err, HasSubstr("look-ahead 1, history 0)"));
    } else {
      EXPECT_THAT(err, HasSubstr("[le-driver] target_frames/ (raw jpg, 6 frames) — read one frame per pull\n"));
    }
  }
  // The variable belongs to the whole process. The next test expects the folder to win and would
  // fail if "1" were left behind.
  unsetenv("LE_DRIVER_PREFER_MP4");
}

TEST(DriverChoice, DirectoryKeyAndPopulation) {
  Bundle b("driver_key");
  b.copy("target_frames", "frames_b");
  b.copy("driver.mp4", "clip.mp4");
  b.keys(", \"target_frames\": \"frames_b\", \"target_frames_mp4\": \"clip.mp4\"");
  EXPECT_EQ(le::DriverCursor::mp4MemberPath(b.m), "");
  // Only frame 0 left: the directory is not populated and the MP4 is tried.
  for (int i = 1; i < kNT; ++i) fs::remove(b.dir / "frames_b" / ("frame_00000" + std::to_string(i) + ".jpg"));
  EXPECT_EQ(le::DriverCursor::mp4MemberPath(b.m), (b.dir / "clip.mp4").string());
  // This also drops the target_frames_mp4 key, since keys() replaces the earlier text.
  b.keys(", \"target_frames\": \"../outside\"");
  EXPECT_THAT(errorOf([&] { le::DriverCursor::open(b.m, 2, 11); }), HasSubstr("../outside"));
}

// Without a P_hevc key the prior is looked for under the default name P_hevc.mov, and that name
// also appears in the refusal.
TEST(DriverChoice, PriorMemberByKeyOrDefault) {
  Bundle b("prior_pick");
  EXPECT_EQ(errorOf([&] { le::DriverCursor::openPrior(b.m, 2, 11); }),
            "this bundle carries neither a raw P.f16 nor P_hevc.mov (" + (b.dir / "P_hevc.mov").string() +
                ") — there is no warp prior to play. REFUSING to create a session.");
  b.copy("prior_444.mov", "P_hevc.mov");
  testing::internal::CaptureStderr();
  EXPECT_NE(le::DriverCursor::openPrior(b.m, 2, 11), nullptr);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("played straight from P_hevc.mov (hevc444/"));
  b.copy("prior_444.mov", "prior.mov");
  // With the default file gone, the manifest key is the one way left to reach a prior.
  fs::remove(b.dir / "P_hevc.mov");
  b.keys(", \"P_hevc\": \"prior.mov\"");
  testing::internal::CaptureStderr();
  auto cur = le::DriverCursor::openPrior(b.m, 2, 11);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("played straight from prior.mov ("));
  // Three planes of 2-byte values: 32 * 32 * 6 = 6144 bytes.
  EXPECT_EQ(cur->frameBytes, size_t(kCrop * kCrop * 6));
}

}  // namespace
