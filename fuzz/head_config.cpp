// ServeConfig::fromHeadMemberJson over arbitrary text: a config or a
// "teeth: " runtime error; the fixed settings never change.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "tessera/head_members.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const le::tessera::ServeConfig c = le::tessera::ServeConfig::fromHeadMemberJson(text);
    if (c.luma_min != 100.0 || c.gr_max != 25.0 || c.min_teeth_pixels != 32 || c.mask_decay != 0.6 ||
        !c.lookahead_union)
      __builtin_trap();
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).rfind("teeth: ", 0) != 0) __builtin_trap();
  }
  return 0;
}
