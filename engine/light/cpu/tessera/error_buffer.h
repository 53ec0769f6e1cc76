// Caller-owned error buffers of the C entry points that report failures by
// copying a message out (the tessera calls, the engine's teeth attach).
#pragma once

#include <string>
#include <string_view>

namespace le {

// Copies text into err: at most errLen - 1 bytes, the rest of the first
// errLen - 1 bytes NUL, and err[errLen - 1] NUL. Writes nothing when err is
// NULL or errLen < 1.
void copyErrorText(std::string_view text, char* err, int errLen) noexcept;

// Inside a catch block: the message of the exception in flight, what() for
// any std::exception (unchanged, no prefix), else `fn` + ": unknown failure".
std::string inFlightErrorText(const char* fn);

// Runs body(); returns true when it returns. An exception is caught and its
// message (inFlightErrorText(fn)) copied into err; the result is then false.
// No exception leaves this call.
template <class F>
bool reportFailures(const char* fn, char* err, int errLen, F&& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    try {
      copyErrorText(inFlightErrorText(fn), err, errLen);
    } catch (...) {
      copyErrorText("out of memory", err, errLen);
    }
    return false;
  }
}

}  // namespace le
