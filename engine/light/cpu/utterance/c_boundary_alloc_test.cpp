// The exported calls with every allocation failing: no exception crosses the
// C boundary, each call returns its failure value. This binary replaces the
// global allocation functions, so it is built on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include "le/le.h"
#include "le/le_a2x.h"
#include "le/le_tessera.h"
#include "render/ort_test_util.h"
#include "utterance/engine.h"

namespace {

// While set, allocations through operator new on this thread fail once
// tlsAllowed of them have been served.
thread_local bool tlsFailAllocations = false;
// Both variables are per thread, so the test runner and other threads keep allocating normally
// while the thread under test is starved. The count goes down only while the flag is set.
thread_local int tlsAllowed = 0;

// Reports exhaustion as null and leaves the reaction to the caller, so the throwing and nothrow
// operators can share it and draw on one budget.
void* allocate(std::size_t n) noexcept {
  if (tlsFailAllocations) {
    // With tlsAllowed = 1 the first request passes and lowers it to 0; the second and all later
    // ones get null until the flag is cleared.
    if (tlsAllowed == 0) return nullptr;
    --tlsAllowed;
  }
  // malloc(0) may return null, which the operators would take for a failure, so an empty request
  // asks for one byte.
  return std::malloc(n ? n : 1);
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
// Going through the scalar form gives arrays the same budget and the same std::bad_alloc.
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
// Memory from every form above comes from malloc, so each delete form must end in free; the sized
// ones can ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

struct Outcome {
  bool threw = false;
  std::string what;
  int64_t result = 0;
};

// `call` on a fresh thread (whose last-error strings hold nothing yet, so
// setting one must allocate) with every allocation after the first
// `allowed` failing.
Outcome underFailingAllocations(const std::function<int64_t()>& call, int allowed = 0) {
  Outcome o;
  // An exception leaving a thread's function would call std::terminate, so it is caught inside and
  // carried out in `o`. The join makes `o` complete before it is returned.
  std::thread([&] {
    tlsAllowed = allowed;
    tlsFailAllocations = true;
    try {
      o.result = call();
    } catch (const std::exception& e) {
      // Allocation must work again before the text is copied: a std::bad_alloc thrown from inside
      // this handler would leave the thread function and end the process.
      tlsFailAllocations = false;
      o.threw = true;
      o.what = e.what();
    } catch (...) {
      tlsFailAllocations = false;
      o.threw = true;
    }
    tlsFailAllocations = false;
  }).join();
  return o;
}

// Reduces a handle to 1 or 0, so pointer results fit the int64_t column and a null handle compares
// equal to 0.
int64_t ptr(const void* p) { return p ? 1 : 0; }

TEST(CBoundary, NoExceptionCrossesWhenAllocationsFail) {
  const float pcm[4] = {};
  const int16_t pcm16[4] = {};
  float out[64 * 4] = {};
  uint8_t rgb[16] = {};
  int idx[4] = {};
  char buf[64] = {};
  unsetenv("W2V_ONNX");
  // Each row pairs a call with the value it must return on failure. A row that leaves out the last
  // field gets a budget of 0, so its very first allocation fails.
  const struct {
    const char* call;
    std::function<int64_t()> body;
    int64_t failed;
    int allowed = 0;  // allocations served before they fail
  } cases[] = {
      {"le_create", [] { return ptr(le_create(nullptr, nullptr, 0, nullptr)); }, 0},
      {"le_prior_open", [] { return ptr(le_prior_open(nullptr, 2, 0)); }, 0},
      {"le_prior_row", [&] { return int64_t{le_prior_row(nullptr, 0, rgb, sizeof rgb)}; }, 0},
      {"le_render_kp_crop", [&] { return ptr(le_render_kp_crop(nullptr, 0, out, out)); }, 0},
      {"le_render_drive_crop", [] { return ptr(le_render_drive_crop(nullptr, 0)); }, 0},
      {"le_paste_crop", [&] { return int64_t{le_paste_crop(nullptr, 0, out, rgb, sizeof rgb)}; }, 0},
      {"le_paste_last", [] { return ptr(le_paste_last(nullptr, 0)); }, 0},
      {"le_target_frame", [] { return ptr(le_target_frame(nullptr, 0)); }, 0},
      {"le_bundle_resolve_member",
       [&] { return int64_t{le_bundle_resolve_member("/nonexistent", "x.bin", buf, sizeof buf)}; }, -1},
      {"le_playout_create", [] { return ptr(le_playout_create(640, 16000)); }, 0},
      {"le_utt_create", [] { return ptr(le_utt_create(nullptr, nullptr)); }, 0},
      {"le_utt_push_audio", [&] { return int64_t{le_utt_push_audio(nullptr, pcm16, 4)}; }, 0},
      {"le_utt_pull_frame", [&] { return int64_t{le_utt_pull_frame(nullptr, rgb, sizeof rgb, nullptr)}; }, 0},
      {"le_utt_tessera_attach",
       [&] {
         return int64_t{le_utt_tessera_attach(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                              nullptr, nullptr, buf, sizeof buf)};
       },
       1},
      {"le_a2x_create", [] { return ptr(le_a2x_create(nullptr, 1)); }, 0},
      {"le_a2x_push", [&] { return int64_t{le_a2x_push(nullptr, pcm, 4)}; }, 0},
      {"le_a2x_deltas", [&] { return int64_t{le_a2x_deltas(nullptr, pcm, 4, out, 4)}; }, -1},
      {"le_a2x_preload_w2v", [] { return int64_t{le_a2x_preload_w2v(nullptr)}; }, 0},
      {"le_motion_create", [] { return ptr(le_motion_create(nullptr, 1, "")); }, 0},
      {"le_motion_push", [&] { return int64_t{le_motion_push(nullptr, pcm, 4)}; }, 0},
      {"le_motion_pull", [&] { return int64_t{le_motion_pull(nullptr, idx, out, out, 1)}; }, 0},
      {"le_fca_deltas", [&] { return int64_t{le_fca_deltas(nullptr, pcm, 4, out, 4)}; }, -1},
      {"le_stream_run", [&] { return int64_t{le_stream_run(nullptr, pcm, 4, nullptr, nullptr)}; }, -1},
      // The handle, then its member names.
      {"le_tessera_carriage_open", [] { return ptr(le_tessera_carriage_open("/nonexistent")); }, 0, 1},
      {"le_tessera_members_open", [&] { return ptr(le_tessera_members_open("/nonexistent", buf, sizeof buf)); },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const Outcome o = underFailingAllocations(c.body, c.allowed);
    EXPECT_FALSE(o.threw) << o.what;
    // After an exception `result` still holds its initial 0, which would match many rows by
    // accident, so it is compared only when the call returned.
    if (!o.threw) EXPECT_EQ(o.result, c.failed);
  }
}

// A failed warm-up's text is copied out by le_utt_ready.
TEST(CBoundary, ReadyOfAFailedEngineWhenAllocationsFail) {
  // Starts from the table of driverCalls(1) and replaces two entries. It is static because only
  // its address is handed over. The explicit void* return type is needed, as a bare nullptr would
  // deduce std::nullptr_t.
  static const le::utt::DriverCalls kRefused = [] {
    le::utt::DriverCalls c = le::utt::driverCalls(1);
    c.create = [](const char*, int, const char*) -> void* { return nullptr; };
    c.lastError = [] { return "le_a2x_create: refused for this test"; };
    return c;
  }();
  le::utt::testing::setDriverCalls(&kRefused);
  le_ctx* ctx = le_create(le::testing::fixturePath("light/bundle").c_str(), "b1_fp32", 1, nullptr);
  ASSERT_NE(ctx, nullptr) << le_last_error();
  le_utt_opts opts{};
  // A named string, since opts.motion_dir keeps only the pointer and a temporary would be gone
  // before le_utt_create reads it.
  const std::string dir = le::testing::fixturePath("light/bundle");
  opts.motion_dir = dir.c_str();
  opts.steady_model = "-";
  le_utt* u = le_utt_create(ctx, &opts);
  // Restored ahead of the assertion, which returns from the test on failure and would otherwise
  // leave the refusing table installed.
  le::utt::testing::setDriverCalls(nullptr);
  ASSERT_NE(u, nullptr) << le_utt_last_error();
  while (le_utt_ready(u) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The loop above ended on a nonzero state, so warm-up is over. Asking again from a fresh,
  // starved thread must still give -1, although the failure text cannot be allocated there.
  const Outcome o = underFailingAllocations([u] { return int64_t{le_utt_ready(u)}; });
  EXPECT_FALSE(o.threw) << o.what;
  EXPECT_EQ(o.result, -1);
  le_utt_destroy(u);
  le_destroy(ctx);
}

}  // namespace
