// RGBA to RGB24 in one pass: pixel i's bytes 4i, 4i+1, 4i+2 become 3i, 3i+1,
// 3i+2; the fourth byte is dropped. Compiled per processor target and
// dispatched on first use.
#pragma once

#include <cstddef>
#include <cstdint>

void be_rgba_to_rgb(const uint8_t* rgba, uint8_t* rgb, size_t pixels);

namespace be::testing {
// The copy of every target this processor supports, in turn; fn is called
// with each target's name after it was made the chosen one.
void forEachRgbCopyTarget(void (*fn)(const char* target, void* user), void* user);
}  // namespace be::testing
