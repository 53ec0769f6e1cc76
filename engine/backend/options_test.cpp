/*
 * Checks option and thread parsing through tables of input and expected result, plus the mapping
 * from back-end to renderer statuses that comes in with session.h. The tables pin the lenient
 * corners of the key search and the number reading, so a stricter parser would fail here. The
 * inputs are literals; no session is opened and no environment variable is read.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "session.h"

namespace {

TEST(BackendOptions, FindOption) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;  // the text from the value position, or nullptr
  };
  // The key must fill the quotes exactly, so xthreads is passed over, while a string value equal
  // to the key matches too and leaves the position at the comma after it. An empty key matches the
  // first adjacent pair of quotes.
  const Case cases[] = {
      {R"({"threads": 4})", "threads", "4}"},
      {R"({"threads" :	: 4})", "threads", "4}"},
      {R"({"threads"})", "threads", "}"},
      {R"({"threads")", "threads", ""},
      {R"({threads: 4})", "threads", nullptr},
      {R"({"thread": 4})", "threads", nullptr},
      {R"({"xthreads": 1, "threads": 2})", "threads", "2}"},
      {R"({"note": "threads", "threads": 2})", "threads", R"(, "threads": 2})"},
      {R"("threads)", "threads", nullptr},
      {"", "threads", nullptr},
      {R"({"": 3})", "", "3}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* v = be_find_option(c.text, c.key);
    if (!c.value) {
      EXPECT_EQ(v, nullptr);
    } else {
      ASSERT_NE(v, nullptr);
      // Comparing the whole remaining text pins the exact position, not just that a match was
      // found.
      EXPECT_STREQ(v, c.value);
    }
  }
  EXPECT_EQ(be_find_option(nullptr, "threads"), nullptr);
}

TEST(BackendOptions, RendererOptionText) {
  struct Case {
    const char* text;
    int32_t preferGpu;
    const char* modelKey;
    int32_t threads;
  };
  // Numbers wrap to 32 bits: 2147483648 is 2^31 and comes out as INT32_MIN. A quoted number or a
  // quoted true is not taken, because the value position is then at the quote.
  const Case cases[] = {
      {R"({"prefer_gpu": true, "model_key": "b24_fp32", "threads": 6})", 1, "b24_fp32", 6},
      {R"({"prefer_gpu": "true"})", 0, "", 0},
      {R"({"prefer_gpu": tru})", 0, "", 0},
      {R"({"prefer_gpu": trueish})", 1, "", 0},
      {R"({"model_key": ""})", 0, "", 0},
      {R"({"model_key": "open)", 0, "", 0},
      {R"({"model_key": bare})", 0, "", 0},
      {R"({"model_key": "a b", "x": "y"})", 0, "a b", 0},
      {R"({"threads": -7})", 0, "", -7},
      {R"({"threads": 2147483648})", 0, "", INT32_MIN},
      {R"({"threads": 4294967297})", 0, "", 1},
      {R"({"threads": 99999999999999999999999})", 0, "", -1},
      {R"({"threads": "3"})", 0, "", 0},
      {R"({"threads": x3})", 0, "", 0},
      {R"({"threads": 12abc})", 0, "", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const be_renderer_options o = be_parse_renderer_options(c.text);
    EXPECT_EQ(o.prefer_gpu, c.preferGpu);
    EXPECT_EQ(o.model_key, c.modelKey);
    EXPECT_EQ(o.threads, c.threads);
  }
  const be_renderer_options none = be_parse_renderer_options(nullptr);
  EXPECT_EQ(none.prefer_gpu, 0);
  EXPECT_EQ(none.model_key, "");
  EXPECT_EQ(none.threads, 0);
}

TEST(BackendOptions, HardwareThreadRule) {
  // Indexed by h: 5 halves to 2, 6 to 3, and from 8 on the cap of 4 holds.
  const int32_t expected[] = {2, 2, 2, 2, 2, 2, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4};
  for (unsigned h = 0; h <= 16; ++h) EXPECT_EQ(be_hardware_thread_rule(h), expected[h]) << h;
  EXPECT_EQ(be_hardware_thread_rule(4096), 4);
}

TEST(BackendOptions, ThreadVariableValues) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  };
  // 99999999999 fits a long long and fails the INT32_MAX check, while the longest number already
  // sets ERANGE.
  const Case cases[] = {
      {"3", true, 3},          {" 5", true, 5},          {"+6", true, 6},           {"7 threads", true, 7},
      {"2147483647", true, INT32_MAX},                    {"2147483648", false, 0},  {"99999999999", false, 0},
      {"999999999999999999999999", false, 0},             {"0", false, 0},           {"-2", false, 0},
      {"abc", false, 0},       {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The marker -99 shows that a rejected text leaves the output alone.
    int32_t v = -99;
    EXPECT_EQ(be_parse_thread_count(c.text, &v), c.ok);
    if (c.ok) EXPECT_EQ(v, c.value);
    else EXPECT_EQ(v, -99);
  }
  int32_t v = 0;
  EXPECT_FALSE(be_parse_thread_count(nullptr, &v));
}

TEST(BackendStatusMap, EveryBackEndStatus) {
  // Indexed by back-end status, 0 to 13; a larger kBeStatusMapSize needs more entries here, or the
  // loop reads past the array.
  const uint32_t expected[] = {0, 2, 3, 4, 14, 15, 2, 2, 14, 16, 10, 8, 8, 12};
  for (int32_t b = 0; b < kBeStatusMapSize; ++b) {
    EXPECT_EQ(be_renderer_status_map[b], expected[b]) << b;
    EXPECT_EQ(be_renderer_status(b), static_cast<int32_t>(expected[b])) << b;
    // Only 0 and 10 come out as they went in.
    EXPECT_EQ(be_renderer_status(b) == b, b == 0 || b == 10) << b;
  }
}

}  // namespace
