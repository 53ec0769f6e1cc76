// Reads the compose-v2 structure for one director member from the lip
// template's "compose_v2" block: checks the block's form, the digests' form
// and the canonical base64 of the structure, and decodes the structure bytes.
// Digests are not computed here; the renderer's splice verifies them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace le::tessera {

// 1: a valid entry for `member` (structure, source digest and, when asked,
// structure digest filled; message empty). 0: no "compose_v2" block, or no
// entry for `member` (all outputs empty). -1: malformed; `message` says why.
// Every output is cleared on entry. Never throws a refusal.
int composeV2StructureFromTemplate(const std::string& templateJson, const std::string& member,
                                   std::vector<uint8_t>& structure, std::string& sourceSha256,
                                   std::string& message, std::string* structureSha256);

// Strict canonical standard base64 (RFC 4648 alphabet, "=" padding only at
// the end, zero unused bits). Returns false with the reason in `error`.
bool decodeCanonicalBase64(const std::string& text, std::vector<uint8_t>& out, std::string& error);

}  // namespace le::tessera
