// Run-time choice of the processor target for the SIMD kernel families.
//
// Every family owns a constant table of 17 copies indexed by dispatch slot
// (Highway target bit + 1). The choice lives in Highway's process-wide chosen-
// target word: bit 0 while unchosen, then the supported target bits shifted up
// by one plus the fallback marker at bit 16. An entry ANDs the word with the
// compiled-slots mask and calls the slot of the lowest set bit; slot 0 is the
// family's initialiser, which publishes the word and dispatches again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace le::simd {

// Bits of the filled table slots: 0, 4, 5, 7, 8, 9, 10, 12, 13 and 16.
inline constexpr uint64_t kCompiledSlots = 0x137b1;
inline constexpr int kTableSlots = 17;

// Highway's chosen-target word.
std::atomic<int64_t>& chosenTargetWord();

// Publishes the word for this processor (atomic exchange) and returns it as
// read back afterwards.
uint64_t chooseTarget();

inline int slotOf(uint64_t word) {
  return __builtin_ctzll(word & kCompiledSlots);
}

inline int chosenSlot() {
  return slotOf(static_cast<uint64_t>(chosenTargetWord().load(std::memory_order_acquire)));
}

// Highway's name of the best target this processor supports.
const char* target();

namespace testing {
// Back to the unchosen state, so the next entry call chooses again.
void resetChoice();
// Compiled slots whose target this processor supports, best first; the
// fallback slot is not listed.
std::vector<int> supportedSlots();
// Makes every family dispatch to `slot` from now on.
void forceSlot(int slot);
// Highway's target name for a dispatch slot (1..15), "Unknown" otherwise.
const char* slotName(int slot);
}  // namespace testing

}  // namespace le::simd

// Targets this Highway release cannot compile forward to the best one it can:
// AVX3_ZEN4 and AVX3_SPR run the AVX3_DL code, AVX10_2 the AVX3_SPR code.
#define LE_SIMD_FORWARDS(Fn, Ret, Params, Args)                               \
  namespace N_AVX3_ZEN4 { Ret Fn Params { return N_AVX3_DL::Fn Args; } }      \
  namespace N_AVX3_SPR { Ret Fn Params { return N_AVX3_DL::Fn Args; } }       \
  namespace N_AVX10_2 { Ret Fn Params { return N_AVX3_SPR::Fn Args; } }

// The family's dispatch table and first-call initialiser. Use inside
// namespace le::simd in the HWY_ONCE part of a kernel source, after the
// per-target copies (and LE_SIMD_FORWARDS) are declared.
#define LE_SIMD_TABLE(Fn, Ret, Params, Args)                                  \
  namespace {                                                                 \
  Ret Fn##Init Params;                                                        \
  using Fn##Ptr = Ret(*) Params;                                              \
  constexpr Fn##Ptr k##Fn##Table[::le::simd::kTableSlots] = {                 \
      &Fn##Init,        nullptr,         nullptr,      nullptr,               \
      &N_AVX10_2::Fn,   &N_AVX3_SPR::Fn, nullptr,      &N_AVX3_ZEN4::Fn,      \
      &N_AVX3_DL::Fn,   &N_AVX3::Fn,     &N_AVX2::Fn,  nullptr,               \
      &N_SSE4::Fn,      &N_SSSE3::Fn,    nullptr,      nullptr,               \
      &N_SSSE3::Fn};                                                          \
  Ret Fn##Init Params {                                                       \
    return k##Fn##Table[::le::simd::slotOf(::le::simd::chooseTarget())] Args; \
  }                                                                           \
  }

// Forwards an entry call through the family's table.
#define LE_SIMD_CALL(Fn, Args) (k##Fn##Table[::le::simd::chosenSlot()] Args)

// A whole family in one go: the forwarding copies, the table and the entry
// `entry` that dispatches through it.
#define LE_SIMD_ENTRY(Fn, entry, Ret, Params, Args) \
  LE_SIMD_FORWARDS(Fn, Ret, Params, Args)           \
  LE_SIMD_TABLE(Fn, Ret, Params, Args)              \
  Ret entry Params { return LE_SIMD_CALL(Fn, Args); }
