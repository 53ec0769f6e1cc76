/*
 * Tests the movie frame sources against raw planes stored beside the clips, against exact refusal
 * messages and through the looping DriverCursor. The decoding tests open a clip, read frames into
 * buffers sized by frameBytes() and compare them with colours computed here from the raw samples,
 * or with a tolerance where the clip is lossy. Fixtures are found through LE_FIXTURE_DIR, which
 * the tests share but do not change. LE_DRIVER_HWDEC is process-wide state too: the one test that
 * sets it also unsets it at its end.
 */
#include "bundle/ff_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bundle/cursor.h"
#include "bundle/test_support.h"
#include "compute/yuv.h"

extern "C" {
#include <libavcodec/version.h>
}

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Shape of the small fixture clips: 64x36 driver frames, six of them, and a 32x32 prior. Both
// driver sides are even, so each chroma plane is exactly 32x18. The refusal texts below spell out
// 64x36 and NT=6, so these values cannot change alone.
constexpr int kW = 64, kH = 36, kNT = 6, kCrop = 32;

// Without LE_FIXTURE_DIR the path is relative, so the tests then depend on the working directory.
std::string media(const std::string& name) {
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  return std::string(dir ? dir : "fixtures") + "/media/" + name;
}

// Throws on a file that does not open, because an empty vector would be indexed as raw frames by
// the callers.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("missing fixture " + path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Reads the next n frames from wherever s stands, so callers wanting frame 0 first pass a freshly
// opened source. A failed read is recorded but the loop goes on, which keeps the result at n
// entries and indexing into it valid.
std::vector<std::vector<uint8_t>> readAll(le::driver::Source& s, int n) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < n; ++i) {
    // The 0xEE fill makes bytes that read() did not write differ from black or zeroed output.
    std::vector<uint8_t> f(s.frameBytes(), 0xEE);
    EXPECT_TRUE(s.read(f.data())) << "frame " << i;
    out.push_back(std::move(f));
  }
  return out;
}

// RGB24 of frame k of the raw yuv420p frames the clips were made from.
std::vector<uint8_t> expectedRgb(const std::vector<uint8_t>& raw, int k) {
  // For 64x36 this is 2304 luma bytes and 576 bytes per chroma plane, 3456 a frame, so frame 1
  // starts at byte 3456.
  const size_t ysz = kW * kH, csz = (kW / 2) * (kH / 2), fsz = ysz + 2 * csz;
  const uint8_t* y = raw.data() + k * fsz;
  const uint8_t* u = y + ysz;
  const uint8_t* v = u + csz;
  std::vector<uint8_t> rgb(ysz * 3);
  // One chroma sample serves a 2x2 block of pixels with no interpolation: the pixel at x 5, row 3
  // uses index 1 * 32 + 2 = 34 in both chroma planes.
  for (int r = 0; r < kH; ++r)
    for (int x = 0; x < kW; ++x)
      le::simd::yuvPixelToRgb(y[r * kW + x], u[(r / 2) * (kW / 2) + x / 2], v[(r / 2) * (kW / 2) + x / 2],
                              &rgb[(r * kW + x) * 3]);
  return rgb;
}

// Reference for one channel of a prior pixel, in 16-bit fixed point: luma is offset by 16, chroma
// by 128, and adding 32768 before the shift rounds to nearest. Y 126 with neutral chroma 128 gives
// 110 * 76312 + 32768 = 8427088, shifted to 128, and 128/255 becomes the half 0x3804. The value is
// rounded to 8 bits before it is scaled, so at most 256 different halves can result.
uint16_t priorHalf(int Y, int U, int V, int channel) {
  const int c = 76312 * (Y - 16);
  int out = channel == 0   ? (c + 104600 * (V - 128) + 32768) >> 16
            : channel == 1 ? (c - 25672 * (U - 128) - 53280 * (V - 128) + 32768) >> 16
                           : (c + 132200 * (U - 128) + 32768) >> 16;
  // Needed because the sums leave the byte range: blue for Y 81, U 90 is -30552 before the shift
  // and -1 after it, which becomes 0.
  out = out < 0 ? 0 : out > 255 ? 255 : out;
  return le::f32ToF16(static_cast<float>(out) / 255.0f);
}

// Two pixel layouts of the same pictures must give identical bytes, and both must equal the
// reference conversion, so an error common to both layouts is caught as well.
TEST(FfSource, PlanarAndNv12DriversGiveTheSameExactRgb) {
  const auto raw = readFile(media("driver.yuv420p.raw"));
  auto planar = le::driver::openMp4(media("driver_yuv420p.nut"), kNT, kW, kH);
  auto nv12 = le::driver::openMp4(media("driver_nv12.nut"), kNT, kW, kH);
  EXPECT_EQ(planar->frameBytes(), size_t(kW * kH * 3));
  const auto a = readAll(*planar, kNT), b = readAll(*nv12, kNT);
  for (int k = 0; k < kNT; ++k) {
    EXPECT_EQ(a[k], b[k]) << k;
    EXPECT_EQ(a[k], expectedRgb(raw, k)) << k;
  }
  // After frame NT-1 a source reports the end by returning false; it neither wraps nor throws.
  // Looping is left to DriverCursor.
  std::vector<uint8_t> end(planar->frameBytes());
  EXPECT_FALSE(planar->read(end.data()));
  EXPECT_THAT(planar->describe(), StartsWith("mp4/libavcodec "));
}

// Whichever layout the decoder delivers, the output must be luma followed by interleaved chroma.
// The samples are compared with the raw file directly, with no colour conversion in between.
TEST(FfSource, Nv12HandThroughRepacksBothLayouts) {
  const auto raw = readFile(media("driver.yuv420p.raw"));
  const size_t ysz = kW * kH, csz = (kW / 2) * (kH / 2);
  for (const char* clip : {"driver_yuv420p.nut", "driver_nv12.nut"}) {
    SCOPED_TRACE(clip);
    auto s = le::driver::openMp4Nv12(media(clip), kNT, kW, kH);
    ASSERT_EQ(s->frameBytes(), ysz + 2 * csz);
    // Two frames are read and the second one compared, so a source that repeats its first frame or
    // misplaces the next one fails.
    const auto frames = readAll(*s, 2);
    const uint8_t* src = raw.data() + (ysz + 2 * csz);  // frame 1
    EXPECT_TRUE(std::equal(src, src + ysz, frames[1].begin()));
    // U comes first in each pair: for k = 0, output bytes 2304 and 2305 must equal raw bytes 2304
    // (U) and 2880 (V).
    for (size_t k = 0; k < csz; ++k) {
      ASSERT_EQ(frames[1][ysz + 2 * k], src[ysz + k]) << k;
      ASSERT_EQ(frames[1][ysz + 2 * k + 1], src[ysz + csz + k]) << k;
    }
    EXPECT_THAT(s->describe(), StartsWith("mp4-nv12/libavcodec "));
  }
}

// The clip is lossless, so every half can be compared for equality; a difference points at the
// colour transform, the half conversion or the plane order, not at compression.
TEST(FfSource, LosslessHevcPriorRoundTripsThroughTheHalfTable) {
  const auto raw = readFile(media("prior.yuv444p.raw"));
  auto s = le::driver::openPriorHevc(media("prior_444.mov"), kNT, kCrop);
  ASSERT_EQ(s->frameBytes(), size_t(kCrop * kCrop * 3 * 2));
  EXPECT_THAT(s->describe(), StartsWith("hevc444/libavcodec "));
  EXPECT_THAT(s->describe(), testing::EndsWith(" hevc"));
  const size_t plane = kCrop * kCrop;
  for (int k = 0; k < kNT; ++k) {
    std::vector<uint8_t> f(s->frameBytes());
    ASSERT_TRUE(s->read(f.data()));
    // The byte buffer holds native 16-bit values in three planes of 1024, so channel c of pixel p
    // is element c * 1024 + p. The raw file has the same planar layout with one byte a sample.
    const uint16_t* h = reinterpret_cast<const uint16_t*>(f.data());
    const uint8_t* yuv = raw.data() + k * plane * 3;
    for (size_t p = 0; p < plane; ++p)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(h[c * plane + p], priorHalf(yuv[p], yuv[plane + p], yuv[2 * plane + p], c))
            << "frame " << k << " pixel " << p << " channel " << c;
  }
}

// Pins the transform to literal halves, independent of priorHalf, so a mistake shared by the
// source and that helper would still show.
TEST(FfSource, PriorColourTransformValues) {
  auto s = le::driver::openPriorHevc(media("prior_examples.nut"), 1, 8);
  std::vector<uint8_t> f(s->frameBytes());
  ASSERT_TRUE(s->read(f.data()));
  const uint16_t* h = reinterpret_cast<const uint16_t*>(f.data());
  // One row per sample, columns R, G, B. 0x3C00 is 1.0, 0x3804 is 128/255, 0x3B0F is 225/255 and
  // 0x3BF8 is 254/255, each rounded to the nearest half.
  const uint16_t want[5][3] = {{0x3C00, 0x3C00, 0x3C00},
                               {0, 0, 0},
                               {0x3804, 0x3804, 0x3804},
                               {0x3C00, 0x3B0F, 0x3C00},
                               {0x3BF8, 0, 0}};
  // The samples are the first five pixels of the top row of an 8x8 frame, hence planes 64 values
  // apart.
  for (int k = 0; k < 5; ++k)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(h[c * 64 + k], want[k][c]) << k << "/" << c;
  // The 8-bit row kernel gives full red for the last sample.
  uint8_t rgb[3];
  // The prior's arithmetic gives red 16708248 >> 16 = 254 for this same sample, the 0x3BF8 in the
  // table. The two transforms differ by one level here, so neither can stand in for the other.
  le::simd::yuvPixelToRgb(81, 90, 240, rgb);
  EXPECT_EQ(rgb[0], 255);
}

// Each refusal must come at the right stage and with the exact text, since the whole message is
// compared.
TEST(FfSource, Refusals) {
  const le::testing::TempDir tmp;  // removed with what it holds
  const std::string junk = tmp / "not_a_video.mp4";
  std::ofstream(junk) << "this is not a container";
  // With atRead false the open call itself must throw; with atRead true the open must succeed and
  // a later read must throw. The prior cases use w as the crop and ignore h. The 8193 case sits
  // just past the limit: 8193 squared is 67125249, while 8192 squared is exactly 67108864.
  struct Case {
    std::string path;
    int mode;  // 0 rgb, 1 prior
    int frames, w, h;
    bool atRead;
    std::string text;
  } cases[] = {
      {media("driver_128x72.mp4"), 0, kNT, kW, kH, false,
       "le_driver: " + media("driver_128x72.mp4") +
           " is 128x72, the manifest says 64x36 — refusing to rescale the driver"},
      {media("driver_nt_plus_1.mp4"), 0, kNT, kW, kH, false,
       "le_driver: " + media("driver_nt_plus_1.mp4") +
           " carries 7 frames, the manifest says NT=6 — member/manifest mismatch, refusing"},
      {junk, 0, kNT, kW, kH, false, "le_driver: " + junk + " is not a readable container"},
      {media("missing.mp4"), 0, kNT, kW, kH, false, "le_driver: " + media("missing.mp4") + " is not a readable container"},
      // Only plain files are opened: no other FFmpeg protocol is reachable.
      {"concat:" + media("driver.mp4") + "|" + media("driver.mp4"), 0, kNT, kW, kH, false,
       "le_driver: concat:" + media("driver.mp4") + "|" + media("driver.mp4") + " is not a readable container"},
      // Nothing larger than 2^26 pixels is opened, whatever the stream says.
      {media("driver.mp4"), 0, kNT, 16000, 16000, false,
       "le_driver: " + media("driver.mp4") +
           " would be decoded at 16000x16000, more than the 67108864 pixels a frame may hold — refusing"},
      {media("prior_444.mov"), 1, kNT, 8193, 8193, false,
       "le_driver: " + media("prior_444.mov") +
           " would be decoded at 8193x8193, more than the 67108864 pixels a frame may hold — refusing"},
      {media("prior_420.mov"), 1, kNT, kCrop, kCrop, true,
       "le_driver: " + media("prior_420.mov") +
           " decoded to yuv420p, not the yuv444p a warp prior is authored in — a subsampled prior is a different "
           "mouth, refusing"},
      {media("driver_yuv444p.nut"), 0, kNT, kW, kH, true,
       "le_driver: " + media("driver_yuv444p.nut") +
           " decoded to yuv444p, not the 4:2:0 layout the canvas conversion is written for (yuv420p / nv12) — "
           "refusing rather than pasting onto a different pixel domain"},
      // Frames past the manifest's size are refused by the decoder before
      // it allocates them; the refusal names their size.
      {media("driver_grows.mp4"), 0, kNT, kW, kH, true,
       "le_driver: " + media("driver_grows.mp4") + " changed size mid-stream to 128x72, the manifest says 64x36 — refusing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      auto s = c.mode == 1 ? le::driver::openPriorHevc(c.path, c.frames, c.w) : le::driver::openMp4(c.path, c.frames, c.w, c.h);
      // An unexpected open ends the whole test here, so the cases after it do not run.
      ASSERT_TRUE(c.atRead) << "opened";
      std::vector<uint8_t> f(s->frameBytes());
      // Reads through all frames and ignores the results, because a refusal may come only at a
      // later frame, as when the picture size changes mid-stream.
      for (int i = 0; i < c.frames; ++i) s->read(f.data());
      ADD_FAILURE() << "read did not refuse";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// driver_sps_16000.h264 holds 64x64 pictures under a sequence header that
// declares 16000x16000. Probing it decoded frames of that size (over 1 GB of
// memory) before the size was compared; now no decoder allocates a frame of
// more than 2^26 pixels, and the size is refused.
TEST(FfSource, StreamClaimingHugeFramesIsRefusedWithoutDecodingThem) {
  const std::string path = media("driver_sps_16000.h264");
  // The body ends in a throw on both paths, so one string carries the outcome out: the refusal
  // text, or "(opened)" if nothing was refused.
  const std::string answer = le::testing::errorWithin(60, [&] {
    rusage before {}, after {};
    getrusage(RUSAGE_SELF, &before);
    std::string text = "(opened)";
    try {
      le::driver::openMp4(path, 1, 64, 64);
    } catch (const std::runtime_error& e) {
      text = e.what();
    }
    getrusage(RUSAGE_SELF, &after);
    // On Linux ru_maxrss is a peak in KiB, so this is the growth of the peak in MiB. A single
    // 16000x16000 4:2:0 frame is 384000000 bytes, about 366 MiB, and would break the 256 MiB bound
    // once written.
    const long grewMiB = (after.ru_maxrss - before.ru_maxrss) / 1024;
    // The thread sanitizer's shadow memory counts in the peak: not measured there.
    const bool bounded = kThreadSanitizer || grewMiB < 256;
    // Excess memory is appended to the text, which makes the equality check below fail and show
    // the amount.
    throw std::runtime_error(text + (bounded ? "" : " (peak memory grew " + std::to_string(grewMiB) + " MiB)"));
  });
  EXPECT_EQ(answer, "le_driver: " + path + " is 16000x16000, the manifest says 64x64 — refusing to rescale the driver");
}

// A driver video of up to 2^26 pixels plays, whatever its width.
TEST(FfSource, StreamAtTheCeilingPlays) {
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  for (const auto& k : le::testing::kCeilingStreams) {
    const std::string path = std::string(dir ? dir : "fixtures") + "/tessera/track/" + k.file;
    SCOPED_TRACE(path);
    try {
      auto s = le::driver::openMp4(path, 1, k.w, k.h);
      std::vector<uint8_t> f(s->frameBytes(), 0xEE);
      // The buffer starts as 0xEE, so an all-zero result proves that read() wrote every byte of
      // the frame.
      EXPECT_TRUE(s->read(f.data()) && le::testing::allZero(f));  // one black frame
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Drivers in the MPEG-video codecs play at ordinary small sizes, each frame
// its colour, in order.
TEST(FfSource, MpegVideoDriversPlay) {
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  constexpr int n = le::testing::kColourFrames;
  for (const auto& k : le::testing::kMpegVideoTracks) {
    const std::string path = std::string(dir ? dir : "fixtures") + "/tessera/track/" + k.file;
    SCOPED_TRACE(path);
    // Each track has a sidecar file of RGB24 source frames. Its size is asserted before the
    // comparison, which keeps the frame offsets inside the buffer.
    const auto source = readFile(path + ".rgb");
    try {
      auto s = le::driver::openMp4(path, n, k.w, k.h);
      ASSERT_EQ(source.size(), s->frameBytes() * n);
      const auto frames = readAll(*s, n);
      // These codecs are lossy, so frames are matched by mean difference, below 8 levels a byte,
      // and not by equality.
      for (int f = 0; f < n; ++f)
        EXPECT_LT(le::testing::meanAbsDiff(frames[f].data(), source.data() + f * s->frameBytes(), s->frameBytes()),
                  8.0)
            << "frame " << f;
      std::vector<uint8_t> end(s->frameBytes());
      EXPECT_FALSE(s->read(end.data()));
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Opening with NT = 6 sets the loop length. The first six pulls deliver frames 0 to 5, and the
// seventh must return index 0 with the bytes of the first frame.
TEST(FfSource, UndeclaredCountPlaysOnlyTheFirstNtFramesInTheLoop) {
  auto ref = le::driver::openMp4(media("driver_fragmented.mp4"), kNT, kW, kH);
  const auto first = readAll(*ref, 2);
  le::DriverCursor cur(le::driver::openMp4(media("driver_fragmented.mp4"), kNT, kW, kH), 2, 3);
  std::vector<uint8_t> f(cur.frameBytes);
  for (int i = 0; i < kNT; ++i) cur.pull(f.data());
  EXPECT_EQ(cur.pull(f.data()), 0);  // wrapped after NT reads
  EXPECT_EQ(f, first[0]);
  EXPECT_EQ(cur.pull(f.data()), 1);
  EXPECT_EQ(f, first[1]);
}

// The clip opens although it holds only four frames. Four pulls succeed and the fifth must throw:
// a short member is an error, not a shorter loop.
TEST(FfSource, ShortMemberFailsWhenTheCursorReachesItsEnd) {
  le::DriverCursor cur(le::driver::openMp4(media("driver_short.nut"), kNT, kW, kH), 1, 0);
  std::vector<uint8_t> f(cur.frameBytes);
  for (int i = 0; i < kNT - 2; ++i) cur.pull(f.data());
  try {
    cur.pull(f.data());
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(" ended after 4 frames, the manifest says NT=6"));
    EXPECT_THAT(e.what(), StartsWith("le_driver: mp4/libavcodec "));
  }
}

// The reference frames come from a second source, so s moves only through its own seeks and reads,
// and each frame after a seek must match the one from sequential decoding.
TEST(FfSource, SeekDecodesForwardAndRewindsBackward) {
  const auto raw = readFile(media("driver.yuv420p.raw"));
  auto s = le::driver::openMp4(media("driver.mp4"), kNT, kW, kH);
  auto whole = le::driver::openMp4(media("driver.mp4"), kNT, kW, kH);
  const auto all = readAll(*whole, kNT);
  std::vector<uint8_t> f(s->frameBytes());
  s->seek(3);
  ASSERT_TRUE(s->read(f.data()));
  EXPECT_EQ(f, all[3]);
  s->seek(4);  // already next: decodes nothing
  ASSERT_TRUE(s->read(f.data()));
  EXPECT_EQ(f, all[4]);
  s->seek(1);  // behind: rewinds
  ASSERT_TRUE(s->read(f.data()));
  EXPECT_EQ(f, all[1]);
  s->rewind();
  ASSERT_TRUE(s->read(f.data()));
  EXPECT_EQ(f, all[0]);
  // The nearest invalid positions on both sides: valid frames are 0 to 5, so 6 is refused just
  // like -1.
  for (int bad : {-1, kNT}) {
    try {
      s->seek(bad);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "le_driver: seek outside the member");
    }
  }
  // Lossy, but close to the source frames.
  const auto want = expectedRgb(raw, 1);
  // Sums the byte differences so that the mean over the frame can be bounded; this ties the
  // decoded pictures to the raw source and not just to another decode.
  double err = 0;
  for (size_t i = 0; i < want.size(); ++i) err += std::abs(int(all[1][i]) - int(want[i]));
  EXPECT_LT(err / want.size(), 12.0);
}

TEST(FfSource, HardwareDecoderLines) {
  // An inherited setting would change what is printed, so the variable is cleared before the first
  // open.
  unsetenv("LE_DRIVER_HWDEC");
  testing::internal::CaptureStderr();
  auto s = le::driver::openMp4(media("driver.mp4"), kNT, kW, kH);
  std::string err = testing::internal::GetCapturedStderr();
  // No GPU here: the hardware decoder is refused (or not built) and the
  // software decoder serves.
  EXPECT_THAT(s->describe(), testing::EndsWith(" h264"));
  // Silence is accepted as well as the fallback line, since which of them appears depends on how
  // the decoder library was built.
  if (!err.empty()) {
    EXPECT_THAT(err, HasSubstr("[le-driver] h264_cuvid refused " + media("driver.mp4") +
                               " — falling back to the software h264 decoder (same samples, more CPU)\n"));
  }

  setenv("LE_DRIVER_HWDEC", "0", 1);
  // The notice is printed at each open, not once per process, and with the same text for the HEVC
  // prior as for the H.264 driver.
  for (bool prior : {false, true}) {
    testing::internal::CaptureStderr();
    auto src = prior ? le::driver::openPriorHevc(media("prior_444.mov"), kNT, kCrop)
                     : le::driver::openMp4(media("driver.mp4"), kNT, kW, kH);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[le-driver] LE_DRIVER_HWDEC=0 — h264_cuvid not attempted; the software decoder is the one decoder on "
              "this fleet (same samples)\n");
  }
  unsetenv("LE_DRIVER_HWDEC");
}

// The cases sit on the rounding edges. 65504 is the largest finite half, and 65520, midway to
// 65536, ties to even and becomes infinity. 2^-24 is the smallest subnormal, and 2^-25, midway
// between it and zero, ties to zero with its sign kept.
TEST(FfSource, ScalarHalfConversionAndDecoderBuild) {
  struct Case {
    float x;
    uint16_t h;
  } cases[] = {{1.0f, 0x3C00},        {65520.0f, 0x7C00},  {5.9604645e-8f, 0x0001}, {-0.0f, 0x8000},
               {65504.0f, 0x7BFF},    {-70000.0f, 0xFC00}, {2.9802322e-8f, 0},       {-2.9802322e-8f, 0x8000},
               {std::nanf(""), 0x7C00}, {-std::nanf(""), 0xFC00}, {INFINITY, 0x7C00}};
  for (const auto& c : cases) EXPECT_EQ(le::f32ToF16(c.x), c.h) << c.x;
  // The major version is compared with the one from the headers this test was compiled with, so
  // linking a library of another major version fails here.
  const std::string build = le::movieDecoderBuild();
  EXPECT_THAT(build, StartsWith("libavcodec " + std::to_string(LIBAVCODEC_VERSION_MAJOR) + "."));
  EXPECT_THAT(build, HasSubstr(" / "));
}

}  // namespace
