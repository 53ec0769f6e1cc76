// The refusal of the core's readers, passes and operators: a
// std::runtime_error carrying the caller's text, which the C entry points
// turn into the family's last error.
#pragma once

#include <stdexcept>
#include <string>

namespace le {

[[noreturn]] inline void refuse(const std::string& text) { throw std::runtime_error(text); }

// "<where>: <text>", for a reader or an operator whose every refusal begins
// with its own name.
[[noreturn]] inline void refuse(const std::string& where, const std::string& text) {
  throw std::runtime_error(where + ": " + text);
}

}  // namespace le
