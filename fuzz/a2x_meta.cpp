// The a2x meta scanner over arbitrary text: every key the driver reads, plus
// one taken from the input. The text sits in a buffer of exactly its size, so
// a read past it is caught; values must agree with strtol on a terminated
// copy, and a key that is not there must give its default.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "utterance/a2x.h"

namespace {

// strtol at the text after the key's ':' on a NUL-terminated copy.
int64_t reference(const std::string& text, std::string_view key, int64_t def) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  const size_t at = text.find(quoted);
  if (at == std::string::npos) return def;
  const size_t colon = text.find(':', at + quoted.size());
  if (colon == std::string::npos) return def;
  errno = 0;
  return std::strtol(text.c_str() + colon + 1, nullptr, 10);
}

void check(const std::vector<char>& exact, const std::string& text, std::string_view key, int64_t def) {
  const std::string_view view(exact.data(), exact.size());
  if (le::a2x::meta_int(view, key, def) != reference(text, key, def)) std::abort();
  const int64_t flag = le::a2x::meta_flag(view, key, def);
  if (text.find("\"" + std::string(key) + "\"") == std::string::npos && flag != def) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t keyLen = data[0] % 8 < size - 1 ? data[0] % 8 : size - 1;
  const std::string key(reinterpret_cast<const char*>(data) + 1, keyLen);
  const std::vector<char> exact(data + 1 + keyLen, data + size);
  const std::string text(exact.begin(), exact.end());
  check(exact, text, key, -7);
  check(exact, text, "h", 256);
  check(exact, text, "window", -1);
  check(exact, text, "left", -1);
  check(exact, text, "layers", 6);
  check(exact, text, "width", 0);
  check(exact, text, "silence_prime", 0);
  return 0;
}
