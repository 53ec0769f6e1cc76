// SHA-256 vectors, and the splice's all-or-nothing contract on the generated
// member and structure models (their numbers are checked in the Python tests).
#include "render/compose_v2_splice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "render/sha256.h"

namespace le {
namespace {

std::string sha(const std::string& s) { return sha256Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Padding boundaries around one and two blocks.
  const std::pair<size_t, const char*> boundaries[] = {
      {55, "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {56, "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {63, "75220b47218278e656f2013bb8f0c455a25eaf01e86c64924e9d48d89776d6f2"},
      {64, "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
      {65, "9537c5fdf120482f7d58d25e9ed583f52c02b4e304ea814db1633ad565aed7e9"},
      {119, "000b48d4edf0fa7bee3c6236ecd2785baa5db4eeb8bb54341b029e0d9fa5fb0c"},
      {120, "13f05a0b594787f5ecd315edc96141bd3243203d1b7d4f0836f37308b276ba98"},
  };
  for (const auto& [n, digest] : boundaries) EXPECT_EQ(sha(std::string(n, 'x')), digest) << n;
}

std::vector<uint8_t> fixture(const char* name) {
  const char* dir = std::getenv("LE_FIXTURE_DIR");
  const std::string path = std::string(dir ? dir : "fixtures") + "/onnx_passes/" + name;
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f) << "missing fixture " << path;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(ComposeV2Splice, ReplacesMemberOnlyOnSuccess) {
  const std::vector<uint8_t> member = fixture("member.onnx"), structure = fixture("structure.onnx");
  ASSERT_FALSE(member.empty());
  ASSERT_FALSE(structure.empty());
  const std::string memberHash = sha256Hex(member.data(), member.size());
  const std::string structureHash = sha256Hex(structure.data(), structure.size());

  std::vector<uint8_t> m = member;
  std::string reason = "old";
  int canvas = 5, first = 5;
  ASSERT_TRUE(spliceComposeV2(m, structure, reason, memberHash, &canvas, &first, structureHash)) << reason;
  EXPECT_EQ(reason, "");
  EXPECT_EQ(canvas, 8);
  EXPECT_EQ(first, 1);
  EXPECT_NE(m, member);
  const std::vector<uint8_t> spliced = m;

  // Refusals leave the bytes as they were and zero the out-values; null out-pointers are fine.
  struct Case {
    const char* what;
    std::vector<uint8_t> member, structure;
    std::string source, structureSha;
  };
  std::vector<uint8_t> stale = member;
  stale.push_back(0x08);  // an extra ir_version field: same model, other bytes
  stale.push_back(0x08);
  std::vector<uint8_t> bad = structure;
  bad.push_back(0x0a);  // a length prefix that runs past the end
  bad.push_back(0x7f);
  const Case cases[] = {
      {"spliced model is no longer the member", spliced, structure, "", ""},
      {"stale member", stale, structure, "", ""},
      {"structure hash", member, structure, "", memberHash},
      {"unreadable structure", member, bad, "", sha256Hex(bad.data(), bad.size())},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> mm = c.member;
    canvas = first = 5;
    reason.clear();
    EXPECT_FALSE(spliceComposeV2(mm, c.structure, reason, c.source, &canvas, &first, c.structureSha)) << c.what;
    EXPECT_FALSE(reason.empty()) << c.what;
    EXPECT_EQ(mm, c.member) << c.what;
    EXPECT_EQ(canvas, 0) << c.what;
    EXPECT_EQ(first, 0) << c.what;
    EXPECT_FALSE(spliceComposeV2(mm, c.structure, reason, c.source, nullptr, nullptr, c.structureSha)) << c.what;
  }
  EXPECT_EQ(reason, "compose v2 splice: unreadable protobuf (onnx: truncated)");
}

}  // namespace
}  // namespace le
