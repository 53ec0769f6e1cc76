// The stream of the core library's "[le]" diagnostic lines.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace le {

// Standard error, or a discarding stream when VELMORA_ENGINE_QUIET is exactly
// "1" and VELMORA_DEBUG is not exactly "1". The variables are read on every
// call; the discarding stream is opened once and kept for the process, and
// standard error stands in when it cannot be opened.
inline FILE* diag_stream() {
  const char* quiet = std::getenv("VELMORA_ENGINE_QUIET");
  const char* debug = std::getenv("VELMORA_DEBUG");
  if (!quiet || std::strcmp(quiet, "1") != 0 || (debug && std::strcmp(debug, "1") == 0)) return stderr;
  static FILE* const sink = std::fopen("/dev/null", "we");
  return sink ? sink : stderr;
}

}  // namespace le
