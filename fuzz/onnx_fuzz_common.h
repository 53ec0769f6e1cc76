// Shared checks of the ONNX wire fuzzers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "render/onnx_wire.h"

namespace le::fuzz {

// Only the wire reader's own texts may escape a pass.
inline void requireWireError(const std::exception& e) {
  if (std::strncmp(e.what(), "onnx: ", 6) != 0) {
    std::fprintf(stderr, "unexpected exception: %s\n", e.what());
    std::abort();
  }
}

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Walks a message and, down to `depth` levels, every length-delimited payload
// that itself reads as a message; checks that the fields tile the message.
// Throws the reader's errors only at the top level.
inline void walk(ByteView m, int depth, bool top = true) {
  WireReader r(m);
  WireField f;
  const uint8_t* expect = m.data;
  try {
    while (nextField(r, f)) {
      require(f.start == expect, "field starts where the previous ended");
      require(f.span >= 1 && f.span <= static_cast<size_t>(m.data + m.size - f.start), "field inside message");
      expect = f.start + f.span;
      if (f.wireType == 2) {
        require(f.data >= f.start && f.data + f.size == f.start + f.span, "payload ends the field");
        if (depth > 0) walk(f.payload(), depth - 1, false);
      }
    }
    require(expect == m.data + m.size, "fields cover the message");
  } catch (const std::runtime_error& e) {
    requireWireError(e);
    if (top) throw;
  }
}

}  // namespace le::fuzz
