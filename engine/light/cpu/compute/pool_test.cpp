/*
 * The tests check how a range is cut into chunks, which threads run them, and what is left after a
 * throw or a fork. Two table tests feed explicit inputs to threadsFrom and partsFor, while the
 * rest go through parallelRange at the process's own thread count. Expected chunk lists come from
 * expectedChunks, which the second table pins to hand-written values, and runChunks records what
 * really ran. A pool belongs to its calling thread and outlives the range, so tests run on one
 * thread reuse the pool an earlier one built.
 */
#include "compute/pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Chunk = std::pair<size_t, size_t>;

// The chunks parallelRange would call for n, grain and a thread count.
std::vector<Chunk> expectedChunks(size_t n, size_t grain, int threads) {
  const int p = le::pool::detail::partsFor(n, grain, threads);
  if (p == 1) return {{0, n}};
  // Rounded-up division: 10 positions in 4 parts give c = 13 / 4 = 3, so the last chunk is the
  // short one.
  const size_t c = (n + p - 1) / p;
  std::vector<Chunk> out;
  // Rounding up can use up the range early: for n = 9 and p = 4, c is 3 and k = 3 would start at
  // 9, so that chunk is left out.
  for (int k = 0; k < p; ++k)
    if (k * c < n) out.push_back({k * c, std::min((k + 1) * c, n)});
  return out;
}

std::vector<Chunk> runChunks(size_t n, size_t grain) {
  // Chunks run on several threads at once, so the shared vector needs the lock.
  std::mutex mu;
  std::vector<Chunk> seen;
  le::pool::parallelRange(n, grain, [&](size_t lo, size_t hi) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back({lo, hi});
  });
  // Chunks finish in no fixed order; sorting by start makes the list comparable with
  // expectedChunks.
  std::sort(seen.begin(), seen.end());
  return seen;
}

TEST(PoolThreads, EnvironmentTable) {
  // "4294967297" is 2^32 + 1, which a bare cast to int could turn into 1; clamping first gives
  // INT_MAX, which the hardware count then caps to 64. A hardware count of 0 means unknown and
  // leaves the 5 alone.
  struct Case {
    const char* quill;
    const char* paste;
    unsigned hw;
    int want;
  } cases[] = {
      {nullptr, nullptr, 64, 4}, {"6x", nullptr, 64, 6},  {"0", nullptr, 64, 1},
      {"-3", nullptr, 64, 1},    {"abc", nullptr, 64, 1}, {"", "", 64, 4},
      {"", nullptr, 64, 4},      {nullptr, "3", 64, 3},   {nullptr, "junk", 64, 1},
      {"8", "2", 64, 8},         {"16", nullptr, 6, 6},   {nullptr, nullptr, 2, 2},
      {"5", nullptr, 0, 5},      {"4294967297", nullptr, 64, 64},
      {"99999999999999999999", nullptr, 12, 12}, {nullptr, "4294967297", 64, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.quill ? c.quill : "(unset)") + " / " + (c.paste ? c.paste : "(unset)"));
    EXPECT_EQ(le::pool::detail::threadsFrom(c.quill, c.paste, c.hw), c.want);
  }
}

TEST(PoolParts, ChunkingTable) {
  struct Case {
    size_t n, grain;
    int threads;
    std::vector<Chunk> chunks;
  } cases[] = {
      {10, 2, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {9, 2, 4, {{0, 3}, {3, 6}, {6, 9}}},  // fourth chunk empty, not called
      {127, 64, 4, {{0, 127}}},
      {128, 64, 4, {{0, 64}, {64, 128}}},
      {0, 1, 4, {{0, 0}}},
      {5, 0, 4, {{0, 2}, {2, 4}, {4, 5}}},  // grain 0 counts as 1
      {100, 1, 1, {{0, 100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(expectedChunks(c.n, c.grain, c.threads), c.chunks);
  }
  // The part count includes empty chunks: 9 / 2 gives 4 parts although only three of them are
  // called.
  EXPECT_EQ(le::pool::detail::partsFor(9, 2, 4), 4);
  EXPECT_EQ(le::pool::detail::partsFor(1000, 1, 3), 3);
}

TEST(PoolRun, ChunksMatchPartsAndCoverTheRange) {
  for (size_t n : {0u, 1u, 2u, 3u, 7u, 9u, 10u, 63u, 128u, 1000u, 4097u}) {
    for (size_t grain : {0u, 1u, 2u, 64u}) {
      SCOPED_TRACE(testing::Message() << n << "/" << grain);
      EXPECT_EQ(runChunks(n, grain), expectedChunks(n, grain, le::pool::threads()));
    }
  }
}

TEST(PoolRun, ZeroLengthCallsOnceOnTheCaller) {
  // A plain int is enough because 0 / 1 is below 2, which makes one part and an inline call on
  // this thread.
  int calls = 0;
  const auto self = std::this_thread::get_id();
  le::pool::parallelRange(0, 1, [&](size_t lo, size_t hi) {
    ++calls;
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, 0u);
    EXPECT_EQ(std::this_thread::get_id(), self);
  });
  EXPECT_EQ(calls, 1);
}

TEST(PoolRun, NestedCallInAnyChunkRunsInline) {
  if (le::pool::threads() < 2) GTEST_SKIP() << "one thread: no workers";
  // Four outer chunks, each nesting one range: four inline calls of the whole
  // inner range, each on the thread of its outer chunk, and no new threads.
  std::mutex mu;
  std::set<std::thread::id> outer, inner;
  int innerCalls = 0;
  // With T threads, n is 4T and the grain is T, so there are min(4, T) parts; that number divides
  // 4T evenly and no outer chunk is empty.
  const size_t n = 4 * static_cast<size_t>(le::pool::threads());
  const int parts = le::pool::parts(n, n / 4);
  le::pool::parallelRange(n, n / 4, [&](size_t, size_t) {
    const auto self = std::this_thread::get_id();
    // Outside a chunk this range would be split, as 1000 / 1 is well above 2; only the nesting
    // flag keeps it whole.
    le::pool::parallelRange(1000, 1, [&](size_t a, size_t b) {
      std::lock_guard<std::mutex> lk(mu);
      EXPECT_EQ(a, 0u);
      EXPECT_EQ(b, 1000u);
      EXPECT_EQ(std::this_thread::get_id(), self);
      inner.insert(std::this_thread::get_id());
      ++innerCalls;
    });
    // The inner range has returned and released mu by now, so taking it here does not lock it
    // twice on one thread.
    std::lock_guard<std::mutex> lk(mu);
    outer.insert(self);
  });
  EXPECT_EQ(innerCalls, parts);
  EXPECT_EQ(inner, outer);
  EXPECT_EQ(outer.size(), static_cast<size_t>(parts));
  // Back outside any range, the caller's next range is split again.
  EXPECT_EQ(runChunks(1000, 1), expectedChunks(1000, 1, le::pool::threads()));
}

TEST(PoolRun, ConcurrentCallersGetTheirOwnResults) {
  constexpr int kCallers = 4;
  std::vector<std::vector<int>> out(kCallers, std::vector<int>(5000, 0));
  std::vector<std::thread> ts;
  for (int t = 0; t < kCallers; ++t)
    ts.emplace_back([&, t] {
      for (int rep = 0; rep < 50; ++rep)
        le::pool::parallelRange(out[t].size(), 16, [&](size_t lo, size_t hi) {
          // Adding rather than assigning exposes a position that is run twice or missed: caller 2
          // must end with 50 * 3 = 150 everywhere. Chunks are disjoint and each caller has its own
          // vector, so no lock is needed.
          for (size_t i = lo; i < hi; ++i) out[t][i] += t + 1;
        });
    });
  for (auto& t : ts) t.join();
  for (int t = 0; t < kCallers; ++t)
    EXPECT_EQ(std::count(out[t].begin(), out[t].end(), 50 * (t + 1)), 5000);
}

TEST(PoolRun, ThrowingChunkWaitsForAllThenRethrows) {
  if (le::pool::threads() < 2) GTEST_SKIP() << "one thread: no workers";
  std::atomic<int> done{0};
  EXPECT_THROW(le::pool::parallelRange(8, 1,
                                       [&](size_t lo, size_t) {
                                         if (lo != 0) {
                                           // Chunk 0 returns at once while the workers still
                                           // sleep, so a run that did not wait for them would be
                                           // caught with done too low.
                                           std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                           ++done;
                                           throw std::runtime_error("chunk");
                                         }
                                       }),
               std::runtime_error);
  EXPECT_EQ(done.load(), le::pool::parts(8, 1) - 1);
  // The pool and the nesting flag are usable afterwards.
  EXPECT_EQ(runChunks(10, 1), expectedChunks(10, 1, le::pool::threads()));
}

TEST(PoolRun, ForkedChildCanUseThePool) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer cannot start threads after a multi-threaded fork";
#endif
  if (le::pool::threads() < 2) GTEST_SKIP() << "one thread: no workers";
  // Without this the child would inherit no pool, and the case of lost workers would not be
  // exercised.
  runChunks(100, 1);  // this thread now owns a pool with workers
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);  // a hang becomes a failure, not a stuck test
    std::atomic<size_t> sum{0};
    le::pool::parallelRange(1000, 1, [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) sum += i;
    });
    // _exit ends the child without running the parent's exit handlers or the remaining tests;
    // status 3 marks a wrong sum, where 0 + 1 + ... + 999 is 499500.
    _exit(sum == 999 * 1000 / 2 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // If the alarm ends a hung child, it dies by signal and has no exit status to read, so this
  // check comes first.
  ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
