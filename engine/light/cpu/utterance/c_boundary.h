// Where the exported calls meet C: no exception crosses it.
#pragma once

#include <exception>
#include <string>

namespace le {

// Runs body; an exception is handed to record(fn, text) (text "unknown
// failure" when it carries none) and the result is `failed`.
template <class T, class Record, class Body>
T guardedCall(const char* fn, T failed, Record&& record, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    record(fn, std::string(e.what()));
  } catch (...) {
    record(fn, std::string("unknown failure"));
  }
  return failed;
}

}  // namespace le
