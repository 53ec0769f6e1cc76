/*
 * Checks which stream diag_stream picks for combinations of the two environment variables, setting
 * both afresh before each call because they are read every time.
 */
#include "compute/diag.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(DiagStream, QuietOnlyWhenAskedExactly) {
  const struct {
    const char* quiet;
    const char* debug;
    bool toStderr;
  } cases[] = {{nullptr, nullptr, true}, {"1", nullptr, false}, {"1", "1", true}, {"11", nullptr, true},
               {"1", "0", false},        {"0", nullptr, true},  {"", "1", true},   {"1", "", false}};
  FILE* sink = nullptr;
  for (const auto& k : cases) {
    // A null entry removes the variable, which is a different case from the rows that set it to an
    // empty string.
    k.quiet ? setenv("VELMORA_ENGINE_QUIET", k.quiet, 1) : unsetenv("VELMORA_ENGINE_QUIET");
    k.debug ? setenv("VELMORA_DEBUG", k.debug, 1) : unsetenv("VELMORA_DEBUG");
    FILE* s = le::diag_stream();
    SCOPED_TRACE(testing::Message() << (k.quiet ? k.quiet : "-") << "/" << (k.debug ? k.debug : "-"));
    if (k.toStderr) {
      EXPECT_EQ(s, stderr);
    } else {
      EXPECT_NE(s, stderr);
      // One discarding stream for the whole process.
      if (sink) {
        EXPECT_EQ(s, sink);
      }
      sink = s;
    }
  }
  // Later tests in the process start with both variables unset.
  unsetenv("VELMORA_ENGINE_QUIET");
  unsetenv("VELMORA_DEBUG");
}

}  // namespace
