// Key scanner over arbitrary bytes. The input is a key length byte, the key,
// then the text; the scanner also looks for the keys the loader reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "bundle/manifest.h"

namespace {

void check(const std::string& text, const char* key) {
  for (const le::manifest_key::KeyHit& h : le::manifest_key::keyHits(text, key)) {
    if (h.pos > text.size()) std::abort();
    if (h.scalar && (h.pos == text.size() || text[h.pos] == '[' || text[h.pos] == '{')) std::abort();
  }
  try {
    const size_t pos = le::manifest_key::scalarValuePos(text, key);
    if (pos != std::string::npos && pos >= text.size()) std::abort();
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t keyLen = data[0] % 16 < size - 1 ? data[0] % 16 : size - 1;
  const std::string key(reinterpret_cast<const char*>(data) + 1, keyLen);
  const std::string text(reinterpret_cast<const char*>(data) + 1 + keyLen, size - 1 - keyLen);
  check(text, key.c_str());
  for (const char* k : {"NT", "W", "outputs", "720", "driver_mp4", "format"}) check(text, k);
  return 0;
}
