// The compose-v2 splice on arbitrary member and structure bytes. Input: one
// flags byte, a 2-byte member length, the member, then the structure. With
// flag bit 0 the harness appends to the structure the metadata entry naming
// the member's digest, so the fuzzer gets past the hash check.
#include <string>
#include <vector>

#include "onnx_fuzz_common.h"
#include "render/compose_v2_splice.h"
#include "render/sha256.h"

using namespace le;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  size_t memberLen = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
  data += 3, size -= 3;
  if (memberLen > size) memberLen = size;
  std::vector<uint8_t> member(data, data + memberLen);
  std::vector<uint8_t> structure(data + memberLen, data + size);
  const std::string memberHash = sha256Hex(member.data(), member.size());
  if (flags & 1) {
    std::vector<uint8_t> entry;
    appendLengthDelimited(entry, 1, std::string("compose_v2.source_sha256"));
    appendLengthDelimited(entry, 2, memberHash);
    appendLengthDelimited(structure, 14, entry);
  }
  const std::string sourceSha = (flags & 2) ? memberHash : std::string();
  const std::string structureSha = (flags & 4) ? sha256Hex(structure.data(), structure.size()) : std::string();

  const std::vector<uint8_t> original = member;
  std::string reason = "stale";
  int canvas = 77, first = 77;
  const bool ok = spliceComposeV2(member, structure, reason, sourceSha, &canvas, &first, structureSha);
  if (!ok) {
    fuzz::require(!reason.empty(), "refusal has a reason");
    fuzz::require(member == original, "member untouched on refusal");
    fuzz::require(canvas == 0 && first == 0, "out-values zero on refusal");
    return 0;
  }
  fuzz::require(reason.empty(), "no reason on success");
  try {
    fuzz::walk(ByteView(member), 8);
    size_t left = 0;
    WireReader r(modelGraph(member));
    WireField f;
    while (nextField(r, f))
      if (f.is(1, 2) && readPlaceholder(f).isMemberNode) ++left;
    fuzz::require(left == 0, "no placeholder left");
  } catch (const std::runtime_error&) {
    fuzz::require(false, "spliced model walks cleanly");
  }
  return 0;
}
