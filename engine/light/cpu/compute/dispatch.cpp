/*
 * Picks the processor target the SIMD kernels run on by writing one process-wide atomic word that
 * entry calls read. chooseTarget fills it from the detected targets, and the testing functions
 * overwrite the same word to undo or override that choice, so they affect every kernel family at
 * once. A slot is a target bit plus one, and a lower bit means a better target.
 */
#include "compute/dispatch.h"

#include <hwy/targets.h>

#include <type_traits>

namespace le::simd {

// Highway keeps the word as the only member of ChosenTarget, a std::atomic
// of int64; its own accessors cannot exchange or read the raw word.
static_assert(sizeof(hwy::ChosenTarget) == sizeof(std::atomic<int64_t>));
static_assert(std::is_standard_layout_v<hwy::ChosenTarget>);

std::atomic<int64_t>& chosenTargetWord() {
  return *reinterpret_cast<std::atomic<int64_t>*>(&hwy::GetChosenTarget());
}

uint64_t chooseTarget() {
  const uint64_t supported = static_cast<uint64_t>(hwy::SupportedTargets());
  // The shift leaves bit 0 clear, so the initialiser slot is not picked again, and bit 16
  // guarantees a match. With AVX2 as the best target, bit 9 moves to bit 10, the table's AVX2
  // slot.
  const uint64_t word = ((supported << 1) & 0xffffu) | 0x10000u;
  chosenTargetWord().exchange(static_cast<int64_t>(word), std::memory_order_acq_rel);
  return static_cast<uint64_t>(chosenTargetWord().load(std::memory_order_acquire));
}

namespace {
const char* bitName(uint64_t bit) {
  switch (bit) {
    case 1ull << 3: return "AVX10_2";
    case 1ull << 4: return "AVX3_SPR";
    case 1ull << 6: return "AVX3_ZEN4";
    case 1ull << 7: return "AVX3_DL";
    case 1ull << 8: return "AVX3";
    case 1ull << 9: return "AVX2";
    case 1ull << 11: return "SSE4";
    case 1ull << 12: return "SSSE3";
    case 1ull << 13: return "SSE2";
    case HWY_SVE2_128: return "SVE2_128";
    case HWY_SVE_256: return "SVE_256";
    case HWY_SVE2: return "SVE2";
    case HWY_SVE: return "SVE";
    case HWY_NEON: return "NEON";
    case HWY_RVV: return "RVV";
    case HWY_PPC8: return "PPC8";
    case HWY_WASM_EMU256: return "WASM_EMU256";
    case HWY_WASM: return "WASM";
    case HWY_EMU128: return "EMU128";
    case HWY_SCALAR: return "SCALAR";
    default: return "Unknown";
  }
}
}  // namespace

const char* target() {
  const uint64_t supported = static_cast<uint64_t>(hwy::SupportedTargets());
  // Isolates the lowest set bit, as 0b1100 gives 0b0100. A forced slot does not change the answer.
  return bitName(supported & (~supported + 1));
}

namespace testing {

void resetChoice() { chosenTargetWord().store(1, std::memory_order_release); }

std::vector<int> supportedSlots() {
  const uint64_t supported = static_cast<uint64_t>(hwy::SupportedTargets());
  std::vector<int> slots;
  for (int slot = 1; slot < 16; ++slot)
    if (((kCompiledSlots >> slot) & 1) && ((supported >> (slot - 1)) & 1)) slots.push_back(slot);
  return slots;
}

void forceSlot(int slot) {
  // A slot outside kCompiledSlots, such as 11, is masked away at dispatch and leaves the fallback,
  // 16.
  chosenTargetWord().store(static_cast<int64_t>((1ull << slot) | 0x10000u), std::memory_order_release);
}

const char* slotName(int slot) {
  if (slot < 1 || slot > 15) return "Unknown";
  return bitName(1ull << (slot - 1));
}

}  // namespace testing
}  // namespace le::simd
