// The streaming drivers' sample and row buffers at a reset: a buffer that a
// long utterance grew past 16 MiB gives its memory back, a smaller one keeps
// its capacity for the next utterance.
#pragma once

#include <cstddef>
#include <vector>

namespace le::speech {

inline void releaseOrClear(std::vector<float>& v) {
  if (v.capacity() * sizeof(float) > (size_t{16} << 20)) {
    std::vector<float>().swap(v);
  } else {
    v.clear();
  }
}

}  // namespace le::speech
