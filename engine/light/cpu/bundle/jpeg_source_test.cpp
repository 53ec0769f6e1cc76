/*
 * Checks the JPEG directory source, alone and behind a DriverCursor, and then the image loader and
 * PNG writer underneath it. Inputs come from a fixture tree located through the LE_FIXTURE_DIR
 * environment variable, or are written to a temporary directory by the test itself. Failure cases
 * compare the whole exception text, so the wording of those messages is part of what is pinned
 * here.
 */
#include "bundle/jpeg_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bundle/cursor.h"
#include "bundle/image_io.h"
#include "bundle/test_support.h"

namespace {

// Size and count of the testsrc frames; grey.jpg has the same size. One packed frame is 64 * 36 *
// 3 = 6912 bytes.
constexpr int kW = 64, kH = 36, kFrames = 5;

// Files written by tests/fixtures/jpeg_frames.py.
std::string fixture(const std::string& rel) {
  const char* root = std::getenv("LE_FIXTURE_DIR");
  if (!root) throw std::runtime_error("LE_FIXTURE_DIR is not set: run the tests through ctest");
  return std::string(root) + "/jpeg_frames/" + rel;
}

std::string framePath(const std::string& dir, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "/frame_%06d.jpg", i);
  return dir + name;
}

// A file that cannot be opened throws instead of giving an empty vector, so an absent fixture is
// not mistaken for empty data.
std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(f), {}};
}

using le::testing::errorOf;
using le::testing::TempDir;

// Mean absolute difference of two images of the same size.
double meanAbsDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // ASSERT_EQ needs a void function, so a size mismatch is only recorded here and the loop below
  // stops at the shorter image.
  EXPECT_EQ(a.size(), b.size());
  double sum = 0;
  for (size_t k = 0; k < a.size() && k < b.size(); ++k) sum += std::abs(int(a[k]) - int(b[k]));
  return a.empty() ? 0 : sum / static_cast<double>(a.size());
}

TEST(JpgDirSource, PlaysTheFolderThenEnds) {
  const std::string dir = fixture("testsrc");
  auto src = le::driver::openJpgDir(dir, kFrames, kW, kH);
  EXPECT_EQ(src->frames(), kFrames);
  EXPECT_EQ(src->width(), kW);
  EXPECT_EQ(src->height(), kH);
  EXPECT_EQ(src->frameBytes(), size_t{kW * kH * 3});
  EXPECT_EQ(src->describe(), "jpg/stb");
  EXPECT_EQ(src->residentBytes(), 0u);

  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < kFrames; ++i) {
    std::vector<uint8_t> buf(src->frameBytes());
    ASSERT_TRUE(src->read(buf.data()));
    frames.push_back(buf);
  }
  std::vector<uint8_t> buf(src->frameBytes());
  EXPECT_FALSE(src->read(buf.data()));
  // Asked twice because the end must be stable: a read at the end returns false and does not start
  // over.
  EXPECT_FALSE(src->read(buf.data()));
  // If neighbouring frames were equal, the comparisons after rewind and seek could not tell which
  // frame was returned.
  EXPECT_NE(frames[0], frames[1]);

  src->rewind();
  ASSERT_TRUE(src->read(buf.data()));
  EXPECT_EQ(buf, frames[0]);
  src->seek(kFrames - 1);
  ASSERT_TRUE(src->read(buf.data()));
  EXPECT_EQ(buf, frames[kFrames - 1]);
  EXPECT_FALSE(src->read(buf.data()));
  // 5 and -1 are the nearest indices outside the range 0 to 4, one on each side.
  for (int bad : {kFrames, -1})
    EXPECT_EQ(errorOf([&] { src->seek(bad); }), "le_driver: seek outside the member") << bad;
  src->seek(2);
  ASSERT_TRUE(src->read(buf.data()));
  EXPECT_EQ(buf, frames[2]);
}

// Each frame is in R, G, B order and matches another decoder's reading of the
// same file (JPEG decoders differ only by rounding).
TEST(JpgDirSource, FramesMatchAReferenceDecode) {
  const std::string dir = fixture("testsrc");
  auto src = le::driver::openJpgDir(dir, kFrames, kW, kH);
  std::vector<uint8_t> buf(src->frameBytes());
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(src->read(buf.data()));
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%06d.rgb", i);
    const std::vector<uint8_t> ref = readBytes(dir + name);
    EXPECT_LT(meanAbsDiff(buf, ref), 3.0) << "frame " << i;
    std::vector<uint8_t> swapped(ref);
    // Swapping red and blue must move the reference far from the decoded frame. This shows that
    // the picture has enough colour for the 3.0 limit above to notice a wrong channel order.
    for (size_t k = 0; k + 2 < swapped.size(); k += 3) std::swap(swapped[k], swapped[k + 2]);
    EXPECT_GT(meanAbsDiff(buf, swapped), 20.0) << "frame " << i << " (channel order)";
  }
}

TEST(JpgDirSource, LoopsThroughACursor) {
  const std::string dir = fixture("testsrc");
  std::vector<std::vector<uint8_t>> files;
  for (int i = 0; i < kFrames; ++i) {
    int w = 0, h = 0;
    files.push_back(le::loadImageRGB(framePath(dir, i), &w, &h));
  }
  le::DriverCursor cursor(le::driver::openJpgDir(dir, kFrames, kW, kH), 2, 11);
  EXPECT_EQ(cursor.label, "jpg/stb");
  EXPECT_EQ(cursor.residentBytes(), 14 * cursor.frameBytes);
  std::vector<uint8_t> buf(cursor.frameBytes);
  // 17 pulls run through the five frames three times and then give frames 0 and 1 again, so the
  // wrap from the last frame to the first happens three times.
  for (int n = 0; n < 3 * kFrames + 2; ++n) {
    ASSERT_EQ(cursor.pull(buf.data()), n % kFrames);
    EXPECT_EQ(buf, files[n % kFrames]) << "pull " << n;
  }
  // The last pull gave frame 16 % 5 = 1, so asking for 3 passes over frame 2, and the cursor must
  // still report no seek.
  EXPECT_EQ(cursor.pullAt(3, buf.data()), 3);
  EXPECT_EQ(buf, files[3]);
  EXPECT_EQ(cursor.seeks(), 0u);
}

TEST(JpgDirSource, FrameOfAnotherSizeIsRefused) {
  const std::string dir = fixture("testsrc");
  const std::string text = "le_driver: " + framePath(dir, 0) + " is 64x36, the manifest says 128x72 — refusing";
  // Opening with the wrong size succeeds, since no file is touched yet; the mismatch shows at the
  // first read.
  auto src = le::driver::openJpgDir(dir, kFrames, 128, 72);
  std::vector<uint8_t> buf(src->frameBytes());
  EXPECT_EQ(errorOf([&] { src->read(buf.data()); }), text);
  // The failed read is not counted: the same frame is tried again.
  EXPECT_EQ(errorOf([&] { src->read(buf.data()); }), text);

  // Through the cursor the text keeps its one "le_driver: " prefix.
  le::DriverCursor cursor(le::driver::openJpgDir(dir, kFrames, 128, 72), 2, 11);
  EXPECT_EQ(errorOf([&] { cursor.pull(buf.data()); }), text);
}

// The header of huge/frame_000000.jpg claims 12000x12000: the size is refused
// from the header, before the decoder allocates for it.
TEST(JpgDirSource, OversizedHeaderIsRefusedBeforeDecoding) {
  const std::string dir = fixture("huge");
  auto src = le::driver::openJpgDir(dir, 1, kW, kH);
  std::vector<uint8_t> buf(src->frameBytes());
  // 12000 x 12000 is 144,000,000 pixels, which is also past kMaxImagePixels (67,108,864). The
  // expected text is still the source's own size message, not a decode failure.
  EXPECT_EQ(errorOf([&] { src->read(buf.data()); }),
            "le_driver: " + framePath(dir, 0) + " is 12000x12000, the manifest says 64x36 — refusing");
}

TEST(JpgDirSource, MissingFileFailsWhenReached) {
  const std::string dir = fixture("gap");
  le::DriverCursor cursor(le::driver::openJpgDir(dir, kFrames, kW, kH), 1, 11);
  std::vector<uint8_t> buf(cursor.frameBytes);
  EXPECT_EQ(cursor.pull(buf.data()), 0);
  EXPECT_EQ(cursor.pull(buf.data()), 1);
  const std::string text = "le_driver: decode failed: " + framePath(dir, 2);
  EXPECT_EQ(errorOf([&] { cursor.pull(buf.data()); }), text);
  // A request for frame 4 still fails on frame 2, the file that stopped the previous pull.
  EXPECT_EQ(errorOf([&] { cursor.pullAt(4, buf.data()); }), text);
}

TEST(LoadImageRGB, GreyBecomesRGB) {
  int w = 0, h = 0;
  const std::vector<uint8_t> rgb = le::loadImageRGB(fixture("grey.jpg"), &w, &h);
  ASSERT_EQ(w, kW);
  ASSERT_EQ(h, kH);
  ASSERT_EQ(rgb.size(), size_t{kW * kH * 3});
  for (size_t k = 0; k < rgb.size(); k += 3) {
    ASSERT_EQ(rgb[k], rgb[k + 1]) << "pixel " << k / 3;
    ASSERT_EQ(rgb[k], rgb[k + 2]) << "pixel " << k / 3;
  }
  // The ramp runs dark to light from left to right.
  EXPECT_LT(rgb[0], 20);
  // Index (64 - 1) * 3 = 189 is the red byte of the last pixel in the first row. Limits are used
  // instead of exact values because JPEG is lossy.
  EXPECT_GT(rgb[(kW - 1) * 3], 235);
}

TEST(LoadImageRGB, Failures) {
  TempDir tmp;
  const std::string text = tmp.path() + "/notes.jpg";
  std::ofstream(text) << "not an image\n";
  const std::string empty = tmp.path() + "/empty.png";
  std::ofstream(empty).flush();
  const std::string truncated = tmp.path() + "/truncated.jpg";
  {
    const std::vector<uint8_t> whole = readBytes(framePath(fixture("testsrc"), 0));
    // Only the first 40 bytes of a real frame are kept, so the file begins as a JPEG and ends
    // before its pixels.
    std::ofstream(truncated, std::ios::binary).write(reinterpret_cast<const char*>(whole.data()), 40);
  }
  // Besides the broken files, the list holds a missing path and a directory; the caller sees the
  // same text for each of them.
  for (const std::string& path : {tmp.path() + "/missing.jpg", text, empty, truncated, tmp.path(),
                                  fixture("huge.jpg"), fixture("zlib_bomb.png"), fixture("idat_claim.png")}) {
    int w = -1, h = -1;
    EXPECT_EQ(errorOf([&] { le::loadImageRGB(path, &w, &h); }), "decode failed: " + path);
  }
}

// A chunk that claims 1.5 GiB in a file of a few hundred bytes is refused at
// the allocation, not after it.
TEST(LoadImageRGB, ClaimedChunkLengthIsNotAllocated) {
  int w = 0, h = 0;
  const std::string path = fixture("idat_claim.png");
  EXPECT_EQ(errorOf([&] { le::loadImageRGB(path, &w, &h); }), "decode failed: " + path);
  // The exception text names only the path, so the reason string is what tells a refused
  // allocation from another decode failure.
  EXPECT_STREQ(le::image_io::lastFailureReason(), "outofmem");
}

// Huffman code counts past what a table holds are refused before the decoder
// builds the table from them.
TEST(LoadImageRGB, HuffmanTableCountingPastItsSizeIsRefused) {
  int w = 0, h = 0;
  const std::string path = fixture("huffman_counts.jpg");
  EXPECT_EQ(errorOf([&] { le::loadImageRGB(path, &w, &h); }), "decode failed: " + path);
  EXPECT_STREQ(le::image_io::lastFailureReason(), "bad DHT header");
}

// A scan may name a Huffman table no segment defines: what the decoder reads
// for it must not be whatever its memory held before. Each round leaves a
// different byte in freed memory the decoder's next allocations may reuse.
TEST(LoadImageRGB, UndefinedHuffmanTableReadsNoStaleMemory) {
  const std::string path = fixture("undefined_table.jpg");
  std::string first;
  for (const int fill : {0x00, 0xFF, 0x5A}) {
    constexpr size_t kBytes = 96 << 10;
    void* stale = std::malloc(kBytes);
    // The block is freed without being read, so the compiler could drop this memset if the asm
    // statement below did not appear to use the memory.
    std::memset(stale, fill, kBytes);
    asm volatile("" : : "r"(stale) : "memory");  // keep the fill
    std::free(stale);
    int w = 0, h = 0;
    std::string outcome;
    try {
      const std::vector<uint8_t> rgb = le::loadImageRGB(path, &w, &h);
      // Either result is accepted, pixels or an error text; the test only demands that it does not
      // change with the fill.
      outcome.assign(rgb.begin(), rgb.end());
    } catch (const std::runtime_error& e) {
      outcome = e.what();
    }
    if (fill == 0) first = outcome;
    EXPECT_EQ(outcome, first) << "fill " << fill;
  }
}

TEST(WritePNG, RoundTrips) {
  TempDir tmp;
  // A row of the 7x5 image is 21 bytes, not a multiple of four, so any row padding would show up
  // as wrong pixels.
  struct Case {
    int w, h;
  } cases[] = {{1, 1}, {7, 5}, {64, 36}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    std::vector<uint8_t> rgb(static_cast<size_t>(c.w * c.h * 3));
    // The cast wraps modulo 256: k = 7 gives 270, stored as 14. Neighbouring bytes differ, so
    // shifted or swapped channels cannot compare equal.
    for (size_t k = 0; k < rgb.size(); ++k) rgb[k] = static_cast<uint8_t>(k * 37 + 11);
    const std::string path = tmp.path() + "/img_" + std::to_string(c.w) + ".png";
    le::writePNG(path, rgb.data(), c.w, c.h);
    const std::vector<uint8_t> head = readBytes(path);
    ASSERT_GE(head.size(), 8u);
    EXPECT_EQ(std::string(head.begin() + 1, head.begin() + 4), "PNG");
    int w = 0, h = 0;
    // PNG is lossless, so the pixels must come back exactly, without the tolerance used for JPEG.
    EXPECT_EQ(le::loadImageRGB(path, &w, &h), rgb);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
  }
}

TEST(WritePNG, Failures) {
  TempDir tmp;
  const std::vector<uint8_t> px(12, 7);
  const std::string nowhere = tmp.path() + "/no/such/dir/out.png";
  EXPECT_EQ(errorOf([&] { le::writePNG(nowhere, px.data(), 2, 2); }), "png write failed: " + nowhere);
  const std::string ok = tmp.path() + "/out.png";
  EXPECT_EQ(errorOf([&] { le::writePNG(ok, px.data(), 0, 2); }), "png write failed: " + ok);
  EXPECT_EQ(errorOf([&] { le::writePNG(ok, nullptr, 2, 2); }), "png write failed: " + ok);
  // The calls with a zero width and with null pixels must not leave a file behind at the path.
  EXPECT_FALSE(le::testing::exists(ok));
}

}  // namespace
