// The entry points and tables of the plug-in built over the real core.
#include "host/core_host.h"

namespace host {
namespace {

TEST(PluginTablesOnCore, EntriesAndTableFields) { expectTables(realPlugin()); }

using InfoOnCore = CoreHostTest;

TEST_F(InfoOnCore, GeometryOfTheBundle) {
  Session s = open(lightBundle());
  ASSERT_NE(s, nullptr);
  std::array<uint8_t, 92> info;
  info.fill(0xab);
  ASSERT_EQ(be.info()(s, info.data()), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(info.data()), "lumeth2-light");
  EXPECT_EQ(at<int32_t>(info.data(), 32), 96);
  EXPECT_EQ(at<int32_t>(info.data(), 36), 64);
  EXPECT_EQ(at<int32_t>(info.data(), 48), 6);
  std::array<uint8_t, 28> rinfo;
  ASSERT_EQ(rn.info()(s, rinfo.data()), 0);
  EXPECT_EQ(at<uint32_t>(rinfo.data(), 4), 96u);
  EXPECT_EQ(at<uint32_t>(rinfo.data(), 8), 64u);
}

}  // namespace
}  // namespace host
