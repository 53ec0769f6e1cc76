// Where the exported calls meet C: no exception crosses it.
#pragma once

#include <exception>
#include <string>

namespace le {

namespace detail {
// record(fn, text), dropping what it throws: with no memory left even for
// the message, the call's failure value alone has to say it.
template <class Record>
void recordFailure(Record& record, const char* fn, const char* text) noexcept {
  try {
    record(fn, std::string(text));
  } catch (...) {
  }
}
}  // namespace detail

// Runs body; an exception is handed to record(fn, text) (text "unknown
// failure" when it carries none) and the result is `failed`. Nothing leaves
// it, not even a failure of the record itself. An exported call runs every
// step that can throw (an allocation, a container call, an error text it
// builds) inside its body.
template <class T, class Record, class Body>
T guardedCall(const char* fn, T failed, Record&& record, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    detail::recordFailure(record, fn, e.what());
  } catch (...) {
    detail::recordFailure(record, fn, "unknown failure");
  }
  return failed;
}

// The record of a call that reports failures by its result alone.
inline void recordNothing(const char*, const std::string&) {}

}  // namespace le
