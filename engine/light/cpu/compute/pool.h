// Fork-join parallel loops. Each calling thread gets its own pool of
// threads() - 1 workers on first use; the pool lives until that thread exits.
#pragma once

#include <cstddef>
#include <utility>

namespace le::pool {

// The library-wide thread count (1 or more), fixed at the first call:
// QUILL_CORE_THREADS, else LE_PASTE_THREADS (empty means 4), else 4; capped to
// the hardware thread count.
int threads();

bool available();

// Number of chunks parallelRange uses for this n and grain.
int parts(size_t n, size_t grain);

// A non-owning reference to the caller's chunk function.
struct ChunkFn {
  void* obj;
  void (*call)(void* obj, size_t lo, size_t hi);
  void operator()(size_t lo, size_t hi) const { call(obj, lo, hi); }
};

namespace detail {
void runRange(size_t n, size_t grain, const ChunkFn& fn);
}

// Calls fn(lo, hi) on disjoint chunks covering [0, n), chunk 0 on this
// thread, and returns when all have run. A call from inside any chunk, on
// the calling thread or on a worker, runs fn(0, n) inline. If chunks throw,
// every chunk still finishes and the first exception is rethrown here.
template <class F>
void parallelRange(size_t n, size_t grain, F&& fn) {
  using Fn = std::remove_reference_t<F>;
  ChunkFn ref{const_cast<void*>(static_cast<const void*>(&fn)),
              [](void* obj, size_t lo, size_t hi) { (*static_cast<Fn*>(obj))(lo, hi); }};
  detail::runRange(n, grain, ref);
}

namespace detail {
// The pieces of threads() and parts(), with their inputs made explicit.
// A null text means the variable is unset.
int threadsFrom(const char* quillCoreThreads, const char* lePasteThreads, unsigned hardware);
int partsFor(size_t n, size_t grain, int threads);
}  // namespace detail

}  // namespace le::pool
