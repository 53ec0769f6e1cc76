// The compose-v2 splice: the lip template's structure model names director
// nodes by index through placeholder nodes; the splice puts the member's real
// node bytes in their place, carries the member initializers the result
// reads, and checks by SHA-256 that structure and member belong together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render/onnx_wire.h"

namespace le {

struct PlaceholderNode {
  ByteView field;  // whole field, tag included
  bool isMemberNode = false;
  bool hasK = false;
  int64_t k = -1;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

PlaceholderNode readPlaceholder(const WireField& nodeField);

// Replaces `member` with the spliced model and returns true; on false `reason`
// says why and `member` is untouched. The hashes are checked when non-empty;
// `canvas` and `firstDimension` (either may be null) receive the last and the
// first dimension of the rank-4 "lip_delivery" input, 0 on failure.
bool spliceComposeV2(std::vector<uint8_t>& member, const std::vector<uint8_t>& structure, std::string& reason,
                     const std::string& expectedSourceSha256, int* canvas, int* firstDimension,
                     const std::string& expectedStructureSha256);

}  // namespace le
