// Test helpers of the core: environment variables set for one scope, and a
// body run in a fresh process of the test binary (for what a process fixes
// once, such as the pool size, or what it prints once).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace le::testing {

// Environment variables set for one scope (nullptr unsets), restored after.
class EnvScope {
 public:
  EnvScope(std::initializer_list<std::pair<const char*, const char*>> vars)
      : EnvScope(std::vector<std::pair<const char*, const char*>>(vars)) {}
  explicit EnvScope(const std::vector<std::pair<const char*, const char*>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? setenv(name, value, 1) : unsetenv(name);
    }
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      it->second ? setenv(it->first, it->second->c_str(), 1) : unsetenv(it->first);
    }
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Set in the processes inChild starts (read once, at start-up: inChild sets
// it in its own process too while the child runs).
inline constexpr const char* kChildMarker = "LE_TEST_CHILD";
inline const bool kIsChildProcess = std::getenv(kChildMarker) != nullptr;
inline bool isChildProcess() { return kIsChildProcess; }

// Prints the failed expectations of the running test (a death-test child
// forwards no events to the printers).
inline void printFailures() {
  const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < r->total_part_count(); ++i) {
    const ::testing::TestPartResult& p = r->GetTestPartResult(i);
    if (p.failed()) std::fprintf(stderr, "%s:%d: Failure\n%s\n", p.file_name(), p.line_number(), p.message());
  }
}

// Runs `body` in a fresh process of this test binary with `vars` set, and
// returns what it wrote to standard error. The child fails (exit 1) when an
// expectation inside `body` fails, printing why. Inside a child process (which
// reruns the test up to its own death test) the others give nothing.
inline std::optional<std::string> inChild(std::initializer_list<std::pair<const char*, const char*>> vars,
                                          const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EnvScope child({{kChildMarker, "1"}});
  EnvScope scope(vars);
  std::string err;
  EXPECT_EXIT(
      {
        body();
        printFailures();
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::Truly([&err](const std::string& text) {
        err = text;
        return true;
      }))
      << err;
  // A race report does not change a child's exit status.
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("WARNING: ThreadSanitizer")));
  if (isChildProcess()) return std::nullopt;
  return err;
}

// Occurrences of `line` in `text`.
inline size_t countOf(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

}  // namespace le::testing
