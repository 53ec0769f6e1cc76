/*
 * Looks up one member's entry in the template JSON and decodes its structure, going from the
 * outermost block inwards and stopping at the first level that is absent or malformed. Absence of
 * the block or of the member gives 0, while a wrong form gives -1 with a message naming the path.
 * The digests are written last, after the base64 has decoded, so a refusal leaves them empty.
 */
#include "tessera/compose_v2.h"

#include <stdexcept>

#include "tessera/json.h"
#include "tessera/lip_contour.h"

namespace le::tessera {

namespace {

constexpr const char* kSchema = "compose-v2-structure-v1";

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isLowerHex64(const json::JVal* v) {
  // A null v, from a key that was not found, counts as a bad digest.
  if (!v || !v->isStr() || v->str.size() != 64) return false;
  for (char c : v->str)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// Turns each group of four characters into a 24-bit number and then into up to three bytes. Empty
// text succeeds with no bytes, so the caller rejects it beforehand. Each failure clears the bytes
// of earlier groups.
bool decodeCanonicalBase64(const std::string& text, std::vector<uint8_t>& out, std::string& error) {
  out.clear();
  const size_t n = text.size();
  if (n % 4 != 0) {
    error = "base64 length " + std::to_string(n) + " is not a multiple of 4";
    return false;
  }
  out.reserve(n / 4 * 3);
  for (size_t g = 0; g < n; g += 4) {
    const bool last = g + 4 == n;
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[g + k];
      int d = 0;
      // Padding counts only in the last two places of the last group; elsewhere '=' goes to
      // b64Value and fails as a foreign byte, as in "Q===" at 1.
      if (last && k >= 2 && c == '=') {
        ++pad;
      } else {
        d = b64Value(c);
        if (d < 0) {
          out.clear();
          error = "base64 carries a byte outside the standard alphabet at " + std::to_string(g + k);
          return false;
        }
        if (pad > 0) {
          out.clear();
          error = "base64 padding is not at the end";
          return false;
        }
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    // One '=' leaves the low 8 bits unused, two leave 16. "QUI=" gives 0x414200, whose low byte is
    // zero, so 0x41 0x42 come out; "QUJ=" gives 0x414240 and is refused, since it would decode to
    // the same two bytes.
    const uint32_t unused = pad == 2 ? 0xffffu : pad == 1 ? 0xffu : 0u;
    if (v & unused) {
      out.clear();
      error = "base64 tail carries non-zero padding bits (not canonical)";
      return false;
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8 & 255));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v & 255));
  }
  return true;
}

int composeV2StructureFromTemplate(const std::string& templateJson, const std::string& member,
                                   std::vector<uint8_t>& structure, std::string& sourceSha256,
                                   std::string& message, std::string* structureSha256) {
  structure.clear();
  sourceSha256.clear();
  message.clear();
  if (structureSha256) structureSha256->clear();

  const auto fail = [&](std::string why) {
    structure.clear();
    message = std::move(why);
    return -1;
  };

  json::JVal root;
  try {
    root = json::parse(templateJson);
  } catch (const std::runtime_error& e) {
    return fail(std::string(kLipTemplateMember) + " is not parseable JSON (" + e.what() + ")");
  }
  if (!root.isObj()) return fail(std::string(kLipTemplateMember) + " is not a JSON object");

  const std::string where = std::string(kLipTemplateMember) + " compose_v2";
  const json::JVal* block = root.find("compose_v2");
  if (!block) return 0;
  if (!block->isObj()) return fail(where + " is not a JSON object");

  const json::JVal* schema = block->find("schema");
  if (!schema || !schema->isStr() || schema->str != kSchema) {
    // A schema that is present but not a string is also shown as absent.
    const std::string shown = schema && schema->isStr() ? "'" + schema->str + "'" : "(absent)";
    return fail(where + " schema " + shown + " is not '" + kSchema + "'");
  }
  const json::JVal* graphs = block->find("graphs");
  if (!graphs || !graphs->isObj()) return fail(where + " carries no `graphs` object");

  const std::string entryName = where + ".graphs." + member;
  const json::JVal* entry = graphs->find(member);
  // Reached only with a valid schema and graphs object, so a malformed block is -1 even when it
  // lacks the member.
  if (!entry) return 0;
  if (!entry->isObj()) return fail(entryName + " is not a JSON object");

  const json::JVal* source = entry->find("source_sha256");
  if (!isLowerHex64(source)) return fail(entryName + ".source_sha256 is not 64 lowercase hex");
  const json::JVal* text = entry->find("structure");
  if (!text || !text->isStr() || text->str.empty())
    return fail(entryName + ".structure is not a non-empty string");
  const json::JVal* digest = entry->find("structure_sha256");
  // A missing, null or empty digest counts as not given and is no error.
  const bool noDigest = !digest || digest->isNull() || (digest->isStr() && digest->str.empty());
  if (!noDigest && !isLowerHex64(digest))
    return fail(entryName + ".structure_sha256 is not 64 lowercase hex");

  std::string error;
  if (!decodeCanonicalBase64(text->str, structure, error)) return fail(entryName + ".structure: " + error);

  sourceSha256 = source->str;
  if (structureSha256 && !noDigest) *structureSha256 = digest->str;
  return 1;
}

}  // namespace le::tessera
