/*
 * Checks the return code, the exact message and all outputs of composeV2StructureFromTemplate on
 * small templates built from string pieces. tmpl wraps an entry in a full template, entryWith
 * makes an entry from a base64 text, and run makes the call with outputs that already hold stale
 * values. The base64 decoder is tested through that same path, so its errors are expected with the
 * entry's path in front.
 */
#include "tessera/compose_v2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using le::tessera::composeV2StructureFromTemplate;

// Has the form of a digest but belongs to no data; the call checks only the form.
const std::string kSrc(64, 'a');
const std::string kDig = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kWhere = "lip_template.v1.json compose_v2";
const std::string kEntry = kWhere + ".graphs.model_x.onnx";

// Both arguments are pasted in as raw JSON, so a string needs its own quotes and a test can pass a
// number or a malformed entry instead.
std::string tmpl(const std::string& entry, const std::string& schema = "\"compose-v2-structure-v1\"") {
  return R"({"format":"lip-template-v1","compose_v2":{"schema":)" + schema +
         R"(,"graphs":{"model_x.onnx":)" + entry + "}}}";
}

std::string entryWith(const std::string& structure) {
  return R"({"structure":")" + structure + R"(","source_sha256":")" + kSrc + "\"}";
}

struct Out {
  int rc;
  std::vector<uint8_t> bytes;
  std::string src, msg, dig;
};

Out run(const std::string& text, const std::string& member = "model_x.onnx") {
  Out o;
  // The outputs start out filled, so a path that forgets to clear one of them fails the tests that
  // expect it empty.
  o.bytes = {9, 9};
  o.src = o.msg = o.dig = "stale";
  o.rc = composeV2StructureFromTemplate(text, member, o.bytes, o.src, o.msg, &o.dig);
  return o;
}

// The accepted rows cover two, one and no padding characters and the two symbols '+' and '/'. The
// refused rows cover stray tail bits, misplaced padding, foreign bytes (among them the URL-safe
// '-' and '_') and bad lengths. In "QUJD\\n" the JSON parser turns the escape into one line feed,
// which makes the length 5.
TEST(ComposeV2, Base64Table) {
  const struct {
    std::string text;
    int rc;
    std::vector<uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"QQ==", 1, {0x41}, ""},
      {"QUI=", 1, {0x41, 0x42}, ""},
      {"QUJD", 1, {0x41, 0x42, 0x43}, ""},
      {"+/+/", 1, {0xfb, 0xff, 0xbf}, ""},
      {"QR==", -1, {}, "base64 tail carries non-zero padding bits (not canonical)"},
      {"QUJ=", -1, {}, "base64 tail carries non-zero padding bits (not canonical)"},
      {"Q===", -1, {}, "base64 carries a byte outside the standard alphabet at 1"},
      {"QQ=A", -1, {}, "base64 padding is not at the end"},
      {"QQ==QUJD", -1, {}, "base64 carries a byte outside the standard alphabet at 2"},
      {"QUJD\\n", -1, {}, "base64 length 5 is not a multiple of 4"},
      {"QUJ DQ==", -1, {}, "base64 carries a byte outside the standard alphabet at 3"},
      {"QUJ-", -1, {}, "base64 carries a byte outside the standard alphabet at 3"},
      {"QUJ_", -1, {}, "base64 carries a byte outside the standard alphabet at 3"},
      {"QQ", -1, {}, "base64 length 2 is not a multiple of 4"},
  };
  for (const auto& c : cases) {
    const Out o = run(tmpl(entryWith(c.text)));
    EXPECT_EQ(o.rc, c.rc) << c.text;
    EXPECT_EQ(o.bytes, c.bytes) << c.text;
    // On success the source digest is passed through and, as entryWith writes no structure digest,
    // that output must be empty.
    if (c.rc == 1) {
      EXPECT_EQ(o.src, kSrc);
      EXPECT_EQ(o.msg, "");
      EXPECT_EQ(o.dig, "");
    } else {
      // On failure the source digest stays empty although the entry holds a valid one.
      EXPECT_EQ(o.msg, kEntry + ".structure: " + c.error) << c.text;
      EXPECT_EQ(o.src, "");
    }
  }
}

// Covers both ways to get 0, a template without the block and a block without the member, and
// expects the stale outputs to be emptied without a message.
TEST(ComposeV2, AbsentGivesZero) {
  const struct {
    std::string text, member;
  } cases[] = {
      {R"({"format":"lip-template-v1"})", "model_x.onnx"},
      {tmpl(entryWith("QQ==")), "model_y.onnx"},
      {tmpl(entryWith("QQ==")), "MODEL_X.onnx"},  // names are matched by exact bytes
  };
  for (const auto& c : cases) {
    const Out o = run(c.text, c.member);
    EXPECT_EQ(o.rc, 0) << c.member;
    EXPECT_TRUE(o.bytes.empty());
    EXPECT_EQ(o.src, "");
    EXPECT_EQ(o.msg, "");
    EXPECT_EQ(o.dig, "");
  }
}

// Follows the checks from the outside in, each row breaking one level. Some rows break two things
// to pin the order: with structure 5 and source_sha256 7 the source digest is reported, and a
// block without a schema is refused for that before its empty graphs object matters.
TEST(ComposeV2, Refusals) {
  const std::string good = R"({"structure":"QQ==","source_sha256":")" + kSrc + "\"}";
  std::string upper(64, 'A');
  const struct {
    std::string text, message;
  } cases[] = {
      {"", "lip_template.v1.json is not parseable JSON (teeth: JSON truncated)"},
      {"[1 2]", "lip_template.v1.json is not parseable JSON (teeth: malformed JSON array)"},
      {"[1]", "lip_template.v1.json is not a JSON object"},
      {R"({"compose_v2":null})", kWhere + " is not a JSON object"},
      {tmpl(good, "1"), kWhere + " schema (absent) is not 'compose-v2-structure-v1'"},
      {tmpl(good, "\"compose-v2-structure-v2\""),
       kWhere + " schema 'compose-v2-structure-v2' is not 'compose-v2-structure-v1'"},
      {R"({"compose_v2":{"graphs":{}}})", kWhere + " schema (absent) is not 'compose-v2-structure-v1'"},
      {R"({"compose_v2":{"schema":"compose-v2-structure-v1","graphs":[]}})",
       kWhere + " carries no `graphs` object"},
      {R"({"compose_v2":{"schema":"compose-v2-structure-v1"}})", kWhere + " carries no `graphs` object"},
      {tmpl("\"QQ==\""), kEntry + " is not a JSON object"},
      {tmpl(R"({"structure":"QQ==","source_sha256":")" + upper + "\"}"),
       kEntry + ".source_sha256 is not 64 lowercase hex"},
      {tmpl(R"({"structure":"QQ==","source_sha256":")" + kSrc.substr(1) + "\"}"),
       kEntry + ".source_sha256 is not 64 lowercase hex"},
      {tmpl(R"({"structure":5,"source_sha256":7})"), kEntry + ".source_sha256 is not 64 lowercase hex"},
      {tmpl(R"({"structure":5,"source_sha256":")" + kSrc + "\"}"),
       kEntry + ".structure is not a non-empty string"},
      {tmpl(R"({"structure":"","source_sha256":")" + kSrc + "\"}"),
       kEntry + ".structure is not a non-empty string"},
      {tmpl(R"({"structure":"QQ==","structure_sha256":")" + kDig.substr(1) + R"(","source_sha256":")" + kSrc +
            "\"}"),
       kEntry + ".structure_sha256 is not 64 lowercase hex"},
      {tmpl(R"({"structure":"QQ==","structure_sha256":5,"source_sha256":")" + kSrc + "\"}"),
       kEntry + ".structure_sha256 is not 64 lowercase hex"},
  };
  for (const auto& c : cases) {
    const Out o = run(c.text);
    EXPECT_EQ(o.rc, -1) << c.text;
    EXPECT_EQ(o.msg, c.message) << c.text;
    EXPECT_TRUE(o.bytes.empty());
    EXPECT_EQ(o.src, "");
    EXPECT_EQ(o.dig, "");
  }
}

// An absent, null or empty digest gives an empty output, while a well-formed one comes back
// unchanged. kDig is not the digest of the three bytes here, which shows that the two are not
// compared.
TEST(ComposeV2, StructureDigestForms) {
  const struct {
    std::string field, digest;
  } cases[] = {
      {"", ""},
      {R"("structure_sha256":null,)", ""},
      {R"("structure_sha256":"",)", ""},
      {R"("structure_sha256":")" + kDig + "\",", kDig},
  };
  // The field goes in front of the other keys and brings its own comma, so the empty case still
  // gives valid JSON.
  for (const auto& c : cases) {
    const Out o = run(tmpl("{" + c.field + R"("structure":"QUJD","source_sha256":")" + kSrc + "\"}"));
    EXPECT_EQ(o.rc, 1) << c.field;
    EXPECT_EQ(o.dig, c.digest);
    EXPECT_EQ(o.bytes, (std::vector<uint8_t>{0x41, 0x42, 0x43}));
  }
  // Without a digest pointer only the structure and source digest are given.
  std::vector<uint8_t> bytes;
  std::string src, msg;
  EXPECT_EQ(composeV2StructureFromTemplate(tmpl(entryWith("QQ==")), "model_x.onnx", bytes, src, msg, nullptr), 1);
  EXPECT_EQ(src, kSrc);
}

// Both the member and the block appear twice, the second time as a number. If the later one
// counted, the result would be -1 for not being an object. The text after the closing brace shows
// that the parser ignores what follows the root value.
TEST(ComposeV2, FirstOfDuplicateKeysCounts) {
  const std::string text = R"({"compose_v2":{"schema":"compose-v2-structure-v1","graphs":{"m":)" + entryWith("QQ==") +
                           R"(,"m":5}},"compose_v2":7} trailing)";
  const Out o = run(text, "m");
  EXPECT_EQ(o.rc, 1) << o.msg;
  EXPECT_EQ(o.bytes, std::vector<uint8_t>{0x41});
}

}  // namespace
