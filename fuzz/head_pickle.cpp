// The head reader's pickle interpreter over arbitrary programs: the input is
// archive/data.pkl of a stored ZIP that also holds one 4,096-float storage
// under key "0", so programs that build tensors reach the tensor checks.
// Every program loads a head or is refused with a "teeth: " runtime error,
// within the reader's opcode, value and depth budgets.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessera/head_members.h"
#include "tessera/tessera_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string storage(4096 * 4, '\x01');
  const std::vector<uint8_t> zip = le::tessera::testing::storedZip(
      {{"archive/data.pkl", std::string(reinterpret_cast<const char*>(data), size)}, {"archive/data/0", storage}});
  try {
    const le::tessera::HeadWeights w = le::tessera::loadHeadPt(zip);
    if (w.params() != 4082 && w.params() != 3489) __builtin_trap();
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).rfind("teeth: ", 0) != 0) __builtin_trap();
  }
  return 0;
}
