// Test helpers for the kernel families: buffers that end right at an
// inaccessible page, and a loop over every target this processor supports.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <new>
#include <vector>

#include "compute/dispatch.h"

namespace le::testing {

// n elements whose last byte is followed by a PROT_NONE page, so reading or
// writing one element too far faults.
template <class T>
class Guarded {
 public:
  explicit Guarded(size_t n) : n_(n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = n * sizeof(T);
    pages_ = (bytes + page - 1) / page + 1;
    base_ = static_cast<uint8_t*>(
        mmap(nullptr, pages_ * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) throw std::bad_alloc();
    mprotect(base_ + (pages_ - 1) * page, page, PROT_NONE);
    data_ = reinterpret_cast<T*>(base_ + (pages_ - 1) * page - bytes);
    mapped_ = pages_ * page;
  }
  explicit Guarded(const std::vector<T>& v) : Guarded(v.size()) { assign(v); }
  ~Guarded() { munmap(base_, mapped_); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  void assign(const std::vector<T>& v) {
    if (!v.empty()) std::memcpy(data_, v.data(), std::min(v.size(), n_) * sizeof(T));
  }
  void fill(T value) { std::fill(data_, data_ + n_, value); }
  T* data() { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  size_t size() const { return n_; }
  std::vector<T> vec() const { return std::vector<T>(data_, data_ + n_); }

 private:
  size_t n_;
  size_t pages_ = 0;
  size_t mapped_ = 0;
  uint8_t* base_ = nullptr;
  T* data_ = nullptr;
};

// Runs `body(slot)` with every family forced to each supported target in
// turn, then returns the dispatch to its unchosen state.
inline void forEachTarget(const std::function<void(int slot)>& body) {
  const auto slots = le::simd::testing::supportedSlots();
  ASSERT_FALSE(slots.empty());
  for (int slot : slots) {
    SCOPED_TRACE(le::simd::testing::slotName(slot));
    le::simd::testing::forceSlot(slot);
    body(slot);
  }
  le::simd::testing::resetChoice();
}

// Targets that convert fp16 with the processor's instructions.
inline bool hasF16C(int slot) { return slot <= 10; }

// Float lanes of a target's vectors.
inline size_t floatLanes(int slot) { return slot >= 12 ? 4 : slot == 10 ? 8 : 16; }

}  // namespace le::testing
