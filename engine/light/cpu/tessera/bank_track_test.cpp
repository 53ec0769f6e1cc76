#include "tessera/bank_track.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bundle/test_support.h"
#include "tessera/json.h"
#include "tessera/tessera_test_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avio.h>
}

namespace {

using le::tessera::decodeBankTrack;
using le::tessera::testing::errorOf;

std::string fixture(const std::string& rel) {
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  if (!dir || !*dir) throw std::runtime_error("LE_FIXTURE_DIR is not set");
  return le::testing::readFile(std::string(dir) + "/tessera/" + rel);
}

// The generated bank: 8 donors of 16 x 8, its sidecar's track order, and the
// donor-order patches (which PyAV's decode of the track, reordered, equals:
// the generator checks that).
struct Bank {
  std::string track = fixture("track/bank.mp4");
  std::string donors = fixture("track/donor.rgb");
  std::vector<int32_t> order;
  Bank() {
    const auto side = le::tessera::json::parse(fixture("bundle/tessera_bank.v1.json"));
    for (const auto& v : side.find("track_order")->arr) order.push_back(static_cast<int32_t>(v.num));
  }
};

// Resident bytes per byte a call allocates and touches: the sanitizers keep
// shadow memory beside the program's own.
#if defined(__SANITIZE_THREAD__)
constexpr int64_t kResidentPerByte = 6;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int64_t kResidentPerByte = 2;
#else
constexpr int64_t kResidentPerByte = 1;
#endif

// The process's peak resident size in KiB (VmHWM), and that peak reset to
// the current size first.
int64_t peakKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  ADD_FAILURE() << "no VmHWM in /proc/self/status";
  return 0;
}
int64_t resetPeakKb() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return peakKb();
}

std::vector<int32_t> identity(int n) {
  std::vector<int32_t> order(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) order[static_cast<size_t>(k)] = k;
  return order;
}

std::vector<uint8_t> decode(const std::string& bytes, int n, int h, int w, const std::vector<int32_t>& order) {
  return decodeBankTrack(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), n, h, w, order);
}

TEST(BankTrack, LosslessTrackDecodesByteExactInDonorOrder) {
  const Bank b;
  ASSERT_EQ(b.order.size(), 8u);
  ASSERT_NE(b.order, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));  // a real shuffle
  const std::vector<uint8_t> got = decode(b.track, 8, 8, 16, b.order);
  ASSERT_EQ(got.size(), 8u * 8 * 16 * 3);
  EXPECT_EQ(std::string(got.begin(), got.end()), b.donors);
  // An audio stream ahead of the video changes nothing.
  const std::vector<uint8_t> withAudio = decode(fixture("track/audio_first.mp4"), 8, 8, 16, b.order);
  EXPECT_EQ(std::string(withAudio.begin(), withAudio.end()), b.donors);
}

TEST(BankTrack, Refusals) {
  const Bank b;
  std::vector<int32_t> repeated = b.order;
  repeated[1] = repeated[0];
  std::vector<int32_t> outside = b.order;
  outside[3] = 8;
  const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile:///etc/passwd\n#EXT-X-ENDLIST\n";
  const std::string concat = "ffconcat version 1.0\nfile '/etc/passwd'\nfile 'http://127.0.0.1:9/x.mp4'\n";
  const std::string truncated = fixture("track/truncated.mp4");
  const struct {
    const char* what;
    std::string bytes;
    int n, h, w;
    std::vector<int32_t> order;
    std::string message;
    int64_t peakMb = 16;  // MiB the call may add to the process's peak (times kResidentPerByte)
  } cases[] = {
      {"empty before anything else", "", 0, 0, 0, {}, "reference bank track is empty — refusing to serve"},
      {"zero width", b.track, 8, 8, 0, b.order, "reference bank geometry is not positive — refusing to serve"},
      {"no donors", b.track, 0, 8, 16, {}, "reference bank geometry is not positive — refusing to serve"},
      {"short track order", b.track, 8, 8, 16, {0, 1, 2, 3, 4, 5, 6},
       "reference bank sidecar track_order has 7 entries, expected 8 — sidecar/track mismatch, refusing to serve"},
      {"garbage", std::string(300, 'x'), 8, 8, 16, b.order,
       "reference bank track is not a readable container — refusing to serve"},
      {"truncated (container checked before the order)", truncated, 8, 8, 16, repeated,
       "reference bank track is not a readable container — refusing to serve"},
      // A container FFmpeg decodes, but one only the MP4/MOV demuxers may open.
      {"the track in Matroska", fixture("track/bank.mkv"), 8, 8, 16, b.order,
       "reference bank track is not a readable container — refusing to serve"},
      {"playlist", playlist, 8, 8, 16, b.order, "reference bank track is not a readable container — refusing to serve"},
      {"concat script", concat, 8, 8, 16, b.order,
       "reference bank track is not a readable container — refusing to serve"},
      {"repeated order entry", b.track, 8, 8, 16, repeated,
       "reference bank track_order is not a permutation — refusing to serve"},
      {"order entry outside", b.track, 8, 8, 16, outside,
       "reference bank track_order is out of range — refusing to serve"},
      // Patches beyond 2^26 pixels are refused before the container is opened.
      {"16000x16000 patches", b.track, 8, 16000, 16000, b.order,
       "reference bank patches of 16000x16000 are more than the 67108864 pixels a frame may hold — refusing to "
       "serve"},
      {"8193x8192 patches", b.track, 8, 8192, 8193, b.order,
       "reference bank patches of 8193x8192 are more than the 67108864 pixels a frame may hold — refusing to serve"},
      {"8192x8192 patches are looked at", b.track, 8, 8192, 8192, b.order,
       "reference bank track is 16x8, the geometry stamp says 8192x8192 — geometry mismatch, refusing to serve"},
      {"64x48 frames, 64x40 stamp", fixture("track/tall.mp4"), 3, 40, 64, {0, 1, 2},
       "reference bank track is 64x48, the geometry stamp says 64x40 — geometry mismatch, refusing to serve"},
      {"one frame more", fixture("track/one_more.mp4"), 8, 8, 16, b.order,
       "bank track carries more frames than the sidecar's n_donors — sidecar/track mismatch, refusing to serve"},
      {"one frame fewer", fixture("track/one_fewer.mp4"), 8, 8, 16, b.order,
       "bank track decoded to 7 frames, expected 8 — geometry/N mismatch, refusing to serve"},
      {"pixel format switch", fixture("track/format_switch.mp4"), 8, 8, 16, b.order,
       "reference bank frame changed pixel format mid-track — refusing to serve"},
      {"size switch", fixture("track/size_switch.mp4"), 8, 8, 16, b.order,
       "reference bank frame changed size mid-track — refusing to serve"},
      // A stream past 2^26 pixels under a stamp within them: refused by the
      // size its container declares, before anything is decoded (decoding
      // its one 8208x8192 frame takes over 150 MB).
      {"in-bound stamp, oversized stream", fixture("track/oversized.mp4"), 1, 8, 16, {0},
       "reference bank track is 8208x8192, the geometry stamp says 16x8 — geometry mismatch, refusing to serve"},
      // The same stream in a container that says 16x8: the probe meets the
      // size in its parameter sets and allocates no frame (its per-macroblock
      // tables take about 26 MB).
      {"in-bound stamp, oversized stream under a 16x8 container", fixture("track/understated.mp4"), 1, 8, 16, {0},
       "reference bank track is 8208x8192, the geometry stamp says 16x8 — geometry mismatch, refusing to serve", 48},
      // 100 frames of 16x8, then one of 8208x8192, past what the probe
      // reads: the decoder allocates no frame for it either, and its size is
      // the reason given.
      {"16x8 track growing past the ceiling", fixture("track/grows.mp4"), 101, 8, 16, identity(101),
       "reference bank frame of 8208x8192 refused by the decoder, the geometry stamp says 16x8 — geometry mismatch, "
       "refusing to serve",
       48},
  };
  for (const auto& k : cases) {
    const int64_t before = resetPeakKb();
    EXPECT_EQ(errorOf([&] { decode(k.bytes, k.n, k.h, k.w, k.order); }), k.message) << k.what;
    EXPECT_LT(peakKb() - before, k.peakMb * 1024 * kResidentPerByte) << k.what;
  }
  EXPECT_EQ(errorOf([&] { decodeBankTrack(nullptr, 10, 8, 8, 16, b.order); }),
            "reference bank track is empty — refusing to serve");
}

// A stream of up to 2^26 pixels is decoded, whatever its width.
TEST(BankTrack, StreamAtTheCeilingDecodes) {
  for (const auto& k : le::testing::kCeilingStreams) {
    SCOPED_TRACE(k.file);
    std::vector<uint8_t> got;
    EXPECT_EQ(errorOf([&] { got = decode(fixture(std::string("track/") + k.file), 1, k.h, k.w, {0}); }), "");
    EXPECT_EQ(got.size(), size_t(k.w) * size_t(k.h) * 3);
    EXPECT_TRUE(le::testing::allZero(got));  // one black frame
  }
}

// A colour track decoded in reversed track order gives the bank of the
// identity order with its donors reversed, byte for byte, each donor its
// frame's colour: a patch's conversion writes that patch only (a write past
// its end would land in a donor filled before, or past the bank).
TEST(BankTrack, ColourTracksFillEachDonorSlotAlone) {
  std::vector<le::testing::ColourTrack> tracks(std::begin(le::testing::kOverrunTracks),
                                               std::end(le::testing::kOverrunTracks));
  tracks.insert(tracks.end(), std::begin(le::testing::kMpegVideoTracks), std::end(le::testing::kMpegVideoTracks));
  constexpr int n = le::testing::kColourFrames;
  std::vector<int32_t> reversed = identity(n);
  std::reverse(reversed.begin(), reversed.end());
  for (const auto& k : tracks) {
    SCOPED_TRACE(k.file);
    const std::string track = fixture(std::string("track/") + k.file);
    const std::string source = fixture(std::string("track/") + k.file + ".rgb");
    const size_t patch = size_t(k.w) * size_t(k.h) * 3;
    ASSERT_EQ(source.size(), patch * n);
    std::vector<uint8_t> inOrder, backwards;
    EXPECT_EQ(errorOf([&] { inOrder = decode(track, n, k.h, k.w, identity(n)); }), "");
    EXPECT_EQ(errorOf([&] { backwards = decode(track, n, k.h, k.w, reversed); }), "");
    if (inOrder.size() != patch * n || backwards.size() != patch * n) continue;  // refused: reported above
    for (int f = 0; f < n; ++f) {
      const uint8_t* frame = inOrder.data() + f * patch;
      EXPECT_LT(le::testing::meanAbsDiff(frame, reinterpret_cast<const uint8_t*>(source.data()) + f * patch, patch),
                8.0)
          << "frame " << f;
      EXPECT_TRUE(std::equal(frame, frame + patch, backwards.data() + (n - 1 - f) * patch)) << "frame " << f;
    }
  }
}

TEST(BankTrack, SeekCallback) {
  const uint8_t bytes[10] = {};
  le::tessera::detail::MemoryReader r{bytes, 10, 4};
  const struct {
    int64_t offset;
    int whence;
    int64_t result, pos;
  } cases[] = {
      {0, AVSEEK_SIZE, 10, 4},   {-1, SEEK_SET, -1, 4}, {11, SEEK_SET, -1, 4}, {10, SEEK_SET, 10, 10},
      {-3, SEEK_CUR, 7, 7},      {4, SEEK_CUR, -1, 7},  {-10, SEEK_END, 0, 0}, {1, SEEK_END, -1, 0},
      {INT64_MAX, SEEK_CUR, -1, 0}, {2, 77, 2, 2},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(le::tessera::detail::bankTrackSeek(&r, k.offset, k.whence), k.result) << k.offset << " " << k.whence;
    EXPECT_EQ(r.pos, k.pos) << k.offset << " " << k.whence;
  }
  uint8_t buf[8];
  r.pos = 6;
  EXPECT_EQ(le::tessera::detail::bankTrackRead(&r, buf, 8), 4);
  EXPECT_EQ(le::tessera::detail::bankTrackRead(&r, buf, 8), AVERROR_EOF);
}

TEST(BankTrack, DecoderBuildNamesTheLibraryBuiltAgainst) {
  const std::string built = std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." +
                            std::to_string(LIBAVCODEC_VERSION_MINOR) + "." + std::to_string(LIBAVCODEC_VERSION_MICRO);
  EXPECT_EQ(le::tessera::bankDecoderBuild(), "libavcodec " + built + " / " + avcodec_configuration());
}

}  // namespace
