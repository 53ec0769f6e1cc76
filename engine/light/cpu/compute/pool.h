// Fork-join parallel loops. A thread gets its own pool of threads() - 1
// workers on its first range of more than one chunk; the pool lives until
// that thread exits (a forked child drops the pool it inherited and builds a
// new one). Workers never get a pool: a range called on one runs inline.
#pragma once

#include <cstddef>
#include <utility>

namespace le::pool {

// The library-wide thread count (1 or more), fixed at the first call:
// QUILL_CORE_THREADS when set and not empty, else LE_PASTE_THREADS when set
// (empty means 4), else 4. A value is read by strtol and clamped into
// [1, INT_MAX] (text that is no number counts as 1); the count is then capped
// to the hardware thread count when that is known.
int threads();

// Number of chunks parallelRange splits [0, n) into outside a chunk:
// min(n / grain, threads()) (a grain of 0 counts as 1), or 1 when that is
// below 2.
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

// Calls fn(lo, hi) on disjoint chunks covering [0, n) and returns when all
// have run: with p = parts(n, grain), chunk i is [i * c, min((i + 1) * c, n))
// for c = ceil(n / p) (an empty one is not called), chunk 0 on this thread and
// chunk i on worker i. It runs fn(0, n) inline instead when p is 1, when it is
// called from inside any chunk (on the calling thread or on a worker), and
// when this thread's pool cannot start its workers (std::system_error; the
// next range tries again). If chunks throw, every chunk still finishes; chunk
// 0's exception is rethrown here, else the first one a worker caught.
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
