// composeV2StructureFromTemplate over arbitrary template text, for a fixed
// member name: it must never throw a refusal, and its outputs must agree
// with its result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessera/compose_v2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> bytes;
  std::string src, msg, dig;
  const int rc = le::tessera::composeV2StructureFromTemplate(text, "model_m.onnx", bytes, src, msg, &dig);
  if (rc == 1 && (bytes.empty() || src.size() != 64 || !msg.empty())) __builtin_trap();
  if (rc == 0 && (!bytes.empty() || !src.empty() || !msg.empty() || !dig.empty())) __builtin_trap();
  if (rc == -1 && (!bytes.empty() || !src.empty() || msg.empty() || !dig.empty())) __builtin_trap();
  return 0;
}
