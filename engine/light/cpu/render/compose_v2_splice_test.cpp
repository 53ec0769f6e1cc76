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
#include "tessera/compose_v2.h"

namespace le {
namespace {

// Passes the string's own length, so the empty message and embedded zero bytes are hashed as they
// stand.
std::string sha(const std::string& s) { return sha256Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The lengths are picked for their padding. SHA-256 works on 64-byte blocks and appends a marker
// byte and an 8-byte length, so 55 bytes still fit one block (55 + 1 + 8 = 64) while 56 spill into
// a second.
TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes fill exactly 15625 blocks, so the padding makes a block of its own.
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
  // 119 and 120 repeat the 55/56 step one block later, since 119 + 9 = 128.
  for (const auto& [n, digest] : boundaries) EXPECT_EQ(sha(std::string(n, 'x')), digest) << n;
}

// Looks under LE_FIXTURE_DIR when it is set, else under the relative directory fixtures. A file
// that does not open only records a failure and yields an empty vector, so callers must stop on
// empty before they use the bytes.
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

  // The splice rewrites its argument, so it gets a copy and member stays available for comparison.
  // The starting values old and 5 show that the call really writes the reason and both dimensions.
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
  // This case and the one before it pass empty hashes, so their refusals cannot come from the two
  // optional checks.
  std::vector<uint8_t> stale = member;
  stale.push_back(0x08);  // an extra ir_version field: same model, other bytes
  stale.push_back(0x08);
  std::vector<uint8_t> bad = structure;
  // Tag 0x0a announces field 1 as length-delimited and 0x7f claims 127 bytes, none of which
  // follow. The case passes the hash of these very bytes, so the digest matches and the parser is
  // what refuses them.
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
    // Reset for each case, so a zero afterwards was written by this call and not left by the one
    // before.
    canvas = first = 5;
    reason.clear();
    EXPECT_FALSE(spliceComposeV2(mm, c.structure, reason, c.source, &canvas, &first, c.structureSha)) << c.what;
    EXPECT_FALSE(reason.empty()) << c.what;
    EXPECT_EQ(mm, c.member) << c.what;
    EXPECT_EQ(canvas, 0) << c.what;
    EXPECT_EQ(first, 0) << c.what;
    EXPECT_FALSE(spliceComposeV2(mm, c.structure, reason, c.source, nullptr, nullptr, c.structureSha)) << c.what;
  }
  // reason still holds the text of the last case, so the unreadable structure has to stay the last
  // row of the table.
  EXPECT_EQ(reason, "compose v2 splice: unreadable protobuf (onnx: truncated)");
}

// Packs three bytes into 24 bits and emits four 6-bit digits; tail bytes that do not exist count
// as zero and their digits become =. The bytes 4d 61 give v = 4d6100 in hex and the text TWE=.
std::string base64(const std::vector<uint8_t>& b) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    const uint32_t v = uint32_t{b[i]} << 16 | (i + 1 < b.size() ? uint32_t{b[i + 1]} << 8 : 0) |
                       (i + 2 < b.size() ? uint32_t{b[i + 2]} : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < b.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < b.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// The session build's road: the lip template's structure entry for the
// member, then the splice with the template's two digests.
TEST(ComposeV2Splice, FromTheLipTemplate) {
  const std::vector<uint8_t> member = fixture("member.onnx"), structure = fixture("structure.onnx");
  const std::string memberName = "model_b24_fp32.onnx";
  // Base64 and hex contain no quote or backslash, so the values go into the JSON without escaping.
  // The structure digest is a parameter so that the same template can name a wrong one.
  auto templateWith = [&](const std::string& structureSha) {
    return R"({"format":"lip-template-v1","compose_v2":{"schema":"compose-v2-structure-v1","graphs":{")" +
           memberName + R"(":{"structure":")" + base64(structure) + R"(","source_sha256":")" +
           sha256Hex(member.data(), member.size()) + R"(","structure_sha256":")" + structureSha + R"("}}}})";
  };
  const std::string structureSha = sha256Hex(structure.data(), structure.size());
  const std::string otherSha(64, 'e');
  // Reading the template succeeds in both rounds; a wrong digest is noticed only when the splice
  // hashes the structure bytes.
  for (const std::string& named : {structureSha, otherSha}) {
    std::vector<uint8_t> bytes;
    std::string source, message, digest;
    ASSERT_EQ(tessera::composeV2StructureFromTemplate(templateWith(named), memberName, bytes, source, message,
                                                      &digest),
              1)
        << message;
    std::vector<uint8_t> m = member;
    std::string reason;
    int canvas = 0;
    const bool ok = spliceComposeV2(m, bytes, reason, source, &canvas, nullptr, digest);
    if (named == structureSha) {
      EXPECT_TRUE(ok) << reason;
      EXPECT_EQ(canvas, 8);
    } else {
      EXPECT_FALSE(ok);
      // The message shows the first twelve hex digits of each digest, which for otherSha are
      // twelve times e.
      EXPECT_EQ(reason, "compose v2 structure bytes hash to " + structureSha.substr(0, 12) +
                            ", not the eeeeeeeeeeee the template names \u2014 refusing a structure whose own bytes "
                            "moved");
      EXPECT_EQ(m, member);
    }
  }
}

}  // namespace
}  // namespace le
