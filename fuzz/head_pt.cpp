// loadHeadPt over arbitrary member bytes: every input loads a head of 4,082
// or 3,489 parameters or is refused with a "teeth: " runtime error.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessera/head_members.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);  // exact size: ASan sees any over-read
  try {
    const le::tessera::HeadWeights w = le::tessera::loadHeadPt(bytes);
    if (w.params() != 4082 && w.params() != 3489) __builtin_trap();
    if (w.cand0_weight.size() != 1008 || (!w.syn0_weight.empty() && w.syn0_weight.size() != 432)) __builtin_trap();
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).rfind("teeth: ", 0) != 0) __builtin_trap();
  }
  return 0;
}
