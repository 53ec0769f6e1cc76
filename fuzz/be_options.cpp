// The renderer's option-text parse over arbitrary text. The first input byte
// picks the key looked up on its own (0: "prefer_gpu", 1: "model_key", 2:
// "threads", else the next up-to-(byte & 15) bytes up to a NUL), the rest is
// the option text, copied to a heap block that ends at its terminator, so a
// read past it is caught. Every answer is checked against a reference
// written from the rules: a key is found only as a quoted substring, the
// value position skips blanks, tabs and ':', prefer_gpu is the value's first
// four characters "true", model_key sits between two quotes and is kept only
// when not empty, threads is the integer strtoll reads (leading white space,
// a sign, saturating at 64 bits) cut to its low 32 bits, 0 when none.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "options.h"

namespace {

void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "be_options: %s for text of %zu bytes: \"%s\"\n", what, text.size(), text.c_str());
  std::abort();
}

// Offset of the value of key in text, or npos.
size_t refValue(const std::string& text, const std::string& key) {
  const size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return at;
  size_t v = at + key.size() + 2;
  while (v < text.size() && (text[v] == ' ' || text[v] == '\t' || text[v] == ':')) ++v;
  return v;
}

int32_t refThreads(const std::string& text, size_t v) {
  size_t i = v;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
  // Magnitude up to 2^63, saturating beyond.
  unsigned long long m = 0;
  bool over = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const unsigned d = static_cast<unsigned>(text[i] - '0');
    if (m > (ULLONG_MAX - d) / 10) over = true;
    else m = m * 10 + d;
  }
  const unsigned long long limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  if (over || m > limit) m = limit;
  const unsigned long long bits = negative ? 0ull - m : m;
  return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  ++data;
  --size;
  std::string key;
  if (pick == 0) key = "prefer_gpu";
  else if (pick == 1) key = "model_key";
  else if (pick == 2) key = "threads";
  else {
    const size_t n = std::min<size_t>(pick & 15, size);
    key.assign(reinterpret_cast<const char*>(data), n);
    key = key.c_str();  // a key ends at its first NUL
    data += n;
    size -= n;
  }
  // The text up to its first NUL, in a block exactly that long.
  const size_t len = strnlen(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<char[]> block(new char[len + 1]);
  std::memcpy(block.get(), data, len);
  block[len] = '\0';
  const std::string text(block.get(), len);

  const char* v = be_find_option(block.get(), key.c_str());
  const size_t ref = refValue(text, key);
  if ((v == nullptr) != (ref == std::string::npos)) fail("found/not found differs", text);
  if (v && static_cast<size_t>(v - block.get()) != ref) fail("value position differs", text);

  const be_renderer_options o = be_parse_renderer_options(block.get());
  const size_t gpu = refValue(text, "prefer_gpu");
  const int32_t refGpu = gpu != std::string::npos && text.compare(gpu, 4, "true") == 0 ? 1 : 0;
  if (o.prefer_gpu != refGpu) fail("prefer_gpu differs", text);

  std::string refKey;
  const size_t mk = refValue(text, "model_key");
  if (mk != std::string::npos && mk < len && text[mk] == '"') {
    const size_t close = text.find('"', mk + 1);
    if (close != std::string::npos) refKey = text.substr(mk + 1, close - mk - 1);
  }
  if (o.model_key != refKey) fail("model_key differs", text);

  const size_t th = refValue(text, "threads");
  const int32_t refT = th == std::string::npos ? 0 : refThreads(text, th);
  if (o.threads != refT) fail("threads differs", text);
  return 0;
}
