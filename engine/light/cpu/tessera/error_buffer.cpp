/*
 * Copies messages into fixed caller buffers, cutting long ones and zeroing the rest, and finds the
 * text of the current exception by rethrowing it.
 */
#include "tessera/error_buffer.h"

#include <cstring>
#include <exception>

namespace le {

void copyErrorText(std::string_view text, char* err, int errLen) noexcept {
  if (!err || errLen < 1) return;
  const size_t room = static_cast<size_t>(errLen) - 1;
  const size_t n = text.size() < room ? text.size() : room;
  std::memcpy(err, text.data(), n);
  std::memset(err + n, 0, static_cast<size_t>(errLen) - n);
}

std::string inFlightErrorText(const char* fn) {
  try {
    // Outside a catch block this would end the process.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(fn) + ": unknown failure";
  }
}

}  // namespace le
