// JParser over arbitrary bytes: every input either parses or throws
// std::runtime_error; nothing is read past the end of the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "tessera/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy so ASan catches any read past the end.
  std::unique_ptr<char[]> buf(new char[size ? size : 1]);
  if (size) std::memcpy(buf.get(), data, size);
  try {
    le::tessera::json::JParser p(buf.get(), buf.get() + size);
    const le::tessera::json::JVal v = p.val();
    if (p.pos < buf.get() || p.pos > buf.get() + size) __builtin_trap();
    (void)v.find("k");
  } catch (const std::runtime_error&) {
  }
  return 0;
}
