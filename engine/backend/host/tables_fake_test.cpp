// The entry points, tables and records, seen from the host, on the plug-in
// built over the scripted core.
#include <gmock/gmock.h>

#include "host/fake_host.h"

namespace host {
namespace {

using ::testing::ElementsAre;

TEST(PluginTables, EntriesAndTableFields) { expectTables(fakePlugin()); }

using InfoRecords = FakeCoreTest;

TEST_F(InfoRecords, BackEndAndRendererInfoBytes) {
  core.set("width", 20);
  core.set("height", 10);
  core.set("nt", 7);
  Session s = open();
  ASSERT_NE(s, nullptr);

  std::array<uint8_t, 92> info;
  info.fill(0xab);
  ASSERT_EQ(be.info()(s, info.data()), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data())), "lumeth2-light");
  for (size_t i = std::strlen("lumeth2-light"); i < 32; ++i) EXPECT_EQ(info[i], 0) << "name byte " << i;
  EXPECT_EQ(at<int32_t>(info.data(), 32), 20);
  EXPECT_EQ(at<int32_t>(info.data(), 36), 10);
  EXPECT_EQ(at<int32_t>(info.data(), 40), 16000);
  EXPECT_EQ(at<int32_t>(info.data(), 44), 640);
  EXPECT_EQ(at<int32_t>(info.data(), 48), 7);
  EXPECT_EQ(at<int32_t>(info.data(), 52), 0);
  EXPECT_EQ(at<int32_t>(info.data(), 56), 25);
  for (size_t i = 60; i < 92; ++i) EXPECT_EQ(info[i], 0) << "reserved byte " << i;
  EXPECT_EQ(be.info()(nullptr, info.data()), 1);
  EXPECT_EQ(be.info()(s, nullptr), 1);

  std::array<uint8_t, 28> rinfo;
  rinfo.fill(0xab);
  ASSERT_EQ(rn.info()(s, rinfo.data()), 0);
  std::vector<uint32_t> words(7);
  std::memcpy(words.data(), rinfo.data(), 28);
  EXPECT_THAT(words, ElementsAre(28u, 20u, 10u, 25u, 1000u, 640u, 1u));
  EXPECT_EQ(rn.info()(nullptr, rinfo.data()), 2);
  EXPECT_EQ(rn.info()(s, nullptr), 2);
}

using FrameRecords = FakeCoreTest;

// The engine reports a negative source index (-7, -6, ...): the renderer
// record carries its 32 bits zero-extended; a positive one reads unchanged.
TEST_F(FrameRecords, RendererIndexIsZeroExtended) {
  setEnv("VELMORA_LUMETH2_PRODUCER", "utterance");
  core.set("utt_index_offset", -7);
  Session s = open();
  ASSERT_NE(s, nullptr);
  const auto audio = samples(640 * 9);
  ASSERT_EQ(rn.push()(s, audio.data(), audio.size()), 0);
  std::vector<uint8_t> rgb(kFakeFrameBytes);
  for (uint32_t k = 0; k < 9; ++k) {
    RendererFrame f;
    ASSERT_EQ(rn.pull()(s, rgb.data(), rgb.size(), f.data()), 0);
    const int32_t source = static_cast<int32_t>(k % 5) - 7;
    EXPECT_EQ(f.index(), static_cast<uint64_t>(static_cast<uint32_t>(source))) << k;
    EXPECT_EQ(f.size(), 40u);
    EXPECT_EQ(f.reserved0(), 0u);
    EXPECT_EQ(f.kind(), 1u);
    EXPECT_EQ(f.valid(), 1u);
    EXPECT_EQ(f.reserved1(), 0u);
    EXPECT_EQ(f.frameBytes(), kFakeFrameBytes);
  }
  RendererFrame none;
  EXPECT_EQ(rn.pull()(s, rgb.data(), rgb.size(), none.data()), 1);
  EXPECT_TRUE(none.untouched());

  core.set("utt_index_offset", 5);
  ASSERT_EQ(rn.push()(s, audio.data(), 640), 0);
  RendererFrame five;
  ASSERT_EQ(rn.pull()(s, rgb.data(), rgb.size(), five.data()), 0);
  EXPECT_EQ(five.index(), 4u + 5u);  // the engine's tenth frame: source 9 mod 5
}

// Each failure seen through both tables: the renderer reports the mapped
// status, and only 0 and 10 come out unchanged.
TEST_F(FrameRecords, StatusesThroughBothTables) {
  Session s = open();
  ASSERT_NE(s, nullptr);
  std::vector<uint8_t> rgb(kFakeFrameBytes);
  const int16_t one[1] = {1};

  // A short buffer: 7 with the record zeroed, renderer 2.
  FrameInfo shortInfo;
  EXPECT_EQ(be.pull()(s, -1, rgb.data(), rgb.size() - 1, shortInfo.data()), 7);
  EXPECT_TRUE(shortInfo.allZero());
  RendererFrame rshort;
  EXPECT_EQ(rn.pull()(s, rgb.data(), rgb.size() - 1, rshort.data()), 2);
  EXPECT_TRUE(rshort.untouched());
  FrameInfo nullDst;
  EXPECT_EQ(be.pull()(s, -1, nullptr, rgb.size(), nullDst.data()), 7);
  EXPECT_TRUE(nullDst.allZero());

  // A failed render: 8 with the record untouched, renderer 14.
  FrameInfo failed;
  EXPECT_EQ(be.pull()(s, 4, rgb.data(), rgb.size(), failed.data()), 8);
  EXPECT_TRUE(failed.untouched());
  core.set("render_fail_at", 1);
  RendererFrame rfailed;
  EXPECT_EQ(rn.pull()(s, rgb.data(), rgb.size(), rfailed.data()), 14);
  EXPECT_TRUE(rfailed.untouched());

  // NULL session and samples: 1, renderer 2; the record is untouched.
  FrameInfo nullSession;
  EXPECT_EQ(be.pull()(nullptr, -1, rgb.data(), rgb.size(), nullSession.data()), 1);
  EXPECT_TRUE(nullSession.untouched());
  EXPECT_EQ(rn.pull()(nullptr, rgb.data(), rgb.size(), nullptr), 2);
  EXPECT_EQ(be.push()(nullptr, one, 1), 1);
  EXPECT_EQ(be.push()(s, nullptr, 1), 1);
  EXPECT_EQ(rn.push()(nullptr, one, 1), 2);
  EXPECT_EQ(rn.push()(s, nullptr, 1), 2);
  EXPECT_EQ(rn.flush()(nullptr), 2);
  EXPECT_EQ(rn.interrupt()(nullptr), 2);
  be.destroy()(nullptr);
  rn.close()(nullptr);

  // A refused count: 8, renderer 14, before the samples are read.
  EXPECT_EQ(be.push()(s, one, uint64_t{1} << 31), 8);
  EXPECT_EQ(rn.push()(s, one, uint64_t{1} << 31), 14);
  EXPECT_TRUE(core.events("a2x_push").empty());

  // No audio engine: 10 on both.
  core.set("a2x_create_fails", 1);
  Session noDriver = open();
  ASSERT_NE(noDriver, nullptr);
  EXPECT_EQ(be.push()(noDriver, one, 1), 10);
  EXPECT_EQ(rn.push()(noDriver, one, 1), 10);
}

}  // namespace
}  // namespace host
