// The motion driver's meta.json reader over arbitrary text: every key, asked
// for as required and as optional, then the whole set with its checks. Each
// read gives a number or a "meta.json: " refusal; the set gives counts and
// gains the driver can size its tables by, or a "meta.json: " / "le_motion: "
// refusal. Run under the address build, whose undefined-behaviour checks
// include float-to-integer and double-to-float overflow.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "utterance/motion_driver.h"

namespace {

bool startsWith(const char* text, const char* prefix) { return std::string(text).rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* key : {"nt", "n_src", "n_emo", "s_bridge", "delta_pitch"}) {
    for (const bool required : {true, false}) {
      try {
        const double v = le::motion::readMetaNumber(text, key, required, -3.5);
        // A missing optional key gives the fallback.
        if (text.find(std::string("\"") + key + "\"") == std::string::npos && v != -3.5) std::abort();
      } catch (const std::runtime_error& e) {
        if (!startsWith(e.what(), "meta.json: ")) std::abort();
      }
    }
  }
  try {
    const le::motion::Meta m = le::motion::parseMeta(text);
    if (m.nt < 1 || m.n_src != m.nt || m.n_emo < 1) std::abort();
    if (int64_t{m.nt} * 328 > INT32_MAX || int64_t{m.n_emo} * 8 > INT32_MAX) std::abort();
    if (!std::isfinite(m.s_bridge) || !std::isfinite(m.delta_pitch)) std::abort();
  } catch (const std::runtime_error& e) {
    if (!startsWith(e.what(), "meta.json: ") && !startsWith(e.what(), "le_motion: ")) std::abort();
  }
  return 0;
}
