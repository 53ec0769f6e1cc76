// SHA-256 (FIPS 180-4) of a byte range as 64 lowercase hex characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace le {

std::string sha256Hex(const uint8_t* data, size_t size);

}  // namespace le
