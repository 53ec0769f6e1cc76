// The le_tessera_ C interface as a caller outside the library sees it: this
// file includes no internal header.
#include "le/le_tessera.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Throws when LE_FIXTURE_DIR is unset or empty, so a misconfigured run fails with that reason and
// not with a puzzling refusal of a path such as "/tessera/bundle".
std::string fixture(const std::string& rel) {
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  if (!dir || !*dir) throw std::runtime_error("LE_FIXTURE_DIR is not set");
  return std::string(dir) + "/tessera/" + rel;
}

// Reads in binary mode so the bytes can be compared exactly with what the library returns. A file
// that does not open yields an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Closing through a deleter releases the handle even when an ASSERT leaves the test early.
// unique_ptr does not call a deleter for a null pointer, so closing NULL is tested by direct
// calls.
struct CarriageCloser {
  void operator()(le_tessera_carriage* c) const { le_tessera_carriage_close(c); }
};
struct MembersCloser {
  void operator()(le_tessera_members* m) const { le_tessera_members_close(m); }
};
using Carriage = std::unique_ptr<le_tessera_carriage, CarriageCloser>;
using Members = std::unique_ptr<le_tessera_members, MembersCloser>;

TEST(TesseraApi, Slots) {
  EXPECT_EQ(le_tessera_slot_count(), 4);
  const char* keys[] = {"bank_track", "bank_sidecar", "head_weights", "head_config"};
  // The index order is part of the interface: missing members are reported in this same order.
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(le_tessera_slot_key(i), keys[i]);
  EXPECT_EQ(le_tessera_slot_key(4), nullptr);
  EXPECT_EQ(le_tessera_slot_key(-1), nullptr);
}

TEST(TesseraApi, CarriageOfABundleWithOnlyTheTrack) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("le_tessera_api_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // One byte is enough, because the carriage only checks that a member opens. Its content is not
  // looked at until the members are loaded.
  std::ofstream(dir / "tessera_bank.v1.mp4") << "x";
  Carriage c(le_tessera_carriage_open(dir.c_str()));
  ASSERT_TRUE(c);
  EXPECT_EQ(le_tessera_carriage_complete(c.get()), 0);
  EXPECT_EQ(le_tessera_carriage_declared(c.get()), 0);
  // An ASSERT, because the indexed checks below mean little with another count. One of the four
  // slots is present, so indices 0 to 2 are valid and 3 is the first one past the end.
  ASSERT_EQ(le_tessera_carriage_missing_count(c.get()), 3);
  EXPECT_STREQ(le_tessera_carriage_missing(c.get(), 0), "bank_sidecar");
  EXPECT_STREQ(le_tessera_carriage_missing(c.get(), 1), "head_weights");
  EXPECT_STREQ(le_tessera_carriage_missing(c.get(), 2), "head_config");
  EXPECT_EQ(le_tessera_carriage_missing(c.get(), 3), nullptr);
  EXPECT_EQ(le_tessera_carriage_missing(c.get(), -1), nullptr);
  // The resolved path even for a missing member; "" for a key that names no slot.
  EXPECT_EQ(std::string(le_tessera_carriage_path(c.get(), "head_config")), (dir / "tessera_head.v1.json").string());
  // The trailing space is deliberate: keys match exactly, without trimming.
  EXPECT_STREQ(le_tessera_carriage_path(c.get(), "bank_track "), "");
  EXPECT_STREQ(le_tessera_carriage_path(c.get(), nullptr), "");
  fs::remove_all(dir);

  // NULL handles give neutral answers: incomplete, zero missing, an empty path. A missing count of
  // 0 therefore does not mean complete when the handle is NULL.
  EXPECT_EQ(le_tessera_carriage_open(nullptr), nullptr);
  le_tessera_carriage_close(nullptr);
  EXPECT_EQ(le_tessera_carriage_complete(nullptr), 0);
  EXPECT_EQ(le_tessera_carriage_missing_count(nullptr), 0);
  EXPECT_STREQ(le_tessera_carriage_path(nullptr, "bank_track"), "");

  // A path that cannot be examined is a refused bundle, not an error.
  Carriage none(le_tessera_carriage_open("/nonexistent/le_tessera_bundle"));
  ASSERT_TRUE(none);
  EXPECT_EQ(le_tessera_carriage_missing_count(none.get()), 4);
  Carriage armed(le_tessera_carriage_open(fixture("bundle").c_str()));
  EXPECT_EQ(le_tessera_carriage_complete(armed.get()), 1);
  EXPECT_EQ(le_tessera_carriage_declared(armed.get()), 1);
}

// Pins how an error message is written for a buffer that is larger than the message, too small, of
// zero or negative size, or NULL. Refilling with 'Z' before the checks shows which bytes a call
// touched.
TEST(TesseraApi, ErrorBufferSizes) {
  const std::string full = "le_tessera_members_open: null bundle_dir";
  char buf[64];
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(le_tessera_members_open(nullptr, buf, sizeof buf), nullptr);
  // The message has 40 characters, so bytes 40 to 63 of the 64 must be NUL.
  EXPECT_EQ(std::string(buf), full);
  EXPECT_EQ(buf[full.size()], '\0');
  EXPECT_EQ(buf[63], '\0');  // the rest is NUL-filled

  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(le_tessera_members_open(nullptr, buf, 10), nullptr);
  // A size of 10 leaves room for nine characters and the terminator. The explicit length makes the
  // expected string include that NUL, and byte 10 must keep its 'Z'.
  EXPECT_EQ(std::string(buf, 10), std::string("le_tesser\0", 10));
  EXPECT_EQ(buf[10], 'Z');

  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(le_tessera_members_open(nullptr, buf, 0), nullptr);
  EXPECT_EQ(le_tessera_members_open(nullptr, buf, -5), nullptr);
  EXPECT_EQ(buf[0], 'Z');
  EXPECT_EQ(le_tessera_members_open(nullptr, nullptr, 64), nullptr);

  // A refused bundle: the members' own message, cut to the buffer.
  std::memset(buf, 'Z', sizeof buf);
  // With 30 bytes the text stops after 29 characters, in the middle of the first slot key,
  // "bank_track".
  EXPECT_EQ(le_tessera_members_open("/nonexistent/le_tessera_bundle", buf, 30), nullptr);
  EXPECT_STREQ(buf, "missing teeth member(s): bank");
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(le_tessera_members_open(fixture("cases/n_donors_0").c_str(), buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "tessera_bank.v1.json says n_donors=0");
}

TEST(TesseraApi, MembersOfTheGeneratedBundle) {
  char err[256] = "untouched";
  const std::string dir = fixture("bundle");
  Members m(le_tessera_members_open(dir.c_str(), err, sizeof err));
  ASSERT_TRUE(m) << err;
  // A successful open must not write to the error buffer, not even to clear it, so callers go by
  // the returned handle.
  EXPECT_STREQ(err, "untouched");
  EXPECT_EQ(le_tessera_members_n_donors(m.get()), 8);
  // In field order: canvas 32x32, window corner (8, 18), window 16x8, pad 4, band rows 2 to 6,
  // band columns 2 to 14, margin 2. The stored patch is then 14 - 2 + 2 * 2 = 16 wide and 6 - 2 +
  // 2 * 2 = 8 high, as checked below.
  const int32_t want[12] = {32, 32, 8, 18, 16, 8, 4, 2, 6, 2, 14, 2};
  const int32_t* stamp = le_tessera_members_stamp(m.get());
  ASSERT_NE(stamp, nullptr);
  EXPECT_TRUE(std::equal(want, want + 12, stamp));
  EXPECT_EQ(le_tessera_members_band_w(m.get()), 16);
  EXPECT_EQ(le_tessera_members_band_h(m.get()), 8);
  EXPECT_EQ(le_tessera_members_band_bytes(m.get()), 8 * 16 * 8 * 3);
  EXPECT_EQ(le_tessera_members_c_canon(m.get())[0], 16.0);
  EXPECT_EQ(le_tessera_members_cent(m.get())[0], 15.5);
  // Compared exactly, with no tolerance: the double must survive the trip through the JSON text
  // unchanged.
  EXPECT_EQ(le_tessera_members_aperture(m.get())[7], 0.1 + 0.01 * 7);
  const std::string pt = slurp(dir + "/tessera_head.v1.pt");
  // The lengths must agree before memcmp runs, or it could read past the shorter buffer.
  ASSERT_EQ(le_tessera_members_head_pt_len(m.get()), static_cast<int>(pt.size()));
  EXPECT_EQ(std::memcmp(le_tessera_members_head_pt(m.get()), pt.data(), pt.size()), 0);
  EXPECT_EQ(le_tessera_members_head_json(m.get()), slurp(dir + "/tessera_head.v1.json"));
  EXPECT_EQ(le_tessera_members_manifest_json(m.get()), slurp(dir + "/manifest.json"));
  EXPECT_EQ(le_tessera_members_bank_track_path(m.get()), dir + "/tessera_bank.v1.mp4");
  EXPECT_STREQ(le_tessera_members_bank_container(m.get()), "mp4");
  EXPECT_STREQ(le_tessera_members_bank_codec(m.get()), "h264");
  EXPECT_STREQ(le_tessera_members_bank_pix_fmt(m.get()), "rgb24");
  EXPECT_STREQ(le_tessera_members_bank_packing(m.get()), "rgb24_frames");

  // NULL handles.
  EXPECT_EQ(le_tessera_members_n_donors(nullptr), 0);
  EXPECT_EQ(le_tessera_members_cent(nullptr), nullptr);
  EXPECT_EQ(le_tessera_members_c_canon(nullptr), nullptr);
  EXPECT_EQ(le_tessera_members_aperture(nullptr), nullptr);
  EXPECT_EQ(le_tessera_members_stamp(nullptr), nullptr);
  EXPECT_EQ(le_tessera_members_head_pt(nullptr), nullptr);
  EXPECT_EQ(le_tessera_members_head_pt_len(nullptr), 0);
  EXPECT_EQ(le_tessera_members_band_bytes(nullptr), 0);
  EXPECT_STREQ(le_tessera_members_head_json(nullptr), "");
  EXPECT_STREQ(le_tessera_members_bank_pix_fmt(nullptr), "");
  // Compares pointers, not text: getters given NULL hand out one shared empty string.
  EXPECT_EQ(le_tessera_members_head_json(nullptr), le_tessera_members_bank_codec(nullptr));
  le_tessera_members_close(nullptr);
}

TEST(TesseraApi, BandBytesIsA64BitCount) {
  char err[256] = "";
  Members m(le_tessera_members_open(fixture("cases/patch_1000").c_str(), err, sizeof err));
  ASSERT_TRUE(m) << err;
  EXPECT_EQ(le_tessera_members_n_donors(m.get()), 1024);
  EXPECT_EQ(le_tessera_members_band_w(m.get()), 1000);
  // 1024 donors of 1000 x 1000 x 3 bytes. The product is above 2147483647, so a 32-bit
  // intermediate would not hold it.
  EXPECT_EQ(le_tessera_members_band_bytes(m.get()), INT64_C(3072000000));
}

TEST(TesseraApi, ReorderPutsTrackFramesIntoDonorOrder) {
  char err[256] = "";
  Members m(le_tessera_members_open(fixture("cases/order_201").c_str(), err, sizeof err));
  ASSERT_TRUE(m) << err;
  const int64_t bytes = le_tessera_members_band_bytes(m.get());
  // The fixture has three donors, so a third of the bank is one frame. The loop below fills track
  // frames 0, 1 and 2 with the values 1, 2 and 3.
  const size_t frame = static_cast<size_t>(bytes / 3);
  std::vector<uint8_t> src(static_cast<size_t>(bytes)), dst(src.size(), 0);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i / frame + 1);
  ASSERT_EQ(le_tessera_members_reorder(m.get(), src.data(), dst.data(), err, sizeof err), 0) << err;
  // Track frame 0 went to donor 2, frame 1 to donor 0, frame 2 to donor 1.
  EXPECT_EQ(dst[0], 2);
  EXPECT_EQ(dst[frame], 3);
  EXPECT_EQ(dst[2 * frame], 1);
  // The last byte shows that the final frame was copied to its end, not just at its start.
  EXPECT_EQ(dst.back(), 1);

  EXPECT_EQ(le_tessera_members_reorder(m.get(), src.data(), nullptr, err, sizeof err), 1);
  EXPECT_STREQ(err, "le_tessera_members_reorder: null argument");
  EXPECT_EQ(le_tessera_members_reorder(nullptr, src.data(), dst.data(), err, sizeof err), 1);
  EXPECT_STREQ(err, "le_tessera_members_reorder: null argument");
}

}  // namespace
