/*
 * Pins down how the JSON reader treats its input, from exact refusal texts to the loose forms it
 * accepts. The tests pass text to parse, or drive a JParser by hand where the stopping position
 * matters, and then inspect the JVal. Refusals go through errorOf, which turns a thrown error into
 * its message so that a table can compare it.
 */
#include "tessera/json.h"

#include "tessera/tessera_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

using le::tessera::json::JParser;
using le::tessera::json::JVal;
using Kind = le::tessera::json::JVal::Kind;

std::string errorOf(const std::string& text) {
  return le::tessera::testing::errorOf([&] { le::tessera::json::parse(text); });
}

// An element that fits no other kind of value is read as a number, so [1,] and nul end in the
// number message. An unclosed string is no error by itself: in the open string case the complaint
// is about the missing bracket.
TEST(TesseraJson, RefusalMessages) {
  const struct {
    std::string text, message;
  } cases[] = {
      {"", "teeth: JSON truncated"},
      {" \t\r\n", "teeth: JSON truncated"},
      {"{", "teeth: JSON truncated"},
      {"{\"a\":1", "teeth: malformed JSON object"},
      {"{\"a\":1 \"b\":2}", "teeth: malformed JSON object"},
      {"{\"a\":1]", "teeth: malformed JSON object"},
      {"[1 2]", "teeth: malformed JSON array"},
      {"[1", "teeth: malformed JSON array"},
      {"[\"open", "teeth: malformed JSON array"},
      {"[1,]", "teeth: bad JSON number"},
      {"-", "teeth: bad JSON number"},
      {"nul", "teeth: bad JSON number"},
      {"@", "teeth: bad JSON number"},
      {"[", "teeth: JSON truncated"},
      {"{\"a\":", "teeth: JSON truncated"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.message) << "text: " << c.text;
}

TEST(TesseraJson, NumberForms) {
  const struct {
    std::string text;
    double value;
  } cases[] = {
      {"+5", 5}, {"0x10", 16}, {"1e2", 100}, {"-0.25", -0.25}, {"  7 ", 7}, {"3.5abc", 3.5},
      {"1e999", INFINITY}, {"-infinity", -INFINITY}, {"0x1p3", 8}, {"\v\f 9", 9},
  };
  // The accepted forms reach past strict JSON: a leading plus, hex, infinity, and trailing letters
  // that stay unread. An overflowing 1e999 becomes infinity rather than an error.
  for (const auto& c : cases) {
    const JVal v = le::tessera::json::parse(c.text);
    EXPECT_EQ(v.kind, Kind::Num) << c.text;
    EXPECT_EQ(v.num, c.value) << c.text;
  }
  // NaN compares unequal to itself, so it cannot sit in the table above.
  const JVal nan = le::tessera::json::parse("nan");
  EXPECT_EQ(nan.kind, Kind::Num);
  EXPECT_TRUE(std::isnan(nan.num));
}

TEST(TesseraJson, NumberStopsAtEndOfBuffer) {
  // The parser must not read past `end`, even where the buffer continues.
  const std::string text = "12345";
  // The end pointer cuts the five digits after two; a conversion that ran on would give 12345.
  JParser p(text.data(), text.data() + 2);
  EXPECT_EQ(p.val().num, 12);
  EXPECT_EQ(p.pos, text.data() + 2);
}

TEST(TesseraJson, KeywordsAndTrailingText) {
  JParser p(std::string_view("truex"));
  const JVal t = p.val();
  EXPECT_EQ(t.kind, Kind::Bool);
  EXPECT_TRUE(t.b);
  EXPECT_EQ(*p.pos, 'x');
  EXPECT_FALSE(le::tessera::json::parse("false").b);
  EXPECT_EQ(le::tessera::json::parse("null").kind, Kind::Null);
  const JVal o = le::tessera::json::parse("{\"a\":1} garbage ]]");
  ASSERT_EQ(o.kind, Kind::Obj);
  EXPECT_EQ(o.obj.size(), 1u);
}

TEST(TesseraJson, Strings) {
  const struct {
    std::string text, value;
  } cases[] = {
      {R"("caf\u00e9")", "caf?"},
      {R"("\ud83d\ude00")", "??"},
      {R"("\u41")", "?41"},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t\q")", "\b\f\n\r\tq"},
      {"\"open", "open"},
      {"\"ends in \\", "ends in "},
      {"\"raw\x01\xc3\xa9\"", "raw\x01\xc3\xa9"},
  };
  for (const auto& c : cases) {
    const JVal v = le::tessera::json::parse(c.text);
    EXPECT_EQ(v.kind, Kind::Str) << c.text;
    EXPECT_EQ(v.str, c.value) << c.text;
  }
}

TEST(TesseraJson, ObjectsKeepOrderAndDuplicates) {
  const JVal o = le::tessera::json::parse(R"({"k":1, "j" 2, "k":"x", "n":[true,null,{}]})");
  ASSERT_EQ(o.obj.size(), 4u);
  EXPECT_EQ(o.obj[0].first, "k");
  EXPECT_EQ(o.obj[1].first, "j");
  EXPECT_EQ(o.obj[1].second.num, 2);  // missing colon tolerated
  EXPECT_EQ(o.obj[2].second.str, "x");
  EXPECT_EQ(o.find("k")->num, 1);     // first of two
  EXPECT_EQ(o.find("K"), nullptr);
  EXPECT_EQ(o.find("kk"), nullptr);
  const JVal& n = o.find("n")->arr.at(2);
  EXPECT_EQ(n.kind, Kind::Obj);
  EXPECT_TRUE(n.obj.empty());
  EXPECT_EQ(o.find("k")->str, "");
  EXPECT_EQ(o.obj[2].second.num, 0);  // a string reads as number 0
  EXPECT_EQ(le::tessera::json::parse("[]").arr.size(), 0u);
}

TEST(TesseraJson, DeepNestingIsRefused) {
  const std::string ok = std::string(256, '[') + std::string(256, ']');
  EXPECT_EQ(errorOf(ok), "");
  const std::string deep = std::string(257, '[') + std::string(257, ']');
  EXPECT_EQ(errorOf(deep), "teeth: JSON nested deeper than 256 levels");
  std::string objs;
  // Nothing here is ever closed, so without the depth check the text would end in a truncation
  // message. Objects count towards the depth as arrays do.
  for (int i = 0; i < 100000; ++i) objs += "{\"a\":";
  EXPECT_EQ(errorOf(objs), "teeth: JSON nested deeper than 256 levels");
}

}  // namespace
