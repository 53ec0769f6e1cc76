/*
 * Hashes the full 64-byte blocks straight from the input, pads the remainder in a local buffer,
 * then writes the eight state words as hex, high byte first.
 */
#include "render/sha256.h"

#include <cstring>

#include "render/sha256_block.h"

namespace le {

std::string sha256Hex(const uint8_t* data, size_t size) {
  uint32_t h[8];
  std::memcpy(h, sha256::kInit, sizeof h);
  const size_t full = size / 64;
  sha256::compressBlocks(h, data, full);
  uint8_t tail[128] = {};
  const size_t rest = size - full * 64;
  if (rest) std::memcpy(tail, data + full * 64, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the 8-byte length need 9 bytes: a rest of 55 still fits one block, 56 takes
  // two.
  const size_t tailLen = rest + 9 <= 64 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(size) * 8;
  for (int i = 0; i < 8; ++i) tail[tailLen - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  sha256::compressBlocks(h, tail, tailLen / 64);
  static const char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) {
      const uint8_t byte = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
      out[8 * i + 2 * j] = kHex[byte >> 4];
      out[8 * i + 2 * j + 1] = kHex[byte & 15];
    }
  return out;
}

}  // namespace le
