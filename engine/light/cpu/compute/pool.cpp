#include "compute/pool.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace le::pool {

namespace detail {

namespace {
// strtol's value (saturated on overflow) clamped into [1, INT_MAX].
int parseCount(const char* text) {
  const long v = std::strtol(text, nullptr, 10);
  return static_cast<int>(std::clamp<long>(v, 1, INT_MAX));
}
}  // namespace

int threadsFrom(const char* quill, const char* paste, unsigned hardware) {
  int n = 4;
  if (quill && *quill) {
    n = parseCount(quill);
  } else if (paste) {
    n = *paste ? parseCount(paste) : 4;
  }
  if (hardware > 0 && hardware < static_cast<unsigned>(n)) n = static_cast<int>(hardware);
  return n;
}

int partsFor(size_t n, size_t grain, int threads) {
  if (threads < 2) return 1;
  const size_t q = n / (grain == 0 ? 1 : grain);
  if (q < 2) return 1;
  return q < static_cast<size_t>(threads) ? static_cast<int>(q) : threads;
}

}  // namespace detail

int threads() {
  static const int n = detail::threadsFrom(std::getenv("QUILL_CORE_THREADS"),
                                           std::getenv("LE_PASTE_THREADS"),
                                           std::thread::hardware_concurrency());
  return n;
}

int parts(size_t n, size_t grain) { return detail::partsFor(n, grain, threads()); }

namespace {

size_t ceilDiv(size_t a, size_t b) { return a / b + (a % b != 0); }

// True on a thread that is inside a parallel range: the caller while its
// range runs, and a pool worker for its whole life.
thread_local bool tlsNested = false;

class Pool {
 public:
  explicit Pool(int threadCount) : threadCount_(threadCount) {
    workers_.reserve(static_cast<size_t>(threadCount - 1));
    try {
      for (int i = 1; i < threadCount; ++i) workers_.emplace_back([this, i] { work(i); });
    } catch (...) {
      teardown();
      throw;
    }
  }
  ~Pool() { teardown(); }

  void run(size_t n, int p, const ChunkFn& fn) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      fn_ = &fn;
      n_ = n;
      parts_ = p;
      ++generation_;
      remaining_ = static_cast<int>(workers_.size());
      error_ = nullptr;
      jobCv_.notify_all();
    }
    std::exception_ptr own;
    try {
      fn(0, std::min(ceilDiv(n, static_cast<size_t>(p)), n));
    } catch (...) {
      own = std::current_exception();
    }
    std::exception_ptr first;
    {
      std::unique_lock<std::mutex> lk(mu_);
      finishCv_.wait(lk, [this] { return remaining_ == 0; });
      fn_ = nullptr;
      first = own ? own : error_;
      error_ = nullptr;
    }
    if (first) std::rethrow_exception(first);
  }

 private:
  void work(int i) {
    tlsNested = true;  // a range called from a chunk runs inline
    uint64_t seen = 0;
    for (;;) {
      const ChunkFn* fn;
      size_t n;
      int p;
      {
        std::unique_lock<std::mutex> lk(mu_);
        jobCv_.wait(lk, [&] { return generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        fn = fn_;
        n = n_;
        p = parts_;
      }
      std::exception_ptr err;
      if (i < p) {
        const size_t c = ceilDiv(n, static_cast<size_t>(p));
        const size_t lo = static_cast<size_t>(i) * c;
        if (lo < n) {
          try {
            (*fn)(lo, std::min(lo + c, n));
          } catch (...) {
            err = std::current_exception();
          }
        }
      }
      std::lock_guard<std::mutex> lk(mu_);
      if (err && !error_) error_ = err;
      if (--remaining_ == 0) finishCv_.notify_all();
    }
  }

  void teardown() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++generation_;
      stop_ = true;
    }
    jobCv_.notify_all();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
    workers_.clear();
  }

  int threadCount_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable jobCv_;
  std::condition_variable finishCv_;
  const ChunkFn* fn_ = nullptr;
  size_t n_ = 0;
  int parts_ = 1;
  int remaining_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;
};

// Owns this thread's pool; its destructor runs when the thread exits.
struct PoolSlot {
  Pool* pool = nullptr;
  ~PoolSlot() { delete pool; }
};

thread_local PoolSlot tlsPool;

// A forked child has only the forking thread: its pool's workers are gone, so
// the pool is dropped (leaked, never joined) and rebuilt on the next call.
void forgetPoolInChild() { tlsPool.pool = nullptr; }

void registerForkHandler() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, &forgetPoolInChild); });
}

struct NestGuard {
  NestGuard() { tlsNested = true; }
  ~NestGuard() { tlsNested = false; }
};

}  // namespace

void detail::runRange(size_t n, size_t grain, const ChunkFn& fn) {
  if (tlsNested) {
    fn(0, n);
    return;
  }
  const int p = parts(n, grain);
  if (p == 1) {
    fn(0, n);
    return;
  }
  if (!tlsPool.pool) {
    registerForkHandler();
    try {
      tlsPool.pool = new Pool(threads());
    } catch (const std::system_error&) {
      // No worker could be started: run the range on this thread.
      fn(0, n);
      return;
    }
  }
  NestGuard nested;
  tlsPool.pool->run(n, p, fn);
}

}  // namespace le::pool
