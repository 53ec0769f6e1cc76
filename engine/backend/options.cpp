/*
 * Turns a session's option text and environment variables into plain settings. The option text is
 * searched afresh for one quoted key at a time and values are read in place, so key order does not
 * matter. The thread count comes from a chain: an explicit number wins, then a usable variable,
 * then the hardware rule.
 */
#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* be_find_option(const char* options, const char* key) {
  if (!options || !key) return nullptr;
  const size_t len = std::strlen(key);
  for (const char* p = std::strchr(options, '"'); p; p = std::strchr(p + 1, '"')) {
    // strncmp stops at the text's terminator, so p[1 + len] is only read
    // when the whole key matched.
    if (std::strncmp(p + 1, key, len) != 0 || p[1 + len] != '"') continue;
    // Steps over both quotes and the key: for threads, len is 7 and v starts at p + 9.
    const char* v = p + len + 2;
    while (*v == ' ' || *v == '\t' || *v == ':') ++v;
    return v;
  }
  return nullptr;
}

be_renderer_options be_parse_renderer_options(const char* options) {
  be_renderer_options r;
  if (!options || !*options) return r;
  if (const char* v = be_find_option(options, "prefer_gpu")) r.prefer_gpu = std::strncmp(v, "true", 4) == 0 ? 1 : 0;
  if (const char* v = be_find_option(options, "model_key"); v && *v == '"') {
    if (const char* close = std::strchr(v + 1, '"')) r.model_key.assign(v + 1, close);
  }
  if (const char* v = be_find_option(options, "threads")) {
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    // Going through unsigned keeps the low 32 bits: 4294967297 becomes 1, and a number too large
    // for strtoll, clamped to LLONG_MAX, becomes -1.
    if (end != v) r.threads = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(n)));
  }
  return r;
}

int32_t be_hardware_thread_rule(unsigned h) {
  if (h == 0) return 2;
  const unsigned half = h / 2;
  return half < 2 ? 2 : half > 4 ? 4 : static_cast<int32_t>(half);
}

bool be_parse_thread_count(const char* text, int32_t* out) {
  if (!text) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE || v < 1 || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

const char* be_nonempty_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

const char* be_renamed_env(const char* name, const char* deprecated) {
  if (const char* v = be_nonempty_env(name)) return v;
  const char* v = be_nonempty_env(deprecated);
  if (v) std::fprintf(stderr, "[lumeth-2] DEPRECATED env %s — use %s\n", deprecated, name);
  return v;
}

int32_t be_choose_threads(int32_t opts_threads, unsigned hardware_threads) {
  if (opts_threads != 0) return opts_threads;
  const char* value = be_renamed_env("VELMORA_LUMETH2_THREADS", "VELMORA_L2L_THREADS");
  int32_t t = 0;
  // A rejected value goes straight to the hardware rule; when the current name held it, the
  // deprecated one is not consulted.
  if (value && be_parse_thread_count(value, &t)) return t;
  return be_hardware_thread_rule(hardware_threads);
}
